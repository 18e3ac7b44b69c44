// SPDX-License-Identifier: MIT
// The Modbus server's configuration and register map, in-process: the
// `modbus` key, which address of which table stands for which channel, and
// how a reading or a set result turns into a register's value or exception.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/modbus.h"
#include "gateway/modbus_map.h"
#include "korvane/korvane.h"

namespace korvane::cli::serve::modbus {
namespace {

// Checks the way from a line's TOML to what a Modbus client is answered. ParseConfig gives a
// line's configuration, RegisterMap built from it turns unit, table and address into a cell index,
// and ValueTable built on that map takes readings by module, op and channel through Offer and
// returns a status and word by cell through Get. ExceptionFor turns a status that is not ok into
// an exception code. The tests share this text: its channels reappear in the expected cells and in
// the Summary, and the float test cuts it just before module 4, so they have to be changed
// together.
const std::string Plant = R"([[line]]
name = "bench"
device = "/dev/ttyUSB0"
modbus = "127.0.0.1:1502"
modbus_idle = 5

[[line.module]]
address = 1
read = ["ain 0-2,5 every 250ms", "din16 every 100ms", "din 0-1 every 1s", "dinx 3 every 1s"]
outputs = ["aout 0-1", "dout 16-17"]

[[line.module]]
address = 4
read = ["ain8 every 2s", "din4 every 1s"]
)";

TEST(ModbusConfig, TheModbusKeyNamesHostAndPortAndNothingElse) {
  struct Case {
    std::string value;
    bool ok;
    std::string host;
    int port;
  };
  // Ports run from 1 to 65535, so 0 and 65536 are the refused neighbours. An IPv6 address needs
  // brackets, since its own colons would leave the port ambiguous, and the brackets are not part
  // of the host returned.
  const std::vector<Case> cases{
      {"127.0.0.1:1502", true, "127.0.0.1", 1502},
      {"plc-gw.plant:502", true, "plc-gw.plant", 502},
      {"[::1]:1502", true, "::1", 1502},
      {"0.0.0.0:502", true, "0.0.0.0", 502},
      {":502", false, "", 0},
      {"1502", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:15x", false, "", 0},
      {"::1:1502", false, "", 0},
      {"[::1:1502", false, "", 0},
      {"127.0.0.1 :1502", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto endpoint = ParseEndpoint(c.value, &why);
    // An ASSERT, because the lines below dereference the endpoint and would have nothing to read
    // if parsing had failed unexpectedly.
    ASSERT_EQ(endpoint.has_value(), c.ok) << c.value << ": " << why;
    if (!c.ok) continue;
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
  }
  // The reasons are those of a line URL's HOST:PORT, one parser for both.
  for (const auto& [value, reason] :
       {std::pair{"::1:1502", "[addr]:port"}, std::pair{"127.0.0.1:0", "out of range"},
        std::pair{"127.0.0.1:1502/", "text after the port"}, std::pair{"plc\tgw:502", "bad character"}}) {
    std::string why;
    EXPECT_FALSE(ParseEndpoint(value, &why)) << value;
    // Only a fragment of the reason is matched, so the wording around it may change.
    EXPECT_NE(why.find(reason), std::string::npos) << value << ": " << why;
  }
  // In a file: refused with its line, and no default when the key is absent.
  try {
    // The modbus key is the fourth line of this text, which is the line number the error has to
    // carry.
    ParseConfig(
        "[[line]]\nname = \"a\"\ndevice = \"/dev/null\"\nmodbus = \"1502\"\n[[line.module]]\naddress = 1\n"
        "read = [\"ain 0 every 1s\"]\n",
        "plant.toml");
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    EXPECT_NE(std::string(error.what()).find("plant.toml:4: line.modbus: "), std::string::npos) << error.what();
  }
  const Config config = ParseConfig(Plant, "plant.toml");
  EXPECT_EQ(config.lines[0].modbus, "127.0.0.1:1502");
  EXPECT_EQ(config.lines[0].modbus_idle_s, 5u);
  const Config without = ParseConfig(
      "[[line]]\nname = \"a\"\ndevice = \"/dev/null\"\n[[line.module]]\naddress = 1\nread = [\"ain 0 every 1s\"]\n",
      "x");
  // An empty string is how an absent key shows, and the Summary then has nothing to say about
  // Modbus.
  EXPECT_EQ(without.lines[0].modbus, "");
  EXPECT_EQ(Summary(without.lines[0]), "");
}

TEST(ModbusMap, MapsWhatTheReadsAndOutputsConfigureAndNothingElse) {
  const Config config = ParseConfig(Plant, "plant.toml");
  const RegisterMap map(config.lines[0]);
  struct Case {
    int unit;
    Table table;
    int address;
    std::string op;  // empty: not mapped
    int channel;
  };
  // Numbered channels sit at their own number, with dinx shifted by 256, so dinx 3 is at 259.
  // Whole words have fixed places in the input registers, din16 at 256 and din4 at 257, with
  // channel -1. Gaps stay gaps: "ain 0-2,5" leaves address 3 unmapped, and an address mapped for
  // one unit says nothing about another.
  const std::vector<Case> cases{
      {1, Table::InputRegisters, 0, "ain", 0},
      {1, Table::InputRegisters, 5, "ain", 5},
      {1, Table::InputRegisters, 3, "", 0},
      {1, Table::InputRegisters, 256, "din16", -1},
      {1, Table::InputRegisters, 257, "", 0},
      {1, Table::DiscreteInputs, 1, "din", 1},
      {1, Table::DiscreteInputs, 2, "", 0},
      {1, Table::DiscreteInputs, 259, "dinx", 3},
      {1, Table::HoldingRegisters, 1, "aout", 1},
      {1, Table::HoldingRegisters, 2, "", 0},
      {1, Table::Coils, 16, "dout", 16},
      {1, Table::Coils, 0, "", 0},
      {4, Table::InputRegisters, 7, "ain", 7},
      {4, Table::InputRegisters, 257, "din4", -1},
      {4, Table::Coils, 0, "", 0},
      {4, Table::HoldingRegisters, 0, "", 0},
      {2, Table::InputRegisters, 0, "", 0},
      {1, Table::InputRegisters, 65535, "", 0},
  };
  for (const Case& c : cases) {
    // A negative index means not mapped, so the sign has to be checked before the index is passed
    // to cell().
    const int cell = map.Find(c.unit, c.table, c.address);
    const std::string what = "unit " + std::to_string(c.unit) + " table " + std::to_string(static_cast<int>(c.table)) +
                             " address " + std::to_string(c.address);
    if (c.op.empty()) {
      EXPECT_LT(cell, 0) << what;
      continue;
    }
    ASSERT_GE(cell, 0) << what;
    EXPECT_EQ(map.cell(cell).op, c.op) << what;
    EXPECT_EQ(map.cell(cell).channel, c.channel) << what;
  }
  // No module has address 2, so the lookup gives null.
  EXPECT_EQ(map.Module(2), nullptr);
  // The whole text is compared: units in file order, runs of addresses joined as 0-2, and no line
  // for a table in which a unit has nothing.
  EXPECT_EQ(Summary(config.lines[0]),
            "  modbus on 127.0.0.1:1502: unit = module address, up to 32 clients, idle 5 s\n"
            "    unit 1 input registers 0-2,5 (ain 0-2,5), 256 (din16)\n"
            "    unit 1 discrete inputs 0-1 (din 0-1), 259 (dinx 3)\n"
            "    unit 1 coils 16-17 (dout 16-17)\n"
            "    unit 1 holding registers 0-1 (aout 0-1)\n"
            "    unit 4 input registers 0-7 (ain 0-7), 257 (din4)\n");
}

TEST(ModbusMap, AReadingBecomesAWordOrTheExceptionItsStatusGives) {
  const Config config = ParseConfig(Plant, "plant.toml");
  const RegisterMap map(config.lines[0]);
  ValueTable table(map);
  // Cell indices are looked up once and used for both reading and checking; they belong to this
  // map and the table built on it.
  const int ain0 = map.Find(1, Table::InputRegisters, 0);
  const int din1 = map.Find(1, Table::DiscreteInputs, 1);
  const int aout0 = map.Find(1, Table::HoldingRegisters, 0);
  const int dout16 = map.Find(1, Table::Coils, 16);
  // Before anything came: the module has not answered; an output was never set.
  EXPECT_EQ(ExceptionFor(table.Get(ain0).status), GatewayTargetFailed);
  EXPECT_EQ(ExceptionFor(table.Get(aout0).status), ServerDeviceFailure);
  struct Case {
    std::string op;
    int channel;
    int cell;
    std::int32_t status;
    double value;
    std::int32_t want_status;
    std::uint16_t want_word;
  };
  // The cases run in order on one table, each overwriting the cell's last value. A register takes
  // either sign: 65535 fits as it is, and -5 becomes 65536 - 5 = 65531, or 0xFFFB. 70000 is beyond
  // 16 bits. A fraction is refused for an input but rounded for an analog output.
  const std::vector<Case> cases{
      {"ain", 0, ain0, StatusOk, 1536, StatusOk, 1536},
      {"ain", 0, ain0, StatusOk, 65535, StatusOk, 65535},
      {"ain", 0, ain0, StatusOk, -5, StatusOk, 0xFFFB},  // two's complement
      {"ain", 0, ain0, StatusOk, 70000, StatusDoesNotFit, 0},
      {"ain", 0, ain0, StatusOk, 2.5, StatusDoesNotFit, 0},
      {"ain", 0, ain0, StatusNoReply, 0, StatusNoReply, 0},
      {"din", 1, din1, StatusOk, 1, StatusOk, 1},
      {"din", 1, din1, StatusModuleError, 0, StatusModuleError, 0},
      {"aout", 0, aout0, StatusOk, 12.5, StatusOk, 12},  // what DAOut sent: half to even
      {"dout", 16, dout16, StatusOk, 1, StatusOk, 1},
  };
  for (const Case& c : cases) {
    table.Offer(1, c.op, c.channel, c.status, c.value);
    const Value v = table.Get(c.cell);
    EXPECT_EQ(v.status, c.want_status) << c.op << " " << c.value;
    // The word is compared only for an ok status; the zeros in the other cases are placeholders.
    if (c.want_status == StatusOk) {
      EXPECT_EQ(v.word, c.want_word) << c.op << " " << c.value;
    }
  }
  // Readings of topics the map does not have change nothing.
  table.Offer(1, "ain", 3, StatusOk, 1);
  // Channel 3 is not read by module 1, and there is no module 9. The cell therefore still holds
  // the silence from the last ain case, so that case has to stay last among them.
  table.Offer(9, "ain", 0, StatusOk, 1);
  EXPECT_EQ(table.Get(ain0).status, StatusNoReply);

  // No reply and a port that is not open both mean the module was not reached. An error reply, a
  // bad reply or a value that does not fit is a device failure, and a full queue is reported as
  // busy.
  for (const auto& [status, code] :
       std::vector<std::pair<std::int32_t, std::uint8_t>>{{StatusNoReply, GatewayTargetFailed},
                                                          {StatusPortNotOpen, GatewayTargetFailed},
                                                          {StatusModuleError, ServerDeviceFailure},
                                                          {StatusBadReply, ServerDeviceFailure},
                                                          {StatusDoesNotFit, ServerDeviceFailure},
                                                          {StatusQueueFull, ServerDeviceBusy}}) {
    EXPECT_EQ(ExceptionFor(status), code) << status;
  }
}

// A described analog channel: its counts where they were, its value in units
// as a float32 at 1000 + 2N in the line's word order.
TEST(ModbusMap, ADescribedChannelIsAlsoAFloatInUnitsInItsOwnBlock) {
  for (const bool low_first : {false, true}) {
    // Module 4 is cut off because a [[line.module.channel]] table belongs to the last
    // [[line.module]] before it; appended to the full text, both descriptions would go to module
    // 4.
    const Config config = ParseConfig(Plant.substr(0, Plant.find("\n[[line.module]]\naddress = 4")) +
                                          "[[line.module.channel]]\ntopic = \"ain 5\"\nscale = 0.025\noffset = -50\n"
                                          "[[line.module.channel]]\ntopic = \"aout 1\"\nscale = 0.0244140625\n",
                                      "plant.toml");
    // A copy, because the parsed configuration is const; the word order is set on it directly so
    // that both orders run from the same text.
    LineConfig line = config.lines[0];
    line.modbus_low_first = low_first;
    const RegisterMap map(line);
    ValueTable table(map);
    const int raw = map.Find(1, Table::InputRegisters, 5);
    // Channel 5 starts at offset 2 * 5 = 10, and its second half takes the next address and the
    // next cell.
    const int first = map.Find(1, Table::InputRegisters, FloatBase + 10);
    ASSERT_GE(raw, 0);
    ASSERT_GE(first, 0);
    EXPECT_EQ(map.Find(1, Table::InputRegisters, FloatBase + 11), first + 1);
    EXPECT_LT(map.Find(1, Table::InputRegisters, FloatBase), 0);  // ain 0: not described
    // Analog outputs have the same block in the holding registers: aout 1 is at offset 2.
    EXPECT_GE(map.Find(1, Table::HoldingRegisters, FloatBase + 2), 0);
    table.Offer(1, "ain", 5, StatusOk, 3000);  // 25 °C: 0x41C80000
    // One Offer fills three cells: the counts stay 3000 here, while the pair holds 3000 * 0.025 -
    // 50 = 25.
    EXPECT_EQ(table.Get(raw).word, 3000);
    const std::uint16_t high = 0x41C8, low = 0x0000;
    EXPECT_EQ(table.Get(first).word, low_first ? low : high);
    EXPECT_EQ(table.Get(first + 1).word, low_first ? high : low);
    EXPECT_EQ(FloatOfWords(table.Get(first).word, table.Get(first + 1).word, low_first), 25.0);
    table.Offer(1, "ain", 5, StatusNoReply, 0);
    // A failed reading reaches the float cells too, so a client does not go on seeing the old 25.
    EXPECT_EQ(table.Get(first + 1).status, StatusNoReply);
    EXPECT_NE(map.Describe().find("1010-1011 (ain 5 in units, float32)"), std::string::npos) << map.Describe();
  }
  // 37.5 is 0x42160000 as a float32 and -1.5 is 0xBFC00000; the second call asks for the low word
  // first, so its zero half leads.
  EXPECT_EQ(FloatWords(37.5, false), (std::array<std::uint16_t, 2>{0x4216, 0x0000}));
  EXPECT_EQ(FloatWords(-1.5, true), (std::array<std::uint16_t, 2>{0x0000, 0xBFC0}));
}

}  // namespace
}  // namespace korvane::cli::serve::modbus
