// SPDX-License-Identifier: MIT
#include "gateway/serve.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "common/installed_docs.h"
#include "common/options.h"
#include "common/report.h"
#include "gateway/discovery.h"
#include "gateway/gateway.h"
#include "gateway/memory_reserve.h"
#include "gateway/modbus.h"
#include "gateway/topics.h"
#include "gateway/web_routes.h"

namespace korvane::cli::serve {
namespace {

// Runs the `serve` subcommand. RunServe hands over to Serve, which loads the configuration and
// then either prints the summaries for --check or starts a Gateway and watches for stop and reload
// requests. A reload that the running Gateway does not take on is done by replacing the Gateway. A
// refused configuration ends the start with ExitConfig but leaves a running gateway as it is. A
// failed allocation ends in RunServe's handler on the calling thread, and in the terminate handler
// on another thread that lets it escape.
constexpr Option ConfigOption{"config", "FILE", "the gateway's TOML configuration (docs/gateway.md)", ValueKind::Text};
constexpr Option CheckOption{"check", "", "read the configuration, say what it would poll, and exit"};
constexpr int ExitSoftware = 70;  // sysexits' internal software error

std::string Summary(const Config& config) {
  std::string text;
  for (const LineConfig& line : config.lines) {
    text += "line " + line.name + " on " + line.device + " at " + std::to_string(line.baud) + " baud" +
            (line.rs485.on() ? ", " + serial::DescribeRs485(line.rs485) : "") + "\n";
    for (const ModuleConfig& module : line.modules) {
      text += "  module " + std::to_string(module.address) + ":";
      for (const Read& read : module.reads) {
        // A negative channel is left out, so channel 3 of "ain" every 500 ms reads " ain 3/500ms"
        // and a read without a channel reads " KEY/500ms".
        text += " " + std::string(read.row().key) + (read.channel >= 0 ? " " + std::to_string(read.channel) : "") +
                "/" + std::to_string(read.every_ms) + "ms";
      }
      // Looks at the two channel lists alone: a module whose plan writes outputs but which lists
      // no channel still says "outputs off", with the plan described after it.
      text += module.aout_channels.empty() && module.dout_channels.empty() ? ", outputs off" : ", outputs on";
      text += DescribeOutputPlan(module.plan) + "\n";
    }
    text += modbus::Summary(line);
  }
  return text;
}

// What --check says of Home Assistant's discovery: the entities, one a line.
std::string DiscoverySummary(const Config& config) {
  if (!config.homeassistant.section) return "";
  if (!config.homeassistant.discovery) {
    return "home assistant discovery off: what an earlier run announced under " + config.homeassistant.prefix +
           " is withdrawn\n";
  }
  const std::vector<DiscoveryEntity> entities = DiscoveryEntities(config);
  std::string text = "home assistant discovery under " + config.homeassistant.prefix + ": " +
                     std::to_string(entities.size()) + " entities\n";
  for (const DiscoveryEntity& entity : entities) {
    text +=
        "  " + entity.component + " " + entity.name + ": " + entity.topic + " (unique_id " + entity.unique_id + ")\n";
  }
  return text;
}

// What --check says of the bridge's topics.
std::string BridgeSummary(const Config& config) {
  const std::string& prefix = config.broker.prefix;
  return "bridge info on " + BridgeInfoTopic(prefix) + "; requests " +
         (config.bridge.requests ? "on " + BridgeRequestFilter(prefix) + " (health, read, scan, reload)"
                                 : std::string("off ([bridge] requests = true turns them on)")) +
         "\n";
}

// An allocation that fails on a thread of the gateway (a line's, the MQTT
// client's, the Modbus server's) ends the process here, with a word: no
// thread of it can go on without the memory it asked for.
[[noreturn]] void OutOfMemoryOnAThread() {
  // Both texts are static arrays and go out through write(), so that saying them asks for no
  // memory and takes no stream lock.
  static constexpr char Unknown[] = "korvane serve: stopped by an exception no thread of it handles\n";
  static constexpr char NoMemory[] = "korvane serve: out of memory; stopping\n";
  bool no_memory = false;
  try {
    // Rethrown to tell bad_alloc from the rest by its type. The pointer is null when terminate was
    // called with no exception in flight; the text is then the Unknown one.
    if (const std::exception_ptr error = std::current_exception()) std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    no_memory = true;
  } catch (...) {
  }
  const std::string_view text = no_memory ? std::string_view(NoMemory) : std::string_view(Unknown);
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // Nowhere left to say it.
  }
  // _exit runs no static destructors or atexit handlers, which could otherwise pull objects from
  // under threads that are still running.
  _exit(no_memory ? ExitOutOfMemory : ExitSoftware);
}

// The file read again for a reload; nullopt (said in the log with the file,
// line and reason) when it is refused, and the running configuration stays.
std::optional<Config> ReloadConfig(const std::string& path, const MqttClient::Log& log) {
  // ConfigError alone is turned into nullopt; a bad_alloc passes through Serve to RunServe and
  // ends the process.
  try {
    return LoadConfig(path);
  } catch (const ConfigError& error) {
    log("reload refused, the running configuration goes on: " + std::string(error.what()));
    return std::nullopt;
  }
}

int Serve(const Args& args, Io& io) {
  const std::string& path = args.Text("config");
  Config config;
  try {
    config = LoadConfig(path);
  } catch (const ConfigError& error) {
    io.err << "korvane serve: " << error.what() << '\n';
    return ExitConfig;
  }
  // Answered before the handlers are set and a Gateway exists, so a check starts no gateway.
  if (args.Flag("check")) {
    io.out << Summary(config) << DiscoverySummary(config) << BridgeSummary(config) << WebSummary(config.web);
    return ExitOk;
  }

  // Set before the first Gateway starts, so that its threads find the handler in place from their
  // beginning.
  std::set_terminate(OutOfMemoryOnAThread);
  io.CatchStop();
  io.CatchReload();
  std::mutex log_mutex;
  // Holds references to io and log_mutex, so both must outlive the gateway that is given it. The
  // gateway is declared later and is therefore destroyed first.
  const MqttClient::Log log = [&io, &log_mutex](const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    io.err << "korvane serve: " << line << '\n';
    io.err.flush();
  };
  // Taken once and given to each Gateway built below, so a replacement made by a reload keeps the
  // first start time.
  const auto started = std::chrono::system_clock::now();
  auto gateway = std::make_unique<Gateway>(config, log, io.opener, started);
  if (const int status = gateway->Start(); status != ExitOk) return status;
  while (!io.StopRequested()) {
    // Both asked for: one reading of the file.
    const bool by_signal = io.ReloadRequested();
    // The signal is asked about first, in a variable of its own: written inside the ||, it would
    // be skipped whenever the gateway had a request, and would be left for a second reading.
    if (gateway->TakeReloadRequest() || by_signal) {
      std::optional<Config> next = ReloadConfig(path, log);
      if (next && !gateway->Reload(*next)) {
        // The old gateway goes before the new one is made. Assigning make_unique's result directly
        // would have both alive at once, with the same lines and broker to share.
        gateway.reset();
        gateway = std::make_unique<Gateway>(*next, log, io.opener, started);
        // The old gateway is gone by now, so there is nothing to fall back on and the process ends
        // with the new one's status.
        if (const int status = gateway->Start(); status != ExitOk) {
          log("reload: the new file cannot run (said above); stopping");
          return status;
        }
        log("reload: the new configuration runs");
      }
      // Skips the sleep, so a stop or a further reload that came in meanwhile is looked at
      // directly.
      continue;
    }
    // The requests are polled, so one may wait some 20 ms before it is noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log("stopping");
  gateway->Stop();
  return ExitOk;
}

}  // namespace

const Subcommand& ServeCommand() {
  // Built at the first call and kept until exit, so the returned reference stays valid; the
  // options are held by pointer and need static storage for the same reason.
  static const Subcommand command{
      "serve",
      "publish the modules' readings on an MQTT broker",
      "Runs as a gateway between the lines and modules that FILE names and an MQTT broker: polls each line on its "
      "own thread, publishes every reading as retained JSON under PREFIX/LINE/ADDRESS/OP[/CHANNEL], and sets the "
      "outputs that messages on .../aout/C/set and .../dout/C/set ask for, where the configuration allows it. Runs "
      "until SIGINT or SIGTERM; SIGHUP reads FILE again. A line with modbus = \"HOST:PORT\" also has a Modbus TCP "
      "server there, answered from "
      "the "
      "same polls. A wrong configuration is reported with its file and line (exit status 78). " +
          DocumentPath("gateway.md") + " describes the file and the topics.",
      {{&ConfigOption, true}, {&CheckOption}, {&HelpOption}},
      {"korvane serve --config /etc/korvane/serve.toml", "korvane serve --config plant.toml --check"},
      RunServe,
      false};
  return command;
}

int RunServe(const Args& args, Io& io) {
  // Declared outside the try, so it lives through Serve and the handler below alike.
  const MemoryReserve reserve;
  try {
    return Serve(args, io);
  } catch (const std::bad_alloc&) {
    // Unwinding has destroyed Serve's gateway and its log before this runs, hence the direct write
    // to io.err.
    io.err << "korvane serve: out of memory (the configuration asks for more than this machine gives); stopping\n";
    return ExitOutOfMemory;
  }
}

}  // namespace korvane::cli::serve
