// korvane serve against a broker that wants a password (mosquitto_passwd) and
// one that speaks only TLS, with a certificate from a CA the test makes with
// openssl: the right credentials publish, the wrong ones are refused with a
// clear word while polling goes on, and no password is ever printed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <fstream>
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

bool WaitOutput(Process& process, const std::string& text, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (process.Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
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
    ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; })) << gateway_->Output();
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
    EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; })) << gateway_->Output();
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
      args.insert(args.end(), {"-keyout", dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".pem", "-days",
                               "2", "-subj", subject});
      openssl(args);
    };
    self_signed("ca", "/CN=korvane test CA");
    self_signed("other-ca", "/CN=another test CA");
    std::vector<std::string> request{"req"};
    request.insert(request.end(), ec.begin(), ec.end());
    request.insert(request.end(), {"-keyout", dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj", "/CN=127.0.0.1"});
    openssl(request);
    std::ofstream(dir_ + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    openssl({"x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.pem", "-CAkey", dir_ + "/ca.key",
             "-CAcreateserial", "-out", dir_ + "/server.pem", "-days", "2", "-extfile", dir_ + "/server.ext"});
    if (HasFatalFailure()) return;

    broker_options_ = "allow_anonymous true\ncafile " + dir_ + "/ca.pem\ncertfile " + dir_ + "/server.pem\nkeyfile " +
                      dir_ + "/server.key\n";
    client_options_ = {"--cafile", dir_ + "/ca.pem"};
    gateway_broker_ = "ca_file = \"" + dir_ + (GetParam().right_ca ? "/ca.pem" : "/other-ca.pem") + "\"\n";
    Gateway::SetUp();
  }
};

TEST_P(BrokerTls, TheBrokersCertificateIsCheckedAgainstTheCaFile) {
  LaunchGateway();
  if (GetParam().right_ca) {
    ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; })) << gateway_->Output();
    EXPECT_TRUE(WaitReading("korvane/far/1/ain/0", 4321));
    // Set messages come in over TLS too.
    Publish("korvane/bench/1/dout/3/set", "1");
    EXPECT_TRUE(WaitReading("korvane/bench/1/dout/3", 1)) << gateway_->Output();
    EXPECT_TRUE(bench_.digital_output(1, 3));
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

INSTANTIATE_TEST_SUITE_P(CaFiles, BrokerTls,
                         ::testing::Values(TlsCase{"signing_ca", true}, TlsCase{"other_ca", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::gatewaytest
