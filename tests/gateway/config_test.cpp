// korvane serve's configuration file and its .../set messages, in-process:
// what a file means, what is wrong with a bad one (file and line), and which
// set messages reach a module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serve.h"
#include "serve_config.h"

namespace korvane::cli::serve {
namespace {

const std::string GoodConfig = R"([broker]
host = "broker.plant"
port = 8883
prefix = "plant/korvane"
user = "gateway"
password_env = "GATEWAY_PASSWORD"
ca_file = "/etc/ssl/plant-ca.pem"
republish = 30

[[line]]
name = "bench"
device = "/dev/ttyUSB0"
baud = 19200

[[line.module]]
address = 1
read = ["ain 0-2,5 every 250ms", "din16 every 100ms"]
outputs = true

[[line.module]]
address = 4
read = ["ain8 every 2s", "dinx 3 every 0ms"]
outputs = ["dout 16-17"]
)";

const char* FakeEnv(const char* name) { return std::string(name) == "GATEWAY_PASSWORD" ? "s3cret" : nullptr; }

TEST(ServeConfig, ReadsTheBrokerLinesModulesAndReads) {
  const Config config = ParseConfig(GoodConfig, "plant.toml", FakeEnv);
  EXPECT_EQ(config.broker.host, "broker.plant");
  EXPECT_EQ(config.broker.port, 8883);
  EXPECT_EQ(config.broker.prefix, "plant/korvane");
  EXPECT_EQ(config.broker.password, "s3cret");
  EXPECT_EQ(config.broker.ca_file, "/etc/ssl/plant-ca.pem");
  EXPECT_EQ(config.broker.republish_s, 30u);
  ASSERT_EQ(config.lines.size(), 1u);
  const LineConfig& line = config.lines[0];
  EXPECT_EQ(line.baud, 19200);
  ASSERT_EQ(line.modules.size(), 2u);
  std::vector<std::string> reads;
  for (const ModuleConfig& module : line.modules) {
    for (const Read& r : module.reads) {
      reads.push_back(std::to_string(module.address) + " " + std::string(ReadOpName(r.op)) + " " +
                      std::to_string(r.channel) + " " + std::to_string(r.every_ms));
    }
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"1 ain 0 250", "1 ain 1 250", "1 ain 2 250", "1 ain 5 250",
                                             "1 din16 -1 100", "4 ain8 -1 2000", "4 dinx 3 0"}));
  EXPECT_EQ(line.modules[0].aout_channels.size(), 8u);
  EXPECT_EQ(line.modules[0].dout_channels.size(), 32u);
  EXPECT_TRUE(line.modules[1].aout_channels.empty());
  EXPECT_EQ(line.modules[1].dout_channels, (std::vector<std::int32_t>{16, 17}));
}

TEST(ServeConfig, OutputsAreOffUnlessTheModuleTurnsThemOn) {
  const Config config = ParseConfig("[[line]]\nname = \"a\"\ndevice = \"/dev/x\"\n[[line.module]]\naddress = 1\n"
                                    "read = [\"din4 every 1s\"]\n",
                                    "f.toml");
  EXPECT_TRUE(config.lines[0].modules[0].aout_channels.empty());
  EXPECT_TRUE(config.lines[0].modules[0].dout_channels.empty());
  EXPECT_EQ(config.broker.port, 1883);
  EXPECT_EQ(config.broker.prefix, "korvane");
}

struct BadCase {
  std::string name;
  std::string text;
  std::string error;  // after "bad.toml:"
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadConfig : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadConfig, NamesTheFileTheLineAndWhatIsWrong) {
  const BadCase& c = GetParam();
  try {
    ParseConfig(c.text, "bad.toml", FakeEnv);
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("bad.toml:" + c.error, 0), 0u) << error.what();
  }
}

const std::string LineSection = "[[line]]\nname = \"a\"\ndevice = \"/dev/x\"\n[[line.module]]\naddress = 1\n";  // 5 lines

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfig,
    ::testing::Values(
        BadCase{"toml_syntax", "[broker]\nhost = \n", "2: "},
        BadCase{"no_line", "[broker]\nport = 1883\n", " no [[line]]"},
        BadCase{"unknown_key", "[broker]\nhots = \"x\"\n" + LineSection + "read = [\"din4 every 1s\"]\n",
                "2: unknown key 'hots' in [broker]"},
        BadCase{"port_range", "[broker]\nport = 70000\n" + LineSection + "read = [\"din4 every 1s\"]\n",
                "2: broker.port must be between 1 and 65535"},
        BadCase{"port_type", "[broker]\nport = \"1883\"\n" + LineSection + "read = [\"din4 every 1s\"]\n",
                "2: broker.port must be an integer"},
        BadCase{"prefix_wildcard", "[broker]\nprefix = \"a/#\"\n" + LineSection + "read = [\"din4 every 1s\"]\n",
                "2: broker.prefix must be a topic"},
        BadCase{"two_passwords", "[broker]\nuser = \"u\"\npassword = \"p\"\npassword_env = \"GATEWAY_PASSWORD\"\n" + LineSection,
                "3: give at most one of"},
        BadCase{"password_env_unset", "[broker]\nuser = \"u\"\npassword_env = \"NOT_SET_HERE\"\n" + LineSection,
                "3: the environment variable NOT_SET_HERE is not set"},
        BadCase{"password_without_user", "[broker]\npassword = \"p\"\n" + LineSection + "read = [\"din4 every 1s\"]\n",
                " a broker password needs broker.user"},
        BadCase{"op", LineSection + "read = [\"aim 0 every 1s\"]\n", "6: module 1: 'aim 0 every 1s': the operation is one of"},
        BadCase{"no_every", LineSection + "read = [\"ain 0-7 evry 1s\"]\n", "6: module 1: 'ain 0-7 evry 1s': expected 'ain CHANNELS every INTERVAL'"},
        BadCase{"channels_on_word", LineSection + "read = [\"din16 0 every 1s\"]\n", "6: module 1: 'din16 0 every 1s': expected 'din16 every INTERVAL'"},
        BadCase{"interval_unit", LineSection + "read = [\"din 0 every 10\"]\n", "6: module 1: 'din 0 every 10': the interval is"},
        BadCase{"channel_list", LineSection + "read = [\"din 3-1 every 1s\"]\n", "6: module 1: 'din 3-1 every 1s': channel: range 3-1 runs backwards"},
        BadCase{"same_topic_twice", LineSection + "read = [\"ain 3 every 1s\", \"ain8 every 1s\"]\n", "6: module 1 reads ain 3 twice"},
        BadCase{"nothing_to_do", LineSection, "4: module 1 has nothing to read and no outputs"},
        BadCase{"output_channel", LineSection + "outputs = [\"aout 8\"]\n", "6: aout must be between 0 and 7"},
        BadCase{"output_kind", LineSection + "outputs = [\"ain 1\"]\n", "6: an outputs entry is"},
        BadCase{"same_module_twice", LineSection + "read = [\"din4 every 1s\"]\n[[line.module]]\naddress = 1\nread = [\"din4 every 1s\"]\n",
                "7: line 'a' has module 1 twice"},
        BadCase{"line_name_slash", "[[line]]\nname = \"a/b\"\ndevice = \"/dev/x\"\n", "2: line.name must be a topic level"},
        BadCase{"no_device", "[[line]]\nname = \"a\"\n[[line.module]]\naddress = 1\n", "1: line 'a' has no device"},
        BadCase{"same_line_twice", LineSection + "read = [\"din4 every 1s\"]\n" + LineSection + "read = [\"din4 every 1s\"]\n",
                "8: two lines are named 'a'"}));

struct SetCase {
  std::string topic;
  std::string payload;
  std::string error;  // empty: accepted
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.topic << " " << c.payload; }

class SetMessages : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetMessages, ReachAModuleOnlyWhenTheConfigurationListsTheOutput) {
  const Config config = ParseConfig(GoodConfig, "plant.toml", FakeEnv);
  const SetCase& c = GetParam();
  std::string why;
  const auto request = ParseSet(config, c.topic, c.payload, &why);
  if (c.error.empty()) {
    ASSERT_TRUE(request) << why;
  } else {
    EXPECT_FALSE(request);
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetMessages,
    ::testing::Values(SetCase{"plant/korvane/bench/1/aout/7/set", "9999", ""},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "0.5", ""},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "1", ""},
                      SetCase{"plant/korvane/bench/4/dout/15/set", "1", "not an output the configuration lists"},
                      SetCase{"plant/korvane/bench/4/aout/0/set", "1", "are off"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "10000", "out of range 0 to 9999"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "nan", "not a number"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", " 5", "not a number"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "0x10", "not a number"},
                      SetCase{"plant/korvane/bench/1/dout/0/set", "0.5", "0 or 1"},
                      SetCase{"plant/korvane/bench/+1/dout/0/set", "1", "no module '+1'"},
                      SetCase{"plant/korvane/bench/1/dout/-0/set", "1", "not an output"},
                      SetCase{"plant/korvane/bench/1/aout/0", "1", "not an output topic"},
                      SetCase{"other/bench/1/aout/0/set", "1", "not an output topic"}));

}  // namespace
}  // namespace korvane::cli::serve
