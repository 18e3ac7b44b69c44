// SPDX-License-Identifier: MIT
#include "gateway/gateway.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "common/report.h"
#include "gateway/reload.h"
#include "gateway/topics.h"
#include "gateway/web_routes.h"

namespace korvane::cli::serve {
namespace {

// How long a reload waits for a line's thread to take its new modules
// before it goes on (the thread takes them when its exchange or its open of
// the line ends): short of systemd's stop timeout, so that a stop asked for
// meanwhile is not held up.
constexpr std::chrono::milliseconds RetakeWait{3000};

}  // namespace

Gateway::MosquittoLibrary::MosquittoLibrary() { mosquitto_lib_init(); }

Gateway::MosquittoLibrary::~MosquittoLibrary() { mosquitto_lib_cleanup(); }

Gateway::Gateway(const Config& config, MqttClient::Log log, const korvane::Port::Opener& opener,
                 std::chrono::system_clock::time_point started)
    : config_(config), log_(std::move(log)), opener_(opener), statistics_(std::make_unique<Statistics>(config_)) {
  broker_ = std::make_unique<MqttClient>(
      config_.broker, log_, [this](const std::string& topic, const std::string& payload) { Route(topic, payload); });
  broker_->set_statistics(statistics_.get());
  for (const LineConfig& line : config_.lines) {
    line_places_.push_back(place_names_.size());
    place_names_.push_back(line.name);
    page_file_lines_.push_back(line.name);
  }
  web_config_ = config_.web;
  DescribeChannels(config_);
  // The web page keeps what it shows from every line's readings.
  if (config_.web.section) {
    page_ = std::make_unique<WebPage>(config_, config_.web.token.has_value(),
                                      [this] { return PageFiguresOf(statistics_->Snapshot()); });
    // metrics_channels: the counters keep each channel's latest value too.
    if (config_.web.metrics_channels) statistics_->KeepChannels(config_);
  }
  for (std::size_t i = 0; i < config_.lines.size(); ++i) pollers_.push_back(MakePoller(config_.lines[i], i));
  // PREFIX/bridge: the info, and the requests where the configuration asks for them.
  bridge_ = std::make_unique<Bridge>(config_, *broker_, pollers_, log_, config_.web.section, started);
  bridge_->set_health([this](std::optional<std::size_t> line) {
    // The bridge names a line by its place in the running file.
    if (line) {
      std::lock_guard<std::mutex> lock(places_);
      line = *line < line_places_.size() ? line_places_[*line] : std::numeric_limits<std::size_t>::max();
    }
    return HealthData(statistics_->Snapshot(), line);
  });
  bridge_->set_reload([this] { RequestReload(); });
  broker_->Add(*bridge_);
  // Home Assistant: the discovery configs (the availability topics they
  // name are the pollers', published for every gateway).
  if (config_.homeassistant.section) {
    discovery_ = std::make_unique<Discovery>(config_, log_);
    broker_->Add(*discovery_);
  }
}

Gateway::~Gateway() { Stop(); }

void Gateway::DescribeChannels(const Config& next) {
  // The described channels' topics publish in units, whichever thread offers to them.
  std::set<std::string> described;
  for (const LineConfig& line : next.lines) {
    for (const ModuleConfig& module : line.modules) {
      for (const ChannelDescription& channel : module.channels) {
        std::string topic = ReadingTopic(next.broker.prefix, line.name, module.address, channel.op, channel.channel);
        broker_->Slot(topic, &channel);
        described.insert(std::move(topic));
      }
    }
  }
  if (&next == &config_) return;
  for (const LineConfig& line : config_.lines) {
    for (const ModuleConfig& module : line.modules) {
      for (const ChannelDescription& channel : module.channels) {
        const std::string topic =
            ReadingTopic(config_.broker.prefix, line.name, module.address, channel.op, channel.channel);
        if (!described.count(topic)) broker_->Slot(topic, nullptr);
      }
    }
  }
}

std::optional<std::size_t> Gateway::PlaceOf(const std::string& name) const {
  for (std::size_t i = 0; i < place_names_.size(); ++i) {
    if (!name.empty() && place_names_[i] == name) return i;
  }
  return std::nullopt;
}

std::unique_ptr<LinePoller> Gateway::MakePoller(const LineConfig& line, std::size_t place) {
  auto poller = std::make_unique<LinePoller>(line, *broker_, log_, opener_);
  poller->set_statistics(statistics_.get(), place);
  if (page_) poller->AddObserver(page_->ObserverOf(place));
  if (page_ && web_config_.metrics_channels) {
    poller->AddObserver(
        [statistics = statistics_.get(), i = place](std::int32_t address, std::string_view op, std::int32_t channel,
                                                    const MqttClient::Reading& reading) {
      statistics->Reading(i, address, op, channel, reading.status, reading.value);
    });
  }
  return poller;
}

bool Gateway::Reload(const Config& next) {
  const auto began = std::chrono::steady_clock::now();
  const ReloadPlan plan = PlanReload(config_, next);
  if (!plan.restart_all.empty()) {
    log_("reload: " + plan.restart_all + "; the gateway starts again on the new file");
    return false;
  }
  if (plan.web_changed) {
    log_("reload: [web] changed; the HTTP listener goes on as it was until the gateway starts again");
  }
  DescribeChannels(next);
  // What goes: its Modbus servers, then its pollers (as Stop), each
  // withdrawing what the new file does not publish.
  std::vector<modbus::Server*> servers_going;
  std::vector<LinePoller*> pollers_going;
  std::vector<const LineConfig*> going_to;
  for (const LinePlan& line : plan.lines) {
    if (line.fate != LineFate::Restart && line.fate != LineFate::Stop) continue;
    pollers_going.push_back(pollers_[*line.running].get());
    going_to.push_back(line.next ? &next.lines[*line.next] : nullptr);
    for (auto& server : modbus_servers_) {
      if (server->config().name == line.name) servers_going.push_back(server.get());
    }
  }
  for (modbus::Server* server : servers_going) server->RequestStop();
  for (LinePoller* poller : pollers_going) poller->RequestStop();
  for (LinePoller* poller : pollers_going) poller->Join();
  for (modbus::Server* server : servers_going) server->Join();
  for (std::size_t i = 0; i < pollers_going.size(); ++i) pollers_going[i]->Withdraw(going_to[i]);
  // The statistics' and the page's lines as the new file has them: those
  // that go free their places (their threads ended above), before those
  // that come take one.
  for (const LinePlan& line : plan.lines) {
    if (line.fate == LineFate::Keep || line.fate == LineFate::Start) continue;
    std::lock_guard<std::mutex> lock(places_);
    const auto place = PlaceOf(line.name);
    if (!place) continue;
    const LineConfig* config = line.next ? &next.lines[*line.next] : nullptr;
    statistics_->Reconfigure(*place, config);
    if (page_) page_->Reconfigure(*place, config);
    if (config == nullptr) place_names_[*place].clear();
  }
  for (const LinePlan& line : plan.lines) {
    if (line.fate != LineFate::Start) continue;
    const LineConfig& config = next.lines[*line.next];
    std::lock_guard<std::mutex> lock(places_);
    const std::size_t place = statistics_->AddLine(config);
    if (page_) page_->Reconfigure(place, &config);
    if (place >= place_names_.size()) place_names_.resize(place + 1);
    place_names_[place] = config.name;
  }
  // What stays with other modules takes them on its own thread.
  for (const LinePlan& line : plan.lines) {
    if (line.fate != LineFate::Retake) continue;
    if (!pollers_[*line.running]->Retake(next.lines[*line.next], RetakeWait)) {
      log_("line " + line.name + ": takes its new modules once the open of its line in progress ends");
    }
  }
  // What comes.
  std::vector<std::unique_ptr<LinePoller>> starting(next.lines.size());
  std::vector<std::unique_ptr<modbus::Server>> servers_starting;
  for (const LinePlan& line : plan.lines) {
    if (line.fate != LineFate::Restart && line.fate != LineFate::Start) continue;
    const LineConfig& config = next.lines[*line.next];
    std::size_t place = 0;
    {
      std::lock_guard<std::mutex> lock(places_);
      place = PlaceOf(line.name).value_or(0);
    }
    starting[*line.next] = MakePoller(config, place);
    if (config.modbus.empty()) continue;
    std::string why;
    if (auto server = modbus::ListenServer(config, *starting[*line.next], log_, &why)) {
      server->set_statistics(statistics_.get(), place);
      servers_starting.push_back(std::move(server));
    } else {
      log_(why + "; the line runs without it until a reload");
    }
  }
  try {
    for (auto& server : servers_starting) server->Start();
    for (auto& poller : starting) {
      if (poller) poller->Start();
    }
  } catch (const std::system_error& error) {
    log_("reload: cannot start a thread: " + std::string(error.what()) + "; the new lines do not run");
    for (auto& server : servers_starting) server->RequestStop();
    for (auto& poller : starting) {
      if (poller) poller->RequestStop();
    }
  }
  // Joined, they go once the bridge can no longer reach them.
  std::vector<std::unique_ptr<LinePoller>> retired;
  {
    std::vector<std::unique_ptr<modbus::Server>> servers_gone;
    std::lock_guard<std::mutex> lock(routing_);
    std::vector<std::unique_ptr<LinePoller>> pollers(next.lines.size());
    for (const LinePlan& line : plan.lines) {
      if (line.fate == LineFate::Keep || line.fate == LineFate::Retake) {
        pollers[*line.next] = std::move(pollers_[*line.running]);
      } else if (line.next) {
        pollers[*line.next] = std::move(starting[*line.next]);
      }
    }
    for (auto& poller : pollers_) {
      if (poller) retired.push_back(std::move(poller));
    }
    std::vector<std::unique_ptr<modbus::Server>> servers;
    for (auto& server : modbus_servers_) {
      const bool going = std::find(servers_going.begin(), servers_going.end(), server.get()) != servers_going.end();
      (going ? servers_gone : servers).push_back(std::move(server));
    }
    for (auto& server : servers_starting) servers.push_back(std::move(server));
    // The servers use their pollers: they go first.
    modbus_servers_ = std::move(servers);
    pollers_ = std::move(pollers);
    config_ = next;
    std::lock_guard<std::mutex> places(places_);
    line_places_.clear();
    for (const LineConfig& line : config_.lines) line_places_.push_back(PlaceOf(line.name).value_or(0));
  }
  if (discovery_) discovery_->Reload(config_);
  std::vector<LinePoller*> lines;
  for (const auto& poller : pollers_) lines.push_back(poller.get());
  bridge_->Reconfigure(config_, std::move(lines));
  retired.clear();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  log_(DescribeReload(plan) + " (" + std::to_string(ms.count()) + " ms)");
  return true;
}

std::optional<LinePoller::Refusal> Gateway::SubmitFromPage(std::vector<SetRequest> one) {
  std::lock_guard<std::mutex> lock(routing_);
  // The page checks a write against the file the gateway started with; a
  // reload may have moved, dropped or changed its line since.
  const std::string& name = page_file_lines_[one.front().line];
  for (std::size_t i = 0; i < config_.lines.size(); ++i) {
    if (config_.lines[i].name != name) continue;
    for (const SetRequest& command : one) {
      const ModuleConfig* module = nullptr;
      for (const ModuleConfig& m : config_.lines[i].modules) {
        if (m.address == command.address) module = &m;
      }
      const std::vector<std::int32_t>* enabled = module == nullptr ? nullptr
                                                 : command.analog  ? &module->aout_channels
                                                                   : &module->dout_channels;
      if (enabled == nullptr || std::find(enabled->begin(), enabled->end(), command.channel) == enabled->end()) {
        return LinePoller::Refusal{"that output of line " + name + " is not in the configuration any more", false};
      }
    }
    return pollers_[i]->Submit(std::move(one));
  }
  return LinePoller::Refusal{"line " + name + " is not in the configuration any more", false};
}

int Gateway::Start() {
  std::string why;
  modbus_servers_ = modbus::StartServers(config_, pollers_, log_, &why, statistics_.get());
  if (!why.empty()) {
    log_(why);
    return ExitCannotOpen;
  }
  if (page_) {
    WebSources sources;
    sources.web = &web_config_;
    sources.page = page_.get();
    sources.submit = [this](std::vector<SetRequest> one) { return SubmitFromPage(std::move(one)); };
    sources.snapshot = [this] { return statistics_->Snapshot(); };
    web_ = MakeWebServer(config_, WebRoutes(sources), log_);
    if (!web_->Start(&why)) {
      log_(why);
      web_.reset();
      modbus_servers_.clear();
      return ExitCannotOpen;
    }
  }
  started_ = true;
  try {
    if (page_) {
      page_->Start(
          [web = web_.get()](std::string_view event, const std::string& json) { web->Broadcast(event, json); });
    }
    for (auto& poller : pollers_) poller->Start();
    broker_->Start();
  } catch (const std::system_error& error) {
    // A thread limit below the configuration's lines: stop what started.
    log_("cannot start a thread: " + std::string(error.what()));
    Stop();
    return ExitOsError;
  }
  return ExitOk;
}

void Gateway::Stop() {
  if (!std::exchange(started_, false)) return;
  // The page's thread pushes through the listener: it ends first.
  if (page_) page_->Stop();
  if (web_) web_->Stop();
  for (auto& server : modbus_servers_) server->RequestStop();
  for (auto& poller : pollers_) poller->RequestStop();
  // The lines first: a stop's safe values go out to the broker before "offline".
  for (auto& poller : pollers_) poller->Join();
  broker_->Stop();
  for (auto& server : modbus_servers_) server->Join();
}

void Gateway::Route(const std::string& topic, const std::string& payload) {
  std::lock_guard<std::mutex> lock(routing_);
  std::string why;
  auto request = ParseSet(config_, topic, payload, &why);
  if (request) {
    // The poller confirms what was set on the topic without /set; a request
    // it refuses later (waited too long, the gateway stopping) is reported
    // like one refused here.
    request->done = [broker = broker_.get(), topic, payload](const OutputResult& result) {
      if (!result.refused.empty()) broker->PostRefusal(topic, payload, result.refused);
    };
    std::vector<SetRequest> one;
    one.push_back(std::move(*request));
    LinePoller& poller = *pollers_[one.front().line];
    const auto refused = poller.Submit(std::move(one));
    if (!refused) return;
    why = refused->why;
  }
  broker_->Refuse(topic, payload, why);
}

}  // namespace korvane::cli::serve
