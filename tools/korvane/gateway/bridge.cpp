// SPDX-License-Identifier: MIT
#include "gateway/bridge.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/report.h"
#include "common/timestamp.h"
#include "gateway/topics.h"
#include "korvane/korvane.h"
#include "korvane/status.h"

namespace korvane::cli::serve {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::steady_clock;

// Bytes that are not valid UTF-8 are replaced; the library's default handling would throw, here on
// the broker's or a line's thread.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The pointer leads into the module's own list, so it lasts only as long as that configuration;
// StartRead copies what it finds.
const ChannelDescription* Described(const ModuleConfig& module, std::string_view op, std::int32_t channel) {
  for (const ChannelDescription& description : module.channels) {
    if (description.op == op && description.channel == channel) return &description;
  }
  return nullptr;
}

// A null result means that the line has no such module configured, which ProbeNext takes as an
// address worth probing.
const ModuleConfig* ModuleAt(const LineConfig& line, std::int32_t address) {
  for (const ModuleConfig& module : line.modules) {
    if (module.address == address) return &module;
  }
  return nullptr;
}

}  // namespace

// One scan of a line: the next address to look at, what answered so far.
struct Bridge::Scan {
  LineConfig line;  // as it was when the scan began
  // Kept here because pollers_ may be replaced by a reload, and belongs to the broker thread,
  // while probes go on from the line's thread.
  LinePoller* poller = nullptr;
  // One probe is out at a time, and the next is submitted from its callback, so next, found and
  // probed need no lock.
  std::int32_t next = 0;
  std::int32_t last = 255;
  std::int32_t first = 0;
  Reply reply;
  Json found = Json::array();
  // Probes that ran, silent addresses included; configured addresses are skipped and not counted.
  std::size_t probed = 0;
  steady_clock::time_point started = steady_clock::now();
};

Bridge::Bridge(const Config& config, MqttClient& broker, const std::vector<std::unique_ptr<LinePoller>>& pollers,
               MqttClient::Log log, bool web, std::chrono::system_clock::time_point started)
    : config_(config),
      broker_(broker),
      log_(std::move(log)),
      web_(web),
      started_(started),
      configured_(std::chrono::system_clock::now()) {
  // The order is kept: pollers_[i] serves config_.lines[i], and a request's line index is used for
  // both.
  for (const auto& poller : pollers) pollers_.push_back(poller.get());
}

void Bridge::Reconfigure(const Config& next, std::vector<LinePoller*> pollers) {
  {
    // mutex_ is released before receiving_ is taken. Received takes them the other way round,
    // receiving_ and then mutex_ in TakeReload or Post, so holding both here could deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    // A reload that was left but not yet taken is overwritten: the latest configuration wins.
    reloaded_.emplace(next, std::move(pollers));
  }
  // A request that began before may still be on its way to an old poller;
  // any that begins later takes the new ones first.
  { std::lock_guard<std::mutex> wait(receiving_); }
  broker_.Wake();
}

// Runs on the broker thread, from Tick and at the start of Received, so a request is parsed and
// carried out against one configuration.
void Bridge::TakeReload(MqttClient& broker) {
  std::optional<std::pair<Config, std::vector<LinePoller*>>> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties reloaded_ under the lock, so each reload is taken once and the info is
    // published with the lock released.
    next.swap(reloaded_);
  }
  if (!next) return;
  // Configuration and pollers change together; with only one of them replaced, a line's index
  // could pick another line's poller.
  config_ = std::move(next->first);
  pollers_ = std::move(next->second);
  configured_ = std::chrono::system_clock::now();
  Connected(broker);
}

std::vector<std::string> Bridge::Filters() const {
  if (!config_.bridge.requests) return {};
  return {BridgeRequestFilter(config_.broker.prefix)};
}

// TakeReload calls this too, so that the retained info on the broker is replaced after a reload
// and not just at a new connection.
void Bridge::Connected(MqttClient& broker) {
  broker.Send(BridgeInfoTopic(config_.broker.prefix), BridgeInfo(config_, started_, configured_, web_), true);
}

// Even the broker thread queues its answers here, so SendOutbox is the one place that sends them,
// in the order they were posted. The caller must not hold mutex_, which is taken here and is not
// recursive.
void Bridge::Post(const Reply& reply, bool ok, const std::string& data, const std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back({reply.topic, ResponsePayload(ok, data, error, reply.transaction), reply.correlation});
  }
  broker_.Wake();
}

// The order matters: a waiting reload is taken first, then answers leave, and reload_ is called
// last. The flag is cleared before that call, so several reload requests within one turn lead to a
// single call.
void Bridge::Tick(MqttClient& broker) {
  TakeReload(broker);
  NoteDropped(false);
  SendOutbox(broker);
  // A reload makes the gateway's parts again: its answer goes out first.
  if (std::exchange(reload_due_, false)) reload_();
}

void Bridge::Closing(MqttClient& broker) {
  // Forced, since no later turn may come to log a count still inside the DropLogEvery interval.
  NoteDropped(true);
  SendOutbox(broker);
}

void Bridge::SendOutbox(MqttClient& broker) {
  std::vector<Answer> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping the queue out lets the line threads post while the sends go on; what they add waits
    // for the next call.
    answers.swap(outbox_);
  }
  // Each answer is one QoS 1 message; they are few (the rate limit, the
  // lines' bounded queues), so they go out even when the readings wait.
  for (const Answer& answer : answers) {
    // An answer that could not be sent is logged and not queued again.
    if (!broker.Answer(answer.topic, answer.payload, answer.correlation)) {
      log_("bridge: an answer on " + answer.topic.substr(0, MqttClient::EchoTopic) +
           " was lost with the broker connection");
    }
  }
}

// After a log line at time t, 30 drops by t + 0.4 s only add to the count; the first call at t + 1
// s or later logs 30 and starts again from 0. With force the interval is ignored, but a count of 0
// still logs nothing.
void Bridge::NoteDropped(bool force) {
  const auto now = steady_clock::now();
  if (dropped_ == 0 || (!force && now - dropped_logged_ < DropLogEvery)) return;
  log_("bridge: " + std::to_string(dropped_) + " request(s) beyond " +
       std::to_string(static_cast<int>(RequestsPerSecond)) + " a second dropped");
  dropped_ = 0;
  dropped_logged_ = now;
}

bool Bridge::Received(MqttClient& broker, const MqttClient::Incoming& message) {
  // Held until the request has been handed to its poller or answered. Reconfigure waits on this
  // mutex, and so knows that no request is still using the old pollers.
  std::lock_guard<std::mutex> receiving(receiving_);
  TakeReload(broker);
  // A topic that is not a bridge request gives false; from here on the message counts as handled,
  // whatever becomes of it.
  const auto name = BridgeRequestName(config_.broker.prefix, message.topic);
  if (!name) return false;
  if (!config_.bridge.requests) return true;
  // An empty retained message only removes a retained request: nothing was asked.
  if (message.retained && message.length == 0) return true;
  // The default topic stays in place when the requested one is refused or its properties are too
  // long, so the error still has somewhere to go.
  Reply reply{BridgeResponseTopic(config_.broker.prefix, *name), message.correlation, ""};
  std::string topic_problem;
  if (message.oversized_properties) {
    topic_problem = "the response topic or correlation data is longer than " +
                    std::to_string(MqttClient::MaxResponseProperty) + " bytes";
  } else if (message.response_topic) {
    topic_problem = ResponseTopicProblem(config_, *message.response_topic);
    if (topic_problem.empty()) reply.topic = *message.response_topic;
  }
  // A flood gets one error answer a second; the rest is dropped and counted in the log.
  const auto now = steady_clock::now();
  // The limit comes before the payload is parsed, so a flood costs little; for the same reason
  // this refusal cannot echo a transaction.
  if (!limit_.Take(now)) {
    if (now - refusal_answered_ >= DropLogEvery) {
      refusal_answered_ = now;
      Post(reply, false, "",
           "rate limited: the gateway takes " + std::to_string(static_cast<int>(RequestsPerSecond)) +
               " requests a second (" + std::to_string(static_cast<int>(RequestBurst)) +
               " at once); those beyond are dropped unanswered");
    } else {
      // Only requests left without any answer are counted; the one refused with an answer above is
      // not.
      ++dropped_;
      NoteDropped(false);
    }
    return true;
  }
  if (message.length > MqttClient::MaxSetPayload) {
    Post(reply, false, "",
         "the payload is " + std::to_string(message.length) + " bytes; a request takes at most " +
             std::to_string(MqttClient::MaxSetPayload));
    return true;
  }
  // Parsed even when the request will be refused below as retained or for its topic, so that the
  // refusal can echo the transaction.
  const ParsedRequest parsed = ParseRequest(config_, *name, message.payload);
  reply.transaction = parsed.transaction;
  if (message.retained) {
    Post(reply, false, "", "retained request ignored: a request is asked once; publish it without retain");
  } else if (!topic_problem.empty()) {
    Post(reply, false, "", topic_problem);
  } else if (!parsed.request) {
    Post(reply, false, "", parsed.error);
  } else {
    Carry(*parsed.request, reply);
  }
  return true;
}

void Bridge::Carry(const BridgeRequest& request, const Reply& reply) {
  switch (request.kind) {
    case RequestKind::Health: {
      if (!health_) {
        Post(reply, false, "", "health is not available");
        return;
      }
      // Without a line the answer covers all of them, which is how it can outgrow MaxAnswerBytes
      // (262144 bytes).
      const std::string data = health_(request.line);
      if (data.size() > MaxAnswerBytes) {
        Post(reply, false, "",
             "the health of every line is " + std::to_string(data.size()) + " bytes, beyond the " +
                 std::to_string(MaxAnswerBytes) + " an answer holds: ask for one line, {\"line\": NAME}");
        return;
      }
      Post(reply, true, data, "");
      return;
    }
    case RequestKind::Read:
      StartRead(request, reply);
      return;
    case RequestKind::Scan:
      StartScan(request, reply);
      return;
    case RequestKind::Reload: {
      if (!reload_) {
        Post(reply, false, "", "reload is not available");
        return;
      }
      log_("bridge: reload requested");
      Post(reply, true, "{\"reload\":\"requested\"}", "");
      // Only noted here, because Received still holds receiving_ and a Reconfigure would wait for
      // it. Tick makes the call once the answer has been sent.
      reload_due_ = true;
      return;
    }
  }
}

void Bridge::StartRead(const BridgeRequest& request, const Reply& reply) {
  // ParseRequest has already required a known line, a configured module and a read operation,
  // against this same config_, so index and op are set.
  const std::size_t index = *request.line;
  const LineConfig& line = config_.lines[index];
  const korvane::Operation* op = request.op;
  const ModuleConfig* module = ModuleAt(line, request.address);
  // Every answer to the read, refusals included, starts with these keys, so the client can tell
  // which read it belongs to.
  Json head = {{"line", line.name}, {"address", request.address}, {"op", std::string(op->key)}};
  if (op->takes_channel) head["channel"] = request.channel;
  // A copy: a reload may replace the configuration while the read waits for its turn.
  std::optional<ChannelDescription> description;
  if (const ChannelDescription* described =
          module != nullptr ? Described(*module, op->key, request.channel) : nullptr) {
    description = *described;
  }
  LinePoller::ReadRequest read;
  read.address = request.address;
  read.op = op;
  read.channel = request.channel;
  // Everything but this is captured by value: the callback runs later on the line's thread, which
  // must not look at config_.
  read.done = [this, reply, head, op, description](const korvane::OpResult& result, const std::string& refused) {
    Json data = head;
    if (!refused.empty()) {
      Post(reply, false, Dump(data), refused);
      return;
    }
    const MqttClient::Reading reading{result.status, result.values[0], std::chrono::system_clock::now()};
    // A Reading holds a single value, so operations with several build their own answer: the
    // values only on success, the status and time in both cases.
    if (op->readings > 1) {
      if (result.status == StatusOk) {
        data["values"] = Json::array();
        for (std::size_t i = 0; i < op->readings; ++i) data["values"].push_back(result.values[i]);
      }
      data["status"] = std::string(StatusName(result.status));
      data["ts"] = IsoTimestamp(reading.at);
    } else {
      // The reading as its topic's payload says it: in units where the channel is described.
      const Json payload =
          Json::parse(MqttClient::Payload(reading, description ? &*description : nullptr), nullptr, false);
      // Text that does not parse gives a discarded value, not an exception, and the answer then
      // holds just the head.
      if (payload.is_object()) data.update(payload);
    }
    if (result.status == StatusOk) {
      Post(reply, true, Dump(data), "");
    } else {
      // A failed exchange is an error answer that still carries its data, so the status can be
      // read by a program too.
      Post(reply, false, Dump(data),
           std::string(StatusName(result.status)) + ": " + std::string(korvane::StatusText(result.status)));
    }
  };
  // A refusal returned at once is answered here; one that comes later reaches the callback as its
  // refused text.
  if (const auto refusal = pollers_[index]->SubmitRead(std::move(read))) {
    Post(reply, false, Dump(head), refusal->why);
  }
}

void Bridge::StartScan(const BridgeRequest& request, const Reply& reply) {
  const std::size_t index = *request.line;
  bool busy = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // insert tells in one step whether the name was already there. Names are used, not indexes,
    // because a reload may renumber the lines while a scan goes on.
    busy = !scanning_.insert(config_.lines[index].name).second;
  }
  // Tested after the lock is released, since Post takes mutex_ itself.
  if (busy) {
    Post(reply, false, "", "a scan of line " + config_.lines[index].name + " is under way; one at a time per line");
    return;
  }
  // Shared because each probe's callback holds the scan; it is freed once the last callback is
  // gone.
  auto scan = std::make_shared<Scan>();
  scan->line = config_.lines[index];
  scan->poller = pollers_[index];
  scan->first = request.first;
  scan->next = request.first;
  scan->last = request.last;
  scan->reply = reply;
  log_("bridge: scanning line " + config_.lines[index].name + " from " + std::to_string(request.first) + " to " +
       std::to_string(request.last));
  ProbeNext(scan);
}

void Bridge::ProbeNext(const std::shared_ptr<Scan>& scan) {
  const LineConfig& line = scan->line;
  while (scan->next <= scan->last && ModuleAt(line, scan->next) != nullptr) ++scan->next;
  // With first 0, last 3 and a module configured at 1, the probes go to 0, 2 and 3, and next
  // reaches 4 here.
  if (scan->next > scan->last) {
    FinishScan(*scan, "");
    return;
  }
  LinePoller::ReadRequest probe;
  probe.address = scan->next;
  probe.op = &korvane::OperationOf(korvane::Op::DigIn);
  probe.channel = 0;
  // Runs on the line's thread and uses only the scan, never config_ or pollers_.
  probe.done = [this, scan](const korvane::OpResult& result, const std::string& refused) {
    if (!refused.empty()) {
      FinishScan(*scan, refused);
      return;
    }
    // A lost port would fail at every remaining address too, so the scan ends here with what it
    // has found.
    if (result.status == StatusPortNotOpen) {
      FinishScan(*scan, "line " + scan->line.name + " is lost");
      return;
    }
    ++scan->probed;
    // An "ER" or a reply that cannot be read is still something at that address.
    if (result.status != StatusNoReply) {
      scan->found.push_back({{"address", scan->next}, {"status", std::string(StatusName(result.status))}});
    }
    ++scan->next;
    // Each address is a queued read of its own, submitted only when the one before has ended.
    ProbeNext(scan);
  };
  if (const auto refusal = scan->poller->SubmitRead(std::move(probe))) FinishScan(*scan, refusal->why);
}

void Bridge::FinishScan(const Scan& scan, const std::string& error) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - scan.started).count();
  // A scan that stopped early reports the same data, so what it found before the error is not
  // lost.
  const Json data = {
      {"line", scan.line.name}, {"first", scan.first}, {"last", scan.last}, {"probed", scan.probed}, {"ms", ms},
      {"found", scan.found}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The name goes before the answer is posted: a client that asks for another scan on receiving
    // it is not told that one is under way.
    scanning_.erase(scan.line.name);
  }
  log_("bridge: scan of line " + scan.line.name + (error.empty() ? " done: " : " stopped: ") +
       std::to_string(scan.found.size()) + " found in " + std::to_string(ms) + " ms" +
       (error.empty() ? "" : " (" + error + ")"));
  Post(scan.reply, error.empty(), Dump(data), error);
}

}  // namespace korvane::cli::serve
