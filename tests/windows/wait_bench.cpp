// korvane_win_wait_bench: what the reply wait costs. Sends a frame that module_peer.py
// answers at once (#8E0$) or 20 ms later (#9E0$) and measures, per exchange,
// the time from the end of the write until the first reply bytes are seen
// waiting, and the processor time the wait used, for two ways of waiting:
//   WaitComBytes  the library's wait (a few polls, then Sleep(1) between polls)
//   busy polling  ComBytesWaiting in a tight loop, the lowest latency possible
//
//   korvane_win_wait_bench.exe [PORT [ROUNDS]]     (default COM3, 200 rounds)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "thread_time.h"
#include "u232/u232.h"

namespace {

double NowMs() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return 1000.0 * static_cast<double>(counter.QuadPart) / frequency;
}

using korvane::testing::ThreadCpuMs;

void BusyWait(u232::Handle port, std::uint32_t ms) {
  const std::uint32_t start = u232::TickCount();
  while (u232::ComBytesWaiting(port) == 0 && u232::TickCount() - start < ms) {
  }
}

struct Figures {
  std::vector<double> latency_ms;
  double cpu_ms = 0;
  int missing = 0;
};

// One exchange: write, wait for the first bytes, then collect the rest of the
// one-data-block reply so that nothing is left for the next round.
template <class Wait>
void Exchange(u232::Handle port, const char* frame, Wait wait, Figures& figures) {
  (void)u232::ReadComString(port);
  u232::WriteComString(port, frame);
  const double cpu = ThreadCpuMs();
  const double start = NowMs();
  wait(port, 3000);
  const double seen = NowMs();
  figures.cpu_ms += ThreadCpuMs() - cpu;
  std::string reply = u232::ReadComString(port);
  if (reply.empty()) {
    ++figures.missing;
    return;
  }
  figures.latency_ms.push_back(seen - start);
  for (int i = 0; i < 100 && reply.find('\x03') == std::string::npos; ++i) {
    u232::WaitComBytes(port, 50);
    reply += u232::ReadComString(port);
  }
}

void Report(const char* what, Figures& f, int rounds) {
  std::vector<double>& v = f.latency_ms;
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("%-34s no replies\n", what);
    return;
  }
  std::printf("%-34s median %7.3f ms  90%% %7.3f ms  max %7.3f ms  cpu %6.3f ms/wait  (%d lost)\n", what,
              v[v.size() / 2], v[v.size() * 9 / 10], v.back(), f.cpu_ms / rounds, f.missing);
}

}  // namespace

int main(int argc, char** argv) {
  const int number = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string why;
  const u232::Handle port = u232::OpenComPort(number, 9600, &why);
  if (port == u232::InvalidHandle) {
    std::printf("wait_bench: cannot open COM%d: %s\n", number, why.c_str());
    return 1;
  }
  std::printf("wait_bench: %s, %d rounds, %d-bit\n", u232::ComDeviceName(number).c_str(), rounds,
              static_cast<int>(sizeof(void*) * 8));
  struct Case {
    const char* what;
    const char* frame;
    bool busy;
  } cases[] = {
      {"immediate reply, WaitComBytes", "#8E0$", false},
      {"immediate reply, busy polling", "#8E0$", true},
      {"reply after 20 ms, WaitComBytes", "#9E0$", false},
      {"reply after 20 ms, busy polling", "#9E0$", true},
  };
  int lost = 0;
  for (const Case& c : cases) {
    Figures figures;
    const int n = c.frame[1] == '9' ? std::max(rounds / 10, 5) : rounds;
    for (int i = 0; i < n; ++i) {
      if (c.busy) {
        Exchange(port, c.frame, BusyWait, figures);
      } else {
        Exchange(port, c.frame, u232::WaitComBytes, figures);
      }
    }
    Report(c.what, figures, n);
    lost += figures.missing;
  }
  u232::CloseComPort(port);
  return lost ? 1 : 0;
}
