// SPDX-License-Identifier: MIT
// The real libkorvane.so when its device goes away while the port is open:
// KORVANE_COM4 names a symbolic link that the test points at one simulator,
// then (after that one is gone) at another, as a USB adapter pulled and put
// back comes back under the same name. Each test runs in its own
// process, so the process-wide port starts closed.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "korvane.h"
#include "sim/simulator.h"

namespace {

namespace fs = std::filesystem;
using korvane::sim::BusConfig;
using korvane::sim::ModuleConfig;
using korvane::sim::Signal;
using korvane::sim::Simulator;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

BusConfig ModuleOneReading(std::int32_t count) {
  BusConfig config;
  config.modules.push_back(ModuleConfig::Default(1));
  config.modules[0].analog_inputs[3] = Signal::Fixed(count);
  return config;
}

// A symbolic link that can be pointed at a new device in one step.
class DeviceLink {
 public:
  DeviceLink() {
    char pattern[] = "/tmp/korvane-faults-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ / "ttyKORVANE";
  }
  ~DeviceLink() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& path() const { return path_; }
  void PointAt(const std::string& device) {
    const fs::path next = dir_ / "next";
    fs::create_symlink(device, next);
    fs::rename(next, path_);  // atomic: the link is never missing
  }

 private:
  fs::path dir_;
  fs::path path_;
};

struct Timed {
  std::int32_t status;
  double seconds;
  double cpu_seconds;
};

template <class F>
Timed Time(F&& call) {
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t status = call();
  return {status, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), CpuSeconds() - cpu};
}

// The port open on a first simulator through the link, which a test then
// unplugs (first->Stop()) and may plug in again elsewhere.
class DeviceGone : public ::testing::Test {
 protected:
  void SetUp() override {
    link.PointAt(first->device_path());
    setenv("KORVANE_COM4", link.path().c_str(), 1);
    ASSERT_EQ(InitPort(4, 9600), 0);
  }
  void TearDown() override { ClosePort(); }

  DeviceLink link;
  std::unique_ptr<Simulator> first = std::make_unique<Simulator>(ModuleOneReading(1111));
};

TEST_F(DeviceGone, TheCallThatFindsItGoneBeforeItsFrameReopensAtOnce) {

  int32_t address = 1;
  float value = 0;
  ASSERT_EQ(ADIn(&address, 3, &value), StatusOk);
  EXPECT_EQ(value, 1111.0f);

  // Unplugged while idle: the pseudo-terminal is gone and so is its name (a
  // freed pseudo-terminal number may soon be another program's), the port
  // still open.
  first->Stop();
  link.PointAt("/nonexistent/korvane-tty");

  // The call finds the line gone before its frame goes out, tries to open it
  // again and says at once that it cannot; the address stays.
  Timed read = Time([&] { return ADIn(&address, 3, &value); });
  EXPECT_EQ(read.status, StatusPortNotOpen);
  EXPECT_EQ(address, 1);
  EXPECT_EQ(value, -1.0f);
  EXPECT_LT(read.seconds, 0.5);

  // The line now counts as closed: each later call tries to open it again,
  // and says at once that it cannot, without touching the address, both for
  // an acknowledged command and for a data command.
  address = 1;
  Timed write = Time([&] { return DigOut(&address, 20, 1); });
  EXPECT_EQ(write.status, StatusPortNotOpen);
  EXPECT_EQ(address, 1);
  EXPECT_LT(write.seconds, 0.5);
  int32_t bits = -9;
  Timed none = Time([&] { return Dig4In(&address, &bits); });
  EXPECT_EQ(none.status, StatusPortNotOpen);
  EXPECT_EQ(address, 1);
  EXPECT_EQ(bits, -9);
  EXPECT_LT(none.seconds, 0.5);

  // Plugged in again (a new device behind the same name): the next call
  // opens it with the remembered numbers, no ClosePort or InitPort needed.
  Simulator second(ModuleOneReading(2222));
  link.PointAt(second.device_path());
  EXPECT_EQ(ADIn(&address, 3, &value), StatusOk);
  EXPECT_EQ(value, 2222.0f);
  EXPECT_EQ(DigOut(&address, 20, 1), StatusOk);
  EXPECT_TRUE(second.digital_output(1, 20));
  EXPECT_EQ(Dig16In(&address, &bits), StatusOk);
  EXPECT_EQ(bits, 0x1234);
  EXPECT_EQ(address, 1);
  ClosePort();
}

TEST_F(DeviceGone, ADeviceBackBeforeTheNextCallIsReadByThatCall) {
  // The peer of the pseudo-terminal closes while the line is idle and a new
  // one is there by the next call: that call reopens before its frame and
  // succeeds, at once.
  int32_t address = 1;
  float value = 0;
  ASSERT_EQ(ADIn(&address, 3, &value), StatusOk);
  first->Stop();
  Simulator second(ModuleOneReading(2222));
  link.PointAt(second.device_path());
  Timed read = Time([&] { return ADIn(&address, 3, &value); });
  EXPECT_EQ(read.status, StatusOk);
  EXPECT_EQ(value, 2222.0f);
  EXPECT_LT(read.seconds, 0.5);
  ClosePort();
}

TEST_F(DeviceGone, ANameRepointedAtAFileIsNotReopened) {
  // Between the loss and the reopen the name comes to stand for a regular
  // file: the reopen refuses it, and the file is left byte for byte.
  first->Stop();
  const fs::path file = link.path().parent_path() / "notes.txt";
  const std::string contents =
      "stale words\nOK\x02"
      "0042\x03\n";
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(contents.data(), 1, contents.size(), out);
    std::fclose(out);
  }
  link.PointAt(file.string());
  int32_t address = 1;
  float value = 0;
  EXPECT_EQ(ADIn(&address, 3, &value), StatusPortNotOpen);
  EXPECT_EQ(InitPort(4, 9600), -1);
  std::FILE* in = std::fopen(file.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::string after(256, '\0');
  after.resize(std::fread(after.data(), 1, after.size(), in));
  std::fclose(in);
  EXPECT_EQ(after, contents);
  ClosePort();
}

TEST_F(DeviceGone, ClosePortAndInitPortStillReopenAndFailWhileTheDeviceIsAway) {
  first->Stop();
  link.PointAt("/nonexistent/korvane-tty");
  EXPECT_EQ(ClosePort(), 0);
  EXPECT_EQ(InitPort(4, 9600), -1);
  int32_t address = 1;
  int32_t state = -9;
  EXPECT_EQ(DigIn(&address, 3, &state), StatusPortNotOpen);
  EXPECT_EQ(state, -9);

  Simulator second(ModuleOneReading(2222));
  link.PointAt(second.device_path());
  EXPECT_EQ(InitPort(4, 9600), 0);
  EXPECT_EQ(DigIn(&address, 3, &state), StatusOk);
  EXPECT_EQ(state, 1);
  ClosePort();
}

TEST(DeviceSilent, IsNotReopened) {
  // A timed-out reply is no reason to drop the line: the module may just be
  // off. The line stays the one that was opened (the simulator sees one open).
  DeviceLink link;
  BusConfig config = ModuleOneReading(1111);
  Simulator sim(config);
  link.PointAt(sim.device_path());
  setenv("KORVANE_COM4", link.path().c_str(), 1);
  ASSERT_EQ(InitPort(4, 9600), 0);
  int32_t address = 7;  // no module there
  float value = 0;
  EXPECT_EQ(ADIn(&address, 3, &value), StatusNoReply);
  // Pointing the name elsewhere shows whether the next call reopened it.
  link.PointAt("/nonexistent/korvane-tty");
  address = 1;
  EXPECT_EQ(ADIn(&address, 3, &value), StatusOk);
  EXPECT_EQ(value, 1111.0f);
  ClosePort();
}

}  // namespace
