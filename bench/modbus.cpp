// SPDX-License-Identifier: MIT
#include "modbus.h"

#include <modbus/modbus.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_server.h"
#include "gateway.h"
#include "loopback.h"
#include "measure.h"
#include "peer.h"
#include "sim/simulator.h"

namespace korvane::bench {
namespace {

namespace ks = korvane::sim;

// Sizes both the simulated bus and the gateway's configuration, so that every address polled, 1 to
// 8, has a module to answer it.
constexpr int Modules = 8;
// ModbusServer sizes its arrays and loops with a literal 3 to match these entries; adding a count
// here means changing those too.
constexpr int ThreadCounts[] = {1, 4, 16};

// The floor: libmodbus's own way of serving several clients (select over
// the listener and the connections, modbus_receive, modbus_reply) with a
// fixed mapping of eight input registers, on its own thread.
class FloorServer {
 public:
  // Fills the registers with 0, 512, 1024 and so on up to 3584. The thread starts last because
  // Run() uses the context, the mapping and the listener; if listening fails it is never started
  // and up() is false.
  FloorServer() {
    port_ = testing::FreePort();
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    mapping_ = modbus_mapping_new(0, 0, 0, 8);
    for (int i = 0; i < 8; ++i) mapping_->tab_input_registers[i] = static_cast<std::uint16_t>(512 * i);
    listener_ = modbus_tcp_listen(ctx_, 32);
    if (listener_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~FloorServer() {
    // The thread has to be joined before anything is freed, as Run() uses the listener, mapping
    // and context until it returns. It notices the flag within about 100 ms even when no client
    // sends anything.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    modbus_mapping_free(mapping_);
    modbus_free(ctx_);
  }
  bool up() const { return listener_ >= 0; }
  int port() const { return port_; }

 private:
  void Run() {
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener_, &all);
    int highest = listener_;
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      // select overwrites the set it is given, so it works on a copy and all keeps the full list
      // of connections. The timeout is also rebuilt each round, since Linux writes the remaining
      // time into it.
      fd_set ready = all;
      timeval wait{0, 100'000};
      if (select(highest + 1, &ready, nullptr, nullptr, &wait) <= 0) continue;
      // highest may grow during this loop when a client is accepted, but the new descriptor is not
      // set in ready, so it is first read after the next select.
      for (int fd = 0; fd <= highest; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == listener_) {
          const int client = accept(listener_, nullptr, nullptr);
          if (client >= 0 && client < FD_SETSIZE) {
            FD_SET(client, &all);
            highest = std::max(highest, client);
          }
          continue;
        }
        // One context serves every connection by being switched to the ready socket before the
        // receive and the reply. That works because this single thread finishes one request before
        // it takes the next.
        modbus_set_socket(ctx_, fd);
        const int length = modbus_receive(ctx_, request);
        // A positive length is a request to answer, and a negative one an error or a closed
        // connection, which is dropped from the set. Zero is a request libmodbus ignores, so the
        // connection stays open without a reply.
        if (length > 0) {
          modbus_reply(ctx_, request, length, mapping_);
        } else if (length < 0) {
          close(fd);
          FD_CLR(fd, &all);
        }
      }
    }
    for (int fd = 0; fd <= highest; ++fd) {
      // The listener is left out because the destructor closes it.
      if (fd != listener_ && FD_ISSET(fd, &all)) close(fd);
    }
  }

  int port_ = 0;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads of input registers 0-7 of unit 1 per second, from `threads` libmodbus
// clients, each on its own connection, over `seconds`; -1 when a client
// cannot connect or a read fails.
double ReadsPerSecond(int port, int threads, double seconds) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<bool> failed{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(ctx, 1);
      if (modbus_connect(ctx) != 0) {
        failed = true;
        // A client that cannot connect is counted as well, otherwise the wait for all threads
        // below would never end.
        connected++;
        modbus_free(ctx);
        return;
      }
      // Clients wait here with their connections open, so connecting stays outside the timed span
      // and all of them begin reading together.
      connected++;
      while (!go) std::this_thread::yield();
      std::uint16_t registers[8];
      long mine = 0;
      while (!stop) {
        if (modbus_read_input_registers(ctx, 0, 8, registers) != 8) {
          failed = true;
          break;
        }
        ++mine;
      }
      // Each thread adds its total once at the end, so the clients do not contend for the shared
      // counter while they are being measured.
      reads += mine;
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  while (connected < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Reads in flight when stop is set still finish and are counted, so the time is taken after the
  // joins to cover them.
  for (auto& c : clients) c.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? -1 : static_cast<double>(reads) / took;
}

// The line's polls per second over `seconds` while `threads` clients read
// (none: 0).
double PollsPerSecond(const ks::Simulator& sim, int port, int threads, double seconds) {
  // Uses the simulator's frame counter as a difference over the time taken: 5000 frames before and
  // 5600 after 2 s give 300 per second. With clients, connecting and joining fall inside both the
  // count and the time, so the rate stays consistent. A failed client run gives -1.
  const std::uint64_t before = sim.frames_received();
  const auto start = std::chrono::steady_clock::now();
  if (threads > 0) {
    if (ReadsPerSecond(port, threads, seconds) < 0) return -1;
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(sim.frames_received() - before) / took;
}

}  // namespace

ModbusFigures ModbusServer(int reps, double seconds) {
  ModbusFigures figures;
  std::printf(
      "\n== Modbus TCP: cached reads of 8 input registers per second, libmodbus clients on 1, 4, 16 threads, "
      "korvane serve against a minimal libmodbus server (the floor); the line's polls per second with 16 "
      "clients reading against none (median of %d x %.2f s)\n",
      reps, seconds);
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char pattern[] = "/tmp/korvane-bench-modbus-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return figures;
  const std::string dir = pattern;
  UnpinThisThread();  // the clients, the floor and the simulator go where the scheduler puts them
  {
    Broker broker(dir);
    FloorServer floor;
    if (!broker.up() || !floor.up()) {
      std::printf("mosquitto or the floor server cannot start, section left out\n%s", broker.Output().c_str());
      std::system(("rm -rf " + dir).c_str());
      return figures;
    }
    ks::BusConfig bus;
    for (int a = 1; a <= Modules; ++a) bus.modules.push_back(ks::ModuleConfig::Default(a));
    ks::Simulator sim(bus);
    const char* tool = std::getenv("KORVANE_BENCH_TOOL");
    // Declared after the broker and the simulator, so on leaving the block the gateway is
    // destroyed before the line and the broker it uses.
    std::unique_ptr<testing::Process> gateway;
    // The Modbus port is part of the configuration, so the text is built anew for each port tried.
    // The previous gateway is dropped before its successor starts, because both would use the same
    // device, file and log.
    const int port = testing::ServeOnFreePort([&](int free) {
      std::string config = "[broker]\nport = " + std::to_string(broker.port()) +
                           "\nprefix = \"bench\"\nclient_id = \"korvane-bench-modbus\"\n\n[[line]]\nname = \"line\"\n"
                           "device = \"" +
                           sim.device_path() +
                           "\"\nbaud = 115200\ntimeout = 500\nmodbus = \"127.0.0.1:" + std::to_string(free) + "\"\n";
      for (int a = 1; a <= Modules; ++a) {
        config += "\n[[line.module]]\naddress = " + std::to_string(a) + "\nread = [\"ain8 every 0ms\"]\n";
      }
      gateway.reset();
      gateway = StartGateway(tool != nullptr ? tool : KORVANE_TOOL_PATH, dir, config);
      return testing::WaitChildListens(*gateway, free, std::chrono::seconds(5));
    });
    if (port == 0) {
      std::printf("korvane serve does not listen for Modbus on 127.0.0.1:\n%s\n", gateway->Output().c_str());
      std::system(("rm -rf " + dir).c_str());
      return figures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every module polled once

    std::vector<double> gateway_rate[3], floor_rate[3], ratio[3], idle_polls, busy_polls, poll_ratio;
    for (int r = 0; r < reps; ++r) {
      // For each thread count the gateway and the floor run one after the other, so each ratio
      // compares two neighbouring runs.
      for (int i = 0; i < 3; ++i) {
        gateway_rate[i].push_back(ReadsPerSecond(port, ThreadCounts[i], seconds));
        floor_rate[i].push_back(ReadsPerSecond(floor.port(), ThreadCounts[i], seconds));
        ratio[i].push_back(gateway_rate[i].back() / floor_rate[i].back());
      }
      // None, 16, none: each busy run against the mean of the two around it.
      const double none_before = PollsPerSecond(sim, port, 0, seconds);
      const double busy = PollsPerSecond(sim, port, 16, seconds);
      const double none_after = PollsPerSecond(sim, port, 0, seconds);
      // With 100 polls per second before, 97 under load and 102 after, the idle figure is 101 and
      // the ratio about 0.96. A steady drift of the machine thus largely cancels out.
      idle_polls.push_back((none_before + none_after) / 2);
      busy_polls.push_back(busy);
      poll_ratio.push_back(busy / idle_polls.back());
    }
    std::printf("%-8s %14s %14s %7s\n", "threads", "gateway rd/s", "floor rd/s", "ratio");
    // Starts far above any expected ratio, so the loop leaves the lowest of the three medians:
    // 0.95, 1.02 and 0.91 give 0.91.
    figures.read_ratio = 1e9;
    for (int i = 0; i < 3; ++i) {
      const double gateway_median = Median(gateway_rate[i]);
      const double floor_median = Median(floor_rate[i]);
      // The last column is the median of the ratios of each repetition, not the quotient of the
      // two medians beside it, so the two can differ slightly.
      std::printf("%-8d %14.0f %14.0f %7.2f\n", ThreadCounts[i], gateway_median, floor_median, Median(ratio[i]));
      figures.read_ratio = std::min(figures.read_ratio, Median(ratio[i]));
    }
    figures.poll_ratio = Median(poll_ratio);
    std::printf("line polls/s (AD8In, 8 modules, 'every 0ms'): %.0f with no client, %.0f with 16 reading: %.2f\n",
                Median(idle_polls), Median(busy_polls), figures.poll_ratio);
    // An unclean stop is only reported; the figures measured before it are still returned.
    if (gateway->Stop(SIGTERM, std::chrono::seconds(3)) != 0) {
      std::printf("korvane serve did not stop cleanly:\n%s\n", gateway->Output().c_str());
    }
  }
  // Comes after the block has closed, when the gateway and the broker, which keep their logs and
  // configuration in this directory, have been destroyed.
  std::system(("rm -rf " + dir).c_str());
  return figures;
}

}  // namespace korvane::bench
