// SPDX-License-Identifier: MIT
#include "gateway/gateway.h"

#include <mosquitto.h>

#include <system_error>
#include <utility>

#include "common/report.h"
#include "gateway/topics.h"
#include "gateway/web_routes.h"

namespace korvane::cli::serve {
Gateway::MosquittoLibrary::MosquittoLibrary() { mosquitto_lib_init(); }

Gateway::MosquittoLibrary::~MosquittoLibrary() { mosquitto_lib_cleanup(); }

Gateway::Gateway(const Config& config, MqttClient::Log log, const korvane::Port::Opener& opener,
                 std::chrono::system_clock::time_point started)
    : config_(config), log_(std::move(log)), statistics_(std::make_unique<Statistics>(config_)) {
  broker_ = std::make_unique<MqttClient>(
      config_.broker, log_, [this](const std::string& topic, const std::string& payload) { Route(topic, payload); });
  broker_->set_statistics(statistics_.get());
  // The described channels' topics publish in units, whichever thread offers to them.
  for (const LineConfig& line : config_.lines) {
    for (const ModuleConfig& module : line.modules) {
      for (const ChannelDescription& channel : module.channels) {
        broker_->Slot(ReadingTopic(config_.broker.prefix, line.name, module.address, channel.op, channel.channel),
                      &channel);
      }
    }
  }
  for (const LineConfig& line : config_.lines) {
    pollers_.push_back(std::make_unique<LinePoller>(line, *broker_, log_, opener));
    pollers_.back()->set_statistics(statistics_.get(), pollers_.size() - 1);
  }
  // The web page keeps what it shows from every line's readings.
  if (config_.web.section) {
    page_ = std::make_unique<WebPage>(config_, config_.web.token.has_value(),
                                      [this] { return PageFiguresOf(statistics_->Snapshot()); });
    for (std::size_t i = 0; i < pollers_.size(); ++i) pollers_[i]->AddObserver(page_->ObserverOf(i));
    // metrics_channels: the counters keep each channel's latest value too.
    if (config_.web.metrics_channels) {
      statistics_->KeepChannels(config_);
      for (std::size_t i = 0; i < pollers_.size(); ++i) {
        pollers_[i]->AddObserver(
            [statistics = statistics_.get(), i](std::int32_t address, std::string_view op, std::int32_t channel,
                                                const MqttClient::Reading& reading) {
          statistics->Reading(i, address, op, channel, reading.status, reading.value);
        });
      }
    }
  }
  // PREFIX/bridge: the info, and the requests where the configuration asks for them.
  bridge_ = std::make_unique<Bridge>(config_, *broker_, pollers_, log_, config_.web.section, started);
  bridge_->set_health([this](std::optional<std::size_t> line) { return HealthData(statistics_->Snapshot(), line); });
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

int Gateway::Start() {
  std::string why;
  modbus_servers_ = modbus::StartServers(config_, pollers_, log_, &why, statistics_.get());
  if (!why.empty()) {
    log_(why);
    return ExitCannotOpen;
  }
  if (page_) {
    WebSources sources;
    sources.web = &config_.web;
    sources.page = page_.get();
    sources.submit = [this](std::vector<SetRequest> one) { return pollers_[one.front().line]->Submit(std::move(one)); };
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
