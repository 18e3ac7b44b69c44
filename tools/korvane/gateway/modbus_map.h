// SPDX-License-Identifier: MIT
// The register map of a line's Modbus TCP server: which Modbus address of
// which unit (the module's address) stands for which of the module's
// channels, built from the line's configuration, and the table of the
// latest value of every mapped address, filled from what polling and sets
// produce. Only what a module's `read` entries and `outputs` name is mapped.
//
//   input registers   N (0-255)  ain N, as the module reports it
//                     256        din16, the 16-bit input word
//                     257        din4, the 4-bit input word
//   discrete inputs   N (0-255)  din N
//                     256 + N    dinx N
//   coils             N (0-31)   dout N (DigOut)
//   holding registers N (0-7)    aout N (DAOut)
//   input registers   1000 + 2N, 1001 + 2N   a described ain N in its units, float32
//   holding registers 1000 + 2N, 1001 + 2N   a described aout N in its units, float32
//
// A float32 is IEEE-754 in two registers, the high word first (the line's
// modbus_word_order = "low_first": the low word first).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/config.h"

namespace korvane::cli::serve::modbus {

// The four tables of the protocol, numbered as their read functions.
enum class Table { Coils = 1, DiscreteInputs = 2, HoldingRegisters = 3, InputRegisters = 4 };

// The size of each table: the highest address it may map, plus one.
constexpr int CoilCount = 32;
constexpr int DiscreteInputCount = 512;
// Where the float32 block starts in the input and the holding registers:
// clear of the counts (0-257), and a round number to find.
constexpr int FloatBase = 1000;
constexpr int HoldingRegisterCount = FloatBase + 2 * 8;
constexpr int InputRegisterCount = FloatBase + 2 * 256;
constexpr int Din16Register = 256;
constexpr int Din4Register = 257;
constexpr int DinxInputBase = 256;

// Where the readings of each of the core's reads land: a channel's reading at
// `base` plus the channel, a module-wide word at `base`. The module-wide
// analog read (AD8In) lands where the analog inputs 0-7 do. This is the
// server's own register layout, not a fact of the protocol: a read missing
// here is not mapped.
struct Placement {
  korvane::Op op;
  Table table;
  int base;
};
inline constexpr Placement Layout[] = {
    {korvane::Op::ADIn, Table::InputRegisters, 0},
    {korvane::Op::DigIn, Table::DiscreteInputs, 0},
    {korvane::Op::DigInExt, Table::DiscreteInputs, DinxInputBase},
    {korvane::Op::Dig4In, Table::InputRegisters, Din4Register},
    {korvane::Op::Dig16In, Table::InputRegisters, Din16Register},
};

// The protocol's exception codes that the server gives.
constexpr std::uint8_t IllegalFunction = 0x01;
constexpr std::uint8_t IllegalDataAddress = 0x02;
constexpr std::uint8_t IllegalDataValue = 0x03;
constexpr std::uint8_t ServerDeviceFailure = 0x04;
constexpr std::uint8_t ServerDeviceBusy = 0x06;
constexpr std::uint8_t GatewayPathUnavailable = 0x0A;
constexpr std::uint8_t GatewayTargetFailed = 0x0B;

// Statuses of the table beyond the core's: an output that no set reached
// yet, a reading that does not fit a register, a set the line's queue had
// no room for. Positive, so that they never meet a core status (0 and below)
// in the table's int32_t status.
enum TableStatus : std::int32_t { StatusNotSetYet = 1, StatusDoesNotFit = 2, StatusQueueFull = 3 };

// The exception for a status that is not ok: 0B when the module gave no
// reply or its line is lost, 06 when the queue was full, 04 otherwise ("ER",
// an unreadable reply, a value that does not fit, an output never set).
std::uint8_t ExceptionFor(std::int32_t status);

// "HOST:PORT" or "[V6ADDRESS]:PORT": the host as written and the port.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<Endpoint> ParseEndpoint(std::string_view text, std::string* why);

// One mapped address: the module and its channel behind it.
struct Cell {
  const ModuleConfig* module = nullptr;
  std::string_view op;  // "ain", "din", "dinx", "din4", "din16", "aout", "dout"
  std::int32_t channel = -1;
  // -1: the counts; 0, 1: the first and second register of the value in
  // units as a float32, of the channel's description.
  int half = -1;
  const ChannelDescription* described = nullptr;
};

// The two registers of `value` as a float32, in the line's word order; and back.
std::array<std::uint16_t, 2> FloatWords(double value, bool low_first);
double FloatOfWords(std::uint16_t first, std::uint16_t second, bool low_first);

// The latest value of a cell: a status and, when ok, the 16-bit word (0 or
// 1 for the bit tables).
struct Value {
  std::int32_t status = 0;
  std::uint16_t word = 0;
};

class RegisterMap {
 public:
  // `line` must outlive the map.
  explicit RegisterMap(const LineConfig& line);

  // The module at unit id `unit`; null when the line has none.
  const ModuleConfig* Module(int unit) const;
  // The cell at `address` of `table` for `unit`; -1 when it is not mapped.
  int Find(int unit, Table table, int address) const;
  // `address` lies between the lowest and the highest mapped address of
  // `table` for `unit` (a hole in its block when it is not mapped itself).
  bool InsideBlock(int unit, Table table, int address) const;
  // The cell that a reading of the module at `address` for topic `op` and
  // `channel` fills; -1 when none does.
  int CellOf(std::int32_t address, std::string_view op, std::int32_t channel) const;
  // The first of the two float32 cells of that topic (the second follows it); -1 when it has none.
  int FloatCellOf(std::int32_t address, std::string_view op, std::int32_t channel) const;
  bool low_first() const noexcept { return low_first_; }
  const Cell& cell(int index) const { return cells_[static_cast<std::size_t>(index)]; }
  std::size_t size() const noexcept { return cells_.size(); }

  // The map as `--check` shows it: one line per unit and table.
  std::string Describe() const;

 private:
  struct Unit {
    const ModuleConfig* module = nullptr;
    std::vector<int> tables[4];  // by Table - 1: the cell of each address, -1 where none
  };
  void Add(const ModuleConfig& module, Table table, int address, std::string_view op, std::int32_t channel,
           int half = -1, const ChannelDescription* described = nullptr);

  std::vector<Cell> cells_;
  std::vector<Unit> units_;
  int unit_index_[256];  // into units_, -1 where no module is
  std::unordered_map<std::uint64_t, int> by_topic_;
  std::unordered_map<std::uint64_t, int> floats_by_topic_;
  bool low_first_ = false;
};

// The latest value of every cell of a map: written from the line's thread,
// read from the server's, each under its own short lock. While a module is
// offline or its line lost, every cell of it, outputs included, reads as
// that status; its own values come back with the module.
class ValueTable {
 public:
  explicit ValueTable(const RegisterMap& map);
  // What polling or a set gave for a topic (the poller's observer); op
  // "status" is the module's availability.
  void Offer(std::int32_t address, std::string_view op, std::int32_t channel, std::int32_t status, double value);
  Value Get(int cell) const;
  // Copies the values of `cells` into `out` (same length) under one lock; a
  // cell of -1 (a hole that reads as zero) is 0, ok.
  void GetAll(const int* cells, std::size_t count, Value* out) const;
  // Takes the values (and availability) of the modules at `kept` from
  // `before`, a table of another map: each cell from the cell of the same
  // topic there. Before this table is shared.
  void Keep(const ValueTable& before, const std::vector<std::int32_t>& kept);

 private:
  const RegisterMap& map_;
  mutable std::mutex mutex_;
  std::vector<Value> values_;
  std::array<std::int32_t, 256> availability_{};  // by address: StatusOk, or why the module is not there
};

}  // namespace korvane::cli::serve::modbus
