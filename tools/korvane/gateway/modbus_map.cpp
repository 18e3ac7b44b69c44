// SPDX-License-Identifier: MIT
#include "gateway/modbus_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <tuple>

#include "common/args.h"
#include "korvane/analog.h"
#include "korvane/korvane.h"
#include "korvane/lines/line_url.h"

namespace korvane::cli::serve::modbus {
namespace {

// Turns a line's configuration into a lookup from Modbus unit, table and address to a module's
// channel, and holds the latest value behind each mapped address. The RegisterMap constructor
// numbers the mapped addresses as cells; Find reaches a cell number from a request's address,
// CellOf and FloatCellOf from a topic, and ValueTable files its values under the same number.
// Offer converts a reading to register words, and GetAll hands them out with the module's
// availability taking precedence. The map does not change once constructed, so lookups take no
// lock, while the values and availability are guarded by ValueTable's mutex. For a new
// configuration, Keep moves values from the old table to the new one before that one is shared.
constexpr int TableSize(Table table) {
  switch (table) {
    case Table::Coils:
      return CoilCount;
    case Table::DiscreteInputs:
      return DiscreteInputCount;
    case Table::HoldingRegisters:
      return HoldingRegisterCount;
    case Table::InputRegisters:
      return InputRegisterCount;
  }
  return 0;
}

constexpr std::string_view TableName(Table table) {
  switch (table) {
    case Table::Coils:
      return "coils";
    case Table::DiscreteInputs:
      return "discrete inputs";
    case Table::HoldingRegisters:
      return "holding registers";
    case Table::InputRegisters:
      return "input registers";
  }
  return "?";
}

// The topic operations: rows of the core's table, whose keys outlive the
// reading that named them; -1 for anything else.
int OpIndex(std::string_view op) {
  // The pointer difference is a row number because FindOperation returns a pointer into the
  // Operations() table itself.
  const korvane::Operation* row = korvane::FindOperation(op);
  return row == nullptr ? -1 : static_cast<int>(row - korvane::Operations().data());
}

// Packs a topic into one hash key: the address from bit 32 up, the operation's row from bit 24,
// the channel in the low 24 bits. Address 1, row 2, channel 3 gives 0x102000003. A module-wide
// reading's channel -1 becomes 0xFFFFFF, clear of real channel numbers. The row must not be
// negative, or its sign bits would overwrite the address.
std::uint64_t TopicKey(std::int32_t address, int op, std::int32_t channel) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(address)) << 32) |
         (static_cast<std::uint64_t>(op) << 24) | (static_cast<std::uint32_t>(channel) & 0xFFFFFFu);
}

bool IsOutput(std::string_view op) { return op == AoutKey() || op == DoutKey(); }

}  // namespace

// Meant for a status that is not ok: StatusOk is not singled out here and would come back as
// ServerDeviceFailure.
std::uint8_t ExceptionFor(std::int32_t status) {
  if (status == StatusNoReply || status == StatusPortNotOpen) return GatewayTargetFailed;
  if (status == StatusQueueFull) return ServerDeviceBusy;
  return ServerDeviceFailure;
}

// On failure the parser's own reason is wrapped into the message, so `why` must not be null.
std::optional<Endpoint> ParseEndpoint(std::string_view text, std::string* why) {
  std::string reason;
  const std::optional<LineUrl> address = ParseServerAddress(text, &reason);
  if (!address) {
    *why = "'" + std::string(text) + "' is not HOST:PORT (" + reason + "), e.g. \"127.0.0.1:1502\" or \"[::1]:1502\"";
    return std::nullopt;
  }
  return Endpoint{address->host, address->port};
}

RegisterMap::RegisterMap(const LineConfig& line) : low_first_(line.modbus_low_first) {
  // The array has no initializer of its own, and the lookups take -1 to mean that no module has
  // this unit id.
  std::fill(std::begin(unit_index_), std::end(unit_index_), -1);
  for (const ModuleConfig& module : line.modules) {
    // The address indexes unit_index_, which has 256 entries.
    if (module.address < 0 || module.address > 255) continue;
    // The size before the push_back below is the position this unit will get.
    unit_index_[module.address] = static_cast<int>(units_.size());
    Unit unit;
    unit.module = &module;
    // Table counts from 1 and the array from 0, hence t + 1 here and Table - 1 in the lookups.
    for (int t = 0; t < 4; ++t)
      unit.tables[t].assign(static_cast<std::size_t>(TableSize(static_cast<Table>(t + 1))), -1);
    // The unit has to be in units_ before the first Add, which finds it there through unit_index_.
    units_.push_back(std::move(unit));
    for (const Read& read : module.reads) {
      const bool ain8 = read.op == korvane::Op::AD8In;
      // The module-wide analog read is mapped under the single-channel operation's key, one cell
      // per channel, so both ways of polling an input fill the same cell. If both are configured,
      // Add ignores the second claim.
      const korvane::Operation& row = ain8 ? korvane::OperationOf(korvane::Op::ADIn) : read.row();
      for (const Placement& place : Layout) {
        if (place.op != row.op) continue;
        if (ain8) {
          for (std::int32_t c = 0; c < static_cast<std::int32_t>(read.row().readings); ++c) {
            Add(module, place.table, place.base + c, row.key, c);
          }
        } else if (row.takes_channel) {
          // For example, dinx 3 lands at discrete input 256 + 3 = 259.
          Add(module, place.table, place.base + read.channel, row.key, read.channel);
        } else {
          // A module-wide word is filed under channel -1, so a reading must be offered with that
          // channel to find it.
          Add(module, place.table, place.base, row.key, -1);
        }
      }
    }
    for (const std::int32_t c : module.aout_channels) Add(module, Table::HoldingRegisters, c, AoutKey(), c);
    for (const std::int32_t c : module.dout_channels) Add(module, Table::Coils, c, DoutKey(), c);
    // Described analog channels get a second mapping, in units, beside their counts. Channel 3
    // takes registers 1000 + 6 and 1000 + 7. The halves are added one after the other, so their
    // cells are neighbours; Offer relies on this when it writes the second half at the first one's
    // index plus one.
    for (const ChannelDescription& d : module.channels) {
      if (!d.analog()) continue;
      const Table table = d.op == AoutKey() ? Table::HoldingRegisters : Table::InputRegisters;
      const std::string_view key = d.op == AoutKey() ? AoutKey() : korvane::OperationOf(korvane::Op::ADIn).key;
      for (int half = 0; half < 2; ++half)
        Add(module, table, FloatBase + 2 * d.channel + half, key, d.channel, half, &d);
    }
  }
}

// The value is narrowed to float first, so digits beyond float precision are lost. 1.0 is
// 0x3F800000: the words are 0x3F80, 0x0000, or 0x0000, 0x3F80 with low_first.
std::array<std::uint16_t, 2> FloatWords(double value, bool low_first) {
  const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
  const auto high = static_cast<std::uint16_t>(bits >> 16);
  const auto low = static_cast<std::uint16_t>(bits & 0xFFFF);
  return low_first ? std::array<std::uint16_t, 2>{low, high} : std::array<std::uint16_t, 2>{high, low};
}

double FloatOfWords(std::uint16_t first, std::uint16_t second, bool low_first) {
  // Widened to 32 unsigned bits before the shift, since a 16-bit word would be promoted to int and
  // could shift into the sign bit.
  const std::uint32_t high = low_first ? second : first;
  const std::uint32_t low = low_first ? first : second;
  return static_cast<double>(std::bit_cast<float>((high << 16) | low));
}

// Claims one address for a channel. The first claim wins, and a refused one returns before
// anything is stored, so no topic points to a missing cell. `op` must name a row of the core's
// table, because its index is used directly.
void RegisterMap::Add(const ModuleConfig& module, Table table, int address, std::string_view op, std::int32_t channel,
                      int half, const ChannelDescription* described) {
  Unit& unit = units_[static_cast<std::size_t>(unit_index_[module.address])];
  std::vector<int>& addresses = unit.tables[static_cast<int>(table) - 1];
  if (address < 0 || address >= static_cast<int>(addresses.size()) ||
      addresses[static_cast<std::size_t>(address)] >= 0) {
    return;  // beyond the table (a channel the map has no room for), or mapped already
  }
  const int op_index = OpIndex(op);
  // The size before the push_back at the end is the new cell's index, so the three uses of it must
  // stay ahead of that call.
  addresses[static_cast<std::size_t>(address)] = static_cast<int>(cells_.size());
  // Counts and float32 cells of one topic share a key, so they need separate maps. The second half
  // is entered in neither; it is reached from the first.
  if (half < 0) by_topic_[TopicKey(module.address, op_index, channel)] = static_cast<int>(cells_.size());
  if (half == 0) floats_by_topic_[TopicKey(module.address, op_index, channel)] = static_cast<int>(cells_.size());
  cells_.push_back({&module, korvane::Operations()[static_cast<std::size_t>(op_index)].key, channel, half, described});
}

const ModuleConfig* RegisterMap::Module(int unit) const {
  if (unit < 0 || unit > 255 || unit_index_[unit] < 0) return nullptr;
  return units_[static_cast<std::size_t>(unit_index_[unit])].module;
}

// The result is an index for cell() and for ValueTable; -1 covers an unknown unit, an address
// beyond the table and a hole alike.
int RegisterMap::Find(int unit, Table table, int address) const {
  if (unit < 0 || unit > 255 || unit_index_[unit] < 0) return -1;
  const std::vector<int>& addresses =
      units_[static_cast<std::size_t>(unit_index_[unit])].tables[static_cast<int>(table) - 1];
  if (address < 0 || address >= static_cast<int>(addresses.size())) return -1;
  return addresses[static_cast<std::size_t>(address)];
}

// The block is one span from the first to the last mapped address, whatever lies between. With ain
// 0 and its float32 pair mapped it runs from 0 to 1001, so address 500 counts as inside.
bool RegisterMap::InsideBlock(int unit, Table table, int address) const {
  if (unit < 0 || unit > 255 || unit_index_[unit] < 0) return false;
  const std::vector<int>& addresses =
      units_[static_cast<std::size_t>(unit_index_[unit])].tables[static_cast<int>(table) - 1];
  const auto mapped = [](int cell) { return cell >= 0; };
  const auto first = std::find_if(addresses.begin(), addresses.end(), mapped);
  const auto last = std::find_if(addresses.rbegin(), addresses.rend(), mapped);
  if (first == addresses.end()) return false;
  // The reverse iterator is turned back into a forward index: with 5 the highest mapped address of
  // 32, rend - last is 6, less 1 is 5.
  return address >= first - addresses.begin() && address <= addresses.rend() - last - 1;
}

int RegisterMap::CellOf(std::int32_t address, std::string_view op, std::int32_t channel) const {
  const int op_index = OpIndex(op);
  // An unknown operation must stop here, as TopicKey cannot take a negative row.
  if (op_index < 0) return -1;
  const auto it = by_topic_.find(TopicKey(address, op_index, channel));
  return it == by_topic_.end() ? -1 : it->second;
}

int RegisterMap::FloatCellOf(std::int32_t address, std::string_view op, std::int32_t channel) const {
  const int op_index = OpIndex(op);
  if (op_index < 0) return -1;
  const auto it = floats_by_topic_.find(TopicKey(address, op_index, channel));
  return it == floats_by_topic_.end() ? -1 : it->second;
}

std::string RegisterMap::Describe() const {
  std::string text;
  for (const Unit& unit : units_) {
    for (const Table table : {Table::InputRegisters, Table::DiscreteInputs, Table::Coils, Table::HoldingRegisters}) {
      // Each table in runs of one operation: "input registers 0-7 (ain 0-7), 256 (din16)".
      std::string line;
      const std::vector<int>& addresses = unit.tables[static_cast<int>(table) - 1];
      std::vector<int> run;
      std::vector<int> channels;
      std::string_view run_op;
      bool run_float = false;
      // Writes out the run gathered so far and starts an empty one. A channel of -1 is a
      // module-wide word, which is shown without a channel list.
      auto flush = [&] {
        if (run.empty()) return;
        if (!line.empty()) line += ", ";
        line += ChannelListText(run) + " (" + std::string(run_op) +
                (channels.front() >= 0 ? " " + ChannelListText(channels) : "") +
                (run_float ? " in units, float32" : "") + ")";
        run.clear();
        channels.clear();
      };
      for (int a = 0; a < static_cast<int>(addresses.size()); ++a) {
        const int index = addresses[static_cast<std::size_t>(a)];
        if (index < 0) continue;
        const Cell& c = cells_[static_cast<std::size_t>(index)];
        // The finished run is flushed before run_op and run_float take the new cell's values,
        // since flush still prints the old ones. Holes do not end a run; only a change of
        // operation or of form does.
        if (c.op != run_op || (c.half >= 0) != run_float) flush();
        run_op = c.op;
        run_float = c.half >= 0;
        run.push_back(a);
        // A float32 pair has two registers but one channel, so the second half adds none.
        if (c.half <= 0) channels.push_back(c.channel);
      }
      // The last run has no following cell to trigger its flush.
      flush();
      if (!line.empty()) {
        text += "    unit " + std::to_string(unit.module->address) + " " + std::string(TableName(table)) + " " + line +
                "\n";
      }
    }
  }
  return text;
}

// The map is kept by reference and must outlive the table; values_ runs parallel to its cells.
ValueTable::ValueTable(const RegisterMap& map) : map_(map), values_(map.size()) {
  // Starting as ok lets each cell's own initial status show until an availability is offered.
  availability_.fill(StatusOk);
  for (std::size_t i = 0; i < map.size(); ++i) {
    // Nothing polled yet reads as a module that has not answered yet; an
    // output as one the gateway has not set.
    values_[i].status =
        IsOutput(map.cell(static_cast<int>(i)).op) ? std::int32_t{StatusNotSetYet} : std::int32_t{StatusNoReply};
  }
}

void ValueTable::Offer(std::int32_t address, std::string_view op, std::int32_t channel, std::int32_t status,
                       double value) {
  // Availability is stored apart from the values, so a module going offline does not erase them.
  if (op == "status") {
    if (address < 0 || address >= static_cast<std::int32_t>(availability_.size())) return;
    std::lock_guard<std::mutex> lock(mutex_);
    availability_[static_cast<std::size_t>(address)] = status;
    return;
  }
  const int index = map_.CellOf(address, op, channel);
  if (index < 0) return;
  const int in_units = map_.FloatCellOf(address, op, channel);
  if (in_units >= 0) {
    // The counts in units (an aout's as sent to the module), as a float32.
    const ChannelDescription& d = *map_.cell(in_units).described;
    const bool aout = op == AoutKey();
    // The scaling is defined on counts, so an aout's value is first converted to the counts the
    // module was sent.
    const double counts = aout ? korvane::DAOutValue(static_cast<float>(value)) : value;
    const auto words = FloatWords(d.scaling.Value(counts), map_.low_first());
    // Both halves are written under one lock, so a GetAll for the pair cannot mix two readings.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int half = 0; half < 2; ++half)
      values_[static_cast<std::size_t>(in_units) + static_cast<std::size_t>(half)] = {status, words[half]};
  }
  Value v{status, 0};
  if (status == StatusOk) {
    double number = value;
    // An input state or a digital output's state is one bit.
    const korvane::Operation* row = korvane::FindOperation(op);
    const bool aout = row != nullptr && row->op == korvane::Op::DAOut;
    const bool bit = row != nullptr && (row->bits || row->op == korvane::Op::DigOut);
    if (aout) number = korvane::DAOutValue(static_cast<float>(value));  // what the module was sent
    // A bit is 1 for any nonzero value. Other numbers must be whole and lie from -32768 to 65535,
    // which takes in both signed and unsigned 16-bit readings: -5 is stored as 0xFFFB, the same
    // word as 65531, so the client has to know which it is reading.
    if (bit) {
      v.word = value != 0 ? 1 : 0;
    } else if (std::isfinite(number) && number == std::nearbyint(number) && number >= -32768 && number <= 65535) {
      // Negative readings as the 16-bit two's complement.
      v.word = static_cast<std::uint16_t>(static_cast<std::int32_t>(number) & 0xFFFF);
    } else {
      // NaN, infinities, fractions and numbers out of range end here; the word stays 0 and
      // ExceptionFor answers ServerDeviceFailure.
      v.status = StatusDoesNotFit;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  values_[static_cast<std::size_t>(index)] = v;
}

// Cell indexes and module pointers differ between two maps, so cells are matched by address,
// operation, channel and half. Words are copied as they stand, float32 halves included, and a cell
// with no counterpart keeps its initial status.
void ValueTable::Keep(const ValueTable& before, const std::vector<std::int32_t>& kept) {
  using Key = std::tuple<std::int32_t, std::string_view, std::int32_t, int>;
  const auto key = [](const Cell& c) { return Key{c.module->address, c.op, c.channel, c.half}; };
  const auto wanted = [&](std::int32_t address) { return std::find(kept.begin(), kept.end(), address) != kept.end(); };
  std::map<Key, std::size_t> cells;
  for (std::size_t i = 0; i < before.map_.size(); ++i) {
    const Cell& c = before.map_.cell(static_cast<int>(i));
    if (wanted(c.module->address)) cells.emplace(key(c), i);
  }
  // Only the old table is locked, since it may still be in use; this one must not be visible to
  // another thread yet.
  std::lock_guard<std::mutex> lock(before.mutex_);
  for (std::size_t i = 0; i < map_.size(); ++i) {
    const auto was = cells.find(key(map_.cell(static_cast<int>(i))));
    if (was != cells.end()) values_[i] = before.values_[was->second];
  }
  for (const std::int32_t address : kept) {
    if (address >= 0 && address < static_cast<std::int32_t>(availability_.size())) {
      availability_[static_cast<std::size_t>(address)] = before.availability_[static_cast<std::size_t>(address)];
    }
  }
}

Value ValueTable::Get(int cell) const {
  Value value;
  // Going through GetAll applies the same rules for holes and availability to a single cell.
  GetAll(&cell, 1, &value);
  return value;
}

void ValueTable::GetAll(const int* cells, std::size_t count, Value* out) const {
  // One lock for the whole request gives the caller a snapshot of a single moment.
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    // A hole reads as zero; a cell of a module that is offline or on a lost
    // line as why it is not there.
    if (cells[i] < 0) {
      out[i] = Value{StatusOk, 0};
      continue;
    }
    out[i] = values_[static_cast<std::size_t>(cells[i])];
    const std::int32_t address = map_.cell(cells[i]).module->address;
    if (address >= 0 && address < static_cast<std::int32_t>(availability_.size()) &&
        availability_[static_cast<std::size_t>(address)] != StatusOk) {
      // Only the copy handed out is replaced; the stored value shows again once the availability
      // is back to ok.
      out[i] = {availability_[static_cast<std::size_t>(address)], 0};
    }
  }
}

}  // namespace korvane::cli::serve::modbus
