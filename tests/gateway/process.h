// The programs the gateway tests run beside it: a child process whose
// standard output and error go to a file, stopped by a signal and waited for
// within a bound. A child dies with the thread that started it, even one
// that is killed: a broker or a gateway left behind would go on retrying a
// device path that the next pseudo-terminal may get.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane::gatewaytest {

class Process {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH), output to `log`.
  Process(const std::vector<std::string>& argv, const std::string& log);
  ~Process();  // SIGKILL and reap, when it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends `signal` unless it has ended; false when it could not be sent.
  bool Send(int signal);
  // Sends `signal`; then the exit status (128 + signal when a signal ended
  // it), or nullopt when it was still running after `within`.
  std::optional<int> Stop(int signal, std::chrono::milliseconds within);
  // Waits for it to end by itself.
  std::optional<int> Wait(std::chrono::milliseconds within);
  bool running();
  pid_t pid() const noexcept { return pid_; }
  // Everything it printed so far.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that nothing listens on just now.
int FreePort();
// True once something accepts connections on 127.0.0.1:port.
bool WaitListening(int port, std::chrono::milliseconds within);

}  // namespace korvane::gatewaytest
