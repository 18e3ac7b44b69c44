// SPDX-License-Identifier: MIT
// korvane_win_wait_bench: what the reply wait costs. Sends a frame that module_peer.py
// answers at once (#8E0$) or 20 ms later (#9E0$) and measures, per exchange,
// the time from the end of the write until the first reply bytes are seen
// waiting, and the processor time the wait used, for three ways of waiting:
//   WaitBytes  the library's wait (blocks in the driver until a byte is there)
//   polling wait  the library's earlier wait, and its fallback: a few polls,
//                 then Sleep(1) between polls (one timer tick on Windows)
//   busy polling  BytesWaiting in a tight loop, the lowest latency possible
// and then the processor time of a 3 s wait on a module that never answers.
// The closing lines give each wait's median over busy polling, i.e. how late
// it wakes after the reply has arrived.
//
//   korvane_win_wait_bench.exe [PORT [ROUNDS]]     (default COM3, 200 rounds)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/serial_port.h"
#include "os/serial_port_win32.h"
#include "os/ticks.h"
#include "thread_time.h"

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

void BusyWait(serial::Handle port, std::uint32_t ms) {
  const std::uint32_t start = ticks::TickCount();
  while (serial::BytesWaiting(port) == 0 && ticks::TickCount() - start < ms) {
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
void Exchange(serial::Handle port, const char* frame, Wait wait, Figures& figures) {
  (void)serial::ReadComString(port);
  serial::Write(port, frame);
  const double cpu = ThreadCpuMs();
  const double start = NowMs();
  wait(port, 3000);
  const double seen = NowMs();
  figures.cpu_ms += ThreadCpuMs() - cpu;
  std::string reply = serial::ReadComString(port);
  if (reply.empty()) {
    ++figures.missing;
    return;
  }
  figures.latency_ms.push_back(seen - start);
  for (int i = 0; i < 100 && reply.find('\x03') == std::string::npos; ++i) {
    serial::WaitBytes(port, 50);
    reply += serial::ReadComString(port);
  }
}

// Prints one line of figures; the median, or -1 without replies.
double Report(const char* what, Figures& f, int rounds) {
  std::vector<double>& v = f.latency_ms;
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("%-34s no replies\n", what);
    return -1;
  }
  std::printf("%-34s median %7.3f ms  90%% %7.3f ms  max %7.3f ms  cpu %6.3f ms/wait  (%d lost)\n", what,
              v[v.size() / 2], v[v.size() * 9 / 10], v.back(), f.cpu_ms / rounds, f.missing);
  return v[v.size() / 2];
}

enum class Way { Library, Polling, Busy };

std::uint32_t Wait(Way way, serial::Handle port, std::uint32_t ms) {
  switch (way) {
    case Way::Library:
      return serial::WaitBytes(port, ms);
    case Way::Polling:
      return serial::win32::PollingWait(port, ms);
    case Way::Busy:
      break;
  }
  BusyWait(port, ms);
  return serial::BytesWaiting(port);
}

// Processor time and length of one wait for a reply that never comes.
void SilentWait(const char* what, serial::Handle port, Way way) {
  (void)serial::ReadComString(port);
  serial::Write(port, "#3A0$");
  const double cpu = ThreadCpuMs();
  const double start = NowMs();
  const std::uint32_t got = Wait(way, port, 3000);
  const double lasted = NowMs() - start;
  const double used = ThreadCpuMs() - cpu;
  std::printf("%-34s lasted %7.1f ms  cpu %7.2f ms = %5.2f%% of a core%s\n", what, lasted, used, 100.0 * used / lasted,
              got ? "  (bytes came!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int number = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string why;
  const serial::Handle port = serial::OpenComPort(number, 9600, &why);
  if (port == serial::InvalidHandle) {
    std::printf("wait_bench: cannot open COM%d: %s\n", number, why.c_str());
    return 1;
  }
  std::printf("wait_bench: %s, %d rounds, %d-bit\n", serial::ComDeviceName(number).c_str(), rounds,
              static_cast<int>(sizeof(void*) * 8));
  struct Case {
    const char* what;
    const char* frame;
    Way way;
  } cases[] = {
      {"immediate reply, WaitBytes", "#8E0$", Way::Library},
      {"immediate reply, polling wait", "#8E0$", Way::Polling},
      {"immediate reply, busy polling", "#8E0$", Way::Busy},
      {"reply after 20 ms, WaitBytes", "#9E0$", Way::Library},
      {"reply after 20 ms, polling wait", "#9E0$", Way::Polling},
      {"reply after 20 ms, busy polling", "#9E0$", Way::Busy},
  };
  int lost = 0;
  double late[2][3] = {};  // [immediate, after 20 ms][way]: the medians
  for (const Case& c : cases) {
    Figures figures;
    const bool delayed = c.frame[1] == '9';
    const int n = delayed ? std::max(rounds / 4, 5) : rounds;
    for (int i = 0; i < n; ++i) {
      Exchange(
          port, c.frame, [&](serial::Handle p, std::uint32_t ms) { return Wait(c.way, p, ms); }, figures);
    }
    late[delayed][static_cast<int>(c.way)] = Report(c.what, figures, n);
    lost += figures.missing;
  }
  SilentWait("silent module, WaitBytes", port, Way::Library);
  SilentWait("silent module, polling wait", port, Way::Polling);
  for (int delayed = 0; delayed < 2; ++delayed) {
    const double* m = late[delayed];
    std::printf("%s: median over busy polling: WaitBytes %+.3f ms, polling wait %+.3f ms\n",
                delayed ? "reply after 20 ms" : "immediate reply", m[0] - m[2], m[1] - m[2]);
  }
  serial::CloseComPort(port);
  return lost ? 1 : 0;
}
