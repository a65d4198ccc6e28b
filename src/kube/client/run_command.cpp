/*
 * Runs a child process and captures its standard output through a pipe. RunCommand spawns the
 * child with the merged environment, then alternates between checking the context and polling the
 * pipe until end of file, and finally reaps the child for its exit code. The early exits after a
 * successful spawn kill the child and reap it first, so no zombie is left behind.
 */
#include "kube/client/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX has the program declare it; unistd.h does
                        // only under _GNU_SOURCE

namespace kube {

namespace {

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, perhaps after it had been reused.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Overlays extra on the process environment, keeping first-seen order. With A=1, B=2 inherited and
// B=3, C=4 extra, the result is A=1, B=3, C=4. Of repeated inherited names the first wins; of
// repeated extra names the last does.
std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (values.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : extra) {
    if (!values.contains(name)) order.push_back(name);
    values[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + values[name]);
  return out;
}

// Folds both ways of ending into one number, as shells do: exit(3) gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137. The wait is repeated when a signal interrupts it.
int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<CommandOutput> RunCommand(const Context& ctx, const std::string& command, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& extra_env) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy on stdout does not inherit close-on-exec, so it survives the exec while the pipe's
  // original descriptors are closed in the child.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);

  std::vector<std::string> argv_store;
  argv_store.push_back(command);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, because growing the vector could move the
  // strings they point into. The same holds for env_store below.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = mergedEnvironment(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    return Fail(rc == ENOENT ? "executable " + command + " not found"
                             : "starting " + command + ": " + std::strerror(rc));
  }
  // While the parent holds a write end, the pipe cannot reach end of file and the loop below would
  // not finish.
  write_end.reset();

  CommandOutput output;
  char buffer[8192];
  while (true) {
    if (ctx.Done()) {
      ::kill(pid, SIGKILL);
      waitExit(pid);
      return Fail(*ctx.Err());
    }
    // Waiting at most 200 ms per round bounds how long a cancellation can go unnoticed while the
    // child is silent.
    auto wait = std::min<Clock::duration>(ctx.Remaining(), std::chrono::milliseconds(200));
    pollfd pfd{read_end.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      waitExit(pid);
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A credential is a few kilobytes; a command that writes without end must not take the
    // process's memory with it.
    if (output.stdout_text.size() + static_cast<std::size_t>(n) > kMaxCommandOutputBytes) {
      ::kill(pid, SIGKILL);
      waitExit(pid);
      return Fail(command + " wrote more than " + std::to_string(kMaxCommandOutputBytes) + " bytes");
    }
    output.stdout_text.append(buffer, static_cast<std::size_t>(n));
  }
  output.exit_code = waitExit(pid);
  return output;
}

}  // namespace kube
