/*
 * Runs the built tool the way a test needs and gives the file helpers the fixtures use. run_tool
 * builds the command words in this order: the prefix, the launcher words of a cross build, the
 * tool, then the arguments. It spawns them with standard input from /dev/null and both outputs
 * sent to files in kScratch, waits for the run to end, then reads both files back. Calls must not
 * overlap, because every run writes the same two files.
 */
#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace tooltest {

Result run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env,
                const std::vector<std::string> &prefix) {
  mkdir(kScratch.c_str(), 0755);
  const std::string out_path = kScratch + "stdout", err_path = kScratch + "stderr";
  // Run as another user (a prefix), the tool is a copy in the scratch
  // folder: the build's own may lie where only root can reach it (a clone
  // under /root).
  std::string tool = TOOL_PATH;
  if (!prefix.empty()) {
    // The copy always has this one name, so each run with a prefix overwrites the copy made by the
    // run before.
    tool = kScratch + "kelmorascan1config";
    sh("cp '" TOOL_PATH "' '" + tool + "' && chmod 0755 '" + tool + "'");
  }
  std::vector<char *> argv;
  for (const auto &word : prefix) argv.push_back(const_cast<char *>(word.c_str()));
#ifdef TOOL_LAUNCHER
  // A cross build's tool runs under the emulator: its command comes first.
  static const char *const launcher[] = {TOOL_LAUNCHER};
  for (const char *word : launcher) argv.push_back(const_cast<char *>(word));
#endif
  argv.push_back(tool.data());
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  // The given entries replace the variables of the same name.
  std::vector<std::string> env_store;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    // The name keeps its '=', so a given "PATHX=1" does not replace "PATH=/bin". An entry with no
    // '=' makes find return npos, and npos + 1 wraps to 0. The name is then empty, every given
    // entry starts with it, and that entry is dropped whenever env is not empty.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto &given : env) replaced = replaced || given.rfind(name, 0) == 0;
    if (!replaced) env_store.push_back(entry);
  }
  for (const auto &e : env) env_store.push_back(e);
  std::vector<char *> envp;
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  Result r;
  // argv[0] is the first prefix or launcher word when there is one, and the tool's path otherwise.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    throw std::runtime_error("cannot start the tool");
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  // A run ended by a signal gives -1, so it never matches an expected exit status.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

std::string tool_command() {
  std::string command;
#ifdef TOOL_LAUNCHER
  static const char *const launcher[] = {TOOL_LAUNCHER};
  for (const char *word : launcher) command += std::string("'") + word + "' ";
#endif
  return command + "'" TOOL_PATH "'";
}

const std::vector<std::string> &as_nobody() {
  // The "--" ends setpriv's own options, so the tool's path and arguments are not read as setpriv
  // options.
  static const std::vector<std::string> prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  return prefix;
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat is used so a dangling or looping link still counts as present.
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &content, int mode) {
  testsupport::write_file(path, content);
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

void sh(const std::string &command) {
  // Any nonzero result from std::system throws, including a command killed by a signal.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
}

void remove_tree(const std::string &path) { sh("rm -rf -- '" + path + "'"); }

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  // A missing or unreadable folder gives an empty list instead of an error.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace tooltest
