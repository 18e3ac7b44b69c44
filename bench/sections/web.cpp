// SPDX-License-Identifier: MIT
// web: korvane serve's line with its HTTP listener busy (50 pages reading
// the pushed events, /metrics scraped ten times a second) against the same
// line without the listener, side by side in one run; and the page's
// update lag, from a reading's exchange to its arrival in a pushed event.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_server.h"
#include "exchange.h"
#include "gateway.h"
#include "loopback.h"
#include "measure.h"
#include "peer.h"
#include "section.h"
#include "sim/simulator.h"

namespace korvane::bench {
namespace {

namespace ks = korvane::sim;

constexpr int WebModules = 8;
constexpr int PagesOpen = 50;                          // pages open, each a stream of events
constexpr std::chrono::milliseconds ScrapeEvery{100};  // /metrics ten times a second
constexpr std::chrono::milliseconds TimedEvery{130};   // module 1's ain 0, the reading timed
constexpr std::size_t MostLagSamples = 200'000;        // the lag's samples kept at most

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A connection to 127.0.0.1:`port` that has sent `request`; -1 when it cannot.
int Connect(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// The pages: `PagesOpen` streams of /api/events read on one thread; the first
// one's readings of module 1's ain 0 are timed (the entry's "at", the
// exchange's wall time, against its arrival).
class Pages {
 public:
  explicit Pages(int port) {
    const std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: text/event-stream\r\n\r\n";
    for (int i = 0; i < PagesOpen; ++i) {
      const int fd = Connect(port, request);
      if (fd >= 0) fds_.push_back(fd);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Pages() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) close(fd);
  }
  std::size_t open() const { return fds_.size() - closed_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }
  void Count(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    counting_ = on;
  }
  std::vector<double> TakeLags() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lags_ms_, {});
  }
  // The times between two events that carry module 1's ain 0, ms.
  std::vector<double> TakeIntervals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(intervals_ms_, {});
  }

 private:
  void Run() {
    std::vector<pollfd> polls;
    for (const int fd : fds_) polls.push_back({fd, POLLIN, 0});
    std::vector<char> buffer(64 * 1024);
    std::string first;  // what the first stream gave that is not yet a whole line
    while (!stop_) {
      if (poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].fd < 0 || (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = recv(polls[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          polls[i].fd = -1;
          ++closed_;
          continue;
        }
        bytes_ += static_cast<std::uint64_t>(n);
        if (i == 0) Time(first, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      }
    }
  }
  // The "at" of every reading in the first stream's data lines, against now.
  void Time(std::string& pending, std::string_view chunk) {
    pending.append(chunk);
    const std::int64_t now = WallMs();
    std::size_t line_end;
    while ((line_end = pending.find('\n')) != std::string::npos) {
      const std::string_view line(pending.data(), line_end);
      const std::size_t id = line.find("\"id\":\"line/1/ain/0\"");
      if (line.rfind("data: ", 0) == 0 && id != std::string_view::npos) {
        // The entry's keys come in order: its "at" just before its "id".
        const std::size_t at = line.rfind("\"at\":", id);
        std::int64_t ms = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (counting_ && at != std::string_view::npos &&
            std::from_chars(line.data() + at + 5, line.data() + id, ms).ec == std::errc() &&
            lags_ms_.size() < MostLagSamples) {
          lags_ms_.push_back(static_cast<double>(now - ms));
          if (last_ms_ != 0) intervals_ms_.push_back(static_cast<double>(now - last_ms_));
        }
        last_ms_ = now;
      }
      pending.erase(0, line_end + 1);
    }
    if (pending.size() > (1 << 20)) pending.clear();  // no line that long in a well-formed stream
  }

  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  bool counting_ = false;
  std::vector<double> lags_ms_;
  std::vector<double> intervals_ms_;
  std::int64_t last_ms_ = 0;
  std::thread thread_;
};

// GET /metrics every ScrapeEvery on a new connection, read to its end.
class Scraper {
 public:
  explicit Scraper(int port)
      : thread_([this, port] {
          const std::string request =
              "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
          char buffer[16384];
          auto next = std::chrono::steady_clock::now();
          while (!stop_) {
            next += ScrapeEvery;
            const int fd = Connect(port, request);
            bool whole = false;
            if (fd >= 0) {
              pollfd p{fd, POLLIN, 0};
              std::string head;
              while (poll(&p, 1, 2000) > 0) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                  whole = n == 0;
                  break;
                }
                if (head.size() < 16) head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 16)));
              }
              close(fd);
              if (whole && head.rfind("HTTP/1.1 200", 0) == 0) ++scrapes_;
            }
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Scraper() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t scrapes() const { return scrapes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> scrapes_{0};
  std::thread thread_;
};

std::string Config(int broker_port, const std::string& device, int web_port) {
  std::string config = "[broker]\nport = " + std::to_string(broker_port) +
                       "\nprefix = \"bench\"\nclient_id = \"korvane-bench-web-" + std::to_string(web_port) + "\"\n";
  if (web_port > 0) config += "\n[web]\nlisten = \"127.0.0.1:" + std::to_string(web_port) + "\"\n";
  config += "\n[[line]]\nname = \"line\"\ndevice = \"" + device + "\"\nbaud = 115200\ntimeout = 500\n";
  // Module 1's ain 0, the one timed, on a period of its own: its readings
  // come at every phase of the page's batches.
  config += "\n[[line.module]]\naddress = 1\nread = [\"ain 0 every " + std::to_string(TimedEvery.count()) + "ms\"]\n";
  for (int a = 2; a <= WebModules; ++a) {
    config += "\n[[line.module]]\naddress = " + std::to_string(a) + "\nread = [\"ain8 every 0ms\"]\n";
  }
  return config;
}

struct Figures {
  double polls_per_s = -1;
  std::size_t pages = 0;
  double scrapes_per_s = 0;
  double event_kib_per_s = 0;
  std::vector<double> lags_ms;
  std::vector<double> intervals_ms;
};

// One gateway on the simulator's line for `seconds` after a warm-up: with
// the listener busy (`web`), or without [web] at all.
Figures OneRun(const ks::Simulator& sim, int broker_port, const std::string& dir, bool web, double seconds) {
  Figures run;
  const char* tool = std::getenv("KORVANE_BENCH_TOOL");
  const auto launch = [&](int web_port) {
    return StartGateway(tool != nullptr ? tool : KORVANE_TOOL_PATH, dir,
                        Config(broker_port, sim.device_path(), web_port));
  };
  std::unique_ptr<testing::Process> gateway;
  int web_port = 0;
  if (web) {
    web_port = testing::ServeOnFreePort([&](int free) {
      gateway.reset();
      gateway = launch(free);
      return testing::WaitChildListens(*gateway, free, std::chrono::seconds(5));
    });
    if (web_port == 0) {
      std::printf("korvane serve does not listen for HTTP on 127.0.0.1:\n%s\n", gateway->Output().c_str());
      return run;
    }
  } else {
    gateway = launch(0);
  }
  std::unique_ptr<Pages> pages;
  std::unique_ptr<Scraper> scraper;
  if (web) {
    pages = std::make_unique<Pages>(web_port);
    scraper = std::make_unique<Scraper>(web_port);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // every module polled, the pages given their state
  const std::uint64_t frames = sim.frames_received();
  const std::uint64_t scrapes = scraper ? scraper->scrapes() : 0;
  const std::uint64_t bytes = pages ? pages->bytes() : 0;
  if (pages) pages->Count(true);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.polls_per_s = static_cast<double>(sim.frames_received() - frames) / took;
  if (pages) {
    pages->Count(false);
    run.pages = pages->open();
    run.lags_ms = pages->TakeLags();
    run.intervals_ms = pages->TakeIntervals();
    run.event_kib_per_s = static_cast<double>(pages->bytes() - bytes) / 1024 / took;
    run.scrapes_per_s = static_cast<double>(scraper->scrapes() - scrapes) / took;
  }
  scraper.reset();
  pages.reset();
  if (gateway->Stop(SIGTERM, std::chrono::seconds(3)) != 0) {
    std::printf("korvane serve did not stop cleanly:\n%s\n", gateway->Output().c_str());
  }
  return run;
}

}  // namespace

Outcomes RunWeb(const Settings& settings, const Cpus& cpus) {
  Title("Web: korvane serve, one line of " + std::to_string(WebModules) +
        " simulated modules, 7 'ain8 every 0ms' and one 'ain 0 every " + std::to_string(TimedEvery.count()) +
        "ms' (timed); the line's polls/s without [web] and with " + std::to_string(PagesOpen) +
        " pages reading /api/events and /metrics scraped every " + std::to_string(ScrapeEvery.count()) +
        " ms, alternately (median of " + std::to_string(settings.modbus_reps) + " x " +
        std::to_string(settings.gateway_seconds).substr(0, 4) + " s)");
  char pattern[] = "/tmp/korvane-bench-web-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return {std::nullopt, std::nullopt};
  const std::string dir = pattern;
  UnpinThisThread();  // the gateway, the clients and the simulator go where the scheduler puts them
  Outcomes outcomes{std::nullopt, std::nullopt};
  {
    Broker broker(dir);
    if (!broker.up()) {
      std::printf("mosquitto: not installed or not starting (Debian package mosquitto), section left out\n%s",
                  broker.Output().c_str());
    } else {
      ks::Simulator sim(Modules(WebModules));
      std::vector<double> without, with, ratio, pages, scrapes, kib, lags, intervals;
      for (int r = 0; r < settings.modbus_reps; ++r) {
        // None, busy, none: each busy run against the mean of the two around it.
        const Figures before = OneRun(sim, broker.port(), dir, false, settings.gateway_seconds);
        const Figures busy = OneRun(sim, broker.port(), dir, true, settings.gateway_seconds);
        const Figures after = OneRun(sim, broker.port(), dir, false, settings.gateway_seconds);
        if (before.polls_per_s <= 0 || busy.polls_per_s <= 0 || after.polls_per_s <= 0) break;
        without.push_back((before.polls_per_s + after.polls_per_s) / 2);
        with.push_back(busy.polls_per_s);
        ratio.push_back(busy.polls_per_s / without.back());
        pages.push_back(static_cast<double>(busy.pages));
        scrapes.push_back(busy.scrapes_per_s);
        kib.push_back(busy.event_kib_per_s);
        lags.insert(lags.end(), busy.lags_ms.begin(), busy.lags_ms.end());
        intervals.insert(intervals.end(), busy.intervals_ms.begin(), busy.intervals_ms.end());
      }
      if (!ratio.empty()) {
        std::printf("%-34s %10s %7s %9s %10s %11s %11s\n", "gateway", "polls/s", "ratio", "pages", "scrapes/s",
                    "lag median", "lag p95");
        std::printf("%-34s %10.0f %7s %9s %10s %11s %11s\n", "without [web]", Median(without), "1.00", "-", "-", "-",
                    "-");
        char median[24] = "-", p95[24] = "-";
        if (!lags.empty()) {
          std::snprintf(median, sizeof median, "%.0f ms", Median(lags));
          std::snprintf(p95, sizeof p95, "%.0f ms", Percentile(lags, 0.95));
        }
        std::printf("%-34s %10.0f %7.2f %9.0f %10.1f %11s %11s\n", "with [web]: pages and /metrics", Median(with),
                    Median(ratio), Median(pages), Median(scrapes), median, p95);
        std::printf("%-34s ratio of each run: %.2f to %.2f; events %.0f KiB/s to the pages in all; %zu lag samples\n",
                    "", *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                    Median(kib), lags.size());
        if (!intervals.empty()) {
          std::printf("%-34s a channel's events: one every %.0f ms (median), p95 %.0f ms\n", "", Median(intervals),
                      Percentile(intervals, 0.95));
        }
        std::printf(
            "lag: from a reading of module 1's ain 0 (its \"at\", the gateway's wall clock at the exchange) to its\n"
            "arrival in a pushed event at the first page; the page gathers what changed for up to 100 ms\n");
        outcomes[0] = Reached(Median(ratio) >= 0.95, "%.2f of the polls without the listener", Median(ratio));
        if (!lags.empty()) {
          outcomes[1] = Reached(Percentile(lags, 0.95) < 1000, "median %.0f ms, p95 %.0f ms", Median(lags),
                                Percentile(lags, 0.95));
        }
      }
    }
  }
  PinThisThread(cpus.client);
  std::system(("rm -rf " + dir).c_str());
  return outcomes;
}

}  // namespace korvane::bench
