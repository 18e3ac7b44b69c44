// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvane::testing {
namespace {

// `name` when it holds a '/', else the first executable `name` on PATH; empty
// when there is none.
std::string Resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current directory: "/usr/bin::/bin" yields "/usr/bin", ""
    // and "/bin", and the middle one tries "./name".
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The program, its argument and environment vectors, built before fork: the
// child of a threaded process may only make async-signal-safe calls until it
// execs.
class ExecPlan {
 public:
  ExecPlan(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : program_(Resolve(argv.at(0))), env_(env), parent_(getpid()) {
    // env_ already holds the caller's entries, so the inherited environment lands behind them.
    for (char** entry = environ; *entry != nullptr; ++entry) env_.emplace_back(*entry);
    // args_ and envp_ point into the strings of argv and env_: argv must outlive the plan, and
    // env_ must not grow once envp_ is filled, as a reallocation would leave the pointers
    // dangling.
    for (const std::string& arg : argv) args_.push_back(const_cast<char*>(arg.c_str()));
    args_.push_back(nullptr);
    // The first definition of a name wins, so the added entries come first.
    for (const std::string& entry : env_) envp_.push_back(const_cast<char*>(entry.c_str()));
    envp_.push_back(nullptr);
  }

  bool found() const { return !program_.empty(); }

  // In the child: dies with the thread that forked it, then runs the program
  // (exit status 127 when that fails).
  [[noreturn]] void Exec() const {
    // The order matters: the death signal is asked for first, then the parent is checked. A parent
    // that died between fork and prctl sends no signal, but getppid then differs from the pid
    // recorded before the fork.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent_) _exit(127);  // it is gone already
    // execve does not search PATH, hence the path resolved beforehand. It returns only on failure,
    // and _exit then leaves without running exit handlers or flushing stdio buffers copied from
    // the parent.
    execve(found() ? program_.c_str() : args_[0], args_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::string program_;
  std::vector<std::string> env_;
  std::vector<char*> args_;
  std::vector<char*> envp_;
  pid_t parent_;
};

// Appends what `fd` has to `into`; false at end of file (or a hung-up terminal).
bool Drain(int fd, std::string& into) {
  char buffer[4096];
  // One read per call, made after poll reported the descriptor, so it does not block for more. A
  // terminal's master side reports an error rather than 0 once the other side is closed, so both
  // count as the end; only an interrupted read does not.
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

}  // namespace

// Forks the child, collects its output until each open descriptor reaches its end, and only then
// reaps it. Until that waitpid the pid stays reserved, so the kill calls in the loop cannot reach
// an unrelated process.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // A program that is not there exits 127, as a shell would have it.
  const ExecPlan plan(argv, options.env);
  int out_fd = -1;
  int err_fd = -1;
  pid_t pid = -1;
  if (options.terminal) {
    struct winsize size {};
    // A fixed size, so that output laid out to the terminal's width comes out the same on each
    // run.
    size.ws_row = 40;
    size.ws_col = 120;
    // The child gets the terminal as stdin, stdout and stderr. err_fd stays -1 here and result.err
    // stays empty.
    pid = forkpty(&out_fd, nullptr, nullptr, &size);
    if (pid == 0) plan.Exec();
  } else {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    // Close-on-exec drops this descriptor in the child; the copy dup2 makes as stdin does not
    // inherit the flag and survives.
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
    // The parent must give up its write ends: a pipe reports end of file only when no write end is
    // left open, and the loop below waits for exactly that.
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
    // poll skips negative descriptors and leaves their revents at 0, so a finished stream needs no
    // special case.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    // The 50 ms bound lets the interrupt and kill checks below run even while the child prints
    // nothing.
    const int ready = poll(fds, 2, 50);
    for (int i = 0; i < 2 && ready > 0; ++i) {
      // A reference, so that setting it to -1 also updates the outer loop's condition.
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          !Drain(fd, i == 0 ? result.out : result.err)) {
        close(fd);
        fd = -1;
      }
    }
    // Searches all the output so far, so a text split over two reads is still found.
    const bool text_seen =
        !options.interrupt_after.empty() && result.out.find(options.interrupt_after) != std::string::npos;
    const bool time_up =
        options.interrupt_after_ms > 0 && Clock::now() - start > std::chrono::milliseconds(options.interrupt_after_ms);
    if (!interrupted && (text_seen || time_up)) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    // Counted from the start, not from the interrupt: with an interrupt at 1000 ms and the default
    // 30000, the child has about 29 s to wind down.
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

Process::Process(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env)
    : log_(log) {
  const ExecPlan plan(argv, env);
  // Checked before the fork, so a missing program throws here; an exec that fails later shows only
  // as exit status 127.
  if (!plan.found()) throw std::runtime_error("cannot find " + argv[0]);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY);
    // Truncation drops the output of an earlier run. stdout and stderr become copies of this one
    // descriptor and so share the log.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(out, STDERR_FILENO) < 0) {
      _exit(127);
    }
    close(in);
    close(out);
    plan.Exec();
  }
}

Process::~Process() {
  if (!status_) Stop(SIGKILL, std::chrono::milliseconds(5000));
}

// Polls without blocking until the child is reaped or the time is up. A child can be reaped only
// once, so its status is kept in status_ and later calls return it at once.
std::optional<int> Process::Wait(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child ended by SIGKILL (9) gives 137, as in a shell.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Tested after waitpid, so a wait of 0 ms still looks once; running() relies on that.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// Once the child is reaped its pid may belong to another process, so nothing is sent when status_
// is set.
bool Process::Send(int signal) { return !status_ && kill(pid_, signal) == 0; }

std::optional<int> Process::Stop(int signal, std::chrono::milliseconds within) {
  Send(signal);
  return Wait(within);
}

bool Process::running() { return !Wait(std::chrono::milliseconds(0)); }

std::string Process::Output() const {
  std::ifstream in(log_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace korvane::testing
