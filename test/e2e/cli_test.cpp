// The agent binary's command line, exit statuses and log output, run as a process.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "kube/core/json.h"

namespace rulewarden {
namespace {

// Starts the agent binary as a child process and checks what a user would see: usage text, error
// messages, exit status and JSON log records. The tests hand their arguments to runAgent, which
// feeds both output streams into a ProcessResult before it reaps the child. Start-up tests then
// pass the collected stderr through jsonLines to look at single records. The tests share no state,
// as each run gets its own pipes and a fixed environment.
struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the agent with the given arguments, collecting both
// output streams. No kubeconfig or in-cluster settings are reachable, so start-up cannot
// find a cluster whatever the build contains.
ProcessResult runAgent(const std::vector<std::string>& args) {
  std::string binary = RULEWARDEN_BINARY_DIR "/bin/rulewarden";
  // This list is the child's whole environment, not an addition to the inherited one, so a
  // KUBECONFIG or service variable set where the tests run does not reach the agent.
  std::vector<std::string> env_strings = {"KUBECONFIG=/nonexistent/kubeconfig", "HOME=/nonexistent",
                                          "PATH=/usr/bin:/bin"};
  std::vector<char*> argv{binary.data()};
  // posix_spawn wants mutable char pointers, so argv points into these copies. They must stay
  // alive and unresized until the spawn has returned.
  std::vector<std::string> arg_copies = args;
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC closes the original pipe ends in the child at exec. The copies that dup2 makes on
  // descriptors 1 and 2 do not inherit the flag and stay open.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  // Once the child has its copies, the parent must drop its own write ends too. Otherwise the
  // reads below would never meet end of file and the loop would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << binary;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }

  // Both streams are drained together: reading one to its end first could deadlock, with the child
  // blocked on a full pipe for the other.
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll skips a negative descriptor and leaves its revents at 0, so a finished stream can
      // keep its slot. Testing for any event, not just POLLIN, also catches the hang-up that comes
      // without data.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        // Appending by length keeps partial reads and NUL bytes intact.
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps the -1, which matches none of the statuses the tests expect.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

std::vector<kube::Json> jsonLines(const std::string& text) {
  std::vector<kube::Json> records;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto parsed = kube::ParseJson(line);
    // A bad line fails the test without ending the loop, so the remaining records are still
    // collected for later checks.
    EXPECT_TRUE(parsed.has_value() && parsed->is_object()) << "not a JSON record: " << line;
    if (parsed) records.push_back(*parsed);
  }
  return records;
}

TEST(CommandLineTest, HelpListsTheOptionsAndExitsZero) {
  for (std::string help : {"--help", "-help", "-h"}) {
    auto result = runAgent({help});
    EXPECT_EQ(result.exit_status, 0) << help;
    EXPECT_NE(result.err.find("Usage of "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("  -metrics-addr string\n"
                              "    \tThe address the metric endpoint binds to. (default \":8080\")\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("  -log-level string\n"
                              "    \tSet log level (debug/info/warn/error). default=info.\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("  -kubeconfig string\n"
                              "    \tPaths to a kubeconfig. Only required if out-of-cluster.\n"),
              std::string::npos)
        << result.err;
    // Log records carry "level" as a quoted key, while the usage text names the option without
    // quotes, so this search finds records alone.
    EXPECT_EQ(result.err.find("\"level\""), std::string::npos) << "no start-up after help";
  }
}

TEST(CommandLineTest, UnknownLevelIsACommandLineError) {
  // The value is given both joined by "=" and as a separate argument, with one dash and with two;
  // the last form adds a valid option after the bad one.
  const std::vector<std::vector<std::string>> forms = {
      {"-log-level=bogus"}, {"--log-level", "bogus"}, {"-log-level", "bogus", "-metrics-addr=:9090"}};
  for (const auto& args : forms) {
    auto result = runAgent(args);
    EXPECT_EQ(result.exit_status, 2) << args[0];
    EXPECT_NE(result.err.find(R"(unrecognized level: "bogus")"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("\"level\""), std::string::npos) << "no start-up after a bad level";
  }
}

TEST(CommandLineTest, OtherCommandLineErrorsExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--metrics-addr"}, "flag needs an argument: -metrics-addr"},
  };
  for (const auto& c : cases) {
    auto result = runAgent(c.args);
    EXPECT_EQ(result.exit_status, 2) << c.args[0];
    // rfind with position 0 is a prefix test: it yields 0 when stderr begins with the message and
    // usage follows on the next line, so nothing may be printed earlier.
    EXPECT_EQ(result.err.rfind(c.message + "\nUsage of ", 0), 0u) << result.err;
  }
}

TEST(StartUpTest, LogsJsonAndFailsWithoutACluster) {
  // Port 0 lets the system choose a free port, and the upper-case level shows that its spelling is
  // not case-sensitive.
  auto result = runAgent({"-metrics-addr=:0", "-log-level=INFO"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  auto records = jsonLines(result.err);
  // Two records at least, so that front and back below are different ones.
  ASSERT_GE(records.size(), 2u) << result.err;
  EXPECT_EQ(records.front()["level"], "info");
  EXPECT_EQ(records.front()["msg"], "setting up client for manager");
  EXPECT_FALSE(records.front().contains("logger"));
  EXPECT_TRUE(records.front()["ts"].is_string());
  const auto& last = records.back();
  EXPECT_EQ(last["level"], "error");
  EXPECT_EQ(last["msg"], "unable to set up client config");
  EXPECT_TRUE(last["error"].is_string() && !last["error"].get<std::string>().empty());
  EXPECT_TRUE(last["stacktrace"].is_string());
}

TEST(StartUpTest, LogLevelFiltersRecords) {
  auto result = runAgent({"-log-level=error"});
  EXPECT_EQ(result.exit_status, 1);
  auto records = jsonLines(result.err);
  // Without this check an agent that logged nothing would pass the loop below.
  ASSERT_FALSE(records.empty()) << result.err;
  for (const auto& r : records) EXPECT_EQ(r["level"], "error") << r;
}

}  // namespace
}  // namespace rulewarden
