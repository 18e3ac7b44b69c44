// SPDX-License-Identifier: MIT
// paced: on a line paced at 9600 and 115200 baud with a 1 ms turnaround, the
// time from the reply's last byte to the call's return.
#include "section.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "exchange.h"
#include "korvane/korvane.h"
#include "measure.h"
#include "peer.h"
#include "raw_line.h"

namespace korvane::bench {

namespace kb = korvane::bench;
namespace ks = korvane::sim;

namespace {

// Results of one client at one baud and operation. The two vectors grow together, one entry for
// each good exchange; a failed one adds only to failures and so never shifts the medians.
struct PacedFigures {
  std::vector<double> added_us, total_us;
  std::uint64_t failures = 0;
};

// Runs both clients over each of the four pairings of baud and operation, with a fresh peer for
// each baud. Returns the C interface's highest median of added time, in microseconds.
double PacedLine(const Settings& settings, const Cpus& cpus) {
  Title("Paced line, 1 ms turnaround: from the reply's last byte to the call's return (all exchanges)");
  std::printf("%-7s %-6s %-16s %8s %8s %8s %10s %10s %10s %8s\n", "baud", "op", "client", "frame", "reply", "exch.",
              "total", "added", "added", "exch/s");
  std::printf("%-7s %-6s %-16s %8s %8s %8s %10s %10s %10s %8s\n", "", "", "", "wire ms", "wire ms", "count",
              "median ms", "median us", "p99 us", "");
  double worst_added = 0;
  for (std::int32_t baud : {9600, 115200}) {
    kb::Peer peer(AnalogReply, {baud, 1000}, cpus.peer);
    for (bool eight : {false, true}) {
      const std::string frame = eight ? korvane::AD8InFrame(1) : korvane::ADInFrame(1, 3);
      const std::size_t reply_size = AnalogReply(frame).size();
      // About the same line time for every combination.
      int per_block = settings.paced_exchanges * (baud / 9600) / (eight ? 3 : 1);
      if (baud > 9600) per_block /= 4;
      PacedFigures raw_fig, c_fig;
      auto one = [&](PacedFigures& fig, const std::function<bool()>& call) {
        // The reply count is taken before the call so that exactly one new reply can be required
        // after it. With none or several, last_byte_ns() could not be matched to this call, and
        // the exchange counts as failed.
        const std::uint64_t before = peer.replies();
        const std::int64_t t0 = kb::MonotonicNs();
        const bool ok = call();
        const std::int64_t t1 = kb::MonotonicNs();
        if (!ok || peer.replies() != before + 1) {
          ++fig.failures;
          return;
        }
        // Subtracts the peer's timestamp from this thread's, which works only while both come from
        // the same clock.
        fig.added_us.push_back(static_cast<double>(t1 - peer.last_byte_ns()) / 1e3);
        fig.total_us.push_back(static_cast<double>(t1 - t0) / 1e3);
      };
      // The clients take turns block by block, so a slow drift of the machine touches both.
      for (int b = 0; b < settings.paced_blocks; ++b) {
        {
          // The inner scope closes the raw line before OpenCPort opens the same device.
          kb::RawLine raw(peer.device_path());
          for (int i = 0; i < per_block; ++i) one(raw_fig, [&] { return raw.Exchange(frame, "OK", DeadlineMs); });
        }
        OpenCPort(peer.device_path());
        for (int i = 0; i < per_block; ++i) {
          one(c_fig, [&] {
            std::int32_t address = 1;
            if (eight) {
              std::int32_t values[8];
              return ::AD8In(&address, values) == StatusOk;
            }
            return CADIn(1, 3);
          });
        }
        ClosePort();
      }
      // The pairs hold pointers, so the vectors are not copied, and comparing with &c_fig below
      // picks out the C interface's row.
      for (auto [client, fig] : {std::pair{"write/poll/read", &raw_fig}, std::pair{"C interface", &c_fig}}) {
        const double total_ms = kb::Median(fig->total_us) / 1e3;
        const double added = kb::Median(fig->added_us);
        // The last column is 1e3 / total_ms, from the median: 5 ms gives 200.0 exchanges a second.
        std::printf("%-7d %-6s %-16s %8.2f %8.2f %8zu %10.2f %10.1f %10.1f %8.1f", baud, eight ? "AD8In" : "ADIn",
                    client, static_cast<double>(peer.WireNs(frame.size())) / 1e6,
                    static_cast<double>(peer.WireNs(reply_size)) / 1e6, fig->added_us.size(), total_ms, added,
                    kb::Percentile(fig->added_us, 0.99), 1e3 / total_ms);
        if (fig->failures != 0) std::printf("  (%llu failed)", static_cast<unsigned long long>(fig->failures));
        std::printf("\n");
        if (fig == &c_fig) worst_added = std::max(worst_added, added);
      }
    }
  }
  return worst_added;
}

}  // namespace

Outcomes RunPaced(const Settings& settings, const Cpus& cpus) {
  const double added_us = PacedLine(settings, cpus);
  return {Reached(added_us < 100.0, "%.1f us median (worst baud and op)", added_us)};
}

}  // namespace korvane::bench
