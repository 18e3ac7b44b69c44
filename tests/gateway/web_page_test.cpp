// SPDX-License-Identifier: MIT
// The web page's state and its write handler without HTTP: readings through
// a line's observer into the state and the events, the trend's bound, the
// bodies POST /api/set refuses and why, what it queues (the checks and
// counts of a .../set), a real line's queue refusing, and a set carried out
// on the simulator whose acknowledgement comes back as an event.
#include "gateway/web_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/page_assets.h"
#include "gateway/poller.h"
#include "korvane/status.h"
#include "sim/simulator.h"

namespace korvane::cli::serve {
namespace {

using Json = nlohmann::json;
using std::chrono::system_clock;

// Line "bench": module 1 reads ain 0 (in °C) and din 0, outputs aout 0 (in %)
// and dout 0-1 (dout 1 inverted); module 2 reads ain8 and has outputs off.
// Line "far": module 3 reads din4.
Config PageConfig(const std::string& device = "/dev/null") {
  // The literals run together into one TOML text, so order matters: a `[[line.module.channel]]`
  // belongs to the module opened last before it. Only bench's device can be replaced; far stays on
  // /dev/null. For aout 0 the unit's bound is the tighter one: 100 % is 100 / 0.025 = 4000 counts,
  // below the `aout_max` of 4095.
  return ParseConfig(
      "[[line]]\nname = \"bench\"\ndevice = \"" + device +
          "\"\ntimeout = 200\n"
          "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\", \"din 0 every 100ms\"]\n"
          "outputs = [\"aout 0\", \"dout 0-1\"]\naout_max = 4095\n"
          "[[line.module.channel]]\ntopic = \"ain 0\"\nname = \"Boiler\"\nscale = 0.1\noffset = -20\nunit = \"°C\"\n"
          "[[line.module.channel]]\ntopic = \"aout 0\"\nscale = 0.025\nunit = \"%\"\nmin = 0\nmax = 100\n"
          "[[line.module.channel]]\ntopic = \"dout 1\"\ninvert = true\n"
          "[[line.module]]\naddress = 2\nread = [\"ain8 every 1s\"]\n"
          "[[line]]\nname = \"far\"\ndevice = \"/dev/null\"\n"
          "[[line.module]]\naddress = 3\nread = [\"din4 every 1s\"]\n",
      "page.toml");
}

// The default time is evaluated at each call, so readings made one after another carry their own
// times. A test that depends on spacing passes `at` itself.
MqttClient::Reading Ok(double value, system_clock::time_point at = system_clock::now()) {
  return {StatusOk, value, at};
}

// The channel `id` in a state.
Json ChannelOf(const Json& state, const std::string& id) {
  // Searches every line and module, since an id such as "bench/1/ain/0" is complete in itself.
  // With two channels of the same id, the first in the state's order wins. The result is a copy,
  // so it stays valid when the state passed in was a temporary.
  for (const Json& line : state["lines"]) {
    for (const Json& module : line["modules"]) {
      for (const Json& channel : module["channels"]) {
        if (channel["id"] == id) return channel;
      }
    }
  }
  // An id that is not there gives a JSON null, so a test for absence asks `is_null()` of the
  // result itself and not of one of its members.
  return nullptr;
}

// The page is built from the configuration alone here: no observer is called before the state is
// read, so what the state lists must come from `PageConfig`.
TEST(WebPageState, ListsEveryConfiguredChannelBeforeAnyReading) {
  WebPage page(PageConfig(), true);
  const Json state = Json::parse(page.StateJson());
  EXPECT_EQ(state["writes"], true);
  ASSERT_EQ(state["lines"].size(), 2u);
  const Json& bench = state["lines"][0];
  EXPECT_EQ(bench["name"], "bench");
  ASSERT_EQ(bench["modules"].size(), 2u);
  EXPECT_EQ(bench["modules"][0]["availability"], "unknown");
  std::vector<std::string> ids;
  for (const Json& c : bench["modules"][0]["channels"]) ids.push_back(c["id"]);
  // The order is part of the check: the reads as they are written, then the outputs, with "dout
  // 0-1" spread into one channel for each number.
  EXPECT_EQ(ids, (std::vector<std::string>{"bench/1/ain/0", "bench/1/din/0", "bench/1/aout/0", "bench/1/dout/0",
                                           "bench/1/dout/1"}));
  EXPECT_EQ(bench["modules"][1]["channels"].size(), 8u);  // ain8: ain 0-7
  // din4 stays one channel holding a 4-bit word, and its id has no channel number at the end,
  // whereas ain8 above becomes eight channels.
  const Json word = ChannelOf(state, "far/3/din4");
  EXPECT_EQ(word["kind"], "word");
  EXPECT_EQ(word["bits"], 4);
  const Json aout = ChannelOf(state, "bench/1/aout/0");
  EXPECT_EQ(aout["output"], true);
  EXPECT_EQ(aout["unit"], "%");
  EXPECT_EQ(aout["min"], 0);
  EXPECT_EQ(aout["max"], 100);
  // Before the first reading the value is null rather than 0, which a reader could take for a
  // measurement.
  EXPECT_TRUE(ChannelOf(state, "bench/1/ain/0")["value"].is_null());
}

// Drives the observer by hand and takes the changes after each group of readings, so each
// `TakeChanges` must hold just what came since the one before it.
TEST(WebPageState, ReadingsComeInUnitsAndOnlyChangesGoOut) {
  WebPage page(PageConfig(), true);
  auto bench = page.ObserverOf(0);
  // With nothing to tell, the result is an empty string and not an empty JSON object, so it is
  // compared as text; parsing it would throw.
  EXPECT_EQ(page.TakeChanges(), "");
  bench(1, "ain", 0, Ok(300));
  // A "status" reading with channel -1 is about the module as a whole. It shows up under "modules"
  // as the availability, not under "readings".
  bench(1, "status", -1, Ok(0));
  bench(1, "ain", 5, Ok(1));  // not a configured channel: ignored
  bench(9, "ain", 0, Ok(1));  // not a configured module
  const Json changes = Json::parse(page.TakeChanges());
  // Four readings went in and one comes out here: the status went to "modules", and the two that
  // match nothing in the configuration left no trace.
  ASSERT_EQ(changes["readings"].size(), 1u);
  EXPECT_EQ(changes["readings"][0]["id"], "bench/1/ain/0");
  EXPECT_DOUBLE_EQ(changes["readings"][0]["value"].get<double>(), 10);  // 300 * 0.1 - 20
  // The counts travel beside the converted value, so 300 stays visible next to 10 °C.
  EXPECT_EQ(changes["readings"][0]["raw"], 300);
  EXPECT_EQ(changes["readings"][0]["status"], "ok");
  ASSERT_EQ(changes["modules"].size(), 1u);
  EXPECT_EQ(changes["modules"][0]["availability"], "online");
  EXPECT_FALSE(changes["modules"][0]["last_answer"].is_null());
  EXPECT_EQ(page.TakeChanges(), "") << "nothing changed since";

  // A silent module: offline with its reason, no value, the last answer kept.
  bench(1, "ain", 0, {StatusNoReply, 0, system_clock::now()});
  // The channel and its module are told of the silence separately: the reading above changes only
  // the channel, and this one changes the availability.
  bench(1, "status", -1, {StatusNoReply, 0, system_clock::now()});
  const Json silent = Json::parse(page.TakeChanges());
  EXPECT_EQ(silent["readings"][0]["status"], "no_reply");
  EXPECT_TRUE(silent["readings"][0]["value"].is_null());
  EXPECT_EQ(silent["modules"][0]["availability"], "offline");
  EXPECT_EQ(silent["modules"][0]["status"], "no_reply");
  // `changes` is the document taken before the silence, so equality shows that the failed exchange
  // did not move the time of the last answer.
  EXPECT_EQ(silent["modules"][0]["last_answer"], changes["modules"][0]["last_answer"]);
  // The state says the same as the events.
  EXPECT_EQ(ChannelOf(Json::parse(page.StateJson()), "bench/1/ain/0")["status"], "no_reply");

  // A confirmation of an inverted dout: the module was sent 0, the channel is on.
  bench(1, "dout", 1, Ok(0));
  // `invert` works on the way in as well: raw 0 on dout 1 is shown as 1.
  EXPECT_EQ(Json::parse(page.TakeChanges())["readings"][0]["value"], 1);
}

// A reload: the line that stays keeps what its kept channels showed, a
// module it adds shows nothing yet; a dropped line's place shows nothing
// and takes no readings, and a line added at it starts from nothing.
TEST(WebPageState, AReloadKeepsAStayingLinesReadingsAndFreesADroppedOnesPlace) {
  WebPage page(PageConfig(), true);
  auto bench = page.ObserverOf(0);
  // This observer is made before the reload and used after it. It belongs to place 1, not to the
  // name "far", which the later steps depend on.
  auto far = page.ObserverOf(1);
  bench(1, "ain", 0, Ok(300));
  // A word is reported with channel -1, as its id has no channel number; 5 is the whole word.
  far(3, "din4", -1, Ok(5));
  const Config next = ParseConfig(
      "[[line]]\nname = \"bench\"\ndevice = \"/dev/null\"\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n"
      "[[line.module]]\naddress = 4\nread = [\"din 0 every 100ms\"]\n"
      "[[line]]\nname = \"dock\"\ndevice = \"/dev/null\"\n"
      "[[line.module]]\naddress = 3\nread = [\"din4 every 1s\"]\n",
      "next.toml");
  // Bench stays at place 0 but loses din 0, its outputs and module 2, and gains module 4. The new
  // text gives ain 0 no scale, so the check below looks at the raw 300, which no conversion
  // touches.
  page.Reconfigure(0, &next.lines[0]);
  // A null line gives up the place. It is then left out of the state, which is why one line is
  // counted below although there are two places.
  page.Reconfigure(1, nullptr);
  far(3, "din4", -1, Ok(6));  // late, from far's thread: nobody's
  Json state = Json::parse(page.StateJson());
  ASSERT_EQ(state["lines"].size(), 1u);
  EXPECT_EQ(ChannelOf(state, "bench/1/ain/0")["raw"], 300) << "kept";
  EXPECT_TRUE(ChannelOf(state, "bench/1/din/0").is_null()) << "module 1 reads no din any more";
  EXPECT_TRUE(ChannelOf(state, "bench/4/din/0")["status"].is_null());
  // Dock takes over place 1 with the same address and the same topic that far had, so a reading
  // left over from far would show up here.
  page.Reconfigure(1, &next.lines[1]);
  // The page had places 0 and 1, so this makes a third. Both new places show the line dock with
  // equal ids, and `ChannelOf` finds the one at place 1 first.
  page.Reconfigure(2, &next.lines[1]);  // a place beyond the last grows the page
  state = Json::parse(page.StateJson());
  ASSERT_EQ(state["lines"].size(), 3u);
  EXPECT_TRUE(ChannelOf(state, "dock/3/din4")["status"].is_null()) << "none of far's";
  // Far's old observer now feeds whatever stands at place 1: module 3 with din4 exists there
  // again, so the 7 lands in dock.
  far(3, "din4", -1, Ok(7));
  EXPECT_EQ(ChannelOf(Json::parse(page.StateJson()), "dock/3/din4")["raw"], 7);
}

TEST(WebPageState, TheTrendKeepsTenMinutesInItsBound) {
  WebPage page(PageConfig(), true);
  auto bench = page.ObserverOf(0);
  // A fixed start makes the times of the points independent of the clock of the machine that runs
  // the test.
  const auto start = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // Twenty minutes of a reading a second: one point per step, the last ten minutes of them.
  for (int s = 0; s < 1200; ++s) bench(1, "ain", 0, Ok(s, start + std::chrono::seconds(s)));
  const Json trend = ChannelOf(Json::parse(page.StateJson()), "bench/1/ain/0")["trend"];
  // 1200 readings are more than the trend may hold, so the size must come out at the bound
  // exactly. A point is a pair of the time in milliseconds and the value in the channel's unit.
  ASSERT_EQ(trend.size(), WebPage::TrendPoints);
  const std::int64_t last = trend.back()[0];
  const std::int64_t first = trend.front()[0];
  // The newest point carries the time of the newest reading, although several readings may share
  // one step. Dividing one duration by another gives a plain count, here milliseconds since the
  // epoch.
  EXPECT_EQ(last, (start + std::chrono::seconds(1199)).time_since_epoch() / std::chrono::milliseconds(1));
  EXPECT_LE(last - first, std::chrono::milliseconds(WebPage::TrendSpan).count());
  // The span may fall short of the full one by up to two steps, because the ends of the trend need
  // not lie on step boundaries.
  EXPECT_GE(last - first, std::chrono::milliseconds(WebPage::TrendSpan - 2 * WebPage::TrendStep).count());
  for (std::size_t i = 1; i < trend.size(); ++i) EXPECT_LT(trend[i - 1][0], trend[i][0]) << "in time order at " << i;
  // The last reading is 1199 counts: 119.9 - 20 gives 99.9 °C, so the points are kept in units and
  // not in counts.
  EXPECT_DOUBLE_EQ(trend.back()[1].get<double>(), 1199 * 0.1 - 20);
  // Failed readings and digital inputs draw nothing.
  bench(1, "ain", 0, {StatusNoReply, 0, start + std::chrono::seconds(1300)});
  // The failed reading comes 101 s after the last good one and must leave the number of points as
  // it was.
  EXPECT_EQ(ChannelOf(Json::parse(page.StateJson()), "bench/1/ain/0")["trend"].size(), WebPage::TrendPoints);
  EXPECT_FALSE(ChannelOf(Json::parse(page.StateJson()), "bench/1/din/0").contains("trend"));
}

TEST(WebPageState, FiguresGoIntoTheStateByLineAndModule) {
  PageFigures figures;
  figures.broker_connected = true;
  figures.modbus_clients = 3;
  // The empty braces are the line's modules, which are added next. The line is matched to the
  // configuration by its name, "bench".
  PageFigures::Line line{"bench", true, 42.5, 0.25, {}};
  line.modules.push_back({1, 12.5, 30.0, {{"ok", 100}, {"no_reply", 2}}});
  figures.lines.push_back(line);
  // The function captures `figures` by reference, so `figures` must outlive the page; being
  // declared first, it does. With `false` as the second argument the state says that writes are
  // off.
  WebPage page(PageConfig(), false, [&] { return figures; });
  const Json state = Json::parse(page.StateJson());
  EXPECT_EQ(state["writes"], false);
  EXPECT_EQ(state["broker"]["connected"], true);
  EXPECT_EQ(state["modbus_clients"], 3);
  EXPECT_EQ(state["lines"][0]["open"], true);
  EXPECT_EQ(state["lines"][0]["exchanges_per_s"], 42.5);
  EXPECT_EQ(state["lines"][0]["busy"], 0.25);
  EXPECT_EQ(state["lines"][0]["modules"][0]["reply_p95_ms"], 30.0);
  EXPECT_EQ(state["lines"][0]["modules"][0]["counts"]["no_reply"], 2);
  // Figures only add to what the configuration lists: a module without any keeps its entry, with
  // null where a number would be.
  EXPECT_TRUE(state["lines"][0]["modules"][1]["reply_median_ms"].is_null());  // module 2: none given
  EXPECT_TRUE(state["lines"][1]["open"].is_null());                           // far: not known
  // The event is made from the figures handed over and nests lines, modules and counts in the same
  // way as the state.
  const Json event = Json::parse(page.FiguresJson(figures));
  EXPECT_EQ(event["lines"][0]["modules"][0]["counts"]["ok"], 100);
}

TEST(WebPageState, FiguresComeFromTheGatewaysStatistics) {
  const Config config = PageConfig();
  const auto start = std::chrono::steady_clock::now();
  // The clock function reads `now` by reference, so the test moves the steady time by changing
  // this variable and never has to sleep.
  auto now = start;
  Statistics statistics(config, [&] { return Statistics::Now{now, system_clock::now()}; });
  statistics.LineOpen(0, true);
  // Nineteen replies of 10 ms and one of 100 ms: the slow one is far from the middle, so the
  // median must stay near 10, while an average would give 14.5.
  for (int i = 0; i < 20; ++i) {
    statistics.Exchange(0, 1, korvane::Op::ADIn, StatusOk, std::chrono::milliseconds(i < 19 ? 10 : 100));
  }
  statistics.Exchange(0, 1, korvane::Op::ADIn, StatusNoReply, std::chrono::milliseconds(200));
  // Without this step no time would have passed since the start, and a rate per second needs a
  // span to divide by.
  now += std::chrono::seconds(2);
  const PageFigures figures = PageFiguresOf(statistics.Snapshot());
  ASSERT_EQ(figures.lines.size(), 2u);
  EXPECT_EQ(figures.lines[0].open, true);
  EXPECT_EQ(figures.lines[1].open, false);
  ASSERT_TRUE(figures.lines[0].exchanges_per_s);
  EXPECT_GT(*figures.lines[0].exchanges_per_s, 0);
  ASSERT_TRUE(figures.lines[0].busy);
  const PageFigures::Module& module = figures.lines[0].modules[0];
  EXPECT_EQ(module.address, 1);
  ASSERT_TRUE(module.reply_median_ms);
  // The histogram or rounding behind the median may shift it a little, hence the tolerance; a
  // value in seconds would be 0.01 and fail clearly.
  EXPECT_NEAR(*module.reply_median_ms, 10, 1.5);  // milliseconds, not seconds
  // A status that is missing from the list counts as 0, so a lookup fails through the comparison
  // below and not through a missing entry.
  const auto count = [&](const std::string& key) {
    for (const auto& [status, n] : module.counts) {
      if (status == key) return n;
    }
    return std::uint64_t{0};
  };
  EXPECT_EQ(count("ok"), 20u);
  EXPECT_EQ(count("no_reply"), 1u);
  EXPECT_FALSE(figures.modbus_clients) << "no line has a Modbus server";
}

// The handler with a queue that takes everything and keeps it.
struct Queue {
  std::vector<SetRequest> taken;
  // Set by a test to make the queue refuse from then on; while it is empty, requests are taken.
  std::optional<LinePoller::Refusal> refusal;
  WebPage::Submit submit() {
    // The lambda holds `this`, so the queue must outlive what `submit()` returns, and a refusal
    // set later still takes effect. The refusal is looked at first, so a refused request is not
    // kept. An empty optional is the answer for "taken".
    return [this](std::vector<SetRequest> one) {
      if (refusal) return refusal;
      for (SetRequest& r : one) taken.push_back(std::move(r));
      return std::optional<LinePoller::Refusal>{};
    };
  }
};

TEST(WebPageSet, RefusesWhatItCannotTakeAndSaysWhy) {
  struct Case {
    std::string body;
    int status;
    std::string why;  // a part of the reason
  };
  const std::string long_body = "{\"line\": \"" + std::string(5000, 'x') + "\"}";
  // 400 is for a body that is wrong in itself, 403 for a sound one that names an output not open
  // to writing. 101 % would be 4040 counts, within `aout_max`, so it is the channel's own maximum
  // that refuses it. 1e999 does not fit a double and fails in the parser.
  const Case cases[] = {
      {"", 400, "not JSON"},
      {"{\"line\": \"bench\", ", 400, "not JSON"},
      {"[1, 2]", 400, "object"},
      {R"({"line":"bench","address":1,"op":"dout","channel":0,"value":1} x)", 400, "not JSON"},
      {R"({"line":"bench","address":1,"op":"dout","channel":0,"value":1,"value":0})", 400, "twice"},
      {R"({"line":"bench","address":1,"op":"dout","channel":0,"value":1,"force":true})", 400, "unknown key"},
      {R"({"line":"bench","address":1,"op":"dout","channel":0})", 400, "no \"value\""},
      {R"({"line":7,"address":1,"op":"dout","channel":0,"value":1})", 400, "line"},
      {R"({"line":"bench","address":256,"op":"dout","channel":0,"value":1})", 400, "address"},
      {R"({"line":"bench","address":1.5,"op":"dout","channel":0,"value":1})", 400, "address"},
      {R"({"line":"bench","address":"1","op":"dout","channel":0,"value":1})", 400, "address"},
      {R"({"line":"bench","address":1,"op":"ain","channel":0,"value":1})", 400, "op"},
      {R"({"line":"bench","address":1,"op":"dout","channel":-1,"value":1})", 400, "channel"},
      {R"({"line":"bench","address":1,"op":"dout","channel":0,"value":"ON"})", 400, "value"},
      {R"({"line":"bench","address":1,"op":"dout","channel":0,"value":2})", 400, "0 or 1"},
      {R"({"line":"bench","address":1,"op":"aout","channel":0,"value":true})", 400, "number"},
      {R"({"line":"bench","address":1,"op":"aout","channel":0,"value":101})", 400, "100"},
      {R"({"line":"bench","address":1,"op":"aout","channel":0,"value":1e999})", 400, "not JSON"},
      {long_body, 400, "longer than 4096"},
      // Outputs that `outputs` does not allow.
      {R"({"line":"bench","address":1,"op":"dout","channel":2,"value":1})", 403, "not an output the configuration"},
      {R"({"line":"bench","address":2,"op":"dout","channel":0,"value":1})", 403, "outputs of module 2 are off"},
      {R"({"line":"bench","address":7,"op":"dout","channel":0,"value":1})", 403, "no module"},
      {R"({"line":"nowhere","address":1,"op":"dout","channel":0,"value":1})", 403, "no line named"},
      {R"({"line":"bench/1/dout/0/set","address":1,"op":"dout","channel":0,"value":1})", 403, ""},
  };
  WebPage page(PageConfig(), true);
  Queue queue;
  // One page and one queue serve all cases, so the single check after the loop covers every
  // refusal.
  for (const Case& c : cases) {
    const WebPage::Answer answer = page.HandleSet(c.body, queue.submit());
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 100) << " -> " << answer.body;
    const Json body = Json::parse(answer.body);
    EXPECT_NE(body["error"].get<std::string>().find(c.why), std::string::npos)
        << c.body.substr(0, 100) << " -> " << answer.body;
  }
  EXPECT_TRUE(queue.taken.empty()) << "a refused body queues nothing";
}

// Runs accepted bodies through the handler and looks at the request it hands to the queue, where
// values are counts and no longer units.
TEST(WebPageSet, QueuesWhatASetMessageWouldInTheOutputsUnits) {
  WebPage page(PageConfig(), true);
  Queue queue;
  struct Case {
    std::string body;
    bool analog;
    std::int32_t channel;
    double counts;
  };
  // The third case has its keys in another order and must be read the same. On the inverted dout
  // 1, "on" becomes 0.
  const Case cases[] = {
      {R"({"line":"bench","address":1,"op":"dout","channel":0,"value":true})", false, 0, 1},
      {R"({"line":"bench","address":1,"op":"dout","channel":0,"value":0})", false, 0, 0},
      {R"({"value":1,"channel":1,"op":"dout","address":1,"line":"bench"})", false, 1, 0},     // inverted
      {R"({"line":"bench","address":1,"op":"aout","channel":0,"value":50})", true, 0, 2000},  // 50 % / 0.025
  };
  for (const Case& c : cases) {
    const WebPage::Answer answer = page.HandleSet(c.body, queue.submit());
    ASSERT_EQ(answer.status, 202) << c.body << " -> " << answer.body;
    ASSERT_FALSE(queue.taken.empty());
    // The queue keeps the requests of earlier cases, so the one belonging to this case is the
    // last.
    const SetRequest& request = queue.taken.back();
    EXPECT_EQ(request.line, 0u);
    EXPECT_EQ(request.address, 1);
    EXPECT_EQ(request.analog, c.analog) << c.body;
    EXPECT_EQ(request.channel, c.channel) << c.body;
    EXPECT_DOUBLE_EQ(request.value, c.counts) << c.body;
    EXPECT_EQ(request.origin, SetOrigin::Web);
    EXPECT_TRUE(request.done) << "a late refusal goes to the page";
    // The answer tells the client the counts that go out, not the value it sent: 2000 for the 50
    // %.
    EXPECT_DOUBLE_EQ(Json::parse(answer.body)["queued"]["sent"].get<double>(), c.counts);
  }
  // Refused by the queue: 503 with its reason.
  queue.refusal = LinePoller::Refusal{"line bench is lost", true};
  const WebPage::Answer answer =
      page.HandleSet(R"({"line":"bench","address":1,"op":"dout","channel":0,"value":1})", queue.submit());
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(Json::parse(answer.body)["error"], "line bench is lost");
}

TEST(WebPageSet, WithoutATokenNothingIsQueued) {
  WebPage page(PageConfig(), false);
  Queue queue;
  // The body is one that a page with writes on would queue, so the 403 is due to the constructor's
  // `false` alone.
  const WebPage::Answer answer =
      page.HandleSet(R"({"line":"bench","address":1,"op":"dout","channel":0,"value":1})", queue.submit());
  EXPECT_EQ(answer.status, 403);
  EXPECT_TRUE(queue.taken.empty());
}

TEST(WebPageSet, TheLinesOwnQueueRefusesBeyondItsBound) {
  const Config config = PageConfig();
  MqttClient broker(config.broker, [](const std::string&) {}, {});
  // Never started: what it queues waits, and the queue fills.
  LinePoller poller(config.lines[0], broker, [](const std::string&) {});
  WebPage page(config, true);
  // `Submit` is the seam between the page and a line: here it leads to a real poller, whose
  // refusal the handler turns into the answer.
  const WebPage::Submit submit = [&](std::vector<SetRequest> one) { return poller.Submit(std::move(one)); };
  const std::string body = R"({"line":"bench","address":1,"op":"dout","channel":0,"value":1})";
  // Each body carries one set, so this fills the queue to its bound exactly. ASSERT ends the test
  // at the first one refused too early.
  for (std::size_t i = 0; i < LinePoller::MostWaitingOutputs; ++i) ASSERT_EQ(page.HandleSet(body, submit).status, 202);
  const WebPage::Answer full = page.HandleSet(body, submit);
  EXPECT_EQ(full.status, 503) << full.body;
}

TEST(WebPageSet, TheModulesAcknowledgementComesBackAsAnEvent) {
  sim::BusConfig bus;
  bus.modules.push_back(sim::ModuleConfig::Default(1));
  // Bench polls module 2 as well, so the simulated bus needs it to answer.
  bus.modules.push_back(sim::ModuleConfig::Default(2));
  sim::Simulator simulator(bus);
  const Config config = PageConfig(simulator.device_path());
  MqttClient broker(config.broker, [](const std::string&) {}, {});
  LinePoller poller(config.lines[0], broker, [](const std::string&) {});
  WebPage page(config, true);
  // The observer is attached and the page started before the poller, so that no early reading is
  // missed.
  poller.AddObserver(page.ObserverOf(0));
  std::mutex mutex;
  std::vector<std::string> events;
  page.Start([&](std::string_view event, const std::string& json) {
    // Events arrive while the test's own thread looks through the list, so both sides take the
    // mutex.
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::string(event) + " " + json);
  });
  poller.Start();
  const WebPage::Answer answer =
      page.HandleSet(R"({"line":"bench","address":1,"op":"dout","channel":0,"value":true})",
                     [&](std::vector<SetRequest> one) { return poller.Submit(std::move(one)); });
  ASSERT_EQ(answer.status, 202) << answer.body;
  // The acknowledgement: dout 0 ok and on, in a readings event (bounded wait).
  bool acknowledged = false;
  for (int i = 0; i < 100 && !acknowledged; ++i) {
    // The sleep comes before the lock, so events can be added while the test waits. 100 rounds of
    // 50 ms bound the wait at 5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& event : events) {
      if (event.rfind("readings ", 0) != 0) continue;
      // "readings " is nine characters, so what follows is the JSON alone, as the callback put it
      // together.
      const Json parsed = Json::parse(event.substr(9));
      for (const Json& r : parsed["readings"]) {
        if (r["id"] == "bench/1/dout/0" && r["status"] == "ok" && r["value"] == 1) acknowledged = true;
      }
    }
  }
  // The poller is joined first, so its observer no longer calls the page while that stops. The
  // page is stopped before the scope ends, because `events` and `mutex` are declared after it and
  // destroyed before it.
  poller.RequestStop();
  poller.Join();
  page.Stop();
  EXPECT_TRUE(acknowledged);
  EXPECT_TRUE(simulator.digital_output(1, 0)) << "the module's output is on";
  // The set named channel 0 only, so the neighbouring output must not have moved.
  EXPECT_FALSE(simulator.digital_output(1, 1));
  // The polls reach the page as well.
  EXPECT_EQ(ChannelOf(Json::parse(page.StateJson()), "bench/1/ain/0")["status"], "ok");
}

TEST(WebPageFiles, AreCompiledInWholeAndNameNothingOutside) {
  // The size limit is for all assets together, so the bytes are summed over the loop and compared
  // once.
  std::size_t total = 0;
  for (const PageAsset& asset : PageAssets()) {
    total += asset.bytes.size();
    EXPECT_FALSE(asset.bytes.empty()) << asset.route;
    // Everything the page loads is its own: no CDN, no font from elsewhere.
    EXPECT_EQ(asset.bytes.find("http://"), std::string_view::npos) << asset.route;
    EXPECT_EQ(asset.bytes.find("https://"), std::string_view::npos) << asset.route;
    EXPECT_EQ(asset.bytes.find("//cdn"), std::string_view::npos) << asset.route;
  }
  EXPECT_LE(total, PageMostBytes);
  const PageAsset* html = FindPageAsset("/");
  // ASSERT, because the pointer is followed right after.
  ASSERT_NE(html, nullptr);
  // "text/html" is nine characters; comparing only those leaves room for a charset behind it.
  EXPECT_EQ(html->type.substr(0, 9), "text/html");
  // What the HTML loads is served too.
  for (const std::string_view route : {"/page.css", "/page.js"}) {
    // The route is searched for with its quotes, so a longer path that merely contains it does not
    // count.
    EXPECT_NE(html->bytes.find(std::string("\"") + std::string(route) + "\""), std::string_view::npos) << route;
    ASSERT_NE(FindPageAsset(route), nullptr) << route;
  }
  // Routes are compared whole: neither a way up through ".." nor a slash too many finds an asset.
  EXPECT_EQ(FindPageAsset("/../etc/passwd"), nullptr);
  EXPECT_EQ(FindPageAsset("/index.html/"), nullptr);
}

}  // namespace
}  // namespace korvane::cli::serve
