// korvane-bench: exchange latency and CPU of the library, each figure next to
// the floor that the pseudo-terminal itself sets (write, poll and read alone,
// against the same peer, in the same run); and korvane serve's readings
// through a real broker next to the library's exchanges on the same line.
//
//   korvane-bench            the full run (about two minutes)
//   korvane-bench --quick    fewer and shorter repetitions: a smoke run
//   korvane-bench --only instant,paced,wait,scale,memory,flood,network,gateway,modbus
//                            just the sections named
//
// Scenarios run interleaved, repetition by repetition, and the table quotes
// medians, so that drift of the machine hits every scenario alike.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/korvane.h"
#include "korvane/korvane.hpp"
#include "korvane/operations.h"
#include "korvane/transaction.h"
#include "gateway.h"
#include "measure.h"
#include "modbus.h"
#include "net_peer.h"
#include "peer.h"
#include "raw_line.h"
#include "sim/simulator.h"

namespace kb = korvane::bench;
namespace ks = korvane::sim;

namespace {

using korvane::ETX;
using korvane::STX;
// Milliseconds handed to the raw clients as the limit of one exchange; the library's clients are
// given no such argument.
constexpr int DeadlineMs = 3000;

// The defaults describe the full run. The --quick option in main replaces the counts and durations
// but leaves flood_bytes alone, so a quick flood run is shorter, with replies just as large.
struct Settings {
  int reps = 7;               // repetitions of each instant-reply scenario
  double seconds = 0.2;       // length of one repetition
  int paced_blocks = 3;       // blocks of each client on a paced line
  int paced_exchanges = 20;   // exchanges in one such block at 9600 baud
  int waits = 3;              // full silent waits
  int memory_exchanges = 100'000;
  std::size_t flood_bytes = 256 * 1024;
  int gateway_reps = 9;          // runs of the gateway on each line, each between two of the library
  double gateway_seconds = 1.0;  // length of one such run
  double fairness_seconds = 30;  // the gateway beside a silent module
  int modbus_reps = 5;           // runs of each Modbus figure
  std::string only;  // sections to run, comma-separated; empty: all

  bool Runs(const std::string& section) const {
    // The commas around both strings make the match one of whole names: "scale,flood" becomes
    // ",scale,flood,", which contains ",flood," but not ",flo,". A name that no section uses
    // matches nothing.
    return only.empty() || ("," + only + ",").find("," + section + ",") != std::string::npos;
  }
};

// Processors for the client and for the peers: two different ones where the
// process may use two, else no pinning at all.
struct Cpus {
  // -1 stands for no pinning; main tests client for it, and PickCpus sets both fields or neither.
  int client = -1;
  int peer = -1;
};

// Takes the first two processors that the process is allowed to use, so a mask of 2, 5 and 7 gives
// client 2 and peer 5. A failed query or a single processor leaves both at -1.
Cpus PickCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE && usable.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) usable.push_back(cpu);
  }
  if (usable.size() < 2) return {};
  return {usable[0], usable[1]};
}

// ---------------------------------------------------------------- replies

std::string DataReply(std::string_view data) {
  // The reply is STX, the data, ETX and OK, so four digits make 8 bytes and the eight-channel
  // answer makes 36. PacedLine uses these sizes to work out the reply's time on the wire.
  std::string reply(1, STX);
  reply += data;
  reply += ETX;
  reply += "OK";
  return reply;
}

// The own peer's modules: ADIn and AD8In answer 0512 on every channel.
std::string AnalogReply(const std::string& frame) {
  // An L anywhere in the frame selects the eight-channel answer, which is eight groups of four
  // digits.
  if (frame.find('L') != std::string::npos) return DataReply("05120512051205120512051205120512");
  return DataReply("0512");
}

// ---------------------------------------------------------------- the eight operations

struct Operation {
  // A bare pointer into the core's table that is later read as a C string, so the row's name has
  // to be null-terminated and stay in place.
  const char* name;
  std::string frame;        // as the library sends it to module 1
  std::string stop_marker;  // where the library stops reading
  std::function<std::int32_t(korvane::Port&)> core;
};

// One per row of the core's table, on module 1: channel 3 (DigOut: output 7
// set to 1; DAOut: 47).
std::vector<Operation> Operations() {
  // Keeps the order of the core's table, and callers depend on it: NetworkLines takes element 0 as
  // ADIn, and InstantReplies pairs element 0 with CADIn on the bench peer.
  std::vector<Operation> ops;
  for (const korvane::Operation& row : korvane::Operations()) {
    const korvane::OpArguments args{1, row.op == korvane::Op::DigOut ? 7 : 3, 47.0f, 1};
    // The lambda refers to the table's row and does not copy it, while args is copied because it
    // ends with this loop pass. Only the status is passed on; the value read is dropped.
    ops.push_back({row.name.data(), row.frame(args), std::string(row.stop_marker),
                   [&row, args](korvane::Port& p) { return korvane::Perform(p, row, args).status; }});
  }
  return ops;
}

// ---------------------------------------------------------------- clients

// The C interface on the process-wide port, pointed at `device` as port 1.
void OpenCPort(const std::string& device) {
  setenv("KORVANE_COM1", device.c_str(), 1);
  if (InitPort(1, 115200) != 0) {
    // There is no status for callers to check: if the port cannot be opened, the whole benchmark
    // ends here with exit code 2.
    std::fprintf(stderr, "korvane-bench: InitPort cannot open %s\n", device.c_str());
    std::exit(2);
  }
}

// Success alone is reported and the value read is dropped. The C interface takes the address by
// pointer, so it gets this function's own copy.
bool CADIn(std::int32_t address, std::int32_t channel) {
  float value = 0;
  return ADIn(&address, channel, &value) == StatusOk;
}

// ---------------------------------------------------------------- a run of exchanges

struct Rate {
  double per_s = 0;
  double client_cpu_us = 0;   // per exchange, the calling thread
  double process_cpu_us = 0;  // per exchange, the whole process (client and peer)
  std::uint64_t failures = 0;
};

// Runs `one` for `seconds` after a short warm-up.
Rate Measure(const std::function<bool()>& one, double seconds) {
  // The results of these calls are ignored, so a failure here is not in rate.failures. They do use
  // memory, so a peak that is reset before Measure covers them as well.
  for (int i = 0; i < 20; ++i) one();
  Rate rate;
  std::uint64_t n = 0;
  const std::int64_t budget = static_cast<std::int64_t>(seconds * 1e9);
  // The three clocks are read together after the warm-up, so wall time and both CPU times cover
  // the same exchanges.
  const std::int64_t t0 = kb::MonotonicNs(), c0 = kb::ThreadCpuNs(), p0 = kb::ProcessCpuNs();
  std::int64_t t1 = t0;
  // At least one exchange is made, which keeps count above zero in the divisions below. An
  // exchange under way when the budget runs out is finished, and t1 includes it: 1000 exchanges
  // that end at 0.203 s give 4926 per second, not 5000.
  do {
    // A failed exchange still counts in n, so per_s is the rate of attempts; the failures are
    // printed beside it.
    if (!one()) ++rate.failures;
    ++n;
    t1 = kb::MonotonicNs();
  } while (t1 - t0 < budget);
  const double count = static_cast<double>(n);
  rate.per_s = count / (static_cast<double>(t1 - t0) / 1e9);
  // Nanoseconds over 1e3 are microseconds, then shared among the exchanges: 40,000,000 ns over
  // 2000 exchanges is 20 us each.
  rate.client_cpu_us = static_cast<double>(kb::ThreadCpuNs() - c0) / 1e3 / count;
  rate.process_cpu_us = static_cast<double>(kb::ProcessCpuNs() - p0) / 1e3 / count;
  return rate;
}

// One client and operation on one peer. The runner calls open, then one many times, then close.
// The sections fill this by position in braces, so a change in the order of the members must be
// carried into each of those lists. The callables may refer to the section's local variables, so a
// scenario must not outlive its section.
struct Scenario {
  std::string peer, operation, client;
  std::function<void()> open, close;
  std::function<bool()> one;
  std::size_t floor = 0;  // index of the floor scenario it is compared with
  std::vector<Rate> runs;

  // The field is chosen by a pointer to member, as in Median(&Rate::per_s), and the values are
  // copied so that runs keeps its order for MedianRatio.
  double Median(double Rate::*field) const {
    std::vector<double> v;
    for (const Rate& r : runs) v.push_back(r.*field);
    return kb::Median(v);
  }
  // Each repetition against the floor's run of the same repetition, which ran
  // just before it: drift of the machine cancels out.
  double MedianRatio(const Scenario& floor_scenario) const {
    std::vector<double> v;
    // Pairs by index and stops at the shorter list. Runs of 900, 1000 and 800 against 1000 each
    // give 0.9, 1.0 and 0.8, so the result is 0.9. A floor scenario compared with itself gives 1.
    for (std::size_t r = 0; r < runs.size() && r < floor_scenario.runs.size(); ++r) {
      v.push_back(runs[r].per_s / floor_scenario.runs[r].per_s);
    }
    return kb::Median(v);
  }
  std::uint64_t Failures() const {
    std::uint64_t f = 0;
    for (const Rate& r : runs) f += r.failures;
    return f;
  }
};

// The repetition is the outer loop: with scenarios A and B the order is A, B, A, B. Each is closed
// before the next is opened, because several of them use the same device or the same process-wide
// port. Runs are appended, so index r is repetition r.
void RunInterleaved(std::vector<Scenario>& scenarios, int reps, double seconds) {
  for (int r = 0; r < reps; ++r) {
    for (Scenario& s : scenarios) {
      s.open();
      s.runs.push_back(Measure(s.one, seconds));
      s.close();
    }
  }
}

// ---------------------------------------------------------------- report

struct Target {
  std::string what;
  std::string figure;
  // Decided where the target is added, from the unrounded figure; the report at the end of main
  // only combines these.
  bool met;
};

void Title(const std::string& title) { std::printf("\n== %s\n", title.c_str()); }

// ---------------------------------------------------------------- 1 and 2: instant replies

double InstantReplies(const Settings& settings, const Cpus& cpus) {
  // Returns the lowest ratio to the floor that the C interface reaches on either peer. The other
  // operations are timed with the raw client and the C++ core alone. The number in the title is
  // cut to four characters, so 0.2 appears as 0.20.
  Title("Instant replies: exchanges per second and CPU per exchange (median of " + std::to_string(settings.reps) +
        " x " + std::to_string(settings.seconds).substr(0, 4) + " s; ratio: median of each run over the floor's run before it)");

  kb::PinThisThread(cpus.peer);  // the simulator's thread inherits this
  kb::Peer peer(AnalogReply, {}, cpus.peer);
  ks::BusConfig config;
  config.modules.push_back(ks::ModuleConfig::Default(1));
  ks::Simulator sim(config);
  // Moves this thread only after the simulator exists, so that the simulator's thread stays on the
  // peer's processor and does not compete with the client.
  kb::PinThisThread(cpus.client);

  // Both are empty between scenarios: open constructs the client and close destroys it, so the
  // device is released before the next client opens it. They are declared ahead of scenarios
  // because its lambdas refer to them.
  std::optional<kb::RawLine> raw;
  std::optional<korvane::Port> port;
  // The lambdas below keep references to elements of this vector, so it must not change while
  // scenarios is in use.
  const std::vector<Operation> ops = Operations();
  std::vector<Scenario> scenarios;

  auto add = [&](const std::string& peer_name, const std::string& device, const Operation& op, bool with_c) {
    // The floor scenario is added first and its index is shared by the others of the same call.
    // The bench peer's three scenarios take 0 to 2 with floor 0, so the next call starts with
    // floor 3. This order also makes the floor run just before the clients compared with it.
    const std::size_t floor = scenarios.size();
    // The device name is captured by copy because the parameter may refer to a temporary that ends
    // with the call to add; op refers to an element of ops and can stay a reference.
    scenarios.push_back({peer_name, op.name, "write/poll/read", [&raw, device] { raw.emplace(device); },
                         [&raw] { raw.reset(); },
                         [&raw, &op] { return raw->Exchange(op.frame, op.stop_marker, DeadlineMs); }, floor, {}});
    if (with_c) {
      // Needs no captured client, since the port belongs to the process; ClosePort must therefore
      // run before any other scenario calls OpenCPort.
      scenarios.push_back({peer_name, op.name, "C interface", [device] { OpenCPort(device); }, [] { ClosePort(); },
                           [] { return CADIn(1, 3); }, floor, {}});
    }
    scenarios.push_back({peer_name, op.name, "C++ core",
                         [&port, device] {
                           // A new Port for each repetition, as with the other clients, so no
                           // client carries state from one run to the next. Opening happens in
                           // open and so stays outside the measured time.
                           port.emplace(korvane::Port::ComDeviceOpener(device));
                           port->InitPort(1, 115200);
                         },
                         [&port] { port.reset(); }, [&port, &op] { return op.core(*port) == StatusOk; }, floor, {}});
  };
  add("bench peer", peer.device_path(), ops[0], true);
  // Making a std::string compares the text; two char pointers would compare addresses.
  for (const Operation& op : ops) add("simulator", sim.device_path(), op, op.name == std::string("ADIn"));

  RunInterleaved(scenarios, settings.reps, settings.seconds);

  std::printf("%-11s %-9s %-16s %10s %9s %10s %10s %8s\n", "peer", "operation", "client", "exch/s", "us/exch",
              "client CPU", "proc. CPU", "ratio");
  std::printf("%-11s %-9s %-16s %10s %9s %10s %10s %8s\n", "", "", "", "", "", "us/exch", "us/exch", "to floor");
  // Starts far above any real ratio, so that the first C interface row replaces it.
  double c_ratio_worst = 1e9;
  for (const Scenario& s : scenarios) {
    const double rate = s.Median(&Rate::per_s);
    // Each scenario stores the index of its floor, so the lookup depends on scenarios keeping the
    // order in which add filled it.
    const double ratio = s.MedianRatio(scenarios[s.floor]);
    std::printf("%-11s %-9s %-16s %10.0f %9.1f %10.1f %10.1f %8.2f", s.peer.c_str(), s.operation.c_str(),
                s.client.c_str(), rate, 1e6 / rate, s.Median(&Rate::client_cpu_us), s.Median(&Rate::process_cpu_us),
                ratio);
    if (s.Failures() != 0) std::printf("  (%llu failed)", static_cast<unsigned long long>(s.Failures()));
    std::printf("\n");
    if (s.client == "C interface") c_ratio_worst = std::min(c_ratio_worst, ratio);
  }
  return c_ratio_worst;
}

// ---------------------------------------------------------------- network lines

// ADIn over tcp:// to a TCP peer in this process, against the floor of write,
// poll and read on a socket to the same peer; then the same through ser2net
// in raw mode in front of the simulator, next to pyserial's socket:// client.
double NetworkLines(const Settings& settings, const Cpus& cpus) {
  // Returns the lowest ratio of the C interface to the raw socket on the TCP peer in this process.
  // The ser2net and pyserial rows are printed for comparison and leave the result alone.
  Title("Network lines: ADIn exchanges per second over tcp:// (median of " + std::to_string(settings.reps) + " x " +
        std::to_string(settings.seconds).substr(0, 4) + " s)");
  kb::PinThisThread(cpus.peer);
  kb::TcpPeer peer(AnalogReply, cpus.peer);
  ks::BusConfig config;
  config.modules.push_back(ks::ModuleConfig::Default(1));
  ks::Simulator sim(config);
  // Built while this thread is still on the peer's processor, like the simulator it connects to. A
  // port of 0 afterwards means that ser2net is not there, and its rows are skipped.
  kb::Ser2net ser2net(sim.device_path());
  kb::PinThisThread(cpus.client);

  const Operation adin = Operations()[0];
  std::optional<kb::RawSocket> raw;
  std::optional<korvane::Port> port;
  std::vector<Scenario> scenarios;
  auto add = [&](const std::string& peer_name, std::uint16_t number) {
    // The library's clients get the address as a device name, through OpenCPort or
    // ComDeviceOpener, while the raw socket needs the port number alone.
    const std::string url = "tcp://127.0.0.1:" + std::to_string(number);
    // As in InstantReplies, the raw client goes in first and its index is the floor of the two
    // library clients after it.
    const std::size_t floor = scenarios.size();
    scenarios.push_back({peer_name, "ADIn", "write/poll/read", [&raw, number] { raw.emplace(number); },
                         [&raw] { raw.reset(); },
                         [&raw, &adin] { return raw->Exchange(adin.frame, adin.stop_marker, DeadlineMs); }, floor, {}});
    scenarios.push_back({peer_name, "ADIn", "C interface", [url] { OpenCPort(url); }, [] { ClosePort(); },
                         [] { return CADIn(1, 3); }, floor, {}});
    scenarios.push_back({peer_name, "ADIn", "C++ core",
                         [&port, url] {
                           port.emplace(korvane::Port::ComDeviceOpener(url));
                           port->InitPort(1, 115200);
                         },
                         [&port] { port.reset(); }, [&port, &adin] { return adin.core(*port) == StatusOk; }, floor, {}});
  };
  add("TCP peer", peer.port());
  if (ser2net.port() != 0) add("ser2net", ser2net.port());
  // ser2net needs a moment to let go of the device between clients.
  for (int r = 0; r < settings.reps; ++r) {
    for (Scenario& s : scenarios) {
      s.open();
      s.runs.push_back(Measure(s.one, settings.seconds));
      s.close();
      // A pause of 100 ms after close and before the next open, so it is outside Measure and does
      // not lower any rate. It is the reason why this loop is written out instead of calling
      // RunInterleaved.
      if (s.peer == "ser2net") usleep(100'000);
    }
  }
  std::printf("%-9s %-9s %-16s %10s %9s %10s %8s\n", "peer", "operation", "client", "exch/s", "us/exch", "client CPU",
              "ratio");
  double ratio_worst = 1e9;
  for (const Scenario& s : scenarios) {
    const double rate = s.Median(&Rate::per_s);
    const double ratio = s.MedianRatio(scenarios[s.floor]);
    std::printf("%-9s %-9s %-16s %10.0f %9.1f %10.1f %8.2f", s.peer.c_str(), s.operation.c_str(), s.client.c_str(),
                rate, 1e6 / rate, s.Median(&Rate::client_cpu_us), ratio);
    if (s.Failures() != 0) std::printf("  (%llu failed)", static_cast<unsigned long long>(s.Failures()));
    std::printf("\n");
    // The condition leaves the ser2net rows out, so that the target judges the library and not the
    // program between it and the simulator.
    if (s.peer == "TCP peer" && s.client == "C interface") ratio_worst = std::min(ratio_worst, ratio);
  }
  if (ser2net.port() == 0) {
    std::printf("ser2net: not installed (Debian package ser2net), its rows left out\n");
  } else {
    // These runs come after the interleaved ones and have no floor run beside them, so the row
    // shows a rate without a ratio.
    std::vector<double> rates;
    for (int r = 0; r < settings.reps; ++r) {
      usleep(100'000);
      rates.push_back(kb::PyserialRate(ser2net.port(), adin.frame, settings.seconds));
    }
    const double rate = kb::Median(rates);
    // A median that is not above zero is taken to mean that pyserial could not be used; this also
    // keeps the division below from a zero rate.
    if (rate > 0) {
      std::printf("%-9s %-9s %-16s %10.0f %9.1f\n", "ser2net", "ADIn", "pyserial socket", rate, 1e6 / rate);
    } else {
      std::printf("pyserial: not installed (Debian package python3-serial), its row left out\n");
    }
  }
  return ratio_worst;
}

// ---------------------------------------------------------------- 3: paced line

struct PacedFigures {
  // Successful exchanges only, with both vectors growing together; the rest are counted in
  // failures and do not touch the medians.
  std::vector<double> added_us, total_us;
  std::uint64_t failures = 0;
};

double PacedLine(const Settings& settings, const Cpus& cpus) {
  // Returns the highest median, in microseconds, of what the C interface adds after the reply's
  // last byte, over both speeds and both operations.
  Title("Paced line, 1 ms turnaround: from the reply's last byte to the call's return (all exchanges)");
  std::printf("%-7s %-6s %-16s %8s %8s %8s %10s %10s %10s %8s\n", "baud", "op", "client", "frame", "reply", "exch.",
              "total", "added", "added", "exch/s");
  std::printf("%-7s %-6s %-16s %8s %8s %8s %10s %10s %10s %8s\n", "", "", "", "wire ms", "wire ms", "count",
              "median ms", "median us", "p99 us", "");
  double worst_added = 0;
  for (std::int32_t baud : {9600, 115200}) {
    // A new peer for each speed, with a turnaround of 1000 us before it replies.
    kb::Peer peer(AnalogReply, {baud, 1000}, cpus.peer);
    for (bool eight : {false, true}) {
      const std::string frame = eight ? korvane::AD8InFrame(1) : korvane::ADInFrame(1, 3);
      const std::size_t reply_size = AnalogReply(frame).size();
      // About the same line time for every combination.
      int per_block = settings.paced_exchanges * (baud / 9600) / (eight ? 3 : 1);
      // With 20 paced exchanges this gives 20 ADIn and 6 AD8In at 9600 baud. At 115200 the factor
      // is 12, so 240 and 80 are cut to 60 and 20. The divisions are whole: a quick run's 5 gives
      // a single AD8In at 9600.
      if (baud > 9600) per_block /= 4;
      PacedFigures raw_fig, c_fig;
      auto one = [&](PacedFigures& fig, const std::function<bool()>& call) {
        // Read before the call, so that afterwards the peer's count shows whether this call got
        // exactly one reply.
        const std::uint64_t before = peer.replies();
        const std::int64_t t0 = kb::MonotonicNs();
        const bool ok = call();
        const std::int64_t t1 = kb::MonotonicNs();
        // If the count has not risen by exactly one, last_byte_ns may belong to another reply, and
        // the difference below would mean nothing. Such an exchange counts as failed.
        if (!ok || peer.replies() != before + 1) {
          ++fig.failures;
          return;
        }
        // What is added is the time from the reply's last byte to the return of the call; the
        // total also holds both wire times and the turnaround.
        fig.added_us.push_back(static_cast<double>(t1 - peer.last_byte_ns()) / 1e3);
        fig.total_us.push_back(static_cast<double>(t1 - t0) / 1e3);
      };
      // Raw client and C interface take turns, block by block, so a slow spell of the machine does
      // not fall on one of them alone.
      for (int b = 0; b < settings.paced_blocks; ++b) {
        {
          // The inner scope closes the raw client's device before OpenCPort opens the same one.
          kb::RawLine raw(peer.device_path());
          for (int i = 0; i < per_block; ++i) one(raw_fig, [&] { return raw.Exchange(frame, "OK", DeadlineMs); });
        }
        OpenCPort(peer.device_path());
        for (int i = 0; i < per_block; ++i) {
          one(c_fig, [&] {
            std::int32_t address = 1;
            if (eight) {
              std::int32_t values[8];
              return AD8In(&address, values) == StatusOk;
            }
            return CADIn(1, 3);
          });
        }
        ClosePort();
      }
      for (auto [client, fig] : {std::pair{"write/poll/read", &raw_fig}, std::pair{"C interface", &c_fig}}) {
        // The last column is 1e3 over this median, so a total of 20 ms shows as 50 exchanges per
        // second. It is a rate for back-to-back exchanges, not a count over the section's run
        // time.
        const double total_ms = kb::Median(fig->total_us) / 1e3;
        const double added = kb::Median(fig->added_us);
        std::printf("%-7d %-6s %-16s %8.2f %8.2f %8zu %10.2f %10.1f %10.1f %8.1f", baud, eight ? "AD8In" : "ADIn",
                    client, static_cast<double>(peer.WireNs(frame.size())) / 1e6,
                    static_cast<double>(peer.WireNs(reply_size)) / 1e6, fig->added_us.size(), total_ms, added,
                    kb::Percentile(fig->added_us, 0.99), 1e3 / total_ms);
        if (fig->failures != 0) std::printf("  (%llu failed)", static_cast<unsigned long long>(fig->failures));
        std::printf("\n");
        // Comparing the pointers picks out the C interface; the raw client's figure is printed but
        // does not enter the result.
        if (fig == &c_fig) worst_added = std::max(worst_added, added);
      }
    }
  }
  return worst_added;
}

// ---------------------------------------------------------------- 4: the wait

double SilentWait(const Settings& settings, const Cpus& cpus) {
  // Returns the median share of one processor that the calling thread uses while it waits: 3 ms of
  // CPU time in a wait of 3 s is 0.001.
  Title("A silent module: ADIn through the C interface waits out the whole deadline");
  kb::Peer peer([](const std::string&) { return std::string(); }, {}, cpus.peer);
  OpenCPort(peer.device_path());
  std::vector<double> wall_s, cpu_ms, share, sleeps;
  // Overwritten by each wait, so the table shows the status of the last one.
  std::int32_t status = 0;
  for (int i = 0; i < settings.waits; ++i) {
    // Baselines are taken for each wait separately and after the port is open, so the cost of
    // opening is in none of the figures.
    const std::int64_t t0 = kb::MonotonicNs(), c0 = kb::ThreadCpuNs(), s0 = kb::ThreadSleeps();
    std::int32_t address = 1;
    float value = 0;
    status = ADIn(&address, 3, &value);
    const double wall = static_cast<double>(kb::MonotonicNs() - t0) / 1e9;
    const double cpu = static_cast<double>(kb::ThreadCpuNs() - c0) / 1e9;
    wall_s.push_back(wall);
    cpu_ms.push_back(cpu * 1e3);
    share.push_back(cpu / wall);
    // The difference in the thread's count of sleeps tells a client that blocks from one that
    // wakes often: many sleeps in one wait mean a polling loop.
    sleeps.push_back(static_cast<double>(kb::ThreadSleeps() - s0));
  }
  ClosePort();
  std::printf("%-8s %-8s %12s %12s %14s %10s\n", "status", "waits", "wall s", "CPU ms", "CPU s per s", "sleeps");
  std::printf("%-8d %-8d %12.3f %12.3f %14.6f %10.0f\n", status, settings.waits, kb::Median(wall_s), kb::Median(cpu_ms),
              kb::Median(share), kb::Median(sleeps));
  return kb::Median(share);
}

// ---------------------------------------------------------------- 5: scale, memory and a flood

ks::BusConfig Modules(int count) {
  ks::BusConfig config;
  // Address a ends up at index a - 1, which GatewayFairness relies on when it silences address 2
  // through modules[1].
  for (int a = 1; a <= count; ++a) config.modules.push_back(ks::ModuleConfig::Default(a));
  return config;
}

void Scale(const Settings& settings, const Cpus& cpus) {
  Title("Modules on one bus, ADIn on each in turn through the C interface (median of " +
        std::to_string(settings.reps) + " runs)");
  kb::PinThisThread(cpus.peer);
  std::vector<std::unique_ptr<ks::Simulator>> sims;
  const std::vector<int> counts = {1, 8, 64};
  // All the simulators exist for the whole section, and they run in this process, so each peak
  // below includes the memory of all three and not just of the one being driven.
  for (int count : counts) sims.push_back(std::make_unique<ks::Simulator>(Modules(count)));
  kb::PinThisThread(cpus.client);

  std::vector<std::vector<double>> rates(counts.size()), peaks(counts.size());
  for (int r = 0; r < settings.reps; ++r) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      OpenCPort(sims[i]->device_path());
      // Reset after the port is open and before the exchanges, so that the peak belongs to this
      // run and not to a larger one before it.
      kb::ResetPeakRss();
      std::int32_t next = 0;
      const int count = counts[i];
      // Goes round the addresses from 1: with 8 modules next gives 1, 2, up to 8, and then 1
      // again. The modulo comes before the + 1 because addresses start at 1.
      Rate rate = Measure([&] { return CADIn(next++ % count + 1, 3); }, settings.seconds);
      peaks[i].push_back(static_cast<double>(kb::PeakRssKiB()));
      ClosePort();
      rates[i].push_back(rate.per_s);
    }
  }
  std::printf("%-8s %10s %10s %12s\n", "modules", "exch/s", "rounds/s", "VmHWM KiB");
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // A round is one read of each module, so 6400 exchanges per second on 64 modules are 100
    // rounds.
    const double rate = kb::Median(rates[i]);
    std::printf("%-8d %10.0f %10.1f %12.0f\n", counts[i], rate, rate / counts[i], kb::Median(peaks[i]));
  }
}

// Peak memory across many exchanges; the growth from the first checkpoint to
// the last, in KiB.
double MemoryFlat(const Settings& settings, const Cpus& cpus) {
  Title("Peak memory as exchanges add up (ADIn through the C interface, 8 modules)");
  kb::PinThisThread(cpus.peer);
  ks::Simulator sim(Modules(8));
  kb::PinThisThread(cpus.client);
  OpenCPort(sim.device_path());
  std::int32_t next = 0;
  // A thousand exchanges before the first checkpoint, so that memory taken once at the start is
  // part of the baseline and does not look like growth.
  for (int i = 0; i < 1000; ++i) CADIn(next++ % 8 + 1, 3);
  // Must come after the warm-up and before hwm0 is read; otherwise an earlier section's higher
  // peak would hide growth in this one.
  kb::ResetPeakRss();
  std::printf("%-10s %12s %12s %14s\n", "exchanges", "VmHWM KiB", "VmRSS KiB", "heap in use B");
  const std::int64_t hwm0 = kb::PeakRssKiB();
  const std::int64_t heap0 = kb::HeapInUse();
  std::printf("%-10d %12lld %12lld %14lld\n", 0, static_cast<long long>(hwm0), static_cast<long long>(kb::RssKiB()),
              static_cast<long long>(heap0));
  std::uint64_t failures = 0;
  std::int64_t hwm = hwm0, heap = heap0;
  // The checkpoints grow tenfold and are capped at the total: 1000, 10,000 and 100,000 in the full
  // run. done carries over from one to the next, so the total is 100,000 exchanges and not the sum
  // of the checkpoints.
  for (int done = 0, checkpoint = 1000; done < settings.memory_exchanges; checkpoint *= 10) {
    checkpoint = std::min(checkpoint, settings.memory_exchanges);
    for (; done < checkpoint; ++done) failures += CADIn(next++ % 8 + 1, 3) ? 0 : 1;
    // Both figures are read before the line is printed, so the printing is not in the row it
    // produces.
    hwm = kb::PeakRssKiB();
    heap = kb::HeapInUse();
    std::printf("%-10d %12lld %12lld %14lld\n", done, static_cast<long long>(hwm), static_cast<long long>(kb::RssKiB()),
                static_cast<long long>(heap));
  }
  ClosePort();
  if (failures != 0) std::printf("(%llu exchanges failed)\n", static_cast<unsigned long long>(failures));
  std::printf("growth: VmHWM %+lld KiB, heap %+lld B\n", static_cast<long long>(hwm - hwm0),
              static_cast<long long>(heap - heap0));
  // The growth of the peak alone is returned, and main's target allows none; the heap figure is
  // for the reader.
  return static_cast<double>(hwm - hwm0);
}

void Flood(const Settings& settings, const Cpus& cpus) {
  Title("A reply flood: " + std::to_string(settings.flood_bytes / 1024) +
        " KiB of noise before each reply (simulator), median of " + std::to_string(settings.reps) + " runs");
  kb::PinThisThread(cpus.peer);
  ks::BusConfig config = Modules(1);
  // Set before the simulator is built from this configuration.
  config.faults.flood_bytes = settings.flood_bytes;
  ks::Simulator sim(config);
  kb::PinThisThread(cpus.client);
  const std::string frame = korvane::ADInFrame(1, 3);

  std::vector<double> raw_rate, raw_peak, c_rate, c_peak, ratio;
  std::uint64_t failures = 0;
  for (int r = 0; r < settings.reps; ++r) {
    {
      // The raw client lives in this inner scope so that the device is closed again before the C
      // interface opens it.
      kb::RawLine raw(sim.device_path());
      kb::ResetPeakRss();
      Rate rate = Measure([&] { return raw.Exchange(frame, "OK", DeadlineMs); }, settings.seconds);
      raw_peak.push_back(static_cast<double>(kb::PeakRssKiB()));
      raw_rate.push_back(rate.per_s);
      failures += rate.failures;
    }
    OpenCPort(sim.device_path());
    kb::ResetPeakRss();
    Rate rate = Measure([] { return CADIn(1, 3); }, settings.seconds);
    c_peak.push_back(static_cast<double>(kb::PeakRssKiB()));
    c_rate.push_back(rate.per_s);
    // Pairs this run with the raw run just before it, which is the last element of raw_rate. The
    // median is taken over these ratios and not from the two median rates.
    ratio.push_back(rate.per_s / raw_rate.back());
    failures += rate.failures;
    ClosePort();
  }
  // Turns exchanges into noise throughput: 262,144 bytes are 0.25 MiB, so 40 exchanges per second
  // are 10 MiB/s. The reply itself is left out of the sum.
  const double mib = static_cast<double>(settings.flood_bytes) / (1024.0 * 1024.0);
  std::printf("%-16s %10s %10s %12s %8s\n", "client", "exch/s", "MiB/s", "VmHWM KiB", "ratio");
  std::printf("%-16s %10.1f %10.1f %12.0f %8.2f\n", "write/poll/read", kb::Median(raw_rate), kb::Median(raw_rate) * mib,
              kb::Median(raw_peak), 1.0);
  std::printf("%-16s %10.1f %10.1f %12.0f %8.2f\n", "C interface", kb::Median(c_rate), kb::Median(c_rate) * mib,
              kb::Median(c_peak), kb::Median(ratio));
  if (failures != 0) std::printf("(%llu exchanges failed)\n", static_cast<unsigned long long>(failures));
}

// ---------------------------------------------------------------- gateway

// Modules whose analog input 0 climbs one count per reply (kb::TickClock).
ks::BusConfig RampModules(int count, ks::LineTiming line) {
  ks::BusConfig config = Modules(count);
  for (ks::ModuleConfig& module : config.modules) {
    // The ramp must use TickClock's Period, because SampledNs undoes exactly that modulo. The
    // modules share one clock, so a value points to one tick of the whole bus, whichever module
    // sent it.
    module.analog_inputs[0] = ks::Signal::Ramp(0, kb::TickClock::Period, kb::TickClock::Period);
  }
  config.line = line;
  return config;
}

// Used for the simulator, for the gateway's configuration and for the library's round of
// addresses, so both sides read the same modules.
constexpr int GatewayModules = 8;
// The speed both clients ask for when they open the line; how fast replies really come is set by
// the LineTiming given to the simulator.
constexpr int GatewayBaud = 115200;

// korvane serve on one line, every module read as often as the line allows.
std::string GatewayConfig(int broker_port, const std::string& device) {
  // The names here are used elsewhere: prefix and line name form the topics that GatewayOnLine
  // subscribes to as bench/line/+/ain/0, and it looks for the polling thread as line:line. A
  // change here has to be made there too.
  std::string config = "[broker]\nport = " + std::to_string(broker_port) +
                       "\nprefix = \"bench\"\nclient_id = \"korvane-bench\"\n\n[[line]]\nname = \"line\"\ndevice = \"" +
                       device + "\"\nbaud = " + std::to_string(GatewayBaud) + "\ntimeout = 500\n";
  for (int a = 1; a <= GatewayModules; ++a) {
    config += "\n[[line.module]]\naddress = " + std::to_string(a) + "\nread = [\"ain 0 every 0ms\"]\n";
  }
  return config;
}

struct GatewayRuns {
  // library_rate has one entry more than ratio, since a library run stands on each side of a
  // gateway run. library_us and latency_us instead pool single readings from all the runs.
  std::vector<double> library_rate, library_us;  // ADIn exchanges/s; tick to the call's return
  std::vector<double> library_cpu_us, line_cpu_us;  // CPU of the polling thread per exchange
  std::vector<double> exchanges, readings, ratio, latency_us;
  std::uint64_t failures = 0;
};

// One line (the simulator, 8 modules, `line` timing): ADIn round the modules
// through the C++ core, then korvane serve on the same line, alternately.
// Nothing is pinned: the gateway's two threads, the broker and the
// subscriber go where the scheduler puts them, and so do the library's
// client and the simulator, so that neither side gets processors to itself.
GatewayRuns GatewayOnLine(const Settings& settings, ks::LineTiming line, const kb::Broker& broker, const std::string& dir) {
  GatewayRuns runs;
  // The simulator gets a pointer to this clock and the subscriber a reference, so it is declared
  // before both and destroyed after them.
  kb::TickClock clock;
  ks::SimulatorOptions options;
  options.clock = &clock;
  ks::Simulator sim(RampModules(GatewayModules, line), options);
  kb::Subscriber subscriber(broker.port(), "bench/line/+/ain/0", clock);
  // Returns with ratio empty, which GatewayLine takes as the sign to leave this line out of the
  // table.
  if (!subscriber.WaitReady(5000)) {
    std::printf("the subscriber cannot subscribe on the broker at 127.0.0.1:%d\n", broker.port());
    return runs;
  }
  auto library = [&] {
    // The port is local to the lambda, so the device is closed when it returns and the gateway can
    // open it.
    korvane::Port port(korvane::Port::ComDeviceOpener(sim.device_path()));
    port.InitPort(1, GatewayBaud);
    std::int32_t next = 0;
    const Rate rate = Measure([&] { return korvane::ADIn(port, next++ % GatewayModules + 1, 0).status == StatusOk; },
                              settings.gateway_seconds);
    runs.library_rate.push_back(rate.per_s);
    runs.library_cpu_us.push_back(rate.client_cpu_us);
    runs.failures += rate.failures;
    // Latency is sampled in a loop of its own, after the rate has been measured, so that the clock
    // lookups do not slow the exchanges that count towards the rate.
    for (int i = 0; i < 200; ++i) {
      const auto reading = korvane::ADIn(port, next++ % GatewayModules + 1, 0);
      const std::int64_t returned = kb::MonotonicNs();
      const std::int64_t sampled = clock.SampledNs(static_cast<std::int32_t>(reading.value));
      // An unknown tick comes back as -1 and is left out, as is a read that failed.
      if (reading.status == StatusOk && sampled > 0) runs.library_us.push_back(static_cast<double>(returned - sampled) / 1e3);
    }
  };
  const std::string config = GatewayConfig(broker.port(), sim.device_path());
  const char* tool = std::getenv("KORVANE_BENCH_TOOL");  // another build's korvane, to compare
  auto gateway = [&] {
    auto process = kb::StartGateway(tool != nullptr ? tool : KORVANE_TOOL_PATH, dir, config);
    const std::uint64_t before = subscriber.received();
    // Waits for 100 readings beyond those already counted, at most 5 s in steps of 10 ms. The
    // count is taken relative to before because the subscriber lives through all the runs.
    for (int waited = 0; subscriber.received() < before + 100 && waited < 5000; waited += 10) usleep(10'000);
    if (subscriber.received() < before + 100) {
      std::printf("korvane serve published nothing within 5 s:\n%s\n", process->Output().c_str());
      return false;
    }
    usleep(200'000);  // past the first round of every topic
    // The baselines for frames and CPU time are taken just before Start, once the gateway is
    // running steadily, so its start-up is not charged to the window.
    const std::uint64_t frames = sim.frames_received();
    const std::int64_t cpu = kb::ChildThreadCpuNs(process->pid(), "line:line");
    subscriber.Start();
    usleep(static_cast<useconds_t>(settings.gateway_seconds * 1e6));
    kb::Subscriber::Window window = subscriber.Stop();
    const double exchanged = static_cast<double>(sim.frames_received() - frames);
    // No thread of that name gives -1; nothing is stored then, and GatewayLine prints a dash for
    // the CPU time.
    if (cpu >= 0) {
      runs.line_cpu_us.push_back(static_cast<double>(kb::ChildThreadCpuNs(process->pid(), "line:line") - cpu) / 1e3 /
                                 exchanged);
    }
    // Divided by the time the window really lasted, since usleep may sleep longer than it was
    // asked to.
    runs.exchanges.push_back(exchanged / window.seconds);
    runs.readings.push_back(static_cast<double>(window.readings) / window.seconds);
    runs.latency_us.insert(runs.latency_us.end(), window.latency_us.begin(), window.latency_us.end());
    // The gateway has to be gone before the next library run opens the device. An unclean stop is
    // reported, but the run's figures are kept.
    if (process->Stop(SIGTERM, std::chrono::seconds(3)) != 0) {
      std::printf("korvane serve did not stop cleanly:\n%s\n", process->Output().c_str());
    }
    return true;
  };
  // Library, gateway, library, ...: each gateway run is compared with the
  // mean of the library's runs just before and just after it, so that a
  // machine that speeds up or slows down hits both sides alike.
  library();
  for (int r = 0; r < settings.gateway_reps; ++r) {
    if (!gateway()) break;
    library();
    // The library run before the loop has index 0 and each pass adds one, so r and r + 1 are the
    // neighbours of gateway run r. With 1000 and 1100 around it, 1008 readings per second give
    // 1008 / 1050 = 0.96.
    const double around = (runs.library_rate[r] + runs.library_rate[r + 1]) / 2;
    runs.ratio.push_back(runs.readings.back() / around);
  }
  return runs;
}

// Readings per second that korvane serve gets to a subscriber through a real
// broker, against ADIn exchanges per second on the same line; the ratio on
// the unpaced line, or -1 when mosquitto is not there.
double GatewayLine(const Settings& settings, const Cpus& cpus) {
  Title("Gateway: korvane serve, one line of " + std::to_string(GatewayModules) +
        " simulated modules, each 'ain 0 every 0ms' (a new value every poll); readings at a subscriber through "
        "mosquitto against ADIn on the same line (median of " + std::to_string(settings.gateway_reps) + " x " +
        std::to_string(settings.gateway_seconds).substr(0, 4) + " s)");
  // mkdtemp writes the name it chose over the X characters, so this must be an array that can be
  // changed.
  char pattern[] = "/tmp/korvane-bench-gateway-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return -1;
  const std::string dir = pattern;
  // Called before any Subscriber exists; the matching cleanup stands after the block, when they
  // have all been destroyed.
  mosquitto_lib_init();
  double ratio = -1;
  // Child processes inherit the affinity of the thread that starts them, so the pin set in main
  // has to be lifted before the broker and the gateway are started.
  kb::UnpinThisThread();
  {
    kb::Broker broker(dir);
    if (!broker.up()) {
      std::printf("mosquitto: not installed or not starting (Debian package mosquitto), section left out\n%s",
                  broker.Output().c_str());
    } else {
      std::printf("%-28s %-15s %8s %10s %6s %9s %9s %9s\n", "line", "client", "exch/s", "readings/s", "ratio",
                  "CPU us", "median us", "p99 us");
      struct LineCase {
        const char* name;
        ks::LineTiming timing;
      };
      for (const LineCase& line :
           {LineCase{"pty, replies at once", {0, 0}}, LineCase{"115200 baud, 1 ms turnaround", {115200, 1}}}) {
        const GatewayRuns runs = GatewayOnLine(settings, line.timing, broker, dir);
        // A line without a single finished gateway run has no medians to print and is skipped.
        if (runs.ratio.empty()) continue;
        std::printf("%-28s %-15s %8.0f %10s %6s %9.1f %9.1f %9.1f", line.name, "ADIn, C++ core",
                    kb::Median(runs.library_rate), "-", "1.00", kb::Median(runs.library_cpu_us),
                    kb::Median(runs.library_us), kb::Percentile(runs.library_us, 0.99));
        if (runs.failures != 0) std::printf("  (%llu failed)", static_cast<unsigned long long>(runs.failures));
        char line_cpu[16] = "-";  // another build's korvane may not name its threads
        if (!runs.line_cpu_us.empty()) std::snprintf(line_cpu, sizeof line_cpu, "%.1f", kb::Median(runs.line_cpu_us));
        std::printf("\n%-28s %-15s %8.0f %10.0f %6.2f %9s %9.1f %9.1f\n", "", "korvane serve",
                    kb::Median(runs.exchanges), kb::Median(runs.readings), kb::Median(runs.ratio), line_cpu,
                    kb::Median(runs.latency_us), kb::Percentile(runs.latency_us, 0.99));
        std::printf("%-28s %-15s ratio of each run: %.2f to %.2f\n", "", "",
                    *std::min_element(runs.ratio.begin(), runs.ratio.end()),
                    *std::max_element(runs.ratio.begin(), runs.ratio.end()));
        // The unpaced line alone decides the target. If it was skipped, ratio stays at -1 and main
        // adds no target.
        if (line.timing.baud == 0) ratio = kb::Median(runs.ratio);
      }
      std::printf(
          "CPU us: of the polling thread, per exchange (the library's caller; the gateway's line thread)\n"
          "median, p99 us: from the simulator's sample for a reply (at once before it writes it; on the paced line\n"
          "the turnaround and the reply's wire time follow) to ADIn's return, or to the subscriber's receipt\n");
    }
  }
  // The sections that follow expect the calling thread on the client's processor again.
  kb::PinThisThread(cpus.client);
  mosquitto_lib_cleanup();
  // Placed after the block, so the broker that has its configuration and log in this directory has
  // been stopped by then.
  std::system(("rm -rf " + dir).c_str());
  return ratio;
}

// The share of its reads that module 1 ('ain 0 every 100ms') gets while its
// neighbour on the line (module 2, 'ain 0-3 every 100ms') never answers, at
// 9600 baud with the default timeout (500 ms); -1 without mosquitto.
double GatewayFairness(const Settings& settings, const Cpus& cpus) {
  Title("Gateway fairness: module 1 'ain 0 every 100ms' beside a silent module 2 'ain 0-3 every 100ms', 9600 baud, "
        "timeout 500 ms, " + std::to_string(static_cast<int>(settings.fairness_seconds)) + " s");
  char pattern[] = "/tmp/korvane-bench-fairness-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return -1;
  const std::string dir = pattern;
  double share = -1;
  kb::UnpinThisThread();
  {
    kb::Broker broker(dir);
    ks::BusConfig modules = Modules(2);
    // Index 1 is the module at address 2; the one at address 1 keeps answering.
    modules.modules[1].faults.silent = true;
    // 9600 baud with no turnaround, and the configuration below sets no timeout, so the gateway
    // uses its default.
    modules.line = {9600, 0};
    ks::Simulator sim(modules);
    const std::string config = "[broker]\nport = " + std::to_string(broker.port()) +
                               "\nprefix = \"bench\"\nclient_id = \"korvane-bench-fairness\"\n\n[[line]]\nname = "
                               "\"line\"\ndevice = \"" + sim.device_path() +
                               "\"\nbaud = 9600\n\n[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n\n"
                               "[[line.module]]\naddress = 2\nread = [\"ain 0-3 every 100ms\"]\n";
    const char* tool = std::getenv("KORVANE_BENCH_TOOL");
    if (!broker.up()) {
      std::printf("mosquitto: not installed or not starting (Debian package mosquitto), section left out\n");
    } else {
      auto process = kb::StartGateway(tool != nullptr ? tool : KORVANE_TOOL_PATH, dir, config);
      // Starts the count once the gateway has sent module 1 its first frame, so its start-up does
      // not count as missed reads.
      for (int waited = 0; sim.frames(1) == 0 && waited < 5000; waited += 10) usleep(10'000);
      const std::uint64_t first = sim.frames(1), probes = sim.frames(2);
      const std::int64_t start = kb::MonotonicNs();
      usleep(static_cast<useconds_t>(settings.fairness_seconds * 1e6));
      const double seconds = static_cast<double>(kb::MonotonicNs() - start) / 1e9;
      // One read every 100 ms is 10 per second, so 30 s ask for 300; 285 frames would be a share
      // of 0.95. The reads are counted as frames at the simulator, so no subscriber is needed.
      const double reads = static_cast<double>(sim.frames(1) - first), asked = seconds * 10;
      share = reads / asked;
      std::printf("module 1: %.0f reads in %.1f s, %.0f asked: %.3f; module 2: %llu frames (probes)\n", reads, seconds,
                  asked, share, static_cast<unsigned long long>(sim.frames(2) - probes));
      if (process->Stop(SIGTERM, std::chrono::seconds(3)) != 0) {
        std::printf("korvane serve did not stop cleanly:\n%s\n", process->Output().c_str());
      }
    }
  }
  kb::PinThisThread(cpus.client);
  std::system(("rm -rf " + dir).c_str());
  return share;
}

char Mark(bool met) { return met ? '+' : '-'; }

}  // namespace

// Exit status 0 means that the run was completed, whether or not the targets were met; a usage
// error gives 2. The sections share this thread, and those that move or unpin it put it back on
// the client's processor before they go on.
int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      settings.reps = 3;
      settings.seconds = 0.05;
      settings.paced_blocks = 1;
      settings.paced_exchanges = 5;
      settings.waits = 1;
      settings.memory_exchanges = 10'000;
      settings.gateway_reps = 2;
      settings.gateway_seconds = 0.3;
      settings.fairness_seconds = 5;
      settings.modbus_reps = 1;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      // Takes the next argument as the list. Without one, the condition above fails and the usage
      // message is printed.
      settings.only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: korvane-bench [--quick] [--only instant,paced,wait,scale,memory,flood,network,gateway,modbus]\n");
      return 2;
    }
  }
  const Cpus cpus = PickCpus();
  std::printf("korvane-bench on %s\n", kb::MachineLine().c_str());
  if (cpus.client >= 0) {
    std::printf("client pinned to CPU %d, peers to CPU %d\n", cpus.client, cpus.peer);
  } else {
    std::printf("one processor: client and peers unpinned\n");
  }
  kb::PinThisThread(cpus.client);

  std::vector<Target> targets;
  // One buffer serves all the sections, because each Target makes its own std::string from it.
  char figure[128];
  if (settings.Runs("instant")) {
    const double c_ratio = InstantReplies(settings, cpus);
    std::snprintf(figure, sizeof figure, "%.2f of the floor (worst peer)", c_ratio);
    // The comparison uses the exact ratio and the text a rounded one, so 0.958 is shown as 0.96
    // and still misses.
    targets.push_back({"ADIn through the C interface >= 0.96 of the floor's exchanges/s", figure, c_ratio >= 0.96});
  }
  if (settings.Runs("paced")) {
    const double added_us = PacedLine(settings, cpus);
    std::snprintf(figure, sizeof figure, "%.1f us median (worst baud and op)", added_us);
    // PacedLine returns microseconds, so the limit of 0.1 ms is 100 here.
    targets.push_back({"added latency on a paced line < 0.1 ms", figure, added_us < 100.0});
  }
  if (settings.Runs("wait")) {
    const double wait_share = SilentWait(settings, cpus);
    std::snprintf(figure, sizeof figure, "%.4f%% of one core", wait_share * 100.0);
    targets.push_back({"a 3 s silent wait < 1% of one core", figure, wait_share < 0.01});
  }
  if (settings.Runs("scale")) Scale(settings, cpus);
  if (settings.Runs("memory")) {
    const double growth_kib = MemoryFlat(settings, cpus);
    std::snprintf(figure, sizeof figure, "%+.0f KiB over %d exchanges", growth_kib, settings.memory_exchanges);
    targets.push_back({"peak memory flat as exchanges add up", figure, growth_kib <= 0.0});
  }
  if (settings.Runs("flood")) Flood(settings, cpus);
  if (settings.Runs("network")) {
    const double ratio = NetworkLines(settings, cpus);
    std::snprintf(figure, sizeof figure, "%.2f of the floor", ratio);
    targets.push_back({"ADIn over tcp:// (C interface) >= 0.95 of the floor's exchanges/s", figure, ratio >= 0.95});
  }
  if (settings.Runs("gateway")) {
    const double ratio = GatewayLine(settings, cpus);
    // A negative ratio means that the section could not be measured. It adds no target, so a
    // machine without mosquitto does not show a miss.
    if (ratio >= 0) {
      std::snprintf(figure, sizeof figure, "%.2f of ADIn's exchanges/s", ratio);
      targets.push_back({"korvane serve: readings/s at a subscriber >= 0.95 of ADIn's", figure, ratio >= 0.95});
    }
    const double share = GatewayFairness(settings, cpus);
    if (share >= 0) {
      std::snprintf(figure, sizeof figure, "%.2f of its reads", share);
      targets.push_back({"korvane serve: a module beside a silent one >= 0.9 of its reads", figure, share >= 0.9});
    }
  }
  if (settings.Runs("modbus")) {
    // The length of a gateway run is used for the Modbus figures as well, so --quick shortens
    // both.
    const kb::ModbusFigures modbus = kb::ModbusServer(settings.modbus_reps, settings.gateway_seconds);
    if (modbus.read_ratio >= 0) {
      std::snprintf(figure, sizeof figure, "%.2f of the floor (worst of 1, 4, 16 threads)", modbus.read_ratio);
      targets.push_back({"korvane serve: Modbus cached reads/s >= 0.9 of libmodbus's", figure, modbus.read_ratio >= 0.9});
      std::snprintf(figure, sizeof figure, "%.2f of the polls with none", modbus.poll_ratio);
      targets.push_back({"korvane serve: line polls/s with 16 Modbus clients >= 0.95", figure, modbus.poll_ratio >= 0.95});
    }
  }

  Title("Targets");
  // Stays true when no target was added, as after --only scale, which prints figures without
  // judging them.
  bool all = true;
  for (const Target& t : targets) {
    std::printf("[%c] %-64s %s: %s\n", Mark(t.met), t.what.c_str(), t.figure.c_str(), t.met ? "met" : "MISSED");
    all = all && t.met;
  }
  std::printf("%s\n", all ? "every target met" : "some targets missed");
  return 0;
}
