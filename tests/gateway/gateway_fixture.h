// SPDX-License-Identifier: MIT
// The fixture of the gateway's end-to-end tests: a real broker (mosquitto)
// on a free port of 127.0.0.1, simulated modules behind a pty line and a
// tcp:// line, the gateway as a process, and the broker's own clients
// (mosquitto_sub, mosquitto_pub) checking what arrives.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "child_server.h"
#include "loopback.h"
#include "sim/network_server.h"
#include "sim/simulator.h"

namespace korvane::gatewaytest {

using korvane::testing::FreePort;
using korvane::testing::LoopbackServer;
using korvane::testing::Process;
using korvane::testing::WaitListening;

// A time in seconds, for the figures the tests print.
inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// True once `text` is in what `process` printed, false after `within`.
inline bool WaitOutput(Process& process, const std::string& text, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (process.Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A figure of /proc/PID/status ("VmRSS", "VmHWM") in kB; 0 when it is gone.
inline long MemoryKb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// Default modules (sim::ModuleConfig::Default) at `addresses`.
inline sim::BusConfig Modules(std::vector<int> addresses) {
  sim::BusConfig config;
  for (const int address : addresses) config.modules.push_back(sim::ModuleConfig::Default(address));
  return config;
}

class Gateway : public ::testing::Test {
 protected:
  Gateway() : bench_(Modules({1, 2})), far_(Modules({1})) {
    char pattern[] = "/tmp/korvane-gateway.XXXXXX";
    dir_ = mkdtemp(pattern);
    port_ = FreePort();
    // The far line's module 1 reads differently from the bench line's, so a
    // reading published under the wrong line shows.
    far_.set_analog_input(1, 0, sim::Signal::Fixed(4321));
    // The far line is a network line: the simulator behind a device server.
    far_server_ =
        std::make_unique<sim::NetworkServer>(far_.device_path(), "127.0.0.1", 0, sim::NetworkServer::Mode::Raw);
    far_device_ = "tcp://127.0.0.1:" + std::to_string(far_server_->port());
  }
  void SetUp() override { StartBroker(); }
  ~Gateway() override {
    gateway_.reset();
    broker_.reset();
    far_server_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  void StartBroker() {
    const std::string conf = dir_ + "/mosquitto.conf";
    // Started as root, the broker stays root: it reads the test's private
    // files, and it keeps the signal that ends it with the test (a change of
    // user drops that).
    // A free port can be taken by another test between FreePort and the
    // broker's bind; then something else answers there, and this broker has
    // exited ("Address already in use"): take another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) port_ = FreePort();
      std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\npersistence false\nuser root\n" << broker_options_;
      broker_ = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", conf}, dir_ + "/broker.log");
      ASSERT_TRUE(WaitListening(port_, std::chrono::seconds(5))) << broker_->Output();
      // "mosquitto version ... running" once it listens on every listener.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (broker_->running() && broker_->Output().find(" running") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (broker_->running()) return;
    }
    FAIL() << "no broker would start: " << broker_->Output();
  }

  // The configuration: the bench line (pty) with modules 1 and 2, the far line
  // (tcp://) with module 1.
  std::string Config() const {
    if (!lines_.empty()) return BrokerSection() + sections_ + lines_;
    return BrokerSection() + sections_ + "[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() +
           "\"\nbaud = 9600\ntimeout = 200\n\n"
           "[[line.module]]\naddress = 1\nread = [\"ain 0-7 every 100ms\", \"din16 every 100ms\"]\n"
           "outputs = [\"aout 0-3\", \"dout 0-31\"]\n\n"
           "[[line.module]]\naddress = 2\nread = [\"ain8 every 100ms\", \"din 0-1 every 100ms\", "
           "\"dinx 2 every 100ms\", \"din4 every 100ms\"]\n\n"
           "[[line]]\nname = \"far\"\ndevice = \"" +
           far_device_ +
           "\"\ntimeout = 200\n\n"
           "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n";
  }

  // The [broker] table of every configuration.
  std::string BrokerSection() const {
    return "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port_) +
           "\nprefix = \"korvane\"\nkeepalive = " + std::to_string(keepalive_) + "\n" + gateway_broker_ + "\n";
  }

  // Starts the gateway on Config(), with `extra` arguments after it.
  void LaunchGateway(const std::vector<std::string>& extra = {}) {
    const std::string file = dir_ + "/serve.toml";
    std::ofstream(file) << Config();
    std::vector<std::string> argv{KORVANE_TOOL_PATH, "serve", "--config", file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    gateway_ = std::make_unique<Process>(argv, dir_ + "/gateway.log");
  }
  void StartGateway() {
    LaunchGateway();
    WaitOnline();
  }
  void WaitOnline() {
    ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }))
        << gateway_->Output();
  }
  // StartGateway with a listener of the gateway's own (a line's Modbus
  // server, [web]) on a free port: `configure(port)` writes each port tried
  // into the configuration, until the gateway listens there. The port.
  int StartGatewayListening(const std::function<void(int port)>& configure) {
    const int port = korvane::testing::ServeOnFreePort([&](int free) {
      configure(free);
      gateway_.reset();
      LaunchGateway();
      return korvane::testing::WaitChildListens(*gateway_, free, std::chrono::seconds(10));
    });
    EXPECT_NE(port, 0) << gateway_->Output();
    if (port != 0) WaitOnline();
    return port;
  }

  // Runs one of the broker's clients to its end (bounded).
  std::string Client(std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, {"-h", "127.0.0.1", "-p", std::to_string(port_)});
    argv.insert(argv.begin() + 5, client_options_.begin(), client_options_.end());
    Process client(argv, dir_ + "/client.log");
    client.Wait(std::chrono::seconds(5));
    return client.Output();
  }

  // The retained message of `topic`: "RETAIN PAYLOAD", empty when there is none.
  std::string Retained(const std::string& topic) {
    return Client({"mosquitto_sub", "-t", topic, "-C", "1", "-W", "1", "-F", "%r %p"});
  }

  // Waits until the retained payload of `topic` satisfies `ok`; false after 10 s.
  template <class Ok>
  bool WaitRetained(const std::string& topic, Ok ok) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string got = Retained(topic);
      if (got.rfind("1 ", 0) == 0) {
        std::string payload = got.substr(2);
        while (!payload.empty() && payload.back() == '\n') payload.pop_back();
        if (ok(payload)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool WaitReading(const std::string& topic, const nlohmann::json& value, const std::string& status = "ok") {
    return WaitRetained(topic, [&](const std::string& payload) {
      const nlohmann::json reading = nlohmann::json::parse(payload, nullptr, false);
      if (!reading.is_object() || reading.value("status", "") != status || !reading.contains("ts")) return false;
      return value.is_null() ? !reading.contains("value") : reading.value("value", nlohmann::json()) == value;
    });
  }

  void Publish(const std::string& topic, const std::string& payload) {
    Client({"mosquitto_pub", "-t", topic, "-m", payload});
  }

  std::string dir_;
  int port_ = 0;
  // The broker's listener beyond its port, the gateway's [broker] lines
  // beyond host, port, prefix and keep-alive, and what every client adds.
  std::string broker_options_ = "allow_anonymous true\n";
  std::string gateway_broker_;
  int keepalive_ = 5;  // broker.keepalive, s
  // Set: the [[line]] tables of Config() instead of the bench and far lines.
  std::string lines_;
  // Tables between [broker] and the lines ([web], [homeassistant]).
  std::string sections_;
  std::vector<std::string> client_options_;
  sim::Simulator bench_;
  sim::Simulator far_;
  std::string far_device_;
  std::unique_ptr<sim::NetworkServer> far_server_;
  std::unique_ptr<Process> broker_;
  std::unique_ptr<Process> gateway_;
};

}  // namespace korvane::gatewaytest
