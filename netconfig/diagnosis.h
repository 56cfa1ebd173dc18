// Diagnosis, ping, the registry file's log line and saved configurations.
#pragma once

namespace tool {

void run_diagnosis(int level);
void ping_registered_scanners();
void add_log_line();
void remove_log_line();
// `label` is the text after "-s:" / "-l:".
void save_configuration(const char *label);
void restore_configuration(const char *label);

}  // namespace tool
