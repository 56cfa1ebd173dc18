// Runs the built configuration tool and the files it works on, for the tests.
#pragma once
#include <string>
#include <vector>

#include "support/files.h"

namespace tooltest {

inline const std::string kBin = "/etc/opt/kelmora/scanner/kelmora1/bin/";
inline const std::string kRegistry = kBin + "zusanenetdevice.cfg";
inline const std::string kModels = kBin + "models/";
inline const std::string kNetConfigDir = "/opt/kelmora/scanner/kelmora1/bin/";
inline const std::string kScratch = "/run/tooltest/";  // outside the tool's /tmp

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
};

// Runs the tool with `args` (after argv[0]); `env` entries ("NAME=value")
// are put in the environment, in place of any of the same name; `prefix` is a command that starts the tool
// (such as setpriv with its options).
Result run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                const std::vector<std::string> &prefix = {});
// The command that starts the tool, quoted for a shell command line.
std::string tool_command();
// The prefix that runs the tool as the unprivileged user "nobody".
const std::vector<std::string> &as_nobody();

bool exists(const std::string &path);
using testsupport::read_file;  // "" when missing
// Writes the file and gives it `mode`.
void write_file(const std::string &path, const std::string &content, int mode = 0644);
void remove_tree(const std::string &path);
std::vector<std::string> list_dir(const std::string &dir);
// Runs a shell command line of the test's own (fixtures only).
void sh(const std::string &command);

}  // namespace tooltest
