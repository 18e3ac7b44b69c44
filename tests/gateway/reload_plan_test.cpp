// SPDX-License-Identifier: MIT
// What a configuration read again changes (gateway/reload.h), from parsed
// files: which lines go on, take other modules, restart, start or stop,
// the count of modules per kind of change, what only a new gateway can run,
// and the announcement that sends Home Assistant only what changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/discovery.h"
#include "gateway/reload.h"

namespace korvane::cli::serve {
namespace {

const std::string Broker = "[broker]\nhost = \"127.0.0.1\"\n\n";
const std::string Bench =
    "[[line]]\nname = \"bench\"\ndevice = \"/dev/ttyUSB0\"\n\n"
    "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n\n"
    "[[line.module]]\naddress = 2\nread = [\"din16 every 100ms\"]\n\n";
const std::string Far =
    "[[line]]\nname = \"far\"\ndevice = \"tcp://127.0.0.1:4001\"\n\n"
    "[[line.module]]\naddress = 7\nread = [\"ain 0 every 1s\"]\n\n";

Config Parse(const std::string& text) { return ParseConfig(text, "serve.toml"); }

struct PlanCase {
  const char* what;
  std::string next;
  std::vector<LineFate> fates;  // of the plan's lines, in its order
  ModuleChanges modules;
  std::string restart_all;
};

TEST(ReloadPlan, SaysWhatBecomesOfEachLineAndModule) {
  const Config running = Parse(Broker + Bench + Far);
  const std::string bench_changed =
      "[[line]]\nname = \"bench\"\ndevice = \"/dev/ttyUSB0\"\n\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n\n"
      "[[line.module]]\naddress = 2\nread = [\"din16 every 250ms\"]\n\n"
      "[[line.module]]\naddress = 3\nread = [\"din 0 every 1s\"]\n\n";
  const std::string bench_other_baud =
      "[[line]]\nname = \"bench\"\ndevice = \"/dev/ttyUSB0\"\nbaud = 19200\n\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n\n"
      "[[line.module]]\naddress = 2\nread = [\"din16 every 100ms\"]\n\n";
  const std::string bench_modbus =
      "[[line]]\nname = \"bench\"\ndevice = \"/dev/ttyUSB0\"\nmodbus = \"127.0.0.1:1502\"\n\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n\n";
  const std::string running_modbus_text =
      bench_modbus + "[[line.module]]\naddress = 2\nread = [\"din16 every 1s\"]\n\n";
  using F = LineFate;
  for (const PlanCase& c : {
           PlanCase{"the same file", Broker + Bench + Far, {F::Keep, F::Keep}, {0, 0, 0, 3}, ""},
           PlanCase{
               "a module changed and one added", Broker + bench_changed + Far, {F::Retake, F::Keep}, {1, 0, 1, 2}, ""},
           PlanCase{"a line's own setting changed",
                    Broker + bench_other_baud + Far,
                    {F::Restart, F::Keep},
                    {0, 0, 0, 3},
                    ""},
           PlanCase{"a line dropped", Broker + Bench, {F::Keep, F::Stop}, {0, 1, 0, 2}, ""},
           PlanCase{"the lines in another order", Broker + Far + Bench, {F::Keep, F::Keep}, {0, 0, 0, 3}, ""},
           PlanCase{"a line added",
                    Broker + Bench + Far +
                        "[[line]]\nname = \"hall\"\ndevice = \"/dev/ttyS1\"\n\n"
                        "[[line.module]]\naddress = 1\nread = [\"ain 0 every 1s\"]\n",
                    {F::Keep, F::Keep, F::Start},
                    {1, 0, 0, 3},
                    ""},
           PlanCase{"discovery switched on",
                    Broker + "[homeassistant]\ndiscovery = true\n\n" + Bench + Far,
                    {F::Keep, F::Keep},
                    {0, 0, 0, 3},
                    "[homeassistant] changed"},
           PlanCase{"another broker",
                    "[broker]\nhost = \"10.0.0.1\"\n\n" + Bench + Far,
                    {F::Keep, F::Keep},
                    {0, 0, 0, 3},
                    "[broker] changed"},
       }) {
    const ReloadPlan plan = PlanReload(running, Parse(c.next));
    std::vector<LineFate> fates;
    for (const LinePlan& line : plan.lines) fates.push_back(line.fate);
    EXPECT_EQ(fates, c.fates) << c.what;
    EXPECT_EQ(plan.modules.added, c.modules.added) << c.what;
    EXPECT_EQ(plan.modules.removed, c.modules.removed) << c.what;
    EXPECT_EQ(plan.modules.changed, c.modules.changed) << c.what;
    EXPECT_EQ(plan.modules.unchanged, c.modules.unchanged) << c.what;
    EXPECT_EQ(plan.restart_all, c.restart_all) << c.what;
  }

  // Another [web] is not a new gateway: the listener goes on as it was.
  const ReloadPlan web = PlanReload(running, Parse(Broker + "[web]\nlisten = \"127.0.0.1:8080\"\n\n" + Bench + Far));
  EXPECT_EQ(web.restart_all, "");
  EXPECT_TRUE(web.web_changed);
  EXPECT_FALSE(PlanReload(running, running).web_changed);

  // A line's place in either file is its own: a line moved is the same line.
  const ReloadPlan moved = PlanReload(running, Parse(Broker + Far + Bench));
  ASSERT_EQ(moved.lines.size(), 2u);
  EXPECT_EQ(moved.lines[0].name, "far");
  EXPECT_EQ(moved.lines[0].running, 1u);
  EXPECT_EQ(moved.lines[0].next, 0u);

  // A line with a Modbus server takes other modules in place too (the
  // server makes its map again); another Modbus address restarts it.
  const Config running_modbus = Parse(Broker + running_modbus_text);
  EXPECT_EQ(PlanReload(running_modbus, Parse(Broker + running_modbus_text)).lines[0].fate, F::Keep);
  EXPECT_EQ(PlanReload(running_modbus, Parse(Broker + bench_modbus)).lines[0].fate, F::Retake);
  std::string other_port = running_modbus_text;
  other_port.replace(other_port.find(":1502"), 5, ":1503");
  const ReloadPlan modbus = PlanReload(running_modbus, Parse(Broker + other_port));
  EXPECT_EQ(modbus.lines[0].fate, F::Restart);
  EXPECT_EQ(modbus.lines_restarted, 1u);
}

TEST(ReloadPlan, TheLogLineCountsWhatChanged) {
  const Config running = Parse(Broker + Bench + Far);
  EXPECT_EQ(DescribeReload(PlanReload(running, Parse(Broker + Bench + Far))),
            "reload: 0 modules added, 0 removed, 0 changed, 3 unchanged");
  const std::string bench_3 =
      "[[line]]\nname = \"bench\"\ndevice = \"/dev/ttyUSB0\"\n\n"
      "[[line.module]]\naddress = 3\nread = [\"ain 0 every 100ms\"]\n\n";
  EXPECT_EQ(DescribeReload(PlanReload(running, Parse(Broker + bench_3))),
            "reload: 1 module added, 3 removed, 0 changed, 0 unchanged; 0 lines added, 1 removed, 0 restarted");
}

TEST(ReloadPlan, AnAnnouncementAfterAReloadSendsOnlyWhatChanged) {
  const std::string ha = "[homeassistant]\ndiscovery = true\n\n";
  const std::vector<DiscoveryEntity> before = DiscoveryEntities(Parse(Broker + ha + Bench + Far));
  const std::vector<DiscoveryEntity> after = DiscoveryEntities(Parse(Broker + ha + Far));
  std::vector<std::string> topics;
  for (const DiscoveryEntity& entity : before) topics.push_back(entity.topic);
  const AnnouncementPlan plan(topics, after, "korvane/discovery", &before);
  std::vector<Announcement> out;
  for (std::size_t i = 0; i < plan.size(); ++i) out.push_back(plan[i]);
  // The far line's entities are unchanged: not sent again. The bench
  // line's are emptied, then the list goes out.
  ASSERT_FALSE(after.empty());
  for (const Announcement& message : out) {
    for (const DiscoveryEntity& entity : after) EXPECT_NE(message.topic, entity.topic);
  }
  ASSERT_EQ(out.size(), before.size() - after.size() + 1);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_EQ(out[i].payload, "") << out[i].topic;
  EXPECT_EQ(out.back().topic, "korvane/discovery");
  for (const DiscoveryEntity& entity : after) EXPECT_NE(out.back().payload.find(entity.topic), std::string::npos);

  // Without what went out, every config goes again.
  const AnnouncementPlan all(topics, after, "korvane/discovery");
  EXPECT_EQ(all.size(), before.size() - after.size() + after.size() + 1);
}

}  // namespace
}  // namespace korvane::cli::serve
