/*
 * Starts a child program whose output goes to a log file, follows it by polling, and helps with
 * TCP ports on 127.0.0.1. The constructor finds the program, forks and execs. After that, Send,
 * Stop, Wait and running depend on status_, which stays empty until Wait reaps the child and then
 * keeps the result. Output reads the log back from disk, so it works both during the run and after
 * it.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvane::gatewaytest {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// `name` when it holds a '/', else the first executable `name` on PATH; empty
// when there is none.
std::string Resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry means the current directory: PATH "/a::/b" tries /a/name, ./name, then
    // /b/name.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
  const std::string program = Resolve(argv.at(0));
  if (program.empty()) throw std::runtime_error("cannot find " + argv[0]);
  // Built before the fork because push_back may allocate, which the child must not do. The
  // pointers borrow from argv, which outlives the exec.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Taken before the fork so that the child can tell whether its parent died before prctl took
  // effect; no death signal would come then.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec: the parent has threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // it is gone already
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(out, STDERR_FILENO) < 0) {
      _exit(127);
    }
    close(in);
    close(out);
    execv(program.c_str(), args.data());
    // A failed exec reaches the caller as exit status 127 from Wait, not as an exception.
    _exit(127);
  }
}

Process::~Process() {
  if (!status_) Stop(SIGKILL, std::chrono::milliseconds(5000));
}

std::optional<int> Process::Wait(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so a zero bound still polls once; running() relies on that.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// Once the child is reaped its pid may belong to another process, hence the status_ test first.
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

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose; getsockname then writes the chosen port into address.
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(address.sin_port);
}

bool WaitListening(int port, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port);
    const bool up = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace korvane::gatewaytest
