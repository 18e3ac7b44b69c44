// SPDX-License-Identifier: MIT
#include "child_server.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "loopback.h"

namespace korvane::testing {
namespace {

// The inode of the socket listening on 127.0.0.1:port (/proc/net/tcp);
// empty when nothing listens there.
std::string ListeningInode(int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is LISTEN; connections that merely use the same local port have other states.
    if (local == wanted && state == "0A") return inode;
  }
  return {};
}

// True when socket `inode` is one of process `pid`'s descriptors.
bool HoldsSocket(pid_t pid, const std::string& inode) {
  namespace fs = std::filesystem;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    // Kept apart from the loop's error: a descriptor closed since it was listed is skipped and
    // does not end the search.
    std::error_code unreadable;
    if (fs::read_symlink(it->path(), unreadable).string() == wanted) return true;
  }
  return false;
}

}  // namespace

PortBind WaitChildListens(Process& child, int port, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // A child not yet past its exec still holds every descriptor of ours.
    if (const std::string inode = ListeningInode(port); !inode.empty())
      return HoldsSocket(child.pid(), inode) && !HoldsSocket(::getpid(), inode) ? PortBind::Listening : PortBind::Taken;
    // Sampled before the output is read: if the child has ended, its log is complete by then, and
    // a message about the port is seen before the end counts as Failed.
    const bool running = child.running();
    // The first letter is left out to match both "Address" and "address".
    if (child.Output().find("ddress already in use") != std::string::npos) return PortBind::Taken;
    if (!running || std::chrono::steady_clock::now() >= deadline) return PortBind::Failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int ServeOnFreePort(const std::function<PortBind(int port)>& start) {
  // Only Taken leads to another round; after Failed a different port would not help.
  for (int attempt = 0; attempt < FreePortAttempts; ++attempt) {
    const int port = FreePort();
    const PortBind bind = start(port);
    if (bind == PortBind::Listening) return port;
    if (bind == PortBind::Failed) return 0;
  }
  return 0;
}

}  // namespace korvane::testing
