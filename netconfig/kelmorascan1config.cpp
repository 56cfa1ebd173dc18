// kelmorascan1config: the administrator's tool for the kelmora1 backend.
// One command per run, chosen by the first argument.  The command's texts go
// to standard output; a command that can't do its job says why on standard
// error and the run ends with status 1 (report.h).  The usage text, also for
// an unknown command, ends with status 0.
#include <cstdio>
#include <cstring>

#include "diagnosis.h"
#include "fileops.h"
#include "netregister.h"
#include "report.h"
#include "runprogram.h"
#include "textcopy.h"
#include "toolpaths.h"

namespace {

const char *const kUsage[] = {
    "   OPTION:",
    "       -a name=FRIENDLY-NAME model=MODEL-NAME ip=xx.xx.xx.xx    ",
    "       -a name=FRIENDLY-NAME model=MODEL-NAME nodename=ZUN_xxxxx ",
    "                   : Add network scanner",
    "       -r FRIENDLY-NAME [FRIENDLY-NAME ...]",
    "                   : Remove network scanner",
    "       -q          : Query network scanners",
    "       -d          : Diagnosis",
    "       -p          : Ping (for network scanners)  ",
    "       -s:[LABEL]  : Save current configuration",
    "       -l:[LABEL]  : Load saved configuration",
    nullptr,
};

void print_usage() {
  std::printf("USAGE: kelmorascan1config [-OPTION]");
  for (const char *const *line = kUsage; *line != nullptr; ++line) std::printf("%s\n", *line);
}

constexpr unsigned code2(char a, char b) {
  return (static_cast<unsigned>(static_cast<unsigned char>(a)) << 8) | static_cast<unsigned char>(b);
}
constexpr unsigned code3(char a, char b, char c) { return (code2(a, b) << 8) | static_cast<unsigned char>(c); }

// First character shifted left by 8 and joined with the second; a third
// character shifts once more and joins.  Shorter arguments match nothing.
unsigned command_code(const char *arg) {
  if (arg[0] == '\0' || arg[1] == '\0') return 0;
  unsigned code = code2(arg[0], arg[1]);
  if (arg[2] != '\0') code = (code << 8) | static_cast<unsigned char>(arg[2]);
  return code;
}

// Runs one network configuration program; its exit status, -1 when it
// could not be run.
int run_net_config(const char *path, const char *argument) {
  char program[128];
  copy_text(program, sizeof program, path);
  char arg[512];
  char *argv[3] = {program, nullptr, nullptr};
  if (argument != nullptr) {
    copy_text(arg, sizeof arg, argument);  // first 511 characters
    argv[1] = arg;
  }
  return tool::run_program(program, argv, false);
}

bool readable(const char *path) {
  FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) return false;
  tool::close_input(fp);
  return true;
}

void start_net_config(const char *argument) {
  if (readable(tool::kNetConfigFirst) && run_net_config(tool::kNetConfigFirst, argument) == 0) return;
  if (readable(tool::kNetConfigSecond)) run_net_config(tool::kNetConfigSecond, argument);
}

void add_command(int argc, char *argv[]) {
  if (argc < 3) {
    start_net_config(nullptr);
  } else if (std::strchr(argv[2], '=') != nullptr) {
    tool::add_network_scanner(argc - 1, argv + 1);
  } else {
    start_net_config(argv[2]);
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 2) {
    print_usage();
    tool::finish_output();
    return tool::exit_status();
  }
  const char *first = argv[1];
  switch (command_code(first)) {
    case code2('-', 'a'):
      add_command(argc, argv);
      break;
    case code2('-', 'r'):
      tool::remove_network_scanners(argc - 2, argv + 2);
      break;
    case code2('-', 'p'):
      tool::ping_registered_scanners();
      break;
    case code2('-', 'd'):
      tool::run_diagnosis(0);
      break;
    case code3('-', 'D', '3'):
      tool::run_diagnosis(3);
      break;
    case code3('-', 'L', 'I'):
      tool::add_log_line();
      break;
    case code3('-', 'L', 'O'):
      tool::remove_log_line();
      break;
    case code3('-', 's', ':'):
      tool::save_configuration(first + 3);
      break;
    case code3('-', 'l', ':'):
      tool::restore_configuration(first + 3);
      break;
    case code2('-', 'i'):
      break;
    default:
      print_usage();
      break;
  }
  tool::finish_output();
  return tool::exit_status();
}
