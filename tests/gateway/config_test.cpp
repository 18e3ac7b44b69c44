// SPDX-License-Identifier: MIT
// korvane serve's configuration file and its .../set messages, in-process:
// what a file means, what is wrong with a bad one (file and line), and which
// set messages reach a module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/topics.h"

namespace korvane::cli::serve {
namespace {

// A file of this test process's own, holding `text`; its path.
std::string TestFile(const std::string& name, const std::string& text) {
  // The process id keeps test processes that run side by side from overwriting or deleting each
  // other's files.
  const std::string path = ::testing::TempDir() + "korvane-config-" + std::to_string(getpid()) + "-" + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out. Binary mode keeps the line endings as given.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A CA certificate that TLS can load.
const std::string CaFile = TestFile("ca.pem", R"(-----BEGIN CERTIFICATE-----
MIIBljCCATugAwIBAgIUVBlI47UDvfxhJQAhYQBFlE2NhQEwCgYIKoZIzj0EAwIw
HzEdMBsGA1UEAwwUa29ydmFuZSB1bml0IHRlc3QgQ0EwIBcNMjYxMjI0MjIxMTQ1
WhgPMjEyNjExMzAyMjExNDVaMB8xHTAbBgNVBAMMFGtvcnZhbmUgdW5pdCB0ZXN0
IENBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWAOQmidUHMQzNFjyKYjDiUtX
a41FBsDXqTkH7lhh+hHMEsJpSjqsUIuknArpCZycArC18NHU9KA/s25oc/tHpKNT
MFEwHQYDVR0OBBYEFNMCKddVS5JMXdPM3kOEhR0u7E0tMB8GA1UdIwQYMBaAFNMC
KddVS5JMXdPM3kOEhR0u7E0tMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwID
SQAwRgIhALKCb8z2ksEglYygis9h7iGzR+1gogYAuALtrpCp6wPaAiEAmBUoouMz
o6OqXwxABwv/+b8AUcW8fFXB1a+yQIAaiso=
-----END CERTIFICATE-----
)");
// The PEM framing is in order but what it frames is no certificate, so a check for the BEGIN line
// alone would let this file through. The case ca_file_not_a_certificate expects it to be refused.
const std::string NotACertificate =
    TestFile("not-a-certificate.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");

// The files above go with the process.
const struct RemoveTestFiles {
  // Objects at namespace scope in one source file are destroyed in the reverse order of their
  // construction. This one is defined after the two path strings, so it runs while they still
  // exist; moved above them, it would read destroyed strings.
  ~RemoveTestFiles() {
    unlink(CaFile.c_str());
    unlink(NotACertificate.c_str());
  }
} remove_test_files;

// CaFile must be defined above this, since its path is built in during static initialization,
// which follows the order of definition. The SetMessages cases use this file too and rely on its
// outputs: module 1 has every aout and dout on, module 4 has dout 16 and 17 only.
const std::string GoodConfig = R"([broker]
host = "broker.plant"
port = 8883
prefix = "plant/korvane"
user = "gateway"
password_env = "GATEWAY_PASSWORD"
ca_file = ")" + CaFile + R"("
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

// Takes the place of the process environment, so the tests do not depend on the variables of the
// machine they run on. As with getenv, null means not set, which is a different refusal from a
// variable that is set but empty.
const char* FakeEnv(const char* name) {
  // Copied into a string so that == compares the text and not the pointers.
  const std::string n = name;
  if (n == "GATEWAY_PASSWORD") return "s3cret";
  if (n == "KORVANE_WEB_TOKEN") return "t0ken-1";
  if (n == "SPACED_TOKEN") return "two words";
  if (n == "EMPTY_TOKEN") return "";
  // NOT_SET_HERE and NOT_SET in the cases below end up here.
  return nullptr;
}

// Parses the full example and checks what its short forms expand to: channel lists, intervals with
// units, and the two ways to write outputs.
TEST(ServeConfig, ReadsTheBrokerLinesModulesAndReads) {
  const Config config = ParseConfig(GoodConfig, "plant.toml", FakeEnv);
  EXPECT_EQ(config.broker.host, "broker.plant");
  EXPECT_EQ(config.broker.port, 8883);
  EXPECT_EQ(config.broker.prefix, "plant/korvane");
  // The file holds the variable's name only; the parser has already looked up the value through
  // FakeEnv.
  EXPECT_EQ(config.broker.password, "s3cret");
  EXPECT_EQ(config.broker.ca_file, CaFile);
  EXPECT_EQ(config.broker.republish_s, 30u);
  ASSERT_EQ(config.lines.size(), 1u);
  const LineConfig& line = config.lines[0];
  EXPECT_EQ(line.baud, 19200);
  ASSERT_EQ(line.modules.size(), 2u);
  // The reads of both modules are flattened to "address operation channel milliseconds", so one
  // comparison checks their number, order and content, and a failure prints the whole list.
  std::vector<std::string> reads;
  for (const ModuleConfig& module : line.modules) {
    for (const Read& r : module.reads) {
      reads.push_back(std::to_string(module.address) + " " + std::string(r.row().key) + " " +
                      std::to_string(r.channel) + " " + std::to_string(r.every_ms));
    }
  }
  // "ain 0-2,5" becomes four reads with the same interval, in channel order. An operation that
  // takes no channel, din16 or ain8, is a single read with channel -1. "every 2s" is stored as
  // 2000 ms, and an interval of 0 is accepted.
  EXPECT_EQ(reads, (std::vector<std::string>{"1 ain 0 250", "1 ain 1 250", "1 ain 2 250", "1 ain 5 250",
                                             "1 din16 -1 100", "4 ain8 -1 2000", "4 dinx 3 0"}));
  // outputs = true stands for all the outputs a module can have here, aout 0-7 and dout 0-31.
  EXPECT_EQ(line.modules[0].aout_channels.size(), 8u);
  EXPECT_EQ(line.modules[0].dout_channels.size(), 32u);
  // A list turns on what it names and nothing else: with dout entries alone, the aout channels
  // stay empty.
  EXPECT_TRUE(line.modules[1].aout_channels.empty());
  EXPECT_EQ(line.modules[1].dout_channels, (std::vector<std::int32_t>{16, 17}));
}

// Without an outputs key both channel lists stay empty, so set messages for the module are
// refused. The file has no [broker] section either, which shows the defaults for port and prefix.
TEST(ServeConfig, OutputsAreOffUnlessTheModuleTurnsThemOn) {
  const Config config = ParseConfig(
      "[[line]]\nname = \"a\"\ndevice = \"/dev/x\"\n[[line.module]]\naddress = 1\n"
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
  // Starts with the line number, or with a space when the fault belongs to no single line, as with
  // a file that has no [[line]].
  std::string error;  // after "bad.toml:"
};

// The BadConfig instantiations give no name function, so GoogleTest numbers their tests; this
// prints the case's name beside the number. Without it, a failure would have to be found by
// counting entries.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadConfig : public ::testing::TestWithParam<BadCase> {};

// Expects a ConfigError that opens with the file name, the line and the reason. A file that is
// accepted, or another type of exception, fails the case.
TEST_P(BadConfig, NamesTheFileTheLineAndWhatIsWrong) {
  const BadCase& c = GetParam();
  try {
    // FakeEnv is passed for every case, so those about passwords and tokens see a known set of
    // variables.
    ParseConfig(c.text, "bad.toml", FakeEnv);
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    // The message has to begin with the expected text but may go on after it, so a case can leave
    // out a long list of choices or the system's wording.
    EXPECT_EQ(std::string(error.what()).rfind("bad.toml:" + c.error, 0), 0u) << error.what();
  }
}

const std::string LineSection =
    "[[line]]\nname = \"a\"\ndevice = \"/dev/x\"\n[[line.module]]\naddress = 1\n";  // 5 lines

// A line of 128 modules that makes `topics` topics (at least 32 641): 127
// modules of 256 analog inputs and their availability, then one with the rest.
std::string TopicsFile(std::size_t topics) {
  // The 127 full modules make 127 * 257 = 32639 topics, and the last one must add the remainder:
  // its channels plus one for its availability. For 32768 topics that is 129, so channels 0-127.
  // With fewer than 32641 the unsigned subtraction below would wrap around or give no valid range.
  std::string text = "[[line]]\nname = \"a\"\ndevice = \"/dev/x\"\n";
  for (int address = 0; address < 127; ++address) {
    // Three lines per module after three for the line itself put the header of the last module at
    // 3 + 127 * 3 + 1 = 385, the number too_many_topics expects.
    text += "[[line.module]]\naddress = " + std::to_string(address) + "\nread = [\"ain 0-255 every 1s\"]\n";
  }
  // The -2 takes off the availability topic and turns a count into a last index: 32768 - 32639 - 2
  // = 127.
  return text + "[[line.module]]\naddress = 127\nread = [\"ain 0-" + std::to_string(topics - 127 * 257 - 2) +
         " every 1s\"]\n";
}

// Each text is made so that the fault under test is the first one reported. The sizes sit close to
// the bounds: a name of 65 bytes against 64, a keepalive of 301 against 300, nine levels of tables
// against 8. In file_too_large the 66 bytes of LineSection, 25 of the read line, the # and the
// last newline add 93 to the 1048576 of the comment, hence 1048669.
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
        BadCase{"two_passwords",
                "[broker]\nuser = \"u\"\npassword = \"p\"\npassword_env = \"GATEWAY_PASSWORD\"\n" + LineSection,
                "3: give at most one of"},
        BadCase{"password_env_unset", "[broker]\nuser = \"u\"\npassword_env = \"NOT_SET_HERE\"\n" + LineSection,
                "3: the environment variable NOT_SET_HERE is not set"},
        BadCase{"password_without_user", "[broker]\npassword = \"p\"\n" + LineSection + "read = [\"din4 every 1s\"]\n",
                " a broker password needs broker.user"},
        BadCase{"op", LineSection + "read = [\"aim 0 every 1s\"]\n",
                "6: module 1: 'aim 0 every 1s': the operation is one of"},
        BadCase{"no_every", LineSection + "read = [\"ain 0-7 evry 1s\"]\n",
                "6: module 1: 'ain 0-7 evry 1s': expected 'ain CHANNELS every INTERVAL'"},
        BadCase{"channels_on_word", LineSection + "read = [\"din16 0 every 1s\"]\n",
                "6: module 1: 'din16 0 every 1s': expected 'din16 every INTERVAL'"},
        BadCase{"interval_unit", LineSection + "read = [\"din 0 every 10\"]\n",
                "6: module 1: 'din 0 every 10': the interval is"},
        BadCase{"channel_list", LineSection + "read = [\"din 3-1 every 1s\"]\n",
                "6: module 1: 'din 3-1 every 1s': channel: range 3-1 runs backwards"},
        BadCase{"same_topic_twice", LineSection + "read = [\"ain 3 every 1s\", \"ain8 every 1s\"]\n",
                "6: module 1 reads ain 3 twice"},
        BadCase{"nothing_to_do", LineSection, "4: module 1 has nothing to read and no outputs"},
        BadCase{"output_channel", LineSection + "outputs = [\"aout 8\"]\n", "6: aout must be between 0 and 7"},
        BadCase{"output_kind", LineSection + "outputs = [\"ain 1\"]\n", "6: an outputs entry is"},
        BadCase{"same_module_twice",
                LineSection + "read = [\"din4 every 1s\"]\n[[line.module]]\naddress = 1\nread = [\"din4 every 1s\"]\n",
                "7: line 'a' has module 1 twice"},
        BadCase{"line_name_slash", "[[line]]\nname = \"a/b\"\ndevice = \"/dev/x\"\n",
                "2: line.name must be a topic level"},
        BadCase{"no_device", "[[line]]\nname = \"a\"\n[[line.module]]\naddress = 1\n", "1: line 'a' has no device"},
        BadCase{"same_line_twice",
                LineSection + "read = [\"din4 every 1s\"]\n" + LineSection + "read = [\"din4 every 1s\"]\n",
                "8: two lines are named 'a'"},
        // A CA file means TLS: one that TLS cannot use is refused here, not at
        // run time (where it once meant a connection in clear).
        BadCase{"ca_file_missing", "[broker]\nca_file = \"/nonexistent/ca.pem\"\n" + LineSection,
                "2: cannot use the CA file /nonexistent/ca.pem: No such file or directory"},
        BadCase{"ca_file_directory", "[broker]\nca_file = \"/\"\n" + LineSection,
                "2: cannot use the CA file /: not a regular file"},
        BadCase{"ca_file_not_a_certificate", "[broker]\nca_file = \"" + NotACertificate + "\"\n" + LineSection,
                "2: cannot use the CA file " + NotACertificate + ": no certificate in it that TLS can load"},
        BadCase{"ca_file_empty_name", "[broker]\nca_file = \"\"\n" + LineSection,
                "2: cannot use the CA file : not a file name"},
        BadCase{"password_file_endless", "[broker]\nuser = \"u\"\npassword_file = \"/dev/zero\"\n" + LineSection,
                "3: the first line of broker.password_file /dev/zero is longer than 1024 bytes"},
        // What a module would be sent must be a number.
        BadCase{"outputs_twice", LineSection + "outputs = [\"aout 0-1\", \"dout 3\", \"aout 1\"]\n",
                "6: outputs name aout 1 twice"},
        BadCase{"aout_min_nan", LineSection + "outputs = true\naout_min = nan\n",
                "7: module.aout_min must be a finite number"},
        BadCase{"aout_max_inf", LineSection + "outputs = true\naout_max = inf\n",
                "7: module.aout_max must be a finite number"},
        BadCase{"aout_max_huge", LineSection + "outputs = true\naout_max = 1e30\n",
                "7: module.aout_max must be a finite number"},
        // Names go into topics and client ids whole, or not at all.
        BadCase{"line_name_control", "[[line]]\nname = \"a\\u0001b\"\ndevice = \"/dev/x\"\n",
                "2: line.name holds a control character (byte 1)"},
        BadCase{"line_name_nul", "[[line]]\nname = \"a\\u0000b\"\ndevice = \"/dev/x\"\n",
                "2: line.name holds a control character (byte 0)"},
        BadCase{"line_name_long", "[[line]]\nname = \"" + std::string(65, 'n') + "\"\ndevice = \"/dev/x\"\n",
                "2: line.name is 65 bytes long, the limit is 64"},
        BadCase{"line_name_huge", "[[line]]\nname = \"" + std::string(66000, 'n') + "\"\ndevice = \"/dev/x\"\n",
                "2: line.name is 66000 bytes long"},
        BadCase{"device_nul", "[[line]]\nname = \"a\"\ndevice = \"/dev/x\\u0000y\"\n",
                "3: line.device holds a NUL byte"},
        BadCase{"prefix_control", "[broker]\nprefix = \"a\\tb\"\n" + LineSection,
                "2: broker.prefix holds a control character"},
        // The broker keeps the topics starting with '$' for itself.
        BadCase{"prefix_dollar", "[broker]\nprefix = \"$SYS\"\n" + LineSection,
                "2: broker.prefix must not start with '$'"},
        BadCase{"ha_prefix_dollar", "[homeassistant]\ndiscovery = true\nprefix = \"$share/ha\"\n" + LineSection,
                "3: homeassistant.prefix must not start with '$'"},
        BadCase{"keepalive_long", "[broker]\nkeepalive = 301\n" + LineSection,
                "2: broker.keepalive must be between 5 and 300"},
        // One topic past the bound: the availability of the module on line 385.
        BadCase{"too_many_topics", TopicsFile(Limits::Topics + 1), "385: the file makes more than 32768 topics"},
        BadCase{"client_id_long", "[broker]\nclient_id = \"" + std::string(129, 'c') + "\"\n" + LineSection,
                "2: broker.client_id is 129 bytes long, the limit is 128"},
        // Limits checked before the TOML reader sees the text.
        BadCase{"file_too_large", LineSection + "read = [\"din4 every 1s\"]\n#" + std::string(1 << 20, 'x') + "\n",
                " the file is 1048669 bytes, the limit is 1048576"},
        BadCase{"dotted_key_deep",
                LineSection + "read = [\"din4 every 1s\"]\n" +
                    [] {
  // Builds a key of 50001 parts. It is far beyond the bound of 8 because the point is depth: the
  // refusal has to come before a parser works its way down that many levels.
  std::string key = "k";
  for (int i = 0; i < 50000; ++i) key += ".k";
  return key;
                }() +
                " = 1\n",
                "7: a dotted key has more than 8 parts"},
        // Outside strings and comments TOML is ASCII: a byte beyond it is
        // refused before the TOML reader looks for Unicode white space.
        BadCase{"non_ascii_space", "x =\u00a01\n",
                "1: a character that is not ASCII outside a string or comment (byte 194)"},
        BadCase{"non_ascii_key", "[[line]]\nn\u00e4me = \"a\"\n", "2: a character that is not ASCII outside"},
        BadCase{"non_ascii_after_table", "[broker]\u3001\n", "1: a character that is not ASCII outside"},
        // A quote inside a bare value opens no string: the reader reads on.
        BadCase{"non_ascii_after_quote_in_value", "[[line]]\nname = \"a\"\ndevice = 2/dev/x\"\u01be\"\n",
                "3: a character that is not ASCII outside"},
        BadCase{"non_ascii_after_quote_in_number", "b = 0b01\"\u03e0\"\n", "1: a character that is not ASCII outside"},
        BadCase{"non_ascii_after_quote_after_dot", "a.b = [7.\"\u00a0\"]\n",
                "1: a character that is not ASCII outside"},
        BadCase{"non_ascii_after_quote_in_bare_value", "b = 0b1_1_='\u00a0'\n",
                "1: a character that is not ASCII outside"},
        BadCase{"non_ascii_after_backslash", "x = \"\"\"\\\u01c4\"\"\"\n",
                "1: a character that is not ASCII right after a backslash"},
        BadCase{"non_ascii_after_line_ending_backslash", "x = \"\"\"a\\\n  \u00e4\"\"\"\n",
                "1: a character that is not ASCII right after a backslash"},
        BadCase{"nesting_deep", LineSection + "read = [\"din4 every 1s\"]\nx = " + std::string(100000, '[') + "\n",
                "7: lists and tables nest deeper than 8"},
        BadCase{"inline_tables_deep",
                "x = " +
                    [] {
  // Nine tables, one inside the other, the innermost holding 1: one level more than is allowed.
  std::string text;
  for (int i = 0; i < 9; ++i) text += "{a = ";
  // As many braces are closed as were opened, so the text is balanced and depth is its only fault.
  return text + "1" + std::string(9, '}');
                }() +
                "\n",
                "1: lists and tables nest deeper than 8"},
    BadCase{"too_many_lines",
            [] {
  std::string text;
  for (int i = 0; i < 65; ++i) {
    // The number in the name keeps the lines distinct; equal names would be refused as duplicates
    // instead.
    text += "[[line]]\nname = \"l" + std::to_string(i) +
            "\"\ndevice = \"/dev/x\"\n[[line.module]]\n"
            "address = 1\nread = [\"din4 every 1s\"]\n";
  }
  return text;
            }(),
            "385: more than 64 lines: the gateway runs at most that many"}));

// What the limits let through: 64 lines with 64-byte names, strings and
// comments full of dots and brackets, a number with a fraction.
TEST(ServeConfig, TakesAFileRightAtItsLimits) {
  // The prefix has ten letters joined by dots, and the brackets in the string and the comment nest
  // deeper than 8. A check that counted them without regard to strings and comments would refuse
  // this file.
  std::string text = "[broker]\nprefix = \"a.b.c.d.e.f.g.h.i.j [[[[[[[[[\" # ]]]]]]]]] ....... {{{{{{{{{\n";
  for (int i = 0; i < 64; ++i) {
    std::string name = std::to_string(i) + "-";
    // Padded to exactly 64 bytes: "0-" gets 62 letters, "63-" gets 61. The number in front keeps
    // the names different from each other.
    name += std::string(64 - name.size(), 'n');
    // The device is in single quotes, so the check must know both kinds of TOML string. The dot in
    // 1.5e3 belongs to a number and is not a part of a dotted key.
    text += "[[line]]\nname = \"" + name +
            "\"\ndevice = '/dev/x.y.z.a.b.c.d.e.f.g'\n[[line.module]]\naddress = 1\n"
            "read = [\"din4 every 1s\"]\noutputs = [\"aout 0\"]\naout_max = 1.5e3\n";
  }
  const Config config = ParseConfig(text, "limits.toml");
  ASSERT_EQ(config.lines.size(), 64u);
  EXPECT_EQ(config.lines[63].name.size(), 64u);
  // 1.5e3 read as a number.
  EXPECT_EQ(config.lines[0].modules[0].aout_max, 1500);
}

// The topic bound itself is a file the gateway takes.
TEST(ServeConfig, TakesAFileOfAsManyTopicsAsItHolds) {
  // The counterpart of too_many_topics, which has one topic more and is refused.
  const Config config = ParseConfig(TopicsFile(Limits::Topics), "topics.toml");
  ASSERT_EQ(config.lines.size(), 1u);
  EXPECT_EQ(config.lines[0].modules.size(), 128u);
  // 128 reads and one availability topic on top of the 32639 of the other modules make 32768.
  EXPECT_EQ(config.lines[0].modules.back().reads.size(), 128u);
}

// Strings and comments may hold any UTF-8, a backslash's escapes included.
TEST(ServeConfig, TakesCharactersBeyondAsciiInStringsAndComments) {
  // After C++ has read the literal, the name holds two backslashes between the umlauts. For TOML
  // that is one complete escape, so the second umlaut is an ordinary character and not the one
  // right after a backslash that the cases above refuse.
  const Config config = ParseConfig(
      "# Pr\u00fcfstand \u3001 \u00a0\n[[line]]\nname = \"Halle \u00e4\\\\\u00e4\" # \u00fc\n"
      "device = '/dev/\u00e4'\n[[line.module]]\naddress = 1\n"
      "read = [\"din4 every 1s\"] # \u00a0\n",
      "utf8.toml");
  ASSERT_EQ(config.lines.size(), 1u);
  // The escaped pair has become a single backslash.
  EXPECT_EQ(config.lines[0].name, "Halle \u00e4\\\u00e4");
  EXPECT_EQ(config.lines[0].device, "/dev/\u00e4");
}

// The file is read up to its bound, never whole: /dev/zero is refused at once.
TEST(ServeConfig, ReadsAFileOnlyUpToItsBound) {
  // The device never ends, so a loader that read to the end of the file first would not return.
  try {
    LoadConfig("/dev/zero");
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    // 1048577 is the limit plus one: the loader needs to get just one byte past the bound to know
    // that the file is too large. There is no line number, as the text was not parsed.
    EXPECT_STREQ(error.what(), "/dev/zero: the file is 1048577 bytes, the limit is 1048576");
  }
}

// One message and its outcome: with an empty error it must be accepted, otherwise refused with a
// reason that contains the error.
struct SetCase {
  std::string topic;
  std::string payload;
  std::string error;  // empty: accepted...
  // NaN marks a value that is not compared. Zero could not do that, since it is a value several
  // cases expect to be sent.
  double sent = NAN;  // ...and the value the module is sent (and the confirmation says)
};

// Control characters shown as \xNN: the name stays one line.
void PrintTo(const SetCase& c, std::ostream* os) {
  *os << c.topic << " ";
  // A payload may end in a newline or hold tabs, which would break the line that GoogleTest prints
  // for the case.
  for (const char ch : c.payload) {
    // Where char is signed, a UTF-8 byte from 0x80 up is negative and would pass for a control
    // character without the cast.
    if (static_cast<unsigned char>(ch) < 0x20) {
      // One digit for each half of the byte: a newline, 0x0a, is shown as \x0a.
      const char hex[] = "0123456789abcdef";
      *os << "\\x" << hex[(ch >> 4) & 15] << hex[ch & 15];
    } else {
      *os << ch;
    }
  }
}

class SetMessages : public ::testing::TestWithParam<SetCase> {};

// Runs ParseSet against the outputs of GoodConfig. An accepted case is checked for the value to be
// sent, a refused one for its reason.
TEST_P(SetMessages, ReachAModuleOnlyWhenTheConfigurationListsTheOutput) {
  // Parsed anew for each case, so no case depends on what another one did.
  const Config config = ParseConfig(GoodConfig, "plant.toml", FakeEnv);
  const SetCase& c = GetParam();
  std::string why;
  const auto request = ParseSet(config, c.topic, c.payload, &why);
  if (c.error.empty()) {
    ASSERT_TRUE(request) << why;
    // NaN compares unequal to everything, itself included, so a case without a value would fail
    // the comparison.
    if (!std::isnan(c.sent)) {
      EXPECT_EQ(request->value, c.sent);
    }
  } else {
    EXPECT_FALSE(request);
    // Searched for anywhere in the reason, unlike the configuration errors, which are compared
    // from the start.
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetMessages,
    ::testing::Values(SetCase{"plant/korvane/bench/1/aout/7/set", "9999", "", 9999},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "0.5", "", 0},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "2.5", "", 2},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "3.5", "", 4},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "1e-25", "", 0},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "9998.6", "", 9999},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "9999.5", "out of range"},  // would send 10000
                      SetCase{"plant/korvane/bench/1/aout/0/set", " 47\n", "", 47},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "\t47\r\n", "", 47},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "{\"value\": 47}", "", 47},
                      SetCase{"plant/korvane/bench/1/aout/0/set", " { \"value\" : 12.5 } \n", "", 12},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "{\"value\": \"47\"}", "", 47},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "{\"valu\": 47}", "a JSON payload is"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "{\"value\" 47}", "a JSON payload is"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "{\"value\": 47, \"x\": 1}", "not a number"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "ON", "not a number"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "4 7", "not a number"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "\n", "not a number"},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "ON", "", 1},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "OFF\n", "", 0},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "on", "", 1},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "true", "", 1},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "false", "", 0},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": true}", "", 1},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": \"OFF\"}", "", 0},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": false}", "", 0},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": \"ON\"}", "", 1},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": 1}", "", 1},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": \"0\"}", "", 0},
                      // JSON or nothing: ON unquoted is not JSON, and a quoted
                      // true is a string, not a boolean; on/off are bare only.
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": ON}", "not a number, ON/OFF"},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": \"true\"}", "not a number, ON/OFF"},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": \"false\"}", "not a number, ON/OFF"},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": \"on\"}", "not a number, ON/OFF"},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "{\"value\": off}", "not a number, ON/OFF"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "{\"value\": true}", "not a number"},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "0", "", 0},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "yes", "not a number, ON/OFF or true/false"},
                      SetCase{"plant/korvane/bench/1/ain/0/set", "1", "ain is an input"},
                      SetCase{"plant/korvane/bench/1/din16/set", "1", "din16 is an input"},
                      SetCase{"plant/korvane/bench/4/dinx/3/set", "1", "dinx is an input"},
                      SetCase{"plant/korvane/bench/4/dout/17/set", "1", ""},
                      SetCase{"plant/korvane/bench/4/dout/15/set", "1", "not an output the configuration lists"},
                      SetCase{"plant/korvane/bench/4/aout/0/set", "1", "are off"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "10000", "out of range 0 to 9999"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "nan", "not a number"},
                      SetCase{"plant/korvane/bench/1/aout/0/set", "0x10", "not a number"},
                      SetCase{"plant/korvane/bench/1/dout/0/set", "0.5", "0 or 1"},
                      SetCase{"plant/korvane/bench/+1/dout/0/set", "1", "no module '+1'"},
                      SetCase{"plant/korvane/bench/1/dout/-0/set", "1", "not an output"},
                      SetCase{"plant/korvane/bench/1/aout/0", "1", "not an output topic"},
                      SetCase{"other/bench/1/aout/0/set", "1", "not an output topic"}));

}  // namespace
}  // namespace korvane::cli::serve

namespace korvane::cli::serve {
namespace {

// A complete, valid file of six lines. The web cases put their [web] table in front of it, so line
// numbers in their errors count from that table's header, and nothing else in the file can be the
// cause of a refusal.
const std::string OneLine =
    "[[line]]\nname = \"a\"\ndevice = \"/dev/x\"\n[[line.module]]\naddress = 1\nread = [\"din4 every 1s\"]\n";

// Covers a file without [web], a token from the environment, a token from a file, and a listener
// with no token.
TEST(ServeConfig, WebListensOnlyWhenAsked) {
  EXPECT_FALSE(ParseConfig(OneLine, "f.toml").web.section);
  // An IPv6 address needs its brackets, which separate it from the port; web_v6_unbracketed is the
  // same kind of address without them.
  const Config env =
      ParseConfig("[web]\nlisten = \"[::1]:8080\"\ntoken_env = \"KORVANE_WEB_TOKEN\"\n" + OneLine, "f.toml", FakeEnv);
  EXPECT_TRUE(env.web.section);
  EXPECT_EQ(env.web.listen, "[::1]:8080");
  EXPECT_EQ(env.web.token, "t0ken-1");
  // The origin of the token is kept in words, beside the token itself.
  EXPECT_EQ(env.web.token_from, "the environment variable KORVANE_WEB_TOKEN");
  // The second line is there to show that the token is the first line alone, without its newline.
  const std::string token = TestFile("web-token", "from-a-file\nsecond line\n");
  // The same file serves as certificate and as key although it holds no key: parsing does not look
  // at whether the two contain what their names say. Nor does it need an environment here, as the
  // token comes from a file.
  const Config file = ParseConfig("[web]\nlisten = \"127.0.0.1:8080\"\ntoken_file = \"" + token + "\"\ncert_file = \"" +
                                      CaFile + "\"\nkey_file = \"" + CaFile + "\"\n" + OneLine,
                                  "f.toml");
  EXPECT_EQ(file.web.token, "from-a-file");
  EXPECT_EQ(file.web.cert_file, CaFile);
  const Config off = ParseConfig("[web]\nlisten = \"127.0.0.1:8080\"\n" + OneLine, "f.toml");
  // The token is optional: with neither token_env nor token_file it stays unset, and the parser
  // still accepts the section.
  EXPECT_FALSE(off.web.token);
  // RemoveTestFiles knows only the two certificate files, so this one has to be removed here.
  unlink(token.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Web, BadConfig,
    ::testing::Values(
        BadCase{"web_no_listen", "[web]\ntoken_env = \"KORVANE_WEB_TOKEN\"\n" + OneLine,
                "1: [web] has no listen address"},
        BadCase{"web_bad_listen", "[web]\nlisten = \"8080\"\n" + OneLine, "2: web.listen: '8080' is not HOST:PORT"},
        BadCase{"web_v6_unbracketed", "[web]\nlisten = \"::1:8080\"\n" + OneLine, "2: web.listen: '::1:8080'"},
        BadCase{"web_port_0", "[web]\nlisten = \"127.0.0.1:0\"\n" + OneLine, "2: web.listen: the port is 1-65535"},
        BadCase{"web_unknown_key", "[web]\nlisten = \"127.0.0.1:1\"\ntoken = \"x\"\n" + OneLine,
                "3: unknown key 'token' in [web]"},
        BadCase{"web_two_tokens",
                "[web]\nlisten = \"127.0.0.1:1\"\ntoken_env = \"KORVANE_WEB_TOKEN\"\ntoken_file = \"/x\"\n" + OneLine,
                "4: give at most one of web.token_env, token_file"},
        BadCase{"web_token_env_unset", "[web]\nlisten = \"127.0.0.1:1\"\ntoken_env = \"NOT_SET\"\n" + OneLine,
                "3: the environment variable NOT_SET is not set"},
        BadCase{"web_token_file_unreadable",
                "[web]\nlisten = \"127.0.0.1:1\"\ntoken_file = \"/nonexistent/web29-token\"\n" + OneLine,
                "3: cannot read web.token_file /nonexistent/web29-token"},
        BadCase{"web_token_spaced", "[web]\nlisten = \"127.0.0.1:1\"\ntoken_env = \"SPACED_TOKEN\"\n" + OneLine,
                "3: the web token holds a space"},
        BadCase{"web_token_empty", "[web]\nlisten = \"127.0.0.1:1\"\ntoken_env = \"EMPTY_TOKEN\"\n" + OneLine,
                "3: the web token is empty"},
        BadCase{"web_cert_alone", "[web]\nlisten = \"127.0.0.1:1\"\ncert_file = \"/etc/hostname\"\n" + OneLine,
                "3: HTTPS needs both web.cert_file and web.key_file"},
        BadCase{
            "web_key_unreadable",
            "[web]\nlisten = \"127.0.0.1:1\"\ncert_file = \"/etc/hostname\"\nkey_file = \"/nonexistent/k\"\n" + OneLine,
            "4: cannot read web.key_file /nonexistent/k"},
        BadCase{"web_not_a_table", "web = 1\n" + OneLine, "1: web must be a table"}));

}  // namespace
}  // namespace korvane::cli::serve
