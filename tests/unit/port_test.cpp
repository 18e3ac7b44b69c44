#include "korvane/port.h"

#include <gtest/gtest.h>

#include "korvane/analog.h"
#include "korvane/korvane.h"
#include "scripted_line.h"

namespace korvane {
namespace {

using testing::ScriptedPort;
using testing::Stx;

TEST(Port, InitPortRemembersTheNumbersAndOpens) {
  ScriptedPort s;
  EXPECT_EQ(s.port().InitPort(3, 9600), 0);
  EXPECT_TRUE(s.port().IsOpen());
  ASSERT_EQ(s.opens().size(), 1u);
  EXPECT_EQ(s.opens()[0].number, 3);
  EXPECT_EQ(s.opens()[0].baud, 9600);
}

TEST(Port, InitPortWhileOpenChangesOnlyTheRememberedNumbers) {
  ScriptedPort s;
  EXPECT_EQ(s.port().InitPort(3, 9600), 0);
  EXPECT_EQ(s.port().InitPort(4, 19200), 0);
  EXPECT_EQ(s.opens().size(), 1u);  // port 3 stays in use
  EXPECT_EQ(s.port().ClosePort(), 0);
  // The next channel operation opens port 4 at the second rate.
  std::int32_t address = 1;
  float value;
  s.line().ReplyToNextWrite({{1, Stx("0001") + "OK"}});
  EXPECT_EQ(ADIn(s.port(), address, 0, value), StatusOk);
  ASSERT_EQ(s.opens().size(), 2u);
  EXPECT_EQ(s.opens()[1].number, 4);
  EXPECT_EQ(s.opens()[1].baud, 19200);
}

TEST(Port, FailedOpenIsRetriedByEveryLaterCall) {
  ScriptedPort s;
  s.SetOpenable(false);
  EXPECT_EQ(s.port().InitPort(9, 9600), -1);
  EXPECT_FALSE(s.port().IsOpen());
  EXPECT_EQ(s.port().open_error(), "no such device");
  std::int32_t address = 1;
  float value = 5;
  EXPECT_EQ(ADIn(s.port(), address, 0, value), StatusPortNotOpen);
  s.SetOpenable(true);
  s.line().ReplyToNextWrite({{1, Stx("0042") + "OK"}});
  EXPECT_EQ(ADIn(s.port(), address, 0, value), StatusOk);
  EXPECT_EQ(value, 42.0f);
  EXPECT_EQ(s.opens().size(), 3u);
  EXPECT_TRUE(s.port().open_error().empty());
}

TEST(Port, ClosePortWithNothingOpenDoesNothing) {
  ScriptedPort s;
  EXPECT_EQ(s.port().ClosePort(), 0);
  EXPECT_EQ(s.port().ClosePort(), 0);
  EXPECT_TRUE(s.opens().empty());
}

TEST(Port, ChannelOperationBeforeInitTriesPortZero) {
  ScriptedPort s;
  s.SetOpenable(false);
  std::int32_t address = 1;
  float value;
  EXPECT_EQ(ADIn(s.port(), address, 0, value), StatusPortNotOpen);
  ASSERT_EQ(s.opens().size(), 1u);
  EXPECT_EQ(s.opens()[0].number, 0);
  EXPECT_EQ(s.opens()[0].baud, 0);
}

TEST(Port, StaysOpenWhateverTheOutcome) {
  ScriptedPort s;
  ASSERT_EQ(s.port().InitPort(1, 9600), 0);
  std::int32_t address = 1;
  float value;
  EXPECT_EQ(ADIn(s.port(), address, 0, value), StatusNoReply);
  s.line().ReplyToNextWrite({{1, "ER"}});
  EXPECT_EQ(ADIn(s.port(), address, 0, value), StatusModuleError);
  EXPECT_TRUE(s.port().IsOpen());
  EXPECT_EQ(s.opens().size(), 1u);
}

}  // namespace
}  // namespace korvane
