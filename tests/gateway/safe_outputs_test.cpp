// SPDX-License-Identifier: MIT
// A module's safe, initial and restore values in-process: what the keys
// mean, every refusal with its file and line, and what the line's outputs
// bookkeeping asks to be written when the broker goes away, the Modbus
// clients fall silent, the gateway stops and a module comes back, on a
// clock of the test's own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/safe_outputs.h"
#include "korvane/korvane.h"

namespace korvane::cli::serve {
namespace {

using namespace std::chrono_literals;
using Clock = SafeOutputs::Clock;

// Line 1 to 9 of every file; the keys under test start on line 10.
std::string File(const std::string& module_keys, const std::string& line_keys = "modbus = \"127.0.0.1:1502\"\n") {
  return "[[line]]\n"                                  // 1
         "name = \"bench\"\n"                          // 2
         "device = \"/dev/null\"\n" +                  // 3
         line_keys +                                   // 4
         "\n"                                          // 5
         "[[line.module]]\n"                           // 6
         "address = 1\n"                               // 7
         "read = [\"ain 0 every 1s\"]\n"               // 8
         "outputs = [\"dout 0-7\", \"aout 0-1\"]\n" +  // 9
         module_keys;
}

TEST(SafeConfig, ReadsSafeValuesTheirConditionsInitialValuesAndRestore) {
  const Config config = ParseConfig(File("aout_max = 4095\n"
                                         "safe = [\"dout 0-3 = 0\", \"aout 1 = 2.5\"]\n"
                                         "safe_when = [\"broker_lost 30s\", \"modbus_silent 1500ms\", \"stop\"]\n"
                                         "initial = [\"dout 0-7 = 1\", \"aout 0 = 4095\"]\n"
                                         "restore = \"last\"\n"),
                                    "plant.toml");
  const OutputPlan& plan = config.lines[0].modules[0].plan;
  // One entry per channel, not per string: dout 0-3 makes four and aout 1 the fifth. In the same
  // way initial below holds 8 + 1 = 9.
  EXPECT_EQ(plan.safe.size(), 5u);
  EXPECT_EQ(plan.SafeValue(false, 3), 0.0);
  EXPECT_EQ(plan.SafeValue(false, 4), std::nullopt);
  EXPECT_EQ(plan.SafeValue(true, 1), 2.0) << "sent as DAOut rounds it, half to even";
  EXPECT_EQ(plan.broker_lost_ms, 30000u);
  EXPECT_EQ(plan.modbus_silent_ms, 1500u);
  EXPECT_TRUE(plan.on_stop);
  EXPECT_EQ(plan.initial.size(), 9u);
  EXPECT_EQ(plan.restore, Restore::Last);

  // restore follows initial when it is not written; none without initial.
  EXPECT_EQ(ParseConfig(File("initial = [\"dout 0 = 1\"]\n"), "p").lines[0].modules[0].plan.restore, Restore::Initial);
  EXPECT_EQ(ParseConfig(File("initial = [\"dout 0 = 1\"]\nrestore = \"none\"\n"), "p").lines[0].modules[0].plan.restore,
            Restore::None);
  const Config bare = ParseConfig(File("", "modbus_holes = \"zero\"\n"), "p");
  EXPECT_TRUE(bare.lines[0].modules[0].plan.empty());
  EXPECT_TRUE(bare.lines[0].modbus_holes_zero);
  EXPECT_FALSE(ParseConfig(File(""), "p").lines[0].modbus_holes_zero);
}

// One file that has to be refused. Empty line_keys stand for the usual modbus line, so a case that
// wants no Modbus passes a newline instead.
struct Refusal {
  std::string module_keys;
  std::string line_keys;
  std::string error;  // the whole message, after "plant.toml:"
};

class SafeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(SafeRefusal, NamesTheFileTheLineAndWhatIsWrong) {
  const Refusal& r = GetParam();
  try {
    ParseConfig(File(r.module_keys, r.line_keys.empty() ? "modbus = \"127.0.0.1:1502\"\n" : r.line_keys), "plant.toml");
    FAIL() << "accepted: " << r.module_keys;
  } catch (const ConfigError& error) {
    // Equality, not a prefix: the line number and the whole wording are pinned, so a reworded
    // message in the parser needs its case changed here.
    EXPECT_EQ(std::string(error.what()), "plant.toml:" + r.error);
  }
}

const std::string Stop = "safe_when = [\"stop\"]\n";

// The expected line is that of the offending key. 100.5 would be sent as 100 after rounding half
// to even, inside the bounds, yet it is refused because the value as written counts too. The
// twenty-digit duration does not fit 64 bits and is refused as no duration rather than as out of
// range.
INSTANTIATE_TEST_SUITE_P(
    EachKey, SafeRefusal,
    ::testing::Values(
        // An output the module does not accept.
        Refusal{Stop + "safe = [\"dout 8 = 0\"]\n", "",
                "11: module 1: safe 'dout 8 = 0': module 1 does not accept dout 8 (not in its outputs)"},
        Refusal{"initial = [\"aout 0-2 = 0\"]\n", "",
                "10: module 1: initial 'aout 0-2 = 0': module 1 does not accept aout 2 (not in its outputs)"},
        Refusal{"initial = [\"dout 32 = 0\"]\n", "",
                "10: module 1: initial 'dout 32 = 0': dout must be between 0 and 31, not 32"},
        // A value outside its bounds, as written and as sent.
        Refusal{"aout_max = 100\ninitial = [\"aout 0 = 101\"]\n", "",
                "11: module 1: initial 'aout 0 = 101': the value is outside aout_min..aout_max (0 to 100)"},
        Refusal{"aout_max = 100\ninitial = [\"aout 0 = 100.5\"]\n", "",
                "11: module 1: initial 'aout 0 = 100.5': the value is outside aout_min..aout_max (0 to 100)"},
        Refusal{Stop + "safe = [\"dout 0 = 2\"]\n", "",
                "11: module 1: safe 'dout 0 = 2': a digital output's value is 0 or 1"},
        Refusal{Stop + "safe = [\"dout 0 = off\"]\n", "", "11: module 1: safe 'dout 0 = off': the value is a number"},
        Refusal{Stop + "safe = [\"dout 0\"]\n", "",
                "11: module 1: safe 'dout 0': expected 'aout CHANNELS = VALUE' or 'dout CHANNELS = 0|1', e.g. 'dout "
                "0-3 = 0'"},
        Refusal{Stop + "safe = [\"dout 0-3 = 0\", \"dout 3 = 1\"]\n", "", "11: module 1: safe names dout 3 twice"},
        Refusal{Stop + "safe = \"dout 0 = 0\"\n", "",
                "11: module.safe must be a list of strings such as \"dout 0-3 = 0\""},
        // An unknown condition, a duration outside 1 s to a day.
        Refusal{"safe = [\"dout 0 = 0\"]\nsafe_when = [\"broker_gone 30s\"]\n", "",
                "11: module 1: safe_when 'broker_gone 30s': the conditions are 'broker_lost DURATION', "
                "'modbus_silent DURATION' and 'stop'"},
        Refusal{"safe = [\"dout 0 = 0\"]\nsafe_when = [\"broker_lost 999ms\"]\n", "",
                "11: module 1: safe_when 'broker_lost 999ms': '999ms' is outside from 1s to 24h"},
        Refusal{"safe = [\"dout 0 = 0\"]\nsafe_when = [\"broker_lost 25h\"]\n", "",
                "11: module 1: safe_when 'broker_lost 25h': '25h' is outside from 1s to 24h"},
        Refusal{
            "safe = [\"dout 0 = 0\"]\nsafe_when = [\"broker_lost 99999999999999999999s\"]\n", "",
            "11: module 1: safe_when 'broker_lost 99999999999999999999s': '99999999999999999999s' is not a duration "
            "such as 30s, 1500ms, 5min or 2h"},
        Refusal{"safe = [\"dout 0 = 0\"]\nsafe_when = [\"modbus_silent\"]\n", "",
                "11: module 1: safe_when 'modbus_silent': '' is not a duration such as 30s, 1500ms, 5min or 2h"},
        Refusal{"safe = [\"dout 0 = 0\"]\nsafe_when = [\"stop\", \"broker_lost 5s\", \"stop\"]\n", "",
                "11: module 1: safe_when names stop twice"},
        // Conditions and values that do nothing without the other.
        Refusal{"safe_when = [\"stop\"]\n", "", "10: module 1: safe_when without safe values to write"},
        Refusal{"safe = [\"dout 0 = 0\"]\n", "",
                "10: module 1: safe values without safe_when are never written (add e.g. safe_when = [\"stop\"])"},
        Refusal{"safe = [\"dout 0 = 0\"]\nsafe_when = [\"modbus_silent 5s\"]\n", "\n",
                "11: module 1: safe_when modbus_silent on line 'bench', which has no modbus"},
        // restore.
        Refusal{"restore = \"initial\"\n", "", "10: module 1: restore = \"initial\" without initial values"},
        Refusal{"restore = \"previous\"\n", "", "10: module.restore is \"last\", \"initial\" or \"none\""},
        Refusal{"restore = true\n", "", "10: module.restore is \"last\", \"initial\" or \"none\""},
        Refusal{"", "modbus_holes = \"0\"\n", "4: line.modbus_holes is \"exception\" or \"zero\""}));

TEST(SafeConfig, RefusesRestoreLastWithoutOutputs) {
  const std::string file =
      "[[line]]\nname = \"bench\"\ndevice = \"/dev/null\"\n\n[[line.module]]\naddress = 1\n"
      "read = [\"ain 0 every 1s\"]\nrestore = \"last\"\n";
  try {
    ParseConfig(file, "plant.toml");
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    EXPECT_STREQ(error.what(),
                 "plant.toml:8: module 1: restore = \"last\" without outputs: there is nothing to restore");
  }
}

// The line's bookkeeping on a clock of the test's own, with a broker that is
// up or down as the test says.
class Bookkeeping : public ::testing::Test {
 protected:
  // SafeOutputs works on the line inside config_ itself: the reload test replaces config_.lines[0]
  // and Retake then sees the new plan. The broker lambda reads broker_down_ when it is called, so
  // a test moves the broker by setting that field, with no call to outputs_.
  void Make(const std::string& module_keys) {
    config_ = ParseConfig(File(module_keys), "plant.toml");
    outputs_.emplace(
        config_.lines[0], [this] { return broker_down_; }, [this](const std::string& line) { log_.push_back(line); });
  }
  // "dout 2=0" per write, in order, with its cause.
  static std::vector<std::string> Names(const std::vector<SetRequest>& writes) {
    // The value is cut to an int for the text, so the cases expect whole numbers. A write whose
    // origin has no cause gets no suffix.
    std::vector<std::string> names;
    for (const SetRequest& w : writes) {
      const char* cause = CauseOf(w.origin);
      names.push_back(std::string(w.analog ? "aout " : "dout ") + std::to_string(w.channel) + "=" +
                      std::to_string(static_cast<int>(w.value)) + (cause ? std::string(" ") + cause : ""));
    }
    return names;
  }
  // Acknowledges every write.
  void Ack(const std::vector<SetRequest>& writes, std::int32_t status = StatusOk) {
    // Plays the line's part: the bookkeeping hands writes out and learns what became of them
    // through Written. Passing another status plays a module that refused or did not reply.
    for (const SetRequest& w : writes) outputs_->Written(w, status);
  }
  SetRequest Set(bool analog, int channel, double value, SetOrigin origin) {
    SetRequest set;
    set.address = 1;
    set.analog = analog;
    set.channel = channel;
    set.value = value;
    set.origin = origin;
    return set;
  }

  // Declared before outputs_ and so destroyed after it, since outputs_ refers to a line in here.
  Config config_;
  // Empty while the broker is up; otherwise the moment it went away, from which broker_lost is
  // counted.
  std::optional<Clock::time_point> broker_down_;
  std::vector<std::string> log_;
  std::optional<SafeOutputs> outputs_;
  // Read once per test; the later times are offsets from it, so hours pass without a wait.
  const Clock::time_point t0_ = Clock::now();
};

// An outage, a Modbus request, an acknowledged write and a comeback leave the lists empty.
// time_point::max() from NextDue stands for nothing to wait for.
TEST_F(Bookkeeping, WithoutAPlanNothingIsEverWritten) {
  Make("");
  EXPECT_FALSE(outputs_->active());
  broker_down_ = t0_;
  outputs_->NoteModbusRequest(t0_);
  outputs_->Written(Set(false, 1, 1, SetOrigin::Modbus), StatusOk);
  EXPECT_TRUE(outputs_->AtStart().empty());
  EXPECT_TRUE(outputs_->Due(t0_ + 48h).empty());
  EXPECT_TRUE(outputs_->AtStop().empty());
  outputs_->Away(1);
  EXPECT_TRUE(outputs_->Answered(1).empty());
  EXPECT_EQ(outputs_->NextDue(t0_), Clock::time_point::max());
}

TEST_F(Bookkeeping, BrokerLostWritesEverySafeValueOncePerOutage) {
  Make("safe = [\"dout 0-1 = 0\", \"aout 0 = 7\"]\nsafe_when = [\"broker_lost 30s\"]\n");
  broker_down_ = t0_;
  // The limit is inclusive: nothing at 29.999 s, the writes at 30 s, and NextDue names that same
  // moment, so a caller can tell how long it may sleep.
  EXPECT_TRUE(outputs_->Due(t0_ + 29999ms).empty());
  EXPECT_EQ(outputs_->NextDue(t0_), t0_ + 30s);
  EXPECT_EQ(Names(outputs_->Due(t0_ + 30s)),
            (std::vector<std::string>{"dout 0=0 safe_state", "dout 1=0 safe_state", "aout 0=7 safe_state"}));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0],
            "line bench: module 1: the broker has been away for 30 s: 3 output(s) to their safe values "
            "(safe state 1 since start)");
  // The writes were not acknowledged, and still Due does not hand them out a second time; one
  // reported as failed is owed through Answered instead.
  EXPECT_TRUE(outputs_->Due(t0_ + 1h).empty()) << "once per outage";
  EXPECT_EQ(outputs_->NextDue(t0_ + 1h), Clock::time_point::max());

  // Back, and away again: the next outage counts from its own start.
  broker_down_.reset();
  // Due runs once while the broker is up, between the two outages. The second starts at 3 h, so 3
  // h 10 s is only 10 s into it, and the time of the first is not carried over.
  EXPECT_TRUE(outputs_->Due(t0_ + 2h).empty());
  broker_down_ = t0_ + 3h;
  EXPECT_TRUE(outputs_->Due(t0_ + 3h + 10s).empty());
  EXPECT_EQ(outputs_->Due(t0_ + 3h + 30s).size(), 3u);
  EXPECT_EQ(outputs_->safe_states(), 2u);
}

TEST_F(Bookkeeping, ModbusSilenceMakesSafeOnlyWhatModbusWroteLast) {
  Make("safe = [\"dout 0-3 = 0\"]\nsafe_when = [\"modbus_silent 5s\"]\n");
  // Requests but no writes: nothing to make safe.
  outputs_->NoteModbusRequest(t0_);
  EXPECT_TRUE(outputs_->Due(t0_ + 1min).empty());
  // Modbus writes dout 1 and 2 (and dout 5, which has no safe value); a
  // .../set takes dout 2 over afterwards.
  outputs_->Written(Set(false, 1, 1, SetOrigin::Modbus), StatusOk);
  outputs_->Written(Set(false, 2, 1, SetOrigin::Modbus), StatusOk);
  outputs_->Written(Set(false, 5, 1, SetOrigin::Modbus), StatusOk);
  // The last acknowledged writer owns the output: dout 2 passes from Modbus to the message, so
  // Modbus silence leaves it alone.
  outputs_->Written(Set(false, 2, 1, SetOrigin::Message), StatusOk);
  outputs_->NoteModbusRequest(t0_ + 2min);
  // Counted from the request at t0_ the 5 s would be long over; the one at 2 min starts them
  // again, so 4.999 s after it is still too early and 5 s is due.
  EXPECT_TRUE(outputs_->Due(t0_ + 2min + 4999ms).empty()) << "a request resets the time";
  EXPECT_EQ(outputs_->NextDue(t0_ + 2min), t0_ + 2min + 5s);
  const auto writes = outputs_->Due(t0_ + 2min + 5s);
  EXPECT_EQ(Names(writes), std::vector<std::string>{"dout 1=0 safe_state"});
  Ack(writes);
  EXPECT_TRUE(outputs_->Due(t0_ + 1h).empty()) << "made safe once";
  EXPECT_EQ(outputs_->NextDue(t0_ + 1h), Clock::time_point::max());
}

TEST_F(Bookkeeping, StopWritesEverySafeValueOfTheModulesThatAskForIt) {
  Make("safe = [\"dout 0 = 1\", \"aout 1 = 3\"]\nsafe_when = [\"stop\"]\n");
  EXPECT_TRUE(outputs_->Due(t0_ + 48h).empty()) << "stop alone never falls due on its own";
  EXPECT_EQ(Names(outputs_->AtStop()), (std::vector<std::string>{"dout 0=1 safe_state", "aout 1=3 safe_state"}));
}

// One restore mode: the module's keys, the writes due at start, and those due when the module
// answers after a silence. Both lists are in the form Names gives.
struct Comeback {
  std::string keys;
  std::vector<std::string> at_start;
  std::vector<std::string> after_power_cycle;  // dout 3 set to 1 and aout 0 to 9 before it
};

// Bookkeeping is already a Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class Restores : public Bookkeeping, public ::testing::WithParamInterface<Comeback> {};

TEST_P(Restores, AModuleThatComesBackGetsItsRestoreValuesOnce) {
  Make(GetParam().keys);
  const auto start = outputs_->AtStart();
  EXPECT_EQ(Names(start), GetParam().at_start);
  // Without this the initial values would stay owed and turn up again after the comeback, even
  // with restore = "none".
  Ack(start);
  outputs_->Written(Set(false, 3, 1, SetOrigin::Message), StatusOk);
  outputs_->Written(Set(true, 0, 9, SetOrigin::Modbus), StatusOk);
  outputs_->Written(Set(true, 1, 4, SetOrigin::Message), StatusModuleError);  // not acknowledged: not a last value
  EXPECT_TRUE(outputs_->Answered(1).empty()) << "it was never away";
  outputs_->Away(1);
  EXPECT_EQ(Names(outputs_->Answered(1)), GetParam().after_power_cycle);
  EXPECT_TRUE(outputs_->Answered(1).empty()) << "once per comeback";
}

// Restore values come with aout before dout and by channel, though dout 3 was written first; the
// values at start keep the order of the file. An acknowledged initial value counts as a last one,
// hence dout 2=0 in the second case. In the third, restore defaults to initial, so aout 0 goes
// back to 5 and not to the 9 Modbus wrote.
INSTANTIATE_TEST_SUITE_P(
    EachMode, Restores,
    ::testing::Values(Comeback{"restore = \"last\"\n", {}, {"aout 0=9 restore", "dout 3=1 restore"}},
                      Comeback{"initial = [\"dout 2-3 = 0\"]\nrestore = \"last\"\n",
                               {"dout 2=0 initial", "dout 3=0 initial"},
                               {"aout 0=9 restore", "dout 2=0 restore", "dout 3=1 restore"}},
                      Comeback{"initial = [\"dout 2-3 = 0\", \"aout 0 = 5\"]\n",
                               {"dout 2=0 initial", "dout 3=0 initial", "aout 0=5 initial"},
                               {"aout 0=5 restore", "dout 2=0 restore", "dout 3=0 restore"}},
                      Comeback{"initial = [\"dout 2 = 1\"]\nrestore = \"none\"\n", {"dout 2=1 initial"}, {}}));

// A reload: the line's modules replaced in place. An unchanged module keeps
// what it knew of its outputs; a changed one starts afresh, with its initial
// values to write.
TEST_F(Bookkeeping, AReloadKeepsAnUnchangedModulesOutputsAndStartsAChangedOneAfresh) {
  Make("restore = \"last\"\n");
  outputs_->Written(Set(false, 3, 1, SetOrigin::Message), StatusOk);
  outputs_->Written(Set(true, 0, 9, SetOrigin::Modbus), StatusOk);

  // Retake takes the addresses of the modules to keep. Module 1 is listed, so its last values
  // survive and there is nothing to write.
  EXPECT_TRUE(outputs_->Retake({1}).empty()) << "an unchanged module is not written its initial values again";
  outputs_->Away(1);
  EXPECT_EQ(Names(outputs_->Answered(1)), (std::vector<std::string>{"aout 0=9 restore", "dout 3=1 restore"}));

  // The line is replaced in place before Retake, which reads the new plan from it; with no address
  // kept, module 1 forgets dout 3 and aout 0 and gets dout 2 = 1 as at a first start.
  config_.lines[0] = ParseConfig(File("initial = [\"dout 2 = 1\"]\nrestore = \"last\"\n"), "plant.toml").lines[0];
  const auto initial = outputs_->Retake({});
  EXPECT_EQ(Names(initial), std::vector<std::string>{"dout 2=1 initial"});
  Ack(initial);
  outputs_->Away(1);
  EXPECT_EQ(Names(outputs_->Answered(1)), std::vector<std::string>{"dout 2=1 restore"})
      << "the old values are forgotten";
}

TEST_F(Bookkeeping, ALineOpenedAgainMeansEveryModuleWasAway) {
  Make("initial = [\"dout 0 = 1\"]\n");
  Ack(outputs_->AtStart());
  // The first open leaves Answered empty. The second has the effect of Away(1) without that call,
  // so the initial values, restored by default, are due again.
  outputs_->LineOpened();  // the first open, at start
  EXPECT_TRUE(outputs_->Answered(1).empty());
  // Reopened within an exchange, without a silence or a refused open between.
  outputs_->LineOpened();
  EXPECT_EQ(Names(outputs_->Answered(1)), std::vector<std::string>{"dout 0=1 restore"});
  EXPECT_TRUE(outputs_->Answered(1).empty());
}

TEST_F(Bookkeeping, WhatDidNotGetThroughIsOwedUntilTheModuleTakesIt) {
  // With restore = "none" a comeback by itself writes nothing, so what Answered returns here is
  // purely what is owed, under its first cause: initial or safe_state, not restore.
  Make("safe = [\"dout 0 = 0\"]\nsafe_when = [\"broker_lost 1s\"]\ninitial = [\"dout 0-1 = 1\"]\nrestore = \"none\"\n");
  // At start the module is silent: both initial values are owed.
  const auto start = outputs_->AtStart();
  Ack(start, StatusNoReply);
  outputs_->Away(1);
  EXPECT_EQ(Names(outputs_->Answered(1)), (std::vector<std::string>{"dout 0=1 initial", "dout 1=1 initial"}));
  Ack(start);
  // The broker goes; the safe value finds the module silent, then it comes
  // back: the safe value still wins over what it was before.
  broker_down_ = t0_;
  const auto safe = outputs_->Due(t0_ + 1s);
  // dout 0 was acknowledged as 1 and is now owed a 0; the comeback has to deliver the safe 0, not
  // the earlier 1.
  Ack(safe, StatusNoReply);
  outputs_->Away(1);
  EXPECT_EQ(Names(outputs_->Answered(1)), std::vector<std::string>{"dout 0=0 safe_state"});
  // A set acknowledged meanwhile settles it: nothing is owed any more.
  outputs_->Written(Set(false, 0, 1, SetOrigin::Message), StatusOk);
  outputs_->Away(1);
  EXPECT_TRUE(outputs_->Answered(1).empty());
}

}  // namespace
}  // namespace korvane::cli::serve
