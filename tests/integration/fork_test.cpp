// SPDX-License-Identifier: MIT
// A host that forks after InitPort: the line stays the parent's. The child's
// calls find the device held (-2 at once) and never read the parent's
// replies; a child stuck on no lock a parent thread held at the fork; a
// child's ClosePort and exit leave the parent's exclusive hold and settings;
// a child that never calls still lets the parent reopen its port.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korvane.h"
#include "sim/simulator.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace {
// True in a forked child: the test's own threads are missing there, and the
// leak checker would take their memory for leaks at exit().
bool in_child = false;
}  // namespace

// LeakSanitizer asks this before its check at exit.
extern "C" int __lsan_is_turned_off() { return in_child ? 1 : 0; }

namespace {

using namespace std::chrono_literals;
using korvane::sim::BusConfig;
using korvane::sim::ModuleConfig;
using korvane::sim::Signal;
using korvane::sim::Simulator;

constexpr std::int32_t Parents = 1;  // the parent's module
constexpr std::int32_t Childs = 2;   // the module the children ask
constexpr std::int32_t Silent = 9;   // no module answers here
constexpr float ParentCount = 1111.0f;
constexpr float ChildCount = 2222.0f;

// The longest a child may run before it is killed: a child stuck in a call
// fails its test instead of holding the suite.
constexpr unsigned ChildLimitS = 30;

BusConfig Bench() {
  BusConfig config;
  ModuleConfig parents = ModuleConfig::Default(Parents);
  parents.analog_inputs[0] = Signal::Fixed(static_cast<std::int32_t>(ParentCount));
  ModuleConfig childs = ModuleConfig::Default(Childs);
  childs.analog_inputs[0] = Signal::Fixed(static_cast<std::int32_t>(ChildCount));
  config.modules = {parents, childs};
  return config;
}

// What a child reports through its pipe.
struct ChildReport {
  int calls = 0;
  int ok = 0;           // status 0
  int wrong = 0;        // status 0 with a reading that is not its module's
  int not_open = 0;     // status -2
  int other = 0;        // any other status
  long longest_ms = 0;  // the slowest call
};

// A forked child that runs `body` and exits with its result; the report it
// filled comes back. Finish() fails the test when it did not exit normally.
// With Exit::AsAHost it leaves through exit(), so that the library's unload
// runs as in any host; else through _exit().
struct Child {
  enum class Exit { Quietly, AsAHost };
  pid_t pid = -1;
  int pipe_in = -1;

  static Child Start(const std::function<int(ChildReport&)>& body, Exit exit = Exit::Quietly) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      in_child = true;
      ::close(ends[0]);
      ::alarm(ChildLimitS);
      ChildReport report;
      const int code = body(report);
      (void)!::write(ends[1], &report, sizeof report);
      if (exit == Exit::AsAHost) std::exit(code);
      ::_exit(code);
    }
    ::close(ends[1]);
    return Child{pid, ends[0]};
  }

  ChildReport Finish() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildReport report;
    const ssize_t got = ::read(pipe_in, &report, sizeof report);
    ::close(pipe_in);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child "
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof report));
    return report;
  }
};

// One ADIn of channel 0 of `address`, tallied.
void Ask(std::int32_t address, float expected, ChildReport& report) {
  std::int32_t a = address;
  float value = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t status = ADIn(&a, 0, &value);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  ++report.calls;
  report.longest_ms = std::max(report.longest_ms, ms);
  if (status == StatusOk) {
    ++report.ok;
    if (value != expected) ++report.wrong;
  } else if (status == StatusPortNotOpen) {
    ++report.not_open;
  } else {
    ++report.other;
  }
}

// Exclusive mode and raw settings of the device as another opener sees them.
struct DeviceView {
  bool exclusive = false;
  bool raw = false;
};

DeviceView LookAt(const std::string& device) {
  DeviceView view;
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    view.exclusive = errno == EBUSY;  // TIOCEXCL refuses every opener but root
    return view;
  }
  int excl = 0;
  view.exclusive = ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
  termios2 tio{};
  view.raw = ioctl(fd, TCGETS2, &tio) == 0 && (tio.c_lflag & (ICANON | ECHO)) == 0;
  ::close(fd);
  return view;
}

class Fork : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KORVANE_COM7", sim.device_path().c_str(), 1);
    ASSERT_EQ(InitPort(7, 115200), 0);
  }
  void TearDown() override { ClosePort(); }

  void ExpectParentsLineWhole() {
    ChildReport mine;
    for (int i = 0; i < 5; ++i) Ask(Parents, ParentCount, mine);
    EXPECT_EQ(mine.ok, 5) << "the parent's line after the child";
    EXPECT_EQ(mine.wrong, 0);
    const DeviceView view = LookAt(sim.device_path());
    EXPECT_TRUE(view.exclusive) << "the parent's exclusive hold ended";
  }

  Simulator sim{Bench()};
};

TEST_F(Fork, ChildrenOfACallingParentNeverGetItsReplies) {
  constexpr int Children = 4;
  constexpr int CallsEach = 500;
  std::atomic<bool> done{false};
  ChildReport parent;
  std::thread caller([&] {
    while (!done) Ask(Parents, ParentCount, parent);
  });
  std::this_thread::sleep_for(50ms);
  std::vector<Child> children;
  for (int c = 0; c < Children; ++c) {
    children.push_back(Child::Start([](ChildReport& report) {
      for (int i = 0; i < CallsEach; ++i) Ask(Childs, ChildCount, report);
      return 0;
    }));
  }
  ChildReport all;
  for (Child& child : children) {
    const ChildReport r = child.Finish();
    all.calls += r.calls;
    all.ok += r.ok;
    all.wrong += r.wrong;
    all.not_open += r.not_open;
    all.other += r.other;
  }
  done = true;
  caller.join();
  std::printf("children: %d calls, %d ok, %d wrong, %d port not open, %d other; parent: %d calls, %d wrong\n",
              all.calls, all.ok, all.wrong, all.not_open, all.other, parent.calls, parent.wrong);
  EXPECT_EQ(all.calls, Children * CallsEach);
  EXPECT_EQ(all.wrong, 0);
  EXPECT_EQ(all.ok, 0) << "the device is the parent's while it holds it";
  EXPECT_EQ(all.not_open, all.calls);
  EXPECT_EQ(parent.ok, parent.calls);
  EXPECT_EQ(parent.wrong, 0);
  EXPECT_EQ(sim.frames(Childs), 0u) << "a child's frame reached the parent's line";
}

TEST_F(Fork, AChildIsNotHeldByALockAParentThreadHadAtTheFork) {
  ChildReport parent;
  std::thread waiter([&] { Ask(Silent, 0.0f, parent); });  // holds the line for the whole 3000 ms
  std::this_thread::sleep_for(300ms);
  Child child = Child::Start([](ChildReport& report) {
    Ask(Childs, ChildCount, report);
    return 0;
  });
  const ChildReport r = child.Finish();
  waiter.join();
  EXPECT_EQ(r.not_open, 1);
  EXPECT_LT(r.longest_ms, 2000) << "the child waited for the parent's call";
  EXPECT_EQ(parent.other, 1) << "the parent's silent module gives no reply";
}

TEST_F(Fork, AChildThatClosesThePortAndExitsLeavesTheParentsLineAlone) {
  ASSERT_TRUE(LookAt(sim.device_path()).raw);
  Child child = Child::Start(
      [](ChildReport& report) {
    report.calls = ClosePort() == 0 ? 1 : 0;
    return 0;
      },
      Child::Exit::AsAHost);
  EXPECT_EQ(child.Finish().calls, 1);
  ExpectParentsLineWhole();
  EXPECT_TRUE(LookAt(sim.device_path()).raw) << "the child gave the parent's terminal its old settings";
}

TEST_F(Fork, AChildThatNeverCallsLetsTheParentReopen) {
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  Child child = Child::Start([&](ChildReport&) {
    ::close(hold[1]);
    (void)!::write(ready[1], "r", 1);  // the fork is done here
    char c;
    (void)!::read(hold[0], &c, 1);  // until the parent is done
    return 0;
  });
  ::close(hold[0]);
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ClosePort(), 0);
  EXPECT_EQ(InitPort(7, 115200), 0) << "the child's copy of the descriptor still locks the device";
  ::close(hold[1]);
  child.Finish();
  ExpectParentsLineWhole();
}

}  // namespace
