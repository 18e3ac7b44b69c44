#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korvane::tooltest {
namespace {

// The argument and environment vectors, built before fork: the child of a
// threaded process may only make async-signal-safe calls until it execs.
struct ExecPlan {
  ExecPlan(const std::vector<std::string>& argv, const std::vector<std::string>& env) : env_(env) {
    for (char** entry = environ; *entry != nullptr; ++entry) env_.emplace_back(*entry);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The first definition of a name wins, so the added entries come first.
    for (const std::string& entry : env_) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  [[noreturn]] void Exec() const {
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }

  std::vector<std::string> env_;
  std::vector<char*> args;
  std::vector<char*> envp;
};

// Appends what `fd` has to `into`; false at end of file (or a hung-up terminal).
bool Drain(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const ExecPlan plan(argv, options.env);
  int out_fd = -1;
  int err_fd = -1;
  pid_t pid = -1;
  if (options.terminal) {
    struct winsize size {};
    size.ws_row = 40;
    size.ws_col = 120;
    pid = forkpty(&out_fd, nullptr, nullptr, &size);
    if (pid == 0) plan.Exec();
  } else {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid = fork();
    if (pid == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      dup2(null, STDIN_FILENO);
      close(out_pipe[0]);
      close(err_pipe[0]);
      plan.Exec();
    }
    close(null);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
  }
  if (pid < 0) throw std::runtime_error("fork failed");

  ChildResult result;
  bool interrupted = false;
  bool killed = false;
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    const int ready = poll(fds, 2, 50);
    for (int i = 0; i < 2 && ready > 0; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Drain(fd, i == 0 ? result.out : result.err)) {
        close(fd);
        fd = -1;
      }
    }
    const bool text_seen =
        !options.interrupt_after.empty() && result.out.find(options.interrupt_after) != std::string::npos;
    const bool time_up = options.interrupt_after_ms > 0 &&
                         Clock::now() - start > std::chrono::milliseconds(options.interrupt_after_ms);
    if (!interrupted && (text_seen || time_up)) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (!killed && Clock::now() - start > std::chrono::milliseconds(options.kill_after_ms)) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

}  // namespace korvane::tooltest
