// SPDX-License-Identifier: MIT
// korvane serve's Modbus TCP server end to end (gateway_fixture.h, with
// `modbus` on the bench line): clients that are not ours (mbpoll, pymodbus
// in another process) read every table and set outputs; a silent module, an
// unmapped address and an output that is not enabled give their exceptions;
// malformed and hostile connections from a raw socket stall no one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_fixture.h"
#include "raw_modbus.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;
using korvane::sim::Signal;
using nlohmann::json;

// The exception reply to function `function` with `code`.
Bytes ExceptionReply(std::uint8_t unit, std::uint8_t function, std::uint8_t code) {
  return Adu(unit, {static_cast<std::uint8_t>(function | 0x80), code});
}

class Modbus : public Gateway {
 protected:
  // The bench line with a Modbus server; the rest as the other gateway tests have it.
  std::string ModbusConfig() const {
    std::string config = Config();
    const std::string after = "timeout = 200\n";
    config.insert(config.find(after) + after.size(),
                  "modbus = \"127.0.0.1:" + std::to_string(modbus_port_) + "\"\nmodbus_idle = " + idle_ + "\n");
    return config;
  }
  void StartModbusGateway() {
    const std::string file = dir_ + "/serve.toml";
    // A free port can be taken by another test between FreePort and the
    // gateway's bind; the gateway then exits before its first poll, and
    // another port is taken. A reading means the server listens: it binds
    // before the lines start.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) modbus_port_ = FreePort();
      std::ofstream(file) << ModbusConfig();
      gateway_ = std::make_unique<Process>(std::vector<std::string>{KORVANE_TOOL_PATH, "serve", "--config", file},
                                           dir_ + "/gateway.log");
      if (WaitReading("korvane/bench/2/din4", 5)) break;
      ASSERT_NE(gateway_->Output().find("cannot listen for Modbus"), std::string::npos) << gateway_->Output();
    }
    ASSERT_TRUE(gateway_->running()) << gateway_->Output();
    ASSERT_TRUE(WaitListening(modbus_port_, 5s)) << gateway_->Output();
  }

  struct Run {
    int status = -1;
    std::string output;
    std::vector<long> values;  // the "[N]: V" lines
  };
  // mbpoll, once, 0-based addresses, on the gateway's Modbus port.
  Run Mbpoll(const std::vector<std::string>& options, const std::vector<std::string>& writes = {}) {
    std::vector<std::string> argv{"mbpoll", "-m", "tcp", "-p", std::to_string(modbus_port_), "-0", "-1", "-o", "2"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1");
    argv.insert(argv.end(), writes.begin(), writes.end());
    Process mbpoll(argv, dir_ + "/mbpoll.log");
    Run run;
    run.status = mbpoll.Wait(10s).value_or(-1);
    run.output = mbpoll.Output();
    static const std::regex value(R"(^\[\d+\]:\s+(-?\d+))");
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, value)) run.values.push_back(std::stol(m[1]));
    }
    return run;
  }
  // A Python script with the pymodbus client connected to the gateway
  // (`client`, `port`); what it prints.
  std::string Pymodbus(const std::string& body, std::chrono::seconds within = 20s) {
    const std::string script = dir_ + "/client.py";
    std::ofstream(script) << "import sys, time\nfrom pymodbus.client import ModbusTcpClient\nport = " << modbus_port_
                          << "\ndef client():\n    c = ModbusTcpClient('127.0.0.1', port=port, timeout=3)\n"
                             "    assert c.connect()\n    return c\n"
                          << body;
    Process python({"/usr/bin/python3", script}, dir_ + "/python.log");
    EXPECT_EQ(python.Wait(within), 0) << python.Output();
    return python.Output();
  }
  // The outputs of the bench line's modules, as the simulator's state file has them.
  json Outputs() {
    json state = json::parse(bench_.StateJson());
    json outputs = json::array();
    for (const json& module : state["modules"])
      outputs.push_back({module["analog_outputs"], module["digital_outputs"]});
    return outputs;
  }

  // The bench line with module 1's outputs as `outputs` and `keys` added,
  // and `line_keys` in the line's table.
  void WithKeys(const std::string& outputs, const std::string& keys, const std::string& line_keys = "") {
    std::string lines = Config().substr(BrokerSection().size());
    const std::string was = "outputs = [\"aout 0-3\", \"dout 0-31\"]\n";
    lines.replace(lines.find(was), was.size(), "outputs = " + outputs + "\n" + keys);
    const std::string timeout = "timeout = 200\n";
    lines.insert(lines.find(timeout) + timeout.size(), line_keys);
    lines_ = lines;
  }

  int modbus_port_ = FreePort();
  std::string idle_ = "60";
};

TEST_F(Modbus, MbpollReadsEveryTableAndSetsOutputsThatMqttConfirms) {
  StartModbusGateway();
  struct Case {
    std::vector<std::string> options;
    std::vector<long> values;
  };
  const std::vector<Case> cases{
      {{"-a", "1", "-t", "3", "-r", "0", "-c", "8"}, {0, 512, 1024, 1536, 2048, 2560, 3072, 3584}},  // ain 0-7
      {{"-a", "1", "-t", "3", "-r", "256"}, {4660}},                                                 // din16
      {{"-a", "2", "-t", "3", "-r", "0", "-c", "8"}, {0, 512, 1024, 1536, 2048, 2560, 3072, 3584}},  // ain8
      {{"-a", "2", "-t", "3", "-r", "257"}, {5}},                                                    // din4
      {{"-a", "2", "-t", "1", "-r", "0", "-c", "2"}, {0, 1}},                                        // din 0-1
      {{"-a", "2", "-t", "1", "-r", "258"}, {1}},                                                    // dinx 2
  };
  for (const Case& c : cases) {
    const Run run = Mbpoll(c.options);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.values, c.values) << run.output;
  }

  // A coil and a holding register: set on the module, confirmed on MQTT as a
  // .../set is, and read back.
  Run run = Mbpoll({"-a", "1", "-t", "0", "-r", "18"}, {"1"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Written 1 references"), std::string::npos) << run.output;
  EXPECT_TRUE(bench_.digital_output(1, 18));
  EXPECT_TRUE(WaitReading("korvane/bench/1/dout/18", 1));
  EXPECT_EQ(Mbpoll({"-a", "1", "-t", "0", "-r", "18"}).values, std::vector<long>{1});

  run = Mbpoll({"-a", "1", "-t", "4", "-r", "2"}, {"47", "1200"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(bench_.analog_output(1, 2), 47);
  EXPECT_EQ(bench_.analog_output(1, 3), 1200);
  EXPECT_TRUE(WaitReading("korvane/bench/1/aout/3", 1200));
  EXPECT_EQ(Mbpoll({"-a", "1", "-t", "4", "-r", "2", "-c", "2"}).values, (std::vector<long>{47, 1200}));

  // A set over MQTT shows in the register too.
  Publish("korvane/bench/1/aout/0/set", "300");
  ASSERT_TRUE(WaitReading("korvane/bench/1/aout/0", 300));
  EXPECT_EQ(Mbpoll({"-a", "1", "-t", "4", "-r", "0"}).values, std::vector<long>{300});
}

TEST_F(Modbus, RefusesWhatIsNotMappedOrNotEnabledAndSendsNothing) {
  StartModbusGateway();
  const json before = Outputs();
  struct Case {
    std::vector<std::string> options, writes;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"-a", "1", "-t", "3", "-r", "6", "-c", "4"}, {}, "Illegal data address"},  // ain 8-9 are not read
      {{"-a", "1", "-t", "3", "-r", "257"}, {}, "Illegal data address"},           // module 1 reads no din4
      {{"-a", "2", "-t", "0", "-r", "0"}, {"1"}, "Illegal data address"},          // outputs of module 2 are off
      {{"-a", "2", "-t", "4", "-r", "0"}, {"5"}, "Illegal data address"},
      {{"-a", "1", "-t", "4", "-r", "4"}, {"5"}, "Illegal data address"},         // only aout 0-3 are enabled
      {{"-a", "1", "-t", "4", "-r", "3"}, {"5", "5"}, "Illegal data address"},    // aout 3 is, 4 is not
      {{"-a", "1", "-t", "4", "-r", "0"}, {"10000"}, "Illegal data value"},       // beyond aout_max
      {{"-a", "1", "-t", "0", "-r", "5"}, {}, "Slave device or server failure"},  // never set: not known
      {{"-a", "7", "-t", "3", "-r", "0"}, {}, "Gateway path unavailable"},        // no module 7 on the line
  };
  for (const Case& c : cases) {
    const Run run = Mbpoll(c.options, c.writes);
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
  }
  EXPECT_EQ(Outputs(), before);
}

TEST_F(Modbus, PymodbusClientsAtOnceFromAnotherProcessShareOnePoll) {
  StartModbusGateway();
  const std::uint64_t frames_before = bench_.frames(1);
  // 20 connections open together, each reading in turn, 50 rounds.
  const std::string out = Pymodbus(
      "clients = [client() for _ in range(20)]\n"
      "bad = 0\n"
      "for _ in range(50):\n"
      "    for c in clients:\n"
      "        r = c.read_input_registers(0, 8, slave=1)\n"
      "        if r.isError() or r.registers != [512 * i for i in range(8)]: bad += 1\n"
      "        d = c.read_discrete_inputs(0, 2, slave=2)\n"
      "        if d.isError() or d.bits[:2] != [False, True]: bad += 1\n"
      "r = clients[0].write_coil(0, True, slave=2)\n"
      "print('refused', r.exception_code if r.isError() else 'none')\n"
      "r = clients[1].read_input_registers(9, 1, slave=1)\n"
      "print('unmapped', r.exception_code if r.isError() else 'none')\n"
      "r = clients[2].write_register(1, 99, slave=1)\n"
      "print('written', 'error' if r.isError() else r.value)\n"
      "print('bad', bad)\n");
  EXPECT_NE(out.find("bad 0"), std::string::npos) << out;
  EXPECT_NE(out.find("refused 2"), std::string::npos) << out;
  EXPECT_NE(out.find("unmapped 2"), std::string::npos) << out;
  EXPECT_NE(out.find("written 99"), std::string::npos) << out;
  EXPECT_EQ(bench_.analog_output(1, 1), 99);
  EXPECT_FALSE(bench_.digital_output(2, 0));
  // 2000 reads of module 1 added no exchange beyond polling's own: module 1's
  // nine reads every 100 ms give some 90 frames a second whatever the clients do.
  const std::uint64_t frames = bench_.frames(1) - frames_before;
  EXPECT_LT(frames, 2000u) << frames;
}

TEST_F(Modbus, ASilentModuleGivesGatewayTargetFailedAndComesBack) {
  StartModbusGateway();
  korvane::sim::Faults silent;
  silent.silent = true;
  bench_.set_module_faults(2, silent);
  ASSERT_TRUE(WaitReading("korvane/bench/2/din4", nullptr, "no_reply"));
  Run run = Mbpoll({"-a", "2", "-t", "3", "-r", "257"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("Target device failed to respond"), std::string::npos) << run.output;
  // Its neighbour is answered as before.
  EXPECT_EQ(Mbpoll({"-a", "1", "-t", "3", "-r", "256"}).values, std::vector<long>{4660});

  bench_.set_module_faults(2, {});
  bench_.set_word4(2, korvane::sim::WordInput{9});
  ASSERT_TRUE(WaitReading("korvane/bench/2/din4", 9));
  run = Mbpoll({"-a", "2", "-t", "3", "-r", "257"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.values, std::vector<long>{9});

  // An offline module's outputs too: every address of it answers 0B, its
  // writes are refused before they take the line, and what was set reads
  // again once it answers.
  ASSERT_EQ(Mbpoll({"-a", "1", "-t", "0", "-r", "7"}, {"1"}).status, 0);
  ASSERT_EQ(Mbpoll({"-a", "1", "-t", "4", "-r", "0"}, {"42"}).status, 0);
  bench_.set_module_faults(1, silent);
  ASSERT_TRUE(WaitReading("korvane/bench/1/din16", nullptr, "no_reply"));
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{"-a", "1", "-t", "0", "-r", "7"}, {"-a", "1", "-t", "4", "-r", "0"}}) {
    run = Mbpoll(options);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("Target device failed to respond"), std::string::npos) << run.output;
  }
  run = Mbpoll({"-a", "1", "-t", "0", "-r", "6"}, {"1"});
  EXPECT_NE(run.output.find("Target device failed to respond"), std::string::npos) << run.output;
  bench_.set_module_faults(1, {});
  ASSERT_TRUE(WaitReading("korvane/bench/1/din16", 4660));
  EXPECT_EQ(Mbpoll({"-a", "1", "-t", "0", "-r", "7"}).values, std::vector<long>{1});
  EXPECT_NE(Mbpoll({"-a", "1", "-t", "0", "-r", "6"}).status, 0);  // the refused write: never set
  EXPECT_FALSE(bench_.digital_output(1, 6));
  EXPECT_EQ(Mbpoll({"-a", "1", "-t", "4", "-r", "0"}).values, std::vector<long>{42});
}

TEST_F(Modbus, AWriteOfManyCoilsIsCarriedOutWholeOrRefusedWhole) {
  // Module 1 takes 150 ms over each exchange: 60 sets fill the line's queue
  // of 64 for seconds.
  korvane::sim::Faults slow;
  slow.delay_ms = 150;
  bench_.set_module_faults(1, slow);
  StartModbusGateway();
  const auto coils_on = [&] {
    int on = 0;
    for (std::size_t c = 0; c < 32; ++c) on += bench_.digital_output(1, c) ? 1 : 0;
    return on;
  };
  const Bytes all_on = Adu(1, {0x0F, 0x00, 0x00, 0x00, 0x20, 0x04, 0xFF, 0xFF, 0xFF, 0xFF});
  const Bytes done = Adu(1, {0x0F, 0x00, 0x00, 0x00, 0x20});
  struct Round {
    const char* what;
    bool queue_busy;
  };
  for (const Round round : {Round{"the queue nearly full", true}, Round{"the queue empty", false}}) {
    if (round.queue_busy) {
      const std::string sets = dir_ + "/sets.txt";
      {
        std::ofstream file(sets);
        for (int i = 1; i <= 60; ++i) file << i << '\n';
      }
      Process burst(
          {"sh", "-c",
           "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -t korvane/bench/1/aout/0/set -l < " + sets},
          dir_ + "/burst.log");
      ASSERT_TRUE(burst.Wait(10s).has_value());
    }
    RawClient client(modbus_port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(all_on));
    const Bytes reply = client.Receive(30s);
    // What was queued before it has gone out or been refused (at most 2 s
    // of waiting), and so has every coil of the request.
    std::this_thread::sleep_for(3s);
    const int on = coils_on();
    std::printf("32 coils written with %s: reply %s, %d coils on in the simulator\n", round.what,
                reply == done                            ? "done"
                : reply == ExceptionReply(1, 0x0F, 0x06) ? "busy (06)"
                                                         : "other",
                on);
    if (reply == done) {
      EXPECT_EQ(on, 32) << round.what;
    } else {
      EXPECT_EQ(reply, ExceptionReply(1, 0x0F, 0x06)) << round.what;
      EXPECT_EQ(on, 0) << round.what;
    }
    if (!round.queue_busy) {
      EXPECT_EQ(reply, done);
    }
  }
}

TEST_F(Modbus, MalformedRequestsGetTheirExceptionOrTheirConnectionClosed) {
  StartModbusGateway();
  struct Case {
    std::string what;
    Bytes request;
    Bytes reply;  // empty: the server closes the connection
  };
  const std::vector<Case> cases{
      {"unsupported function 0x2B", Adu(1, {0x2B, 0x0E, 0x01, 0x00}), ExceptionReply(1, 0x2B, 0x01)},
      {"diagnostics 0x08", Adu(1, {0x08, 0x00, 0x00, 0x12, 0x34}), ExceptionReply(1, 0x08, 0x01)},
      // Function codes of the exception range: the reply keeps the code as it
      // came (0x80 | 0xFF is 0xFF), never one that wraps to another function.
      {"function 0xFF", Adu(1, {0xFF, 0xFF, 0xFF, 0xFF, 0x00}), ExceptionReply(1, 0xFF, 0x01)},
      {"function 0x84", Adu(1, {0x84, 0x00, 0x00, 0x00, 0x01}), ExceptionReply(1, 0x84, 0x01)},
      {"function 0x80 for an unknown unit", Adu(9, {0x80}), ExceptionReply(9, 0x80, 0x01)},
      {"a read without its count", Adu(1, {0x04, 0x00, 0x00}), ExceptionReply(1, 0x04, 0x03)},
      {"a read of 0 registers", Adu(1, {0x04, 0x00, 0x00, 0x00, 0x00}), ExceptionReply(1, 0x04, 0x03)},
      {"a read of 126 registers", Adu(1, {0x04, 0x00, 0x00, 0x00, 0x7E}), ExceptionReply(1, 0x04, 0x03)},
      {"a read beyond every table", Adu(1, {0x04, 0xFF, 0xFF, 0x00, 0x02}), ExceptionReply(1, 0x04, 0x02)},
      {"a coil value that is not ON or OFF", Adu(1, {0x05, 0x00, 0x00, 0x12, 0x34}), ExceptionReply(1, 0x05, 0x03)},
      {"a byte count that does not match", Adu(1, {0x10, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01}),
       ExceptionReply(1, 0x10, 0x03)},
      {"another protocol id", {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01}, {}},
      {"a length of 65535", {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x04}, {}},
      {"a length of 1", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}, {}},
      {"text", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}, {}},
  };
  for (const Case& c : cases) {
    RawClient client(modbus_port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    bool closed = false;
    const Bytes got = client.Receive(3s, &closed);
    if (c.reply.empty()) {
      EXPECT_TRUE(closed) << c.what;
    } else {
      EXPECT_EQ(got, c.reply) << c.what;
      // The connection stays usable.
      client.Send(Adu(1, {0x04, 0x01, 0x00, 0x00, 0x01}));
      EXPECT_EQ(client.Receive(3s), Adu(1, {0x04, 0x02, 0x12, 0x34})) << c.what;
    }
  }
  // Two requests in one segment, and one sent a byte at a time: each answered.
  RawClient client(modbus_port_);
  Bytes two = Adu(2, {0x04, 0x01, 0x01, 0x00, 0x01});
  const Bytes again = Adu(1, {0x02, 0x01, 0x02, 0x00, 0x01});
  two.insert(two.end(), again.begin(), again.end());
  ASSERT_TRUE(client.Send(two));
  Bytes replies;
  for (int i = 0; i < 10 && replies.size() < 20; ++i) {
    const Bytes got = client.Receive(1s);
    replies.insert(replies.end(), got.begin(), got.end());
  }
  Bytes expected = Adu(2, {0x04, 0x02, 0x00, 0x05});
  const Bytes second = ExceptionReply(1, 0x02, 0x02);  // module 1 reads no dinx 2
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(replies, expected);
  for (const std::uint8_t byte : Adu(1, {0x04, 0x00, 0x03, 0x00, 0x01})) {
    ASSERT_TRUE(client.Send({byte}));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(client.Receive(3s), Adu(1, {0x04, 0x02, 0x06, 0x00}));  // ain 3: 1536
}

TEST_F(Modbus, HostileClientsStallNeitherOtherClientsNorPolling) {
  idle_ = "2";
  StartModbusGateway();
  // Half a request, a header announcing a long PDU and stopping, nothing at all.
  std::vector<std::unique_ptr<RawClient>> hostile;
  for (int i = 0; i < 10; ++i) {
    hostile.push_back(std::make_unique<RawClient>(modbus_port_));
    ASSERT_TRUE(hostile.back()->connected());
    if (i % 3 == 0) hostile.back()->Send({0x00, 0x01, 0x00});
    if (i % 3 == 1) hostile.back()->Send({0x00, 0x01, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x10});
  }
  // And some that go away in the middle of a request.
  for (int i = 0; i < 5; ++i) {
    RawClient gone(modbus_port_);
    gone.Send({0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00});
  }
  const std::uint64_t frames = bench_.frames_received();
  const auto start = std::chrono::steady_clock::now();
  Run run = Mbpoll({"-a", "1", "-t", "3", "-r", "0", "-c", "8"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(bench_.WaitForFrames(frames + 10, 3s));

  // The idle time-out closes every one of them, whatever it sent.
  for (auto& client : hostile) {
    bool closed = false;
    client->Receive(5s, &closed);
    EXPECT_TRUE(closed);
  }

  // Up to the limit, connections stay; the one beyond it is closed at once.
  std::vector<std::unique_ptr<RawClient>> many;
  for (int i = 0; i < 32; ++i) many.push_back(std::make_unique<RawClient>(modbus_port_));
  std::this_thread::sleep_for(200ms);
  RawClient beyond(modbus_port_);
  bool closed = false;
  beyond.Receive(1s, &closed);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(many.front()->Send(Adu(1, {0x04, 0x01, 0x00, 0x00, 0x01})));
  EXPECT_EQ(many.front()->Receive(1s), Adu(1, {0x04, 0x02, 0x12, 0x34}));
  many.clear();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Mbpoll({"-a", "1", "-t", "3", "-r", "256"}).values, std::vector<long>{4660});

  // A stop is a stop with clients connected, one in the middle of a request.
  RawClient waiting(modbus_port_);
  waiting.Send({0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01});
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(gateway_->Stop(SIGTERM, 3s), 0) << gateway_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
}

TEST_F(Modbus, InitialValuesMakeBlocksOfOutputsReadableAndHolesReadZero) {
  WithKeys("[\"aout 0,2\", \"dout 0-31\"]",
           "initial = [\"dout 0-4 = 0\", \"dout 5 = 1\", \"dout 6-31 = 0\", \"aout 0 = 500\", \"aout 2 = 7\"]\n",
           "modbus_holes = \"zero\"\n");
  StartModbusGateway();
  std::vector<long> coils(32, 0);
  coils[5] = 1;
  struct Case {
    std::vector<std::string> options, writes;
    std::vector<long> values;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"-a", "1", "-t", "0", "-r", "0", "-c", "32"}, {}, coils, ""},              // every coil known from the start
      {{"-a", "1", "-t", "4", "-r", "0", "-c", "3"}, {}, {500, 0, 7}, ""},         // aout 1 is a hole
      {{"-a", "1", "-t", "3", "-r", "6", "-c", "4"}, {}, {3072, 3584, 0, 0}, ""},  // ain 8-9: holes before din16
      {{"-a", "1", "-t", "4", "-r", "0", "-c", "4"}, {}, {}, "Illegal data address"},  // 3: beyond the block
      {{"-a", "1", "-t", "4", "-r", "1"}, {"5"}, {}, "Illegal data address"},          // a hole is not writable
      {{"-a", "1", "-t", "4", "-r", "0"}, {"5", "5"}, {}, "Illegal data address"},     // nor is a write across it
      {{"-a", "2", "-t", "1", "-r", "1", "-c", "4"}, {}, {1, 0, 0, 0}, ""},            // din 1, then holes up to dinx 2
      {{"-a", "2", "-t", "1", "-r", "258", "-c", "2"}, {}, {}, "Illegal data address"},  // dinx 2, then beyond
  };
  for (const Case& c : cases) {
    const Run run = Mbpoll(c.options, c.writes);
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(run.values, c.values) << run.output;
    } else {
      EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
    }
  }
  EXPECT_EQ(bench_.analog_output(1, 1), 0);
  EXPECT_EQ(bench_.analog_output(1, 0), 500);
  EXPECT_TRUE(bench_.digital_output(1, 5));
  EXPECT_TRUE(WaitRetained("korvane/bench/1/dout/5", [](const std::string& payload) {
    const json reading = json::parse(payload, nullptr, false);
    return reading.is_object() && reading.value("value", -1) == 1 && reading.value("cause", "") == "initial";
  }));
}

TEST_F(Modbus, AClientThatWritesAndFallsSilentLeavesItsOutputsAtTheirSafeValues) {
  WithKeys("[\"aout 0-3\", \"dout 0-31\"]",
           "safe = [\"dout 0-3 = 0\", \"aout 0 = 0\"]\nsafe_when = [\"modbus_silent 2s\"]\n");
  StartModbusGateway();
  // Set over MQTT, not by the Modbus client: not its to make safe.
  Publish("korvane/bench/1/dout/3/set", "1");
  ASSERT_TRUE(WaitReading("korvane/bench/1/dout/3", 1));
  // Reads alone arm nothing.
  EXPECT_EQ(Mbpoll({"-a", "1", "-t", "3", "-r", "0"}).status, 0);
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(bench_.digital_output(1, 3));

  ASSERT_EQ(Mbpoll({"-a", "1", "-t", "0", "-r", "2"}, {"1"}).status, 0);
  ASSERT_EQ(Mbpoll({"-a", "1", "-t", "4", "-r", "0"}, {"800"}).status, 0);
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_TRUE(bench_.digital_output(1, 2));
  const auto deadline = silent + 15s;
  while ((bench_.digital_output(1, 2) || bench_.analog_output(1, 0) != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const double took = Seconds(std::chrono::steady_clock::now() - silent);
  ASSERT_FALSE(bench_.digital_output(1, 2)) << gateway_->Output();
  EXPECT_EQ(bench_.analog_output(1, 0), 0);
  std::printf("Modbus client silent -> safe values on the module: %.3f s (modbus_silent 2s)\n", took);
  EXPECT_GE(took, 1.5) << "not before the clients were silent their time";
  EXPECT_TRUE(bench_.digital_output(1, 3));
  EXPECT_TRUE(WaitRetained("korvane/bench/1/dout/2", [](const std::string& payload) {
    const json reading = json::parse(payload, nullptr, false);
    return reading.is_object() && reading.value("value", -1) == 0 && reading.value("cause", "") == "safe_state";
  }));
  EXPECT_TRUE(
      WaitOutput(*gateway_, "module 1: no Modbus request for 2 s since a client wrote outputs: 2 output(s)", 5s))
      << gateway_->Output();
}

TEST_F(Modbus, CheckPrintsTheRegisterMapAndABusyPortIsRefused) {
  const std::string file = dir_ + "/serve.toml";
  std::ofstream(file) << ModbusConfig();
  Process check({KORVANE_TOOL_PATH, "serve", "--config", file, "--check"}, dir_ + "/check.log");
  EXPECT_EQ(check.Wait(5s), 0);
  EXPECT_NE(check.Output().find("  modbus on 127.0.0.1:" + std::to_string(modbus_port_) +
                                ": unit = module address, up to 32 clients, idle 60 s\n"
                                "    unit 1 input registers 0-7 (ain 0-7), 256 (din16)\n"
                                "    unit 1 coils 0-31 (dout 0-31)\n"
                                "    unit 1 holding registers 0-3 (aout 0-3)\n"
                                "    unit 2 input registers 0-7 (ain 0-7), 257 (din4)\n"
                                "    unit 2 discrete inputs 0-1 (din 0-1), 258 (dinx 2)\n"),
            std::string::npos)
      << check.Output();

  StartModbusGateway();
  Process second({KORVANE_TOOL_PATH, "serve", "--config", file}, dir_ + "/second.log");
  EXPECT_EQ(second.Wait(5s), 2);
  EXPECT_NE(second.Output().find("cannot listen for Modbus on 127.0.0.1:" + std::to_string(modbus_port_) +
                                 ": Address already in use"),
            std::string::npos)
      << second.Output();
}

// A described channel's value in units as a float32, printed by mbpoll: "[1000]: 	-37.2".
std::vector<double> Floats(const std::string& output) {
  static const std::regex value(R"(^\[\d+\]:\s+(-?[0-9.]+(e[-+]?\d+)?))");
  std::vector<double> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, value)) values.push_back(std::stod(m[1]));
  }
  return values;
}

// Described channels: the counts where they always are, and the value in
// units as a float32 from register 1000 + 2N, read and written by mbpoll in
// either word order.
TEST_F(Modbus, ADescribedChannelIsAlsoAFloatInUnitsThatMbpollReadsAndWrites) {
  for (const bool low_first : {false, true}) {
    SCOPED_TRACE(low_first ? "low word first" : "high word first");
    lines_.clear();  // the bench line as it comes, then these keys
    WithKeys("[\"aout 0-3\", \"dout 0-31\"]", R"(aout_max = 4000
[[line.module.channel]]
topic = "ain 1"
scale = 0.025
offset = -50
unit = "°C"
precision = 1
[[line.module.channel]]
topic = "aout 0"
scale = 0.0244140625
unit = "%"
max = 90
)",
             low_first ? "modbus_word_order = \"low_first\"\n" : "");
    StartModbusGateway();
    // mbpoll's own order is the low word first; -B the high word first.
    const std::vector<std::string> order = low_first ? std::vector<std::string>{} : std::vector<std::string>{"-B"};
    auto with = [&](std::vector<std::string> options) {
      options.insert(options.end(), order.begin(), order.end());
      return options;
    };
    // ain 1: 512 counts, -37.2 °C; the counts stay at register 1.
    Run run = Mbpoll(with({"-a", "1", "-t", "3:float", "-r", "1002"}));
    ASSERT_EQ(run.status, 0) << run.output;
    std::cout << "mbpoll -t 3:float -r 1002: " << run.output.substr(run.output.find("[1002]"));
    ASSERT_EQ(Floats(run.output).size(), 1u) << run.output;
    EXPECT_NEAR(Floats(run.output)[0], -37.2, 1e-5);
    EXPECT_EQ(Mbpoll({"-a", "1", "-t", "3", "-r", "1"}).values, std::vector<long>{512});
    // Not described: no float.
    EXPECT_NE(Mbpoll(with({"-a", "1", "-t", "3:float", "-r", "1000"})).status, 0);

    // 37.5 % is 1536 counts at the module, and reads back both ways.
    run = Mbpoll(with({"-a", "1", "-t", "4:float", "-r", "1000"}), {"37.5"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(bench_.analog_output(1, 0), 1536);
    EXPECT_TRUE(WaitReading("korvane/bench/1/aout/0", 37.5));
    EXPECT_EQ(Mbpoll({"-a", "1", "-t", "4", "-r", "0"}).values, std::vector<long>{1536});
    EXPECT_NEAR(Floats(Mbpoll(with({"-a", "1", "-t", "4:float", "-r", "1000"})).output).at(0), 37.5, 1e-5);
    // Above max, half a float, and a raw write beyond aout_max: refused, the output as it was.
    EXPECT_NE(Mbpoll(with({"-a", "1", "-t", "4:float", "-r", "1000"}), {"95"}).status, 0);
    EXPECT_NE(Mbpoll({"-a", "1", "-t", "4", "-r", "1000"}, {"16896"}).status, 0);
    EXPECT_NE(Mbpoll({"-a", "1", "-t", "4", "-r", "1001"}, {"0"}).status, 0);
    EXPECT_NE(Mbpoll({"-a", "1", "-t", "4", "-r", "0"}, {"3900"}).status, 0);  // 95.2 %: above max in counts too
    EXPECT_EQ(bench_.analog_output(1, 0), 1536);
    gateway_.reset();
  }
}

}  // namespace
}  // namespace korvane::gatewaytest
