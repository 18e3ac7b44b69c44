// SPDX-License-Identifier: MIT
// korvane serve against a broker that wants a password (mosquitto_passwd) and
// one that speaks only TLS, with a certificate from a CA the test makes with
// openssl: the right credentials publish, the wrong ones are refused with a
// clear word while polling goes on, and no password is ever printed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;

constexpr char User[] = "gateway";
constexpr char Password[] = "s3cret #pw with spaces";  // what the broker accepts
constexpr char WrongPassword[] = "not-the-s3cret";
constexpr char PasswordVariable[] = "KORVANE_TEST_BROKER_PASSWORD";

// Runs a program to its end (bounded); its output when it ended with 0.
void MustRun(const std::vector<std::string>& argv, const std::string& log) {
  Process process(argv, log);
  const auto status = process.Wait(10s);
  ASSERT_TRUE(status.has_value() && *status == 0) << argv[0] << ": " << process.Output();
}

// ---------------------------------------------------------------- passwords

enum class Source { File, Environment };

struct PasswordCase {
  const char* name;
  Source source;
  bool right;  // the gateway has the broker's password
};

class BrokerPassword : public Gateway, public ::testing::WithParamInterface<PasswordCase> {
 protected:
  void SetUp() override {
    MustRun({"mosquitto_passwd", "-c", "-b", passwd_, User, Password}, dir_ + "/passwd.log");
    broker_options_ = std::string("allow_anonymous false\npassword_file ") + passwd_ + "\n";
    client_options_ = {"-u", User, "-P", Password};
    const std::string password = GetParam().right ? Password : WrongPassword;
    gateway_broker_ = std::string("user = \"") + User + "\"\n";
    if (GetParam().source == Source::File) {
      // Only the first line counts.
      std::ofstream(dir_ + "/broker-password") << password << "\nsecond line\n";
      gateway_broker_ += "password_file = \"" + dir_ + "/broker-password\"\n";
    } else {
      setenv(PasswordVariable, password.c_str(), 1);
      gateway_broker_ += std::string("password_env = \"") + PasswordVariable + "\"\n";
    }
    Gateway::SetUp();
  }
  void TearDown() override { unsetenv(PasswordVariable); }

  // Neither password anywhere in what the gateway printed.
  void ExpectNoPassword(const std::string& output) {
    EXPECT_EQ(output.find(Password), std::string::npos) << output;
    EXPECT_EQ(output.find(WrongPassword), std::string::npos) << output;
  }

  const std::string passwd_ = dir_ + "/passwd";
};

TEST_P(BrokerPassword, TheRightPasswordPublishesAWrongOneIsRefusedAndRetriedAndNeitherIsPrinted) {
  LaunchGateway();
  if (GetParam().right) {
    ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }))
        << gateway_->Output();
    EXPECT_TRUE(WaitReading("korvane/bench/1/din16", 4660));
  } else {
    ASSERT_TRUE(WaitOutput(*gateway_, "not authorised", 5s)) << gateway_->Output();
    EXPECT_NE(gateway_->Output().find("cannot connect to the broker at 127.0.0.1:" + std::to_string(port_)),
              std::string::npos)
        << gateway_->Output();
    // Refused, it goes on polling and publishes nothing.
    const std::uint64_t frames = bench_.frames_received();
    EXPECT_TRUE(bench_.WaitForFrames(frames + 10, 3s));
    EXPECT_TRUE(gateway_->running());
    EXPECT_EQ(Retained("korvane/status").rfind("1 ", 0), std::string::npos);

    // It keeps trying: once the broker takes its password, it is online.
    MustRun({"mosquitto_passwd", "-b", passwd_, User, WrongPassword}, dir_ + "/passwd.log");
    ASSERT_TRUE(broker_->Send(SIGHUP));  // the broker reads its password file again
    client_options_ = {"-u", User, "-P", WrongPassword};
    EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }))
        << gateway_->Output();
    EXPECT_TRUE(WaitReading("korvane/bench/1/din16", 4660));
  }
  ASSERT_EQ(gateway_->Stop(SIGTERM, 3s), 0);
  ExpectNoPassword(gateway_->Output());

  // --check lists what it would poll, without the password either.
  Process check({KORVANE_TOOL_PATH, "serve", "--config", dir_ + "/serve.toml", "--check"}, dir_ + "/check.log");
  ASSERT_EQ(check.Wait(5s), 0) << check.Output();
  ExpectNoPassword(check.Output());
}

INSTANTIATE_TEST_SUITE_P(Sources, BrokerPassword,
                         ::testing::Values(PasswordCase{"file", Source::File, true},
                                           PasswordCase{"environment", Source::Environment, true},
                                           PasswordCase{"wrong_file", Source::File, false},
                                           PasswordCase{"wrong_environment", Source::Environment, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- TLS

struct TlsCase {
  const char* name;
  bool right_ca;  // the gateway's ca_file signed the broker's certificate
};

class BrokerTls : public Gateway, public ::testing::WithParamInterface<TlsCase> {
 protected:
  void SetUp() override {
    // A CA, the broker's certificate for 127.0.0.1 signed by it, and another
    // CA that signed nothing here.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto openssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      MustRun(args, dir_ + "/openssl.log");
    };
    auto self_signed = [&](const std::string& name, const std::string& subject) {
      std::vector<std::string> args{"req", "-x509"};
      args.insert(args.end(), ec.begin(), ec.end());
      args.insert(args.end(), {"-keyout", dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".pem", "-days", "2",
                               "-subj", subject});
      openssl(args);
    };
    self_signed("ca", "/CN=korvane test CA");
    self_signed("other-ca", "/CN=another test CA");
    std::vector<std::string> request{"req"};
    request.insert(request.end(), ec.begin(), ec.end());
    request.insert(request.end(),
                   {"-keyout", dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj", "/CN=127.0.0.1"});
    openssl(request);
    std::ofstream(dir_ + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    openssl({"x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.pem", "-CAkey", dir_ + "/ca.key",
             "-CAcreateserial", "-out", dir_ + "/server.pem", "-days", "2", "-extfile", dir_ + "/server.ext"});
    if (HasFatalFailure()) return;

    broker_options_ = "allow_anonymous true\ncafile " + dir_ + "/ca.pem\ncertfile " + dir_ + "/server.pem\nkeyfile " +
                      dir_ + "/server.key\n";
    client_options_ = {"--cafile", dir_ + "/ca.pem"};
    // The gateway's copy of its CA, which a test may spoil while it runs.
    std::ofstream(dir_ + "/gateway-ca.pem")
        << std::ifstream(dir_ + (GetParam().right_ca ? "/ca.pem" : "/other-ca.pem")).rdbuf();
    gateway_broker_ = "ca_file = \"" + dir_ + "/gateway-ca.pem\"\n";
    Gateway::SetUp();
  }
};

TEST_P(BrokerTls, TheBrokersCertificateIsCheckedAgainstTheCaFile) {
  LaunchGateway();
  if (GetParam().right_ca) {
    ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }))
        << gateway_->Output();
    EXPECT_TRUE(WaitReading("korvane/far/1/ain/0", 4321));
    // Set messages come in over TLS too.
    Publish("korvane/bench/1/dout/3/set", "1");
    EXPECT_TRUE(WaitReading("korvane/bench/1/dout/3", 1)) << gateway_->Output();
    EXPECT_TRUE(bench_.digital_output(1, 3));
    // The CA file spoilt while the gateway runs: the connections after the
    // next loss fail for it, and the log says why; once it is usable again
    // the gateway connects, over TLS still.
    std::ofstream(dir_ + "/gateway-ca.pem") << "not a certificate\n";
    broker_.reset();
    StartBroker();
    ASSERT_TRUE(WaitOutput(*gateway_, "cannot use the CA file " + dir_ + "/gateway-ca.pem: no certificate in it", 10s))
        << gateway_->Output();
    std::ofstream(dir_ + "/gateway-ca.pem") << std::ifstream(dir_ + "/ca.pem").rdbuf();
    const std::string connected = "connected to the broker at 127.0.0.1:" + std::to_string(port_) + " as";
    const std::size_t first = gateway_->Output().find(connected);
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (gateway_->Output().find(connected, first + 1) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(gateway_->Output().find(connected, first + 1), std::string::npos) << gateway_->Output();
  } else {
    ASSERT_TRUE(WaitOutput(*gateway_, "certificate verify failed", 5s)) << gateway_->Output();
    EXPECT_NE(gateway_->Output().find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << gateway_->Output();
    const std::uint64_t frames = bench_.frames_received();
    EXPECT_TRUE(bench_.WaitForFrames(frames + 10, 3s));
    EXPECT_TRUE(gateway_->running());
    EXPECT_EQ(Retained("korvane/status").rfind("1 ", 0), std::string::npos);
  }
  EXPECT_EQ(gateway_->Stop(SIGTERM, 3s), 0) << gateway_->Output();
}

INSTANTIATE_TEST_SUITE_P(CaFiles, BrokerTls, ::testing::Values(TlsCase{"signing_ca", true}, TlsCase{"other_ca", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A CA file means TLS or no connection. One that cannot be used is refused
// before anything starts; with one that can, the first byte the gateway sends
// opens a TLS handshake (0x16), never an MQTT CONNECT (0x10) in clear.
class TlsOnly : public Gateway {
 protected:
  void SetUp() override {
    // No broker: a listener that only records what comes.
    MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.pem", "-days", "2", "-subj", "/CN=korvane test CA"},
            dir_ + "/openssl.log");
    port_ = listener_.port();
  }
  LoopbackServer listener_;
};

TEST_F(TlsOnly, AnUnusableCaFileIsRefusedBeforeAnythingStartsAndAUsableOneMeansTls) {
  ASSERT_GT(listener_.port(), 0);
  std::ofstream(dir_ + "/garbage.pem")
      << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  std::ofstream(dir_ + "/empty.pem");
  struct Case {
    std::string file, why;
  };
  for (const Case& c : {Case{dir_ + "/missing.pem", "No such file or directory"}, Case{dir_, "not a regular file"},
                        Case{dir_ + "/garbage.pem", "no certificate in it that TLS can load"},
                        Case{dir_ + "/empty.pem", "no certificate in it that TLS can load"}}) {
    gateway_broker_ = "ca_file = \"" + c.file + "\"\n";
    LaunchGateway({"--check"});
    ASSERT_EQ(gateway_->Wait(5s), 78) << gateway_->Output();
    const std::string refusal = "cannot use the CA file " + c.file + ": " + c.why;
    EXPECT_NE(gateway_->Output().find(refusal), std::string::npos) << gateway_->Output();
    std::cout << "--check with ca_file " << c.file << ": exit 78, " << gateway_->Output();
    // Without --check it does not start either, and connects nowhere.
    LaunchGateway();
    EXPECT_EQ(gateway_->Wait(5s), 78) << gateway_->Output();
  }
  EXPECT_FALSE(listener_.Listen(500ms, 0ms).connected);

  gateway_broker_ = "ca_file = \"" + dir_ + "/ca.pem\"\n";
  LaunchGateway();
  const LoopbackServer::Heard heard = listener_.Listen(5s, 1s);
  ASSERT_TRUE(heard.connected) << gateway_->Output();
  ASSERT_FALSE(heard.bytes.empty()) << gateway_->Output();
  EXPECT_EQ(heard.bytes[0], '\x16') << "first byte " << static_cast<int>(heard.bytes[0]);
  EXPECT_EQ(heard.bytes.find("MQTT"), std::string::npos);
  EXPECT_EQ(gateway_->Stop(SIGTERM, 3s), 0) << gateway_->Output();
}

// ---------------------------------------------------------------- set messages

// The JSON lines that came on korvane/error to `errors`.
std::vector<nlohmann::json> Refusals(const Process& errors) {
  std::vector<nlohmann::json> refused;
  std::istringstream lines(errors.Output());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("{", 0) == 0) refused.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return refused;
}

class SetMessages : public Gateway {
 protected:
  // Subscribes to korvane/error; returns once a marker came back.
  void WatchErrors() {
    errors_ =
        std::make_unique<Process>(std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                                           std::to_string(port_), "-t", "korvane/error", "-W", "30"},
                                  dir_ + "/errors.log");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (errors_->Output().find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      Publish("korvane/error", "ready");
    }
  }
  // Waits until `count` refusals came; all that came.
  std::vector<nlohmann::json> WaitRefusals(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<nlohmann::json> refused = Refusals(*errors_);
    while (refused.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      refused = Refusals(*errors_);
    }
    return refused;
  }
  std::unique_ptr<Process> errors_;
};

// A retained set would be carried out again at every connect of the gateway,
// undoing whatever came after it: it is refused, whether it was retained
// before the gateway came or is published retained while it is connected.
TEST_F(SetMessages, ARetainedSetIsRefusedAndNeverReachesAModule) {
  Client({"mosquitto_pub", "-t", "korvane/bench/1/dout/4/set", "-m", "1", "-r"});
  WatchErrors();
  StartGateway();
  Client({"mosquitto_pub", "-t", "korvane/bench/1/dout/5/set", "-m", "1", "-r"});
  Publish("korvane/bench/1/dout/6/set", "1");  // not retained: carried out
  ASSERT_TRUE(WaitReading("korvane/bench/1/dout/6", 1)) << gateway_->Output();
  const std::vector<nlohmann::json> refused = WaitRefusals(2);
  ASSERT_EQ(refused.size(), 2u) << errors_->Output();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(refused[i].value("topic", ""), "korvane/bench/1/dout/" + std::to_string(4 + i) + "/set");
    EXPECT_EQ(refused[i].value("error", "").rfind("retained set ignored", 0), 0u) << refused[i].dump();
    std::cout << "korvane/error: " << refused[i].dump() << "\n";
  }
  EXPECT_TRUE(bench_.digital_output(1, 6));
  EXPECT_FALSE(bench_.digital_output(1, 4));
  EXPECT_FALSE(bench_.digital_output(1, 5));
  // An empty retained message, the way to clear a stray retained set, is no
  // command and no error: the next refusal is the bad set after it.
  Client({"mosquitto_pub", "-t", "korvane/bench/1/dout/5/set", "-r", "-n"});
  Publish("korvane/bench/1/dout/6/set", "2");
  const std::vector<nlohmann::json> after = WaitRefusals(3);
  ASSERT_EQ(after.size(), 3u) << errors_->Output();
  EXPECT_EQ(after[2].value("topic", ""), "korvane/bench/1/dout/6/set") << after[2].dump();
  EXPECT_FALSE(bench_.digital_output(1, 5));
  // Nor after a reconnect, when the broker delivers them again.
  broker_.reset();
  StartBroker();
  Client({"mosquitto_pub", "-t", "korvane/bench/1/dout/4/set", "-m", "1", "-r"});
  ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; })) << gateway_->Output();
  ASSERT_TRUE(WaitOutput(*gateway_, "retained set ignored", 5s)) << gateway_->Output();
  EXPECT_FALSE(bench_.digital_output(1, 4));
}

// A refused payload costs the gateway no more than a short prefix of it: 1 MB
// of \x01 gives an error message of a few hundred bytes, and a burst of
// refusals a few log lines with a count.
TEST_F(SetMessages, ARefusedMessageIsNotAmplified) {
  WatchErrors();
  StartGateway();
  std::ofstream(dir_ + "/big", std::ios::binary) << std::string(1 << 20, '\x01');
  Client({"mosquitto_pub", "-t", "korvane/bench/1/aout/0/set", "-f", dir_ + "/big"});
  std::vector<nlohmann::json> refused = WaitRefusals(1);
  ASSERT_EQ(refused.size(), 1u) << gateway_->Output();
  EXPECT_EQ(refused[0].value("length", 0), 1 << 20);
  EXPECT_EQ(refused[0].value("payload", "").size(), 64u);
  EXPECT_NE(refused[0].value("error", "").find("at most 256"), std::string::npos) << refused[0].dump();
  EXPECT_LT(refused[0].dump().size(), 1000u);
  std::cout << "1 MB payload refused: " << refused[0].dump().size() << " bytes on korvane/error\n";

  // A topic level is cut as a payload is, on korvane/error and in the log:
  // the level of the line, of the address and of the channel.
  const std::string level(65000, 'x');
  const std::vector<std::string> topics{"korvane/" + level + "/1/dout/0/set", "korvane/bench/" + level + "/dout/0/set",
                                        "korvane/bench/1/dout/" + level + "/set"};
  for (const std::string& topic : topics) {
    std::this_thread::sleep_for(1100ms);  // each refusal its own log line
    Publish(topic, "1");
  }
  refused = WaitRefusals(1 + topics.size());
  ASSERT_EQ(refused.size(), 1 + topics.size()) << errors_->Output().size();
  for (std::size_t i = 1; i < refused.size(); ++i) {
    EXPECT_LT(refused[i].dump().size(), 1000u) << refused[i].dump().substr(0, 2000);
    EXPECT_EQ(refused[i].value("topic_length", 0), static_cast<int>(topics[i - 1].size()));
    std::cout << "a 65000-byte topic level refused: " << refused[i].dump().size() << " bytes on korvane/error\n";
  }
  ASSERT_TRUE(WaitOutput(*gateway_, "(65000 bytes)", 5s)) << gateway_->Output().size();
  std::istringstream logged(gateway_->Output());
  for (std::string line; std::getline(logged, line);) EXPECT_LT(line.size(), 1000u) << line.substr(0, 2000);

  // 300 refusals at once: a line a second, and then how many were not logged.
  const std::size_t before = refused.size();
  Process burst({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "korvane/bench/1/aout/0/set",
                 "-m", "x", "--repeat", "300"},
                dir_ + "/burst.log");
  ASSERT_EQ(burst.Wait(30s), 0) << burst.Output();
  refused = WaitRefusals(before + 300);
  EXPECT_EQ(refused.size(), before + 300);
  ASSERT_TRUE(WaitOutput(*gateway_, "more set messages in the last second", 5s)) << gateway_->Output();
  const std::string log = gateway_->Output();
  std::size_t lines = 0;
  for (std::size_t at = log.find("refused: "); at != std::string::npos; at = log.find("refused: ", at + 1)) ++lines;
  EXPECT_LE(lines, 6u + topics.size()) << log;
  EXPECT_LT(log.size(), 8000u) << log;
  EXPECT_TRUE(gateway_->running());
}

}  // namespace
}  // namespace korvane::gatewaytest
