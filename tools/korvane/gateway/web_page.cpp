// SPDX-License-Identifier: MIT
#include "gateway/web_page.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "common/report.h"
#include "common/version.h"
#include "gateway/page_assets.h"
#include "gateway/topics.h"
#include "korvane/operations.h"
#include "korvane/status.h"

namespace korvane::cli::serve {
namespace {

using Json = nlohmann::json;
using std::chrono::system_clock;

// Milliseconds since the epoch, the form of every time in the page's JSON. AvailabilityJson takes
// 0 as no time at all.
std::int64_t EpochMs(system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Names and units come from the configuration file, which may hold bytes
// that are not UTF-8: they are replaced rather than refused at dump time.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

template <class T>
Json Maybe(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A number as the page shows it: NaN and infinities as null.
Json Number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The channels a module's reads and outputs give, each once, in the order
// the configuration names them: the words (din4, din16) as channel -1.
std::vector<std::pair<std::string, std::int32_t>> ChannelsOf(const ModuleConfig& module) {
  std::vector<std::pair<std::string, std::int32_t>> channels;
  auto add = [&](std::string op, std::int32_t channel) {
    std::pair<std::string, std::int32_t> entry{std::move(op), channel};
    // A linear search keeps the configuration's order, which a set would lose. A read of all eight
    // analog inputs and a separate read of ain 3 give ain 3 once, at its first place.
    if (std::find(channels.begin(), channels.end(), entry) == channels.end()) channels.push_back(std::move(entry));
  };
  const std::string ain(korvane::OperationOf(korvane::Op::ADIn).key);
  for (const Read& read : module.reads) {
    // The eight-channel read has no channels of its own on the page: its values are kept as ain 0
    // to 7, the same entries that single reads of ain use.
    if (read.op == korvane::Op::AD8In) {
      for (std::int32_t c = 0; c < 8; ++c) add(ain, c);
    } else {
      add(std::string(read.row().key), read.row().takes_channel ? read.channel : -1);
    }
  }
  for (const std::int32_t c : module.aout_channels) add(std::string(AoutKey()), c);
  for (const std::int32_t c : module.dout_channels) add(std::string(DoutKey()), c);
  return channels;
}

// The channel `op` `channel` among `channels`, or null.
template <class Channels>
auto FindIn(Channels& channels, std::string_view op, std::int32_t channel) -> decltype(&channels.front()) {
  // A template so that it serves both constant and changeable lists; the pointer it gives points
  // into the list and is lost when the list grows or is replaced.
  for (auto& c : channels) {
    if (c.channel == channel && c.op == op) return &c;
  }
  return nullptr;
}

bool AnalogInput(std::string_view op) { return op == korvane::OperationOf(korvane::Op::ADIn).key; }

// The bits of a word input: din4 has 4, din16 16; 0 for the others.
int WordBits(std::string_view op) {
  if (op == korvane::OperationOf(korvane::Op::Dig4In).key) return 4;
  if (op == korvane::OperationOf(korvane::Op::Dig16In).key) return 16;
  return 0;
}

// The name the page knows a channel by, for example "boiler/5/ain/3", or "boiler/5/din16" for a
// word. ChannelJson and the refusals HandleSet pushes must both build it here, or the page could
// not match a refusal to its channel.
std::string ChannelId(std::string_view line, std::int32_t address, std::string_view op, std::int32_t channel) {
  std::string id = std::string(line) + "/" + std::to_string(address) + "/" + std::string(op);
  if (channel >= 0) id += "/" + std::to_string(channel);
  return id;
}

// A reading's value in the channel's units (counts without a description).
double InUnits(const ChannelDescription* description, double raw) {
  return description != nullptr ? description->scaling.Value(raw) : raw;
}

// The strict reading of a write's body: a JSON object whose keys are each
// given once; nullopt and why not.
std::optional<Json> ParseBody(std::string_view body, std::string* why) {
  bool duplicate = false;
  std::vector<std::set<std::string>> keys;  // one set per open object
  // The parser keeps the last of two equal keys without a word, so they are caught while parsing.
  // The sets follow the nesting: {"a": {"x": 1}, "b": {"x": 2}} holds no duplicate, since each
  // inner object has its own set, while {"x": 1, "x": 2} does. Returning true keeps every value.
  const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == Json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  // Without exceptions, a syntax error gives a discarded value instead of a throw; it must be
  // tested first, as nothing else may be read from such a value.
  Json json = Json::parse(body.begin(), body.end(), check, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (json.is_discarded()) {
    *why = "the body is not JSON";
    return std::nullopt;
  }
  if (duplicate) {
    *why = "a key is given twice";
    return std::nullopt;
  }
  if (!json.is_object()) {
    *why = "the body is a JSON object";
    return std::nullopt;
  }
  return json;
}

// An integer of the body within [low, high]; nullopt when it is not one.
std::optional<std::int32_t> WholeIn(const Json& json, std::int64_t low, std::int64_t high) {
  // 3.0 is a floating-point number in JSON and is refused, even though its value is whole.
  if (!json.is_number_integer()) return std::nullopt;
  // An unsigned number above INT64_MAX would turn negative in the conversion, so it is replaced by
  // high + 1, which the range check then refuses. The callers' `high` is at most INT32_MAX, so the
  // sum cannot overflow and the last cast loses nothing.
  const std::int64_t value =
      json.is_number_unsigned() && json.get<std::uint64_t>() > INT64_MAX ? high + 1 : json.get<std::int64_t>();
  if (value < low || value > high) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

PageFigures PageFiguresOf(const Snapshot& snapshot) {
  PageFigures page;
  // Without a configured broker the field stays empty, which the page gets as null, as distinct
  // from false for a broker that is not connected.
  if (snapshot.mqtt_configured) page.broker_connected = snapshot.mqtt_connected;
  for (const figures::Line& line : snapshot.lines) {
    if (!line.running) continue;  // dropped by a reload
    PageFigures::Line l{line.name, line.open, line.exchanges_per_second, line.busy_fraction, {}};
    for (const figures::Module& module : line.modules) {
      PageFigures::Module m;
      m.address = module.address;
      if (module.reply_median_s) m.reply_median_ms = *module.reply_median_s * 1e3;
      if (module.reply_p95_s) m.reply_p95_ms = *module.reply_p95_s * 1e3;
      for (std::size_t k = 0; k < module.last_hour.size(); ++k) {
        // `k` is a status's place as figures::StatusIndex numbers them. Statuses that did not
        // occur in the last hour are left out, so a quiet module has an empty list.
        if (module.last_hour[k] != 0) m.counts.emplace_back(std::string(figures::StatusKey(k)), module.last_hour[k]);
      }
      l.modules.push_back(std::move(m));
    }
    page.lines.push_back(std::move(l));
    // The sum stays empty when no line has a Modbus server, and is 0 when one has but nobody is
    // connected. Two servers with 2 and 3 clients give 5.
    if (line.modbus) page.modbus_clients = page.modbus_clients.value_or(0) + line.modbus_clients;
  }
  return page;
}

// Builds a line's state from its configuration and, when `had` is given, carries over by address
// and channel what was already seen. The modules point into *config, which the line then owns, so
// the configuration must not be copied on the way: a copy would leave them pointing at the old
// one.
WebPage::Line WebPage::MakeLine(std::shared_ptr<const LineConfig> config, const Line* had) {
  Line line;
  for (const ModuleConfig& module_config : config->modules) {
    Module module;
    module.config = &module_config;
    const Module* was = nullptr;
    if (had != nullptr && module_config.address >= 0 && module_config.address < 256) {
      // module_at holds a module's index plus one, so that 0 can mean no module at this address.
      const int at = had->module_at[static_cast<std::size_t>(module_config.address)];
      if (at != 0) was = &had->modules[static_cast<std::size_t>(at - 1)];
    }
    if (was != nullptr) {
      module.seen = was->seen;
      module.availability = was->availability;
      module.last_answer_ms = was->last_answer_ms;
    }
    for (auto& [op, c] : ChannelsOf(module_config)) {
      Channel channel;
      // The whole channel is taken over, its last reading and trend included; the fields that
      // depend on the configuration are then set anew, above all the description, which would
      // otherwise still be the former configuration's.
      if (const Channel* kept = was != nullptr ? FindIn(was->channels, op, c) : nullptr) channel = *kept;
      channel.description = FindChannel(module_config, op, c);
      channel.output = op == AoutKey() || op == DoutKey();
      // Room for the whole trend is taken here, so that Observe does not allocate for it while it
      // holds the lock. It comes after the copy from `kept`, because a copied vector need not keep
      // the capacity of its source.
      if (AnalogInput(op)) channel.trend.reserve(TrendPoints);
      // `op` is moved from here on; the lookups above still need it.
      channel.op = std::move(op);
      channel.channel = c;
      module.channels.push_back(std::move(channel));
    }
    if (module_config.address >= 0 && module_config.address < 256) {
      // Set before the module is pushed, so the size is its index: the first module gets 1. A
      // module whose address is outside 0 to 255 is listed but has no entry, and readings do not
      // find it.
      line.module_at[static_cast<std::size_t>(module_config.address)] = static_cast<int>(line.modules.size()) + 1;
    }
    line.modules.push_back(std::move(module));
  }
  line.config = std::move(config);
  return line;
}

WebPage::WebPage(const Config& config, bool writes, Figures figures)
    : config_(config), writes_(writes), figures_(std::move(figures)), started_(system_clock::now()) {
  for (const LineConfig& line_config : config_.lines) {
    // The lines keep the order of the configuration, because ObserverOf and Reconfigure name a
    // line by its place.
    lines_.push_back(MakeLine(std::make_shared<const LineConfig>(line_config), nullptr));
  }
  // Shared with the `done` functions HandleSet gives out, which may run after the page is gone.
  push_ = std::make_shared<PushTo>();
}

void WebPage::Reconfigure(std::size_t line, const LineConfig* config) {
  // Made before the lock: the lines' observers wait only for the swap.
  Line made;
  // The copy of the configuration is made before the lock is taken; MakeLine runs under it,
  // because it reads the state that the observers write.
  std::shared_ptr<const LineConfig> next = config != nullptr ? std::make_shared<const LineConfig>(*config) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // Places skipped by the growth have no configuration and count as free until they are given one.
  if (line >= lines_.size()) lines_.resize(line + 1);
  Line& place = lines_[line];
  if (next) {
    // State is carried over just for a line of the same name: a place can be freed and then given
    // to another line, whose modules may have the same addresses.
    const bool same = place.config != nullptr && place.config->name == next->name;
    made = MakeLine(std::move(next), same ? &place : nullptr);
  }
  // With a null `config`, `made` is still an empty line and the place becomes free. The old state
  // ends up in `made`, which was declared before the lock and is therefore destroyed after the
  // lock is released.
  std::swap(place, made);
}

WebPage::~WebPage() { Stop(); }

LinePoller::Observer WebPage::ObserverOf(std::size_t line) {
  // The observer holds the page's address and a place number, not a pointer to the line, so it
  // goes on working across Reconfigure. The page must outlive the pollers that call it.
  return [this, line](std::int32_t address, std::string_view op, std::int32_t channel,
                      const MqttClient::Reading& reading) { Observe(line, address, op, channel, reading); };
}

// The caller holds mutex_ and uses the pointer no longer than that, since Reconfigure replaces the
// modules. Null for a place out of range or free, and for an address without a module.
const WebPage::Module* WebPage::ModuleAt(std::size_t line, std::int32_t address) const {
  if (line >= lines_.size() || address < 0 || address >= 256) return nullptr;
  const Line& l = lines_[line];
  if (l.config == nullptr) return nullptr;
  const int at = l.module_at[static_cast<std::size_t>(address)];
  return at == 0 ? nullptr : &l.modules[static_cast<std::size_t>(at - 1)];
}

void WebPage::Observe(std::size_t line, std::int32_t address, std::string_view op, std::int32_t channel,
                      const MqttClient::Reading& reading) {
  // A reload may change the lines' modules: they are found under the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  Module* found = const_cast<Module*>(ModuleAt(line, address));
  if (found == nullptr) return;
  Module& module = *found;
  // The poller reports a module's availability as a reading of the op "status"; it belongs to the
  // module and to no channel.
  if (op == "status") {
    module.seen = true;
    module.availability = reading;
    // A status other than ok leaves the time of the last answer as it was, so that the page can
    // show how long a module has been offline.
    if (reading.status == StatusOk) module.last_answer_ms = EpochMs(reading.at);
    module.changed = true;
  } else {
    Channel* c = FindIn(module.channels, op, channel);
    if (c == nullptr) return;  // not one of the module's configured channels
    c->seen = true;
    c->reading = reading;
    c->changed = true;
    // Failed readings add no point: the trend has a gap there rather than a false value.
    if (reading.status == StatusOk && AnalogInput(c->op) && !c->output) {
      // One point per TrendStep: a reading in the step of the latest point replaces it.
      const Point point{EpochMs(reading.at), InUnits(c->description, reading.value)};
      constexpr std::int64_t Step = std::chrono::milliseconds(TrendStep).count();
      if (!c->trend.empty()) {
        // The ring's latest point is the one before `next`. Until the ring is full `next` is 0 and
        // this is the last element; in a full ring of 3 with `next` 1 it is (1 + 3 - 1) % 3 = 0.
        Point& latest = c->trend[(c->next + c->trend.size() - 1) % c->trend.size()];
        // Steps are counted from the epoch, not from the first point. With a step of 10000 ms,
        // readings at 25000 and 29999 both fall in step 2 and share a point, and one at 30000
        // starts step 3.
        if (latest.at_ms / Step == point.at_ms / Step) {
          latest = point;
          // This path returns early, so it has to wake the thread itself; without it a changed
          // reading would wait for some other change.
          if (!std::exchange(dirty_, true)) wake_.notify_one();
          return;
        }
      }
      if (c->trend.size() < TrendPoints) {
        c->trend.push_back(point);
      } else {
        // In a full ring `next` is the oldest point; it is overwritten, and the one after it
        // becomes the oldest.
        c->trend[c->next] = point;
        c->next = (c->next + 1) % TrendPoints;
      }
    }
  }
  // Just the first change after TakeChanges wakes the thread; later ones find dirty_ set already
  // and go out with it.
  if (!std::exchange(dirty_, true)) wake_.notify_one();
}

void WebPage::Start(Push push) {
  {
    // The function is in place before the thread runs, so the first event is not lost. The two
    // mutexes are taken one after the other, never together.
    std::lock_guard<std::mutex> lock(push_->mutex);
    push_->push = std::move(push);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // On a page already started, a second call replaces the push function and starts no second
  // thread.
  if (thread_.joinable()) return;
  // Cleared so that a page can be started again after Stop.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void WebPage::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without holding mutex_: Run needs it to wake from its wait and see stop_.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(push_->mutex);
  // Taking the mutex waits for a push in progress, so after Stop returns the function is no longer
  // called. Requests still queued keep their PushTo and find it empty.
  push_->push = nullptr;
}

void WebPage::PushTo::operator()(std::string_view event, const std::string& json) {
  // Held during the call, so events from the page's thread and refusals from the lines' threads go
  // out one at a time. The push function must not call back into Start, Stop or this operator,
  // which would lock the same mutex again.
  std::lock_guard<std::mutex> lock(mutex);
  if (push) push(event, json);
}

void WebPage::Run() {
  using std::chrono::steady_clock;
  // Both times start as due, so the first figures are sent right after Start and the first change
  // does not wait.
  auto figures_due = steady_clock::now();
  auto next_event = steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // A change goes out at once when the last event is EventEvery old;
    // changes that come sooner wait for that and go out together.
    wake_.wait_until(lock, figures_ ? figures_due : steady_clock::now() + std::chrono::hours(1),
                     [this] { return stop_ || dirty_; });
    // dirty_ is already set here, so the wait looks at stop_ alone; with dirty_ in the condition
    // it would end at once and changes would not be gathered. The wait gives up the lock, and the
    // observers go on recording meanwhile.
    if (dirty_ && !stop_) wake_.wait_until(lock, next_event, [this] { return stop_; });
    if (stop_) break;
    // TakeChanges locks mutex_ itself and would deadlock otherwise; the pushes and figures_ may
    // also take long, and the observers must not wait for them.
    lock.unlock();
    const std::string changes = TakeChanges();
    if (!changes.empty()) {
      (*push_)("readings", changes);
      // Counted from the last event sent, so a pass that had nothing but figures to send does not
      // delay the next change.
      next_event = steady_clock::now() + EventEvery;
    }
    if (figures_ && steady_clock::now() >= figures_due) {
      // Counted from now and not from the time that was due: after a delay the missed figures are
      // not sent in a burst.
      figures_due = steady_clock::now() + FiguresEvery;
      (*push_)("figures", FiguresJson(figures_()));
    }
    lock.lock();
  }
}

namespace {

Json ModuleFiguresJson(const PageFigures::Module* figures) {
  // Without figures the same keys are there, with nulls and an empty "counts", so that the page
  // need not tell the two cases apart.
  Json json = Json::object();
  json["reply_median_ms"] = figures != nullptr ? Maybe(figures->reply_median_ms) : Json(nullptr);
  json["reply_p95_ms"] = figures != nullptr ? Maybe(figures->reply_p95_ms) : Json(nullptr);
  Json counts = Json::object();
  if (figures != nullptr) {
    for (const auto& [status, count] : figures->counts) counts[status] = count;
  }
  json["counts"] = std::move(counts);
  return json;
}

}  // namespace

std::string WebPage::FiguresJson(const PageFigures& figures) const {
  Json json = Json::object();
  json["now"] = EpochMs(system_clock::now());
  json["broker_connected"] = Maybe(figures.broker_connected);
  json["modbus_clients"] = Maybe(figures.modbus_clients);
  Json lines = Json::array();
  for (const PageFigures::Line& line : figures.lines) {
    Json l = {{"name", line.name},
              {"open", Maybe(line.open)},
              {"exchanges_per_s", Maybe(line.exchanges_per_s)},
              {"busy", Maybe(line.busy)}};
    Json modules = Json::array();
    for (const PageFigures::Module& module : line.modules) {
      Json m = ModuleFiguresJson(&module);
      m["address"] = module.address;
      modules.push_back(std::move(m));
    }
    l["modules"] = std::move(modules);
    lines.push_back(std::move(l));
  }
  json["lines"] = std::move(lines);
  return Dump(json);
}

namespace {

// A module's availability in the page's words: "online", "offline" or
// "unknown" (no exchange yet), and the status that says why.
void AvailabilityJson(Json& json, bool seen, const MqttClient::Reading& availability, std::int64_t last_answer_ms) {
  // Until the first report the availability holds no real status, so `seen` is asked before it is
  // looked at.
  json["availability"] = !seen ? "unknown" : availability.status == StatusOk ? "online" : "offline";
  json["status"] = seen ? Json(std::string(StatusName(availability.status))) : Json(nullptr);
  json["last_answer"] = last_answer_ms != 0 ? Json(last_answer_ms) : Json(nullptr);
}

}  // namespace

std::string WebPage::StateJson() const {
  // Asked for once and before the lock, so that every part of the answer shows the same figures
  // and the observers do not wait for them.
  const PageFigures figures = figures_ ? figures_() : PageFigures{};
  Json json = Json::object();
  json["version"] = std::string(Version());
  json["now"] = EpochMs(system_clock::now());
  json["started"] = EpochMs(started_);
  json["writes"] = writes_;
  json["broker"] = {{"host", config_.broker.host},
                    {"port", config_.broker.port},
                    {"prefix", config_.broker.prefix},
                    {"connected", Maybe(figures.broker_connected)}};
  json["modbus_clients"] = Maybe(figures.modbus_clients);
  // A copy under the lock, the JSON after it: the lines' observers wait
  // only for the copy, however many pages connect.
  std::vector<Line> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each copied line shares ownership of its configuration, so the modules' pointers into it
    // stay good even if Reconfigure replaces the line while the JSON is being made.
    copy = lines_;
  }
  Json lines = Json::array();
  for (const Line& line : copy) {
    if (line.config == nullptr) continue;  // a free place
    const PageFigures::Line* line_figures = nullptr;
    for (const PageFigures::Line& f : figures.lines) {
      // Matched by name and not by index: PageFiguresOf leaves out the lines that no longer run,
      // so the places can differ. A line without figures gets nulls.
      if (f.name == line.config->name) line_figures = &f;
    }
    Json l = {{"name", line.config->name},
              {"device", line.config->device},
              {"modbus", line.config->modbus},
              {"open", line_figures != nullptr ? Maybe(line_figures->open) : Json(nullptr)},
              {"exchanges_per_s", line_figures != nullptr ? Maybe(line_figures->exchanges_per_s) : Json(nullptr)},
              {"busy", line_figures != nullptr ? Maybe(line_figures->busy) : Json(nullptr)}};
    Json modules = Json::array();
    for (const Module& module : line.modules) {
      const PageFigures::Module* module_figures = nullptr;
      if (line_figures != nullptr) {
        for (const PageFigures::Module& f : line_figures->modules) {
          if (f.address == module.config->address) module_figures = &f;
        }
      }
      Json m = ModuleFiguresJson(module_figures);
      m["address"] = module.config->address;
      AvailabilityJson(m, module.seen, module.availability, module.last_answer_ms);
      Json channels = Json::array();
      for (const Channel& c : module.channels) {
        channels.push_back(ChannelJson(line, module, c, true));
      }
      m["channels"] = std::move(channels);
      modules.push_back(std::move(m));
    }
    l["modules"] = std::move(modules);
    lines.push_back(std::move(l));
  }
  json["lines"] = std::move(lines);
  return Dump(json);
}

// `whole` adds what stays the same between readings, and the trend, for the page's first load in
// StateJson; the change events carry just the id and the latest reading. Both need `line` and
// `module` for the id, and the caller keeps them from changing: TakeChanges by the lock, StateJson
// by its copy.
Json WebPage::ChannelJson(const Line& line, const Module& module, const Channel& c, bool whole) const {
  const ChannelDescription* d = c.description;
  Json json = Json::object();
  json["id"] = ChannelId(line.config->name, module.config->address, c.op, c.channel);
  if (whole) {
    json["op"] = c.op;
    json["channel"] = c.channel;
    json["name"] = d != nullptr ? d->name : std::string();
    json["unit"] = d != nullptr ? d->unit : std::string();
    json["kind"] = c.op == AoutKey() || AnalogInput(c.op) ? "analog" : WordBits(c.op) != 0 ? "word" : "digital";
    json["output"] = c.output;
    if (WordBits(c.op) != 0) json["bits"] = WordBits(c.op);
    if (c.op == AoutKey()) {
      // The bounds of a set, in the channel's units where it has them.
      const ModuleConfig& m = *module.config;
      json["min"] = d != nullptr && d->min ? *d->min : d != nullptr ? d->scaling.Value(m.aout_min) : m.aout_min;
      json["max"] = d != nullptr && d->max ? *d->max : d != nullptr ? d->scaling.Value(m.aout_max) : m.aout_max;
    }
    if (AnalogInput(c.op)) {
      Json trend = Json::array();
      for (std::size_t k = 0; k < c.trend.size(); ++k) {
        // Oldest first: `next` is the oldest point of a full ring and 0 before that. A full ring
        // of 3 with `next` 1 is read as 1, 2, 0.
        const Point& p = c.trend[(c.next + k) % c.trend.size()];
        trend.push_back(Json::array({p.at_ms, Number(p.value)}));
      }
      json["trend"] = std::move(trend);
    }
  }
  // Nothing read yet: the keys are there with null, so a null "status" tells this from a failed
  // reading, which has a status and a time but no value.
  if (!c.seen) {
    json["status"] = nullptr;
    json["value"] = nullptr;
    json["raw"] = nullptr;
    json["at"] = nullptr;
  } else {
    const bool ok = c.reading.status == StatusOk;
    json["status"] = std::string(StatusName(c.reading.status));
    // "value" is in the channel's units and "raw" is the reading as it came; without a description
    // the two are equal.
    json["value"] = ok ? Number(InUnits(d, c.reading.value)) : Json(nullptr);
    json["raw"] = ok ? Number(c.reading.value) : Json(nullptr);
    json["at"] = EpochMs(c.reading.at);
    if (c.reading.cause != nullptr) json["cause"] = c.reading.cause;
  }
  return json;
}

std::string WebPage::TakeChanges() {
  Json readings = Json::array();
  Json modules = Json::array();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty string tells Run that there is no event to send.
    if (!dirty_) return {};
    // Cleared under the same lock as the `changed` flags: a reading that comes later sets it again
    // and wakes the thread, so no change falls between two events. Several readings of a channel
    // since the last event give one entry, the latest.
    dirty_ = false;
    for (Line& line : lines_) {
      if (line.config == nullptr) continue;  // a free place
      for (Module& module : line.modules) {
        if (module.changed) {
          module.changed = false;
          Json m = {{"line", line.config->name}, {"address", module.config->address}};
          AvailabilityJson(m, module.seen, module.availability, module.last_answer_ms);
          modules.push_back(std::move(m));
        }
        for (Channel& c : module.channels) {
          if (!c.changed) continue;
          c.changed = false;
          readings.push_back(ChannelJson(line, module, c, false));
        }
      }
    }
  }
  // dirty_ can be set with nothing left to tell, for example when Reconfigure freed the line after
  // its reading came.
  if (readings.empty() && modules.empty()) return {};
  Json json = {
      {"now", EpochMs(system_clock::now())}, {"readings", std::move(readings)}, {"modules", std::move(modules)}};
  return Dump(json);
}

// Checks the form of the body first (400), then whether writes are on (403), then leaves the
// output and its value to ParseSet, and hands the request to `submit`. An answer of 202 says that
// the request was queued, not that the module was set: a later refusal reaches the pages as a
// "refused" event.
WebPage::Answer WebPage::HandleSet(std::string_view body, const Submit& submit) {
  auto refuse = [](int status, const std::string& why) { return Answer{status, Dump(Json{{"error", why}})}; };
  if (body.size() > MaxSetBody) return refuse(400, "the body is longer than " + std::to_string(MaxSetBody) + " bytes");
  std::string why;
  const auto parsed = ParseBody(body, &why);
  if (!parsed) return refuse(400, why);
  const Json& json = *parsed;
  static const std::set<std::string> Keys = {"line", "address", "op", "channel", "value"};
  for (const auto& [key, value] : json.items()) {
    // The key is cut to 64 bytes and written as a JSON string, which quotes and escapes it. A
    // character cut in half is replaced by Dump rather than making it throw.
    if (Keys.count(key) == 0) return refuse(400, "unknown key " + Dump(Json(key).get<std::string>().substr(0, 64)));
  }
  for (const std::string& key : Keys) {
    // All keys must be present before the reads below, since [] on a constant object is undefined
    // for a missing key.
    if (!json.contains(key)) return refuse(400, "the body has no \"" + key + "\"");
  }
  if (!json["line"].is_string()) return refuse(400, "\"line\" is a line's name");
  const auto address = WholeIn(json["address"], 0, 255);
  if (!address) return refuse(400, "\"address\" is a whole number 0 to 255");
  if (json["op"] != "aout" && json["op"] != "dout") return refuse(400, "\"op\" is \"aout\" or \"dout\"");
  const std::string op = json["op"].get<std::string>();
  const auto channel = WholeIn(json["channel"], 0, INT32_MAX);
  if (!channel) return refuse(400, "\"channel\" is a whole number from 0");
  const Json& value = json["value"];
  const bool analog = op == AoutKey();
  // A number in quotes is refused here, although a .../set message may hold one. For dout a
  // boolean is fine and becomes the word "true" or "false" in the payload.
  if (!(value.is_number() || (!analog && value.is_boolean()))) {
    return refuse(400, analog ? "\"value\" is a number" : "\"value\" is 0, 1, true or false");
  }
  if (!writes_) return refuse(403, "writes are off: the gateway has no token");
  const std::string line_name = json["line"].get<std::string>();

  // The path of a .../set message: its topic and payload, ParseSet's checks.
  const std::string topic = SetTopic(ReadingTopic(config_.broker.prefix, line_name, *address, op, *channel));
  const std::string payload = Dump(value);
  auto request = ParseSet(config_, topic, payload, &why);
  if (!request) {
    // Refused for the value (400) when the output is one `outputs` allows, else for the output (403).
    bool allowed = false;
    for (const LineConfig& line : config_.lines) {
      if (line.name != line_name) continue;
      for (const ModuleConfig& module : line.modules) {
        const auto& outputs = analog ? module.aout_channels : module.dout_channels;
        // ParseSet gives a reason but not its kind, so the output is looked up again. A value of 2
        // for a listed dout gives 400; the same value for a channel that is not listed gives 403.
        if (module.address == *address && std::find(outputs.begin(), outputs.end(), *channel) != outputs.end()) {
          allowed = true;
        }
      }
    }
    return refuse(allowed ? 400 : 403, why);
  }
  request->origin = SetOrigin::Web;
  const std::string id = ChannelId(line_name, *address, op, *channel);
  // Runs later on the line's thread. It holds the shared PushTo and a copy of the id, not the
  // page, so it does not matter if the page is gone by then. A request that was sent pushes
  // nothing here.
  request->done = [push = push_, id](const OutputResult& result) {
    if (!result.refused.empty()) (*push)("refused", Dump(Json{{"id", id}, {"error", result.refused}}));
  };
  // Read before the request is moved away. It can differ from "value": for a described channel it
  // is in counts, for a plain aout it is the rounded value.
  const double sent = request->value;
  std::vector<SetRequest> one;
  one.push_back(std::move(*request));
  if (const auto refused = submit(std::move(one))) return refuse(503, refused->why);
  Json queued = {{"line", line_name},   {"address", *address}, {"op", op},
                 {"channel", *channel}, {"value", value},      {"sent", sent}};
  return Answer{202, Dump(Json{{"queued", std::move(queued)}})};
}

const PageAsset* FindPageAsset(std::string_view route) {
  for (const PageAsset& asset : PageAssets()) {
    // The route must match exactly; a query or a trailing slash makes it another route. Null means
    // that the page has no such asset.
    if (asset.route == route) return &asset;
  }
  return nullptr;
}

}  // namespace korvane::cli::serve
