// SPDX-License-Identifier: MIT
#include "gateway/config.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "common/args.h"
#include "gateway/modbus_map.h"
#include "gateway/output_plan_config.h"
#include "korvane/lines/line_url.h"
#include "web/http.h"

namespace korvane::cli::serve {
namespace {

// Interval words: "250ms", "2s", "0ms".
std::optional<std::uint32_t> ParseInterval(std::string_view text) {
  std::uint32_t scale = 0;
  // "ms" has to be tried before "s", because "250ms" also ends in 's' and would leave "250m" as
  // the number. The size tests make sure that something is left in front of the suffix.
  if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.size() > 1 && text.back() == 's') {
    scale = 1000;
    text.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  // The upper bound is one day in either unit: 86400000 for ms, and 86400000 / 1000 = 86400 for s.
  // The product below therefore fits 32 bits: "2s" gives 2 * 1000 = 2000, and "86401s" is refused.
  const auto number = ParseInteger("interval", text, 0, 86400000 / scale);
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(*number * scale);
}

// The words are views into `text`, whose storage must outlive them. Only ' ' separates, so a tab
// stays part of a word.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Blanks at the end leave i equal to start, so no empty word is added: "din16  every 100ms "
    // gives three words.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// A topic that starts with '$' is the broker's own ($SYS): clients cannot
// publish there, so a prefix such as that would connect and publish nothing.
std::string DollarProblem() {
  // The text has no subject, so that each caller can put the name of its key in front, as
  // broker.prefix and homeassistant.prefix do.
  return "must not start with '$': the broker keeps those topics for itself ($SYS) and takes no message there";
}

// Bytes from 0x80 up are not control characters here, so UTF-8 names pass; without the cast a
// signed char would make them negative and thus smaller than 0x20.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Why `text` cannot stand in a topic or an MQTT field of at most `limit`
// bytes; empty when it can.
std::string NameProblem(std::string_view text, std::size_t limit) {
  // The answer is worded to follow the key's name, as in "line.name is 300 bytes long, ...".
  // Length is tested first, in bytes.
  if (text.size() > limit)
    return "is " + std::to_string(text.size()) + " bytes long, the limit is " + std::to_string(limit);
  for (const char c : text) {
    if (IsControl(c)) return "holds a control character (byte " + std::to_string(static_cast<unsigned char>(c)) + ")";
  }
  return {};
}

// The file's shape before the TOML reader sees it: its size, how deep [ and
// { nest, and how many parts a dotted key has (the reader recurses on both).
// Strings and comments are skipped; a run of words joined by dots counts
// as one dotted key (a number such as 1.5 is two parts, well within it).
// Outside them TOML is ASCII (bare keys, numbers, white space): a byte
// beyond it is refused here, which also keeps it from the reader's test for
// Unicode white space (toml++ 3.3.0 reaches undefined behaviour there).
void CheckShape(std::string_view text, const std::string& path) {
  // Tested before the scan, so the work below is bounded by the limit; no line is named because
  // the whole file is at fault.
  if (text.size() > Limits::FileBytes) {
    throw ConfigError(path + ": the file is " + std::to_string(text.size()) + " bytes, the limit is " +
                      std::to_string(Limits::FileBytes));
  }
  std::size_t line = 1;
  std::size_t depth = 0;
  // Counts the parts of the current dotted key, starting at one: "a.b.c" has two dots and ends at
  // 3.
  std::size_t parts = 1;
  // Captures `line` by reference, so an error names the line the scan has reached, not the one
  // where the lambda was made.
  auto fail = [&](const std::string& what) { throw ConfigError(path + ":" + std::to_string(line) + ": " + what); };
  // The last character outside strings and comments that is not a blank:
  // a quote opens a string only where one can start (a key at the start of
  // a line or after '{', ',' or '[', or after '.' before the line's '='; a
  // value after '=', '[', ','), as the reader has it. Elsewhere (`x = a"ä`,
  // `x = [7."ä`) the reader takes the quote as part of a bare value and
  // reads on, so what follows is checked here too.
  char before = '\n';
  bool in_value = false;  // a '=' came on this line
  bool header = false;    // in a [table] or [[table]] header
  // In a bare value (a number, a date, a word), which the reader reads up
  // to a blank, ',', ']', '}', '#' or the line's end: a quote, an '=' or a
  // '.' there is part of it.
  bool bare = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The last character before this one that is not a blank; `before` already holds the current
    // one for the next round. A string is skipped as a whole, so after it `before` is still its
    // opening quote, and a second quote right behind it does not open another string.
    const char previous = before;
    if (c != ' ' && c != '\t' && c != '#') before = c;
    const bool value_position = in_value || (depth > 0 && !header);
    // Ending a bare value comes before the tests for a new start. In `[1,"a"]` the ',' ends the
    // bare 1 and becomes `previous`, so the quote that follows opens a string.
    if (bare && std::string_view(" \t\r\n,]}#").find(c) != std::string_view::npos) bare = false;
    // In `x = "a"` the quote follows '=' and opens a string; in `a."b" = 1` it follows a '.' in a
    // key and opens one too; in `x = 1."2"` the value is already bare, so the quote is just
    // another character.
    const bool starts_string =
        (c == '"' || c == '\'') && !bare &&
        (std::string_view("\n=[{,").find(previous) != std::string_view::npos || (previous == '.' && !value_position));
    // The first character of a value that is not a blank, a bracket, a quote or other punctuation
    // starts a bare value: the 7 in `x = 7`, or the t in `x = true`.
    if (!bare && value_position && !starts_string &&
        std::string_view(" \t\r\n,]}#=[{\"'").find(c) == std::string_view::npos) {
      bare = true;
    }
    if (c == '=' && !bare) in_value = true;
    // A '[' outside all brackets and before any '=' opens a table header, as in `[web]`; in `x =
    // [1]` the '=' has set in_value and the bracket is a list.
    if (c == '[' && depth == 0 && !in_value) header = true;
    // The depth is lowered further down, so 1 means the outermost bracket is about to close. In
    // `[[line]]` the first ']' sees depth 2 and the second sees 1, which ends the header.
    if ((c == ']') && depth == 1) header = false;
    // Depth is kept across lines because a list may span several; the dotted key and the '='
    // belong to one line and start afresh.
    if (c == '\n') {
      ++line;
      parts = 1;
      in_value = false;
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (starts_string) {
      // Three equal quotes in a row open a multi-line string. An empty string "" has only two,
      // gets width 1 and closes at the very next character.
      const std::size_t width = text.substr(i, 3) == std::string(3, c) ? 3 : 1;
      const std::string_view close = text.substr(i, width);
      std::size_t j = i + width;
      while (j < text.size() && text.substr(j, width) != close) {
        // Escapes exist only in strings with double quotes; in single quotes a backslash is an
        // ordinary character, so it must not hide the closing quote.
        if (text[j] == '\\' && c == '"') {
          // The reader looks for white space after a backslash (a line-ending
          // one in """ strings skips it, new lines too): a character beyond
          // ASCII there reaches its Unicode test as above.
          std::size_t k = j + 1;
          while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
          if (k < text.size() && static_cast<unsigned char>(text[k]) >= 0x80) {
            fail("a character that is not ASCII right after a backslash and the white space behind it (byte " +
                 std::to_string(static_cast<unsigned char>(text[k])) + ")");
          }
        }
        // Skips the backslash together with the character behind it, so that \" does not end the
        // string. A new line is left out of the jump, so that the test below still counts it.
        if (text[j] == '\\' && c == '"' && j + 1 < text.size() && text[j + 1] != '\n') {
          j += 2;
          continue;
        }
        if (text[j] == '\n') {
          if (width == 1) break;  // an unclosed string: the reader says so
          ++line;
        }
        ++j;
      }
      // A closed string leaves i on the last character of its closing quotes, and the loop's ++i
      // steps past it: for "ab" opening at 4, j is 7 and so is i. An unclosed one stops just
      // before the new line, which the next round then counts.
      i = j < text.size() && text[j] != '\n' ? j + width - 1 : j - 1;
    } else if (c == '[' || c == '{') {
      parts = 1;
      // Exactly Limits::Nesting levels are accepted and one more is refused. The brackets of a
      // header count too, so [[line]] reaches depth 2 for a moment.
      if (++depth > Limits::Nesting) fail("lists and tables nest deeper than " + std::to_string(Limits::Nesting));
    } else if (c == ']' || c == '}') {
      parts = 1;
      // A closing bracket too many leaves the depth at 0: it is unsigned, and going below would
      // wrap to a huge number that the next '[' reports as nesting.
      if (depth > 0) --depth;
    } else if (c == '.') {
      // Quoted parts count like bare ones, since the branch for strings leaves `parts` alone:
      // a."b".c reaches 3.
      if (++parts > Limits::DottedKeyParts)
        fail("a dotted key has more than " + std::to_string(Limits::DottedKeyParts) + " parts");
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      fail("a character that is not ASCII outside a string or comment (byte " +
           std::to_string(static_cast<unsigned char>(c)) + "): only strings and comments may hold one");
    } else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' ' || c == '\t')) {
      // Any other punctuation, such as '=' or ',', ends the dotted key. Blanks do not, because
      // TOML allows them around the dots: "a . b" is still one key.
      parts = 1;
    }
  }
}

// The first line of a secret's file (`key` names it in errors), read up to `limit` bytes.
std::optional<std::string> FirstLine(const std::string& file, std::string_view key, std::size_t limit,
                                     std::string* why) {
  // An empty file gives an empty string, not nullopt; it is up to the caller whether that will do.
  // Nothing is trimmed, so blanks in the line belong to the secret.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *why = "cannot read " + std::string(key) + " " + file;
    return std::nullopt;
  }
  std::string line;
  char c = 0;
  while (in.get(c) && c != '\n') {
    // Tested before the character is added: a line of exactly `limit` bytes passes, and a file
    // without any new line cannot make the string grow beyond it.
    if (line.size() == limit) {
      *why =
          "the first line of " + std::string(key) + " " + file + " is longer than " + std::to_string(limit) + " bytes";
      return std::nullopt;
    }
    line += c;
  }
  return line;
}

// Reads one table's keys into typed values, with the place of every error.
class Reader {
 public:
  // The path is kept by reference, so it must outlive the reader. A null getenv means the
  // process's own environment is asked.
  Reader(const std::string& path, const char* (*getenv)(const char*)) : path_(path), getenv_(getenv) {}

  // A null node, or one without a source line, gives an error with the path alone; that lets
  // callers pass table.get(key) without knowing whether the key is there. Because it never
  // returns, callers go on to use the pointer or optional they have just tested.
  [[noreturn]] void Fail(const toml::node* node, const std::string& what) const {
    std::string place = path_;
    if (node != nullptr && node->source().begin.line > 0) place += ":" + std::to_string(node->source().begin.line);
    throw ConfigError(place + ": " + what);
  }

  // Every key of `table` must be one of `known`.
  void OnlyKeys(const toml::table& table, std::string_view where, std::initializer_list<std::string_view> known) const {
    // Walks the whole table, so a misspelt key is an error at its own line instead of a setting
    // that quietly keeps its default.
    for (const auto& [key, node] : table) {
      bool found = false;
      for (const std::string_view k : known) found = found || k == key.str();
      if (!found) Fail(&node, "unknown key '" + std::string(key.str()) + "' in " + std::string(where));
    }
  }

  // An absent key gives nullopt and an empty string gives "", which lets callers fall back to
  // defaults with value_or and still refuse an empty text.
  std::optional<std::string> Text(const toml::table& table, std::string_view key, std::string_view where) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    const auto* value = node->as_string();
    if (value == nullptr) Fail(node, std::string(where) + "." + std::string(key) + " must be a string");
    return value->get();
  }

  // Both ends are inclusive, and a float such as 1883.0 is not taken for an integer. The range is
  // tested on 64 bits, which is what makes the callers' casts to 32 bits lossless.
  std::optional<std::int64_t> Integer(const toml::table& table, std::string_view key, std::string_view where,
                                      std::int64_t min, std::int64_t max) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    const auto* value = node->as_integer();
    if (value == nullptr) Fail(node, std::string(where) + "." + std::string(key) + " must be an integer");
    if (value->get() < min || value->get() > max) {
      Fail(node, std::string(where) + "." + std::string(key) + " must be between " + std::to_string(min) + " and " +
                     std::to_string(max) + ", not " + std::to_string(value->get()));
    }
    return value->get();
  }

  // Whole and fractional numbers are both accepted, so aout_max = 4095 and aout_max = 4095.5 are
  // equally valid.
  std::optional<double> Number(const toml::table& table, std::string_view key, std::string_view where) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* i = node->as_integer()) return static_cast<double>(i->get());
    if (const auto* f = node->as_floating_point()) {
      // What a module is sent is a 32-bit integer.
      if (!std::isfinite(f->get()) || std::fabs(f->get()) >= 2147483648.0) {
        Fail(node, std::string(where) + "." + std::string(key) + " must be a finite number within the 32-bit range");
      }
      return f->get();
    }
    Fail(node, std::string(where) + "." + std::string(key) + " must be a number");
  }

  BrokerConfig Broker(const toml::table& table) const {
    OnlyKeys(table, "[broker]",
             {"host", "port", "prefix", "client_id", "user", "password", "password_file", "password_env", "ca_file",
              "keepalive", "republish"});
    BrokerConfig broker;
    // A key that is absent keeps the value BrokerConfig starts with, so that default is written in
    // one place; the same pattern is used for the port and the prefix.
    broker.host = Text(table, "host", "broker").value_or(broker.host);
    if (broker.host.empty()) Fail(table.get("host"), "broker.host is empty");
    broker.port = static_cast<std::int32_t>(Integer(table, "port", "broker", 1, 65535).value_or(broker.port));
    broker.prefix = Text(table, "prefix", "broker").value_or(broker.prefix);
    // Emptiness is tested first because front() and back() need at least one character. '+' and
    // '#' are MQTT's wildcards, which a topic one publishes to may not hold.
    if (broker.prefix.empty() || broker.prefix.find_first_of("+#") != std::string::npos ||
        broker.prefix.front() == '/' || broker.prefix.back() == '/') {
      Fail(table.get("prefix"), "broker.prefix must be a topic without '+', '#' or a '/' at either end");
    }
    if (const std::string why = NameProblem(broker.prefix, Limits::PrefixBytes); !why.empty()) {
      Fail(table.get("prefix"), "broker.prefix " + why);
    }
    if (broker.prefix.front() == '$') Fail(table.get("prefix"), "broker.prefix " + DollarProblem());
    broker.client_id = Text(table, "client_id", "broker").value_or("");
    if (const std::string why = NameProblem(broker.client_id, Limits::ClientIdBytes); !why.empty()) {
      Fail(table.get("client_id"), "broker.client_id " + why);
    }
    broker.user = Text(table, "user", "broker").value_or("");
    // MQTT's strings may not contain the character U+0000.
    if (broker.user.find('\0') != std::string::npos) Fail(table.get("user"), "broker.user holds a NUL byte");
    broker.ca_file = Text(table, "ca_file", "broker").value_or("");
    // Presence decides, not the text: ca_file = "" is refused here, where a test for emptiness
    // would take it for an absent key. The NUL test precedes CaFileProblem, whose C calls would
    // see the name only up to that byte.
    if (table.contains("ca_file")) {
      // A CA file means TLS or no connection: one TLS cannot use stops here.
      const std::string why = broker.ca_file.empty() || broker.ca_file.find('\0') != std::string::npos
                                  ? std::string("not a file name")
                                  : CaFileProblem(broker.ca_file);
      if (!why.empty()) Fail(table.get("ca_file"), "cannot use the CA file " + broker.ca_file + ": " + why);
    }
    broker.keepalive_s = static_cast<std::int32_t>(
        Integer(table, "keepalive", "broker", Limits::KeepaliveMin, Limits::KeepaliveMax).value_or(30));
    broker.republish_s = static_cast<std::uint32_t>(Integer(table, "republish", "broker", 1, 86400).value_or(60));

    // Counts the keys present, not their contents. With at most one of them given, the three
    // blocks below cannot overwrite each other's password, whatever their order.
    int sources = 0;
    for (const std::string_view key : {"password", "password_file", "password_env"}) sources += table.contains(key);
    if (sources > 1) Fail(table.get("password"), "give at most one of broker.password, password_file, password_env");
    if (auto password = Text(table, "password", "broker")) broker.password = *password;
    if (auto file = Text(table, "password_file", "broker")) {
      std::string why;
      broker.password = FirstLine(*file, "broker.password_file", Limits::PasswordBytes, &why);
      if (!broker.password) Fail(table.get("password_file"), why);
    }
    if (auto name = Text(table, "password_env", "broker")) {
      // A lookup handed in by the caller takes the place of the process's environment. The value
      // is copied into the password at once, so the returned pointer need not last.
      const char* value = getenv_ != nullptr ? getenv_(name->c_str()) : std::getenv(name->c_str());
      if (value == nullptr) Fail(table.get("password_env"), "the environment variable " + *name + " is not set");
      broker.password = value;
    }
    // Placed after all three sources, so one test covers an inline password and one read from a
    // file alike.
    if (broker.password && broker.password->find('\0') != std::string::npos) {
      Fail(table.get("password"), "the broker password holds a NUL byte");
    }
    // An empty password counts as given, since the optional is set, and so needs a user as well.
    if (broker.password && broker.user.empty()) Fail(table.get("user"), "a broker password needs broker.user");
    return broker;
  }

  HomeAssistantConfig HomeAssistant(const toml::table& table) const {
    OnlyKeys(table, "[homeassistant]", {"discovery", "prefix"});
    HomeAssistantConfig ha;
    // Records that the table is in the file, even when it is empty, which the other fields alone
    // could not tell from its absence.
    ha.section = true;
    if (const toml::node* discovery = table.get("discovery")) {
      const auto* flag = discovery->as_boolean();
      if (flag == nullptr) Fail(discovery, "homeassistant.discovery must be true or false");
      ha.discovery = flag->get();
    }
    ha.prefix = Text(table, "prefix", "homeassistant").value_or(ha.prefix);
    // The same rules as for broker.prefix, and again emptiness has to be tested before front() and
    // back().
    if (ha.prefix.empty() || ha.prefix.find_first_of("+#") != std::string::npos || ha.prefix.front() == '/' ||
        ha.prefix.back() == '/') {
      Fail(table.get("prefix"), "homeassistant.prefix must be a topic without '+', '#' or a '/' at either end");
    }
    if (ha.prefix.front() == '$') Fail(table.get("prefix"), "homeassistant.prefix " + DollarProblem());
    return ha;
  }

  WebConfig Web(const toml::table& table) const {
    OnlyKeys(table, "[web]", {"listen", "token_env", "token_file", "cert_file", "key_file", "metrics_channels"});
    WebConfig web;
    web.section = true;
    if (const toml::node* channels = table.get("metrics_channels")) {
      const auto* flag = channels->as_boolean();
      if (flag == nullptr) Fail(channels, "web.metrics_channels must be true or false");
      web.metrics_channels = flag->get();
    }
    const auto listen = Text(table, "listen", "web");
    if (!listen) Fail(&table, "[web] has no listen address, e.g. listen = \"127.0.0.1:8080\"");
    std::string why;
    // Parsed here only to check it: the configuration keeps the text as given, and the parsed
    // address serves the test of the port below.
    const auto address = web::ParseListen(*listen, &why);
    if (!address) Fail(table.get("listen"), "web.listen: " + why);
    // Port 0 would ask the system to pick any free port, and nobody could tell from the file where
    // to connect.
    if (address->port == 0) Fail(table.get("listen"), "web.listen: the port is 1-65535, not 0");
    web.listen = *listen;
    if (table.contains("token_env") && table.contains("token_file"))
      Fail(table.get("token_file"), "give at most one of web.token_env, token_file");
    // Remembers which key supplied the token, so that the errors below point at its line. It is
    // set in both branches that fill web.token, so it is not null wherever a token is checked.
    const char* token_key = nullptr;
    if (auto name = Text(table, "token_env", "web")) {
      token_key = "token_env";
      const char* value = getenv_ != nullptr ? getenv_(name->c_str()) : std::getenv(name->c_str());
      if (value == nullptr) Fail(table.get("token_env"), "the environment variable " + *name + " is not set");
      web.token = value;
      web.token_from = "the environment variable " + *name;
    }
    if (auto file = Text(table, "token_file", "web")) {
      token_key = "token_file";
      web.token = FirstLine(*file, "web.token_file", Limits::TokenBytes, &why);
      if (!web.token) Fail(table.get("token_file"), why);
      web.token_from = *file;
    }
    if (web.token) {
      // Sent as "Authorization: Bearer TOKEN": one word of visible ASCII.
      if (web.token->empty()) Fail(table.get(token_key), "the web token is empty");
      // A token file is already held to this limit by FirstLine; this catches a long one from the
      // environment.
      if (web.token->size() > Limits::TokenBytes)
        Fail(table.get(token_key), "the web token is longer than " + std::to_string(Limits::TokenBytes) + " bytes");
      for (const char c : *web.token) {
        // The two comparisons cover bytes from 0x80 up on every platform: where char is signed
        // they are negative and fall under c <= ' ', and where it is unsigned they are above 0x7f.
        if (c <= ' ' || c >= 0x7f)
          Fail(table.get(token_key), "the web token holds a space, a control character or a byte beyond ASCII");
      }
    }
    web.cert_file = Text(table, "cert_file", "web").value_or("");
    web.key_file = Text(table, "key_file", "web").value_or("");
    // True when just one of the two is present; the error then points at that one, since the other
    // has no line to name.
    if (table.contains("cert_file") != table.contains("key_file")) {
      Fail(table.get(table.contains("cert_file") ? "cert_file" : "key_file"),
           "HTTPS needs both web.cert_file and web.key_file");
    }
    for (const char* key : {"cert_file", "key_file"}) {
      // The key is a char pointer, so it is wrapped in a string_view: a plain == would compare
      // addresses instead of text.
      const std::string& file = std::string_view(key) == "cert_file" ? web.cert_file : web.key_file;
      if (!table.contains(key)) continue;
      if (file.empty() || file.find('\0') != std::string::npos)
        Fail(table.get(key), "web." + std::string(key) + " is not a file name");
      // Opening the file shows at load time that it can be read. What is in it is not looked at
      // here.
      if (FILE* f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);
      } else {
        Fail(table.get(key), "cannot read web." + std::string(key) + " " + file + ": " + std::strerror(errno));
      }
    }
    return web;
  }

  BridgeConfig Bridge(const toml::table& table) const {
    OnlyKeys(table, "[bridge]", {"requests"});
    BridgeConfig bridge;
    if (const toml::node* requests = table.get("requests")) {
      const auto* flag = requests->as_boolean();
      if (flag == nullptr) Fail(requests, "bridge.requests must be true or false");
      bridge.requests = flag->get();
    }
    return bridge;
  }

  // The outputs key: true, false, or a list such as ["aout 0-3", "dout 0-15"].
  void Outputs(const toml::node& node, ModuleConfig& module) const {
    auto all = [](std::int32_t count) {
      std::vector<std::int32_t> channels;
      channels.reserve(static_cast<std::size_t>(count));
      for (std::int32_t c = 0; c < count; ++c) channels.push_back(c);
      return channels;
    };
    // true means aout 0-7 and dout 0-31. false leaves both lists empty, which is the same as
    // leaving the key out.
    if (const auto* flag = node.as_boolean()) {
      if (flag->get()) {
        module.aout_channels = all(8);
        module.dout_channels = all(32);
      }
      return;
    }
    const auto* list = node.as_array();
    if (list == nullptr) Fail(&node, "outputs must be true, false or a list such as [\"aout 0-3\", \"dout 0-15\"]");
    for (const toml::node& item : *list) {
      const auto* text = item.as_string();
      // An item that is not a string yields no words, so it ends in the same error as a malformed
      // one.
      const std::vector<std::string_view> words = text ? Words(text->get()) : std::vector<std::string_view>{};
      if (words.size() != 2 || (words[0] != AoutKey() && words[0] != DoutKey())) {
        Fail(&item, "an outputs entry is \"aout CHANNELS\" or \"dout CHANNELS\"");
      }
      const bool analog = words[0] == AoutKey();
      // An entry has exactly two words, so the channel list holds no blanks: "aout 0-3" asks for
      // channels 0 to 3, each of which must be within 0-7 for aout and 0-31 for dout.
      const auto channels = ParseChannelList(words[0], words[1], 0, analog ? 7 : 31);
      if (!channels) Fail(&item, channels.reason());
      // A reference to the module's own list, so repeats are found across entries too: "aout 0-3"
      // followed by "aout 2" fails at the second entry.
      auto& into = analog ? module.aout_channels : module.dout_channels;
      for (const std::int32_t channel : *channels) {
        // Each output once: it has one topic, one entity, one register.
        if (std::find(into.begin(), into.end(), channel) != into.end()) {
          Fail(&item, "outputs name " + std::string(words[0]) + " " + std::to_string(channel) + " twice");
        }
        into.push_back(channel);
      }
    }
  }

  ModuleConfig Module(const toml::table& table, std::string_view line) const {
    OnlyKeys(
        table, "[[line.module]]",
        {"address", "read", "outputs", "aout_min", "aout_max", "safe", "safe_when", "initial", "restore", "channel"});
    ModuleConfig module;
    // Has to come before the next statement, which dereferences the optional without a test.
    if (!table.contains("address")) Fail(&table, "a module of line '" + std::string(line) + "' has no address");
    module.address = static_cast<std::int32_t>(*Integer(table, "address", "module", 0, 255));
    const toml::node* read = table.get("read");
    if (read != nullptr) {
      const auto* list = read->as_array();
      if (list == nullptr) Fail(read, "module.read must be a list of strings such as \"ain 0-7 every 250ms\"");
      // The topics this module reads so far, kept across all its entries so that two entries
      // cannot feed the same one.
      std::set<std::string> topics;
      for (const toml::node& item : *list) {
        const auto* text = item.as_string();
        if (text == nullptr) Fail(&item, "module.read entries are strings such as \"din16 every 100ms\"");
        std::string why;
        const auto reads = ParseReadEntry(text->get(), &why);
        if (!reads) Fail(&item, "module " + std::to_string(module.address) + ": " + why);
        for (const Read& r : *reads) {
          // ain8 and ain CH publish on the same topics; one source per topic.
          const bool ain8 = r.op == korvane::Op::AD8In;
          // A read of the whole module has channel -1, so a second din16 entry builds the same
          // text "din16 -1" and is refused even when its interval differs.
          const std::string topic = ain8 ? "ain 0-7" : std::string(r.row().key) + " " + std::to_string(r.channel);
          // ain8 claims ain 0 to ain 7 one by one. That catches a clash in either order: "ain 3"
          // after ain8 finds its topic taken, and ain8 after "ain 3" stops at c = 3.
          for (std::int32_t c = 0; c < 8 && ain8; ++c) {
            if (!topics.insert("ain " + std::to_string(c)).second)
              Fail(&item, "module " + std::to_string(module.address) + " reads ain " + std::to_string(c) + " twice");
          }
          if (!ain8 && !topics.insert(topic).second) {
            Fail(&item, "module " + std::to_string(module.address) + " reads " + topic + " twice");
          }
          module.reads.push_back(r);
          CountTopics(&item, ain8 ? 8 : 1);
        }
        // Tested after each entry and not at the end, so a long list stops soon after it passes
        // the limit. An ain8 counts as one read here, although it was counted as eight topics.
        if (module.reads.size() > Limits::ReadsPerModule) {
          Fail(&item, "module " + std::to_string(module.address) + " has more than " +
                          std::to_string(Limits::ReadsPerModule) + " reads");
        }
      }
    }
    if (const toml::node* outputs = table.get("outputs")) {
      Outputs(*outputs, module);
      CountTopics(outputs, module.aout_channels.size() + module.dout_channels.size());
    }
    CountTopics(&table, 1);  // the module's availability
    module.aout_min = Number(table, "aout_min", "module").value_or(module.aout_min);
    module.aout_max = Number(table, "aout_max", "module").value_or(module.aout_max);
    // Equal bounds are accepted and leave one count the outputs may take.
    if (module.aout_min > module.aout_max) Fail(table.get("aout_min"), "module.aout_min is above aout_max");
    // These two come after the reads and outputs, since ReadChannels checks its topics against
    // them. The lambda always throws, which ReadChannels depends on as it goes on without testing
    // again.
    ReadOutputPlan(table, module, [this](const toml::node* node, const std::string& what) { Fail(node, what); });
    ReadChannels(table, module, [this](const toml::node* node, const std::string& what) { Fail(node, what); });
    // Judged by what was filled in, not by the keys: read = [] together with outputs = false also
    // ends here.
    if (module.reads.empty() && module.aout_channels.empty() && module.dout_channels.empty()) {
      Fail(&table, "module " + std::to_string(module.address) + " has nothing to read and no outputs");
    }
    return module;
  }

  // A line's RS-485 direction control (docs/rs485.md): rs485, and the
  // polarity and delays that only a mode that switches RTS uses.
  serial::Rs485 LineRs485(const toml::table& table, const LineConfig& line) const {
    serial::Rs485 rs485;
    if (const auto mode = Text(table, "rs485", "line")) {
      const auto parsed = serial::ParseRs485Mode(*mode);
      if (!parsed) Fail(table.get("rs485"), "line.rs485 is \"off\", \"kernel\" or \"rts\"");
      rs485.mode = *parsed;
    }
    // Goes by presence, so even a delay of 0 is refused while rs485 is off or absent. The mode
    // must therefore be read before this loop.
    for (const char* key : {"rts_on_send", "delay_before_send_us", "delay_after_send_us"}) {
      if (table.get(key) != nullptr && !rs485.on())
        Fail(table.get(key), std::string("line.") + key + " needs rs485 = \"kernel\" or \"rts\"");
    }
    if (const auto level = Text(table, "rts_on_send", "line")) {
      const auto parsed = serial::ParseRtsLevel(*level);
      if (!parsed) Fail(table.get("rts_on_send"), "line.rts_on_send is \"high\" or \"low\"");
      rs485.rts_on_send = *parsed;
    }
    rs485.delay_before_send_us = static_cast<std::uint32_t>(
        Integer(table, "delay_before_send_us", "line", 0, serial::MaxRs485DelayUs).value_or(0));
    rs485.delay_after_send_us = static_cast<std::uint32_t>(
        Integer(table, "delay_after_send_us", "line", 0, serial::MaxRs485DelayUs).value_or(0));
    // For the kernel mode, 2000 passes and 1500 is refused, as 1500 % 1000 leaves 500. The values
    // are read again by key so that the error can name the one at fault.
    if (rs485.mode == serial::Rs485Mode::Kernel) {
      for (const char* key : {"delay_before_send_us", "delay_after_send_us"}) {
        const auto us = Integer(table, key, "line", 0, serial::MaxRs485DelayUs);
        if (us && *us % 1000 != 0)
          Fail(table.get(key), std::string("line.") + key +
                                   ": the kernel's RS-485 delays are whole milliseconds; give a multiple of 1000");
      }
    }
    // Uses the line's device and name, so Line has to fill in both before it calls this.
    if (rs485.on() && korvane::IsLineUrl(line.device))
      Fail(table.get("rs485"), "line '" + line.name + "': " + serial::Rs485NetworkRefusal(rs485));
    return rs485;
  }

  LineConfig Line(const toml::table& table) const {
    OnlyKeys(table, "[[line]]",
             {"name", "device", "baud", "rs485", "rts_on_send", "delay_before_send_us", "delay_after_send_us",
              "timeout", "probe_max", "modbus", "modbus_idle", "modbus_holes", "modbus_word_order", "module"});
    LineConfig line;
    const auto name = Text(table, "name", "line");
    if (!name) Fail(&table, "a line has no name");
    // The name is used as one level of a topic, so a '/' would split it in two and a wildcard
    // could not be published to.
    if (name->empty() || name->find_first_of("/+#") != std::string::npos) {
      Fail(table.get("name"), "line.name must be a topic level: not empty, no '/', '+' or '#'");
    }
    if (const std::string why = NameProblem(*name, Limits::NameBytes); !why.empty()) {
      Fail(table.get("name"), "line.name " + why);
    }
    line.name = *name;
    const auto device = Text(table, "device", "line");
    if (!device || device->empty()) Fail(&table, "line '" + line.name + "' has no device");
    if (device->find('\0') != std::string::npos) Fail(table.get("device"), "line.device holds a NUL byte");
    line.device = *device;
    line.baud = static_cast<std::int32_t>(Integer(table, "baud", "line", 1, 4000000).value_or(line.baud));
    // Called at this point because LineRs485 reads line.device and line.name, which have just been
    // set.
    line.rs485 = LineRs485(table, line);
    line.timeout_ms = static_cast<std::uint32_t>(Integer(table, "timeout", "line", 1, 60000).value_or(line.timeout_ms));
    // The file gives seconds and the configuration keeps milliseconds: probe_max = 60 becomes
    // 60000. The default is divided by 1000 first so that it passes through the same
    // multiplication; the largest result, 3600 * 1000, fits 32 bits.
    line.probe_max_ms =
        static_cast<std::uint32_t>(Integer(table, "probe_max", "line", 1, 3600).value_or(line.probe_max_ms / 1000)) *
        1000;
    if (auto modbus = Text(table, "modbus", "line")) {
      std::string why;
      // As with web.listen, parsing is only the check; what is stored is the text.
      if (!modbus::ParseEndpoint(*modbus, &why)) Fail(table.get("modbus"), "line.modbus: " + why);
      line.modbus = *modbus;
    }
    line.modbus_idle_s =
        static_cast<std::uint32_t>(Integer(table, "modbus_idle", "line", 1, 86400).value_or(line.modbus_idle_s));
    if (const auto holes = Text(table, "modbus_holes", "line")) {
      if (*holes != "exception" && *holes != "zero")
        Fail(table.get("modbus_holes"), "line.modbus_holes is \"exception\" or \"zero\"");
      line.modbus_holes_zero = *holes == "zero";
    }
    if (const auto order = Text(table, "modbus_word_order", "line")) {
      if (*order != "high_first" && *order != "low_first")
        Fail(table.get("modbus_word_order"), "line.modbus_word_order is \"high_first\" or \"low_first\"");
      line.modbus_low_first = *order == "low_first";
    }
    const toml::node* modules = table.get("module");
    // [line.module] with single brackets makes a table, not an array, so the list is null and the
    // error asks for [[line.module]].
    const auto* list = modules ? modules->as_array() : nullptr;
    if (list == nullptr || list->empty())
      Fail(modules ? modules : &table, "line '" + line.name + "' has no [[line.module]]");
    if (list->size() > Limits::ModulesPerLine) {
      // Indexes start at 0, so the element at the limit is the first module too many, and the
      // error points at its line.
      Fail(&(*list)[Limits::ModulesPerLine],
           "line '" + line.name + "' has more than " + std::to_string(Limits::ModulesPerLine) + " modules");
    }
    // Addresses have to differ within one line only; a module on another line may have the same
    // one.
    std::set<std::int32_t> addresses;
    for (const toml::node& item : *list) {
      const auto* module = item.as_table();
      if (module == nullptr) Fail(&item, "line.module must be a table");
      line.modules.push_back(Module(*module, line.name));
      // Needs the module's plan and the line's modbus key together, and Module is given only the
      // line's name, so it is checked here. line.modbus must be read before the modules.
      if (line.modules.back().plan.modbus_silent_ms && line.modbus.empty()) {
        Fail(module->get("safe_when"), "module " + std::to_string(line.modules.back().address) +
                                           ": safe_when modbus_silent on line '" + line.name +
                                           "', which has no modbus");
      }
      if (!addresses.insert(line.modules.back().address).second) {
        Fail(&item, "line '" + line.name + "' has module " + std::to_string(line.modules.back().address) + " twice");
      }
    }
    return line;
  }

 private:
  // Adds `count` topics to the file's; past Limits::Topics, the file is refused at `node`.
  void CountTopics(const toml::node* node, std::size_t count) const {
    // The total runs over the whole file, because ParseConfig uses one reader for all its lines. A
    // module with a single ain8 read adds 8 + 1 = 9, the last one for its availability.
    topics_ += count;
    if (topics_ > Limits::Topics) {
      Fail(node, "the file makes more than " + std::to_string(Limits::Topics) +
                     " topics (one per read channel, output and module): the gateway holds at most that many");
    }
  }

  const std::string& path_;
  const char* (*getenv_)(const char*);
  // Mutable so that the const reading methods can count. It is not reset, so a reader serves for
  // one file.
  mutable std::size_t topics_ = 0;
};

}  // namespace

// A readable regular file, within its bound, with at least one certificate
// that OpenSSL loads (what the MQTT client loads when it connects).
std::string CaFileProblem(const std::string& file) {
  // stat follows symbolic links, so a link to a regular file is accepted. The type is tested
  // before the file is opened, since opening a named pipe could block.
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<std::uint64_t>(st.st_size) > Limits::CaFileBytes) {
    return "the file is " + std::to_string(st.st_size) + " bytes, the limit is " + std::to_string(Limits::CaFileBytes);
  }
  // Tried before OpenSSL so that a missing permission is reported in the system's words and not as
  // a file without certificates.
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return std::strerror(errno);
  }
  // The store serves only this trial load and is freed right after it; the result is all that is
  // kept.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return "out of memory";
  // OpenSSL queues errors per thread. Without clearing, ERR_get_error below could return one left
  // by an earlier call.
  ERR_clear_error();
  const bool loaded = X509_STORE_load_file(store, file.c_str()) == 1;
  X509_STORE_free(store);
  if (loaded) {
    // A load that succeeds may still leave entries in the queue, which a later TLS call on this
    // thread could take for its own.
    ERR_clear_error();
    return {};
  }
  // Takes the oldest entry, which is the first thing that went wrong in this load, and empties the
  // rest. The reason text can be null for a code OpenSSL has no words for, hence the test.
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  return "no certificate in it that TLS can load" +
         (reason != nullptr ? " (" + std::string(reason) + ")" : std::string());
}

std::optional<std::vector<Read>> ParseReadEntry(std::string_view entry, std::string* why) {
  const std::vector<std::string_view> words = Words(entry);
  // The reads a gateway makes: the core's reading operations.
  const korvane::Operation* info = words.empty() ? nullptr : korvane::FindOperation(words[0]);
  // An operation that exists but does not read is treated like an unknown name, so both get the
  // list of words that are allowed.
  if (info != nullptr && !info->reads()) info = nullptr;
  const std::string quoted = "'" + std::string(entry) + "'";
  if (info == nullptr) {
    *why = quoted + ": the operation is one of";
    const char* separator = " ";
    for (const korvane::Operation& row : korvane::Operations()) {
      if (!row.reads()) continue;
      *why += separator + std::string(row.key);
      separator = ", ";
    }
    return std::nullopt;
  }
  const std::string key(info->key);
  // The index at which "every" must stand: 2 in "ain 0-3 every 250ms", which has four words, and 1
  // in "din16 every 100ms", which has three. The size is compared first, which keeps words[every]
  // within the list.
  const std::size_t every = info->takes_channel ? 2 : 1;
  if (words.size() != every + 2 || words[every] != "every") {
    *why = quoted + ": expected '" + key + (info->takes_channel ? " CHANNELS" : "") + " every INTERVAL', e.g. '" +
           (info->takes_channel ? key + " 0-3" : key) + " every 250ms'";
    return std::nullopt;
  }
  const auto interval = ParseInterval(words[every + 1]);
  if (!interval) {
    *why = quoted + ": the interval is a whole number of ms or s, e.g. 250ms or 2s";
    return std::nullopt;
  }
  std::vector<Read> reads;
  if (!info->takes_channel) {
    // Channel -1 marks a read of the whole module; Module and the channel descriptions tell it
    // apart by that and by takes_channel.
    reads.push_back({info->op, -1, *interval});
    return reads;
  }
  const auto channels = ParseChannelList("channel", words[1], 0, 255);
  if (!channels) {
    *why = quoted + ": " + channels.reason();
    return std::nullopt;
  }
  // A channel list becomes one read per channel with the same interval: "ain 0-3 every 250ms"
  // gives four.
  for (const std::int32_t channel : *channels) reads.push_back({info->op, channel, *interval});
  return reads;
}

Config ParseConfig(std::string_view text, const std::string& path, const char* (*getenv)(const char*)) {
  // Must run before toml::parse: it bounds the nesting and the dotted keys on which the parser
  // recurses.
  CheckShape(text, path);
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    // Turns the parser's exception into a ConfigError of the same form as the reader's, path:line:
    // reason, so callers have one type to catch.
    throw ConfigError(path + ":" + std::to_string(error.source().begin.line) + ": " + std::string(error.description()));
  }
  const Reader reader(path, getenv);
  reader.OnlyKeys(root, "the file", {"broker", "line", "homeassistant", "bridge", "web"});
  Config config;
  // A missing table is no error: config.broker keeps its defaults, and so do the three optional
  // tables below.
  if (const toml::node* broker = root.get("broker")) {
    const auto* table = broker->as_table();
    if (table == nullptr) reader.Fail(broker, "broker must be a table: [broker]");
    config.broker = reader.Broker(*table);
  }
  if (const toml::node* ha = root.get("homeassistant")) {
    const auto* table = ha->as_table();
    if (table == nullptr) reader.Fail(ha, "homeassistant must be a table: [homeassistant]");
    config.homeassistant = reader.HomeAssistant(*table);
  }
  if (const toml::node* web = root.get("web")) {
    const auto* table = web->as_table();
    if (table == nullptr) reader.Fail(web, "web must be a table: [web]");
    config.web = reader.Web(*table);
  }
  if (const toml::node* bridge = root.get("bridge")) {
    const auto* table = bridge->as_table();
    if (table == nullptr) reader.Fail(bridge, "bridge must be a table: [bridge]");
    config.bridge = reader.Bridge(*table);
  }
  const toml::node* lines = root.get("line");
  const auto* list = lines ? lines->as_array() : nullptr;
  // `lines` may be null here, in which case the error names the file without a line.
  if (list == nullptr || list->empty()) reader.Fail(lines, "no [[line]]: the gateway needs at least one line");
  if (list->size() > Limits::Lines) {
    reader.Fail(&(*list)[Limits::Lines],
                "more than " + std::to_string(Limits::Lines) + " lines: the gateway runs at most that many");
  }
  std::set<std::string> names;
  for (const toml::node& item : *list) {
    const auto* table = item.as_table();
    if (table == nullptr) reader.Fail(&item, "line must be an array of tables: [[line]]");
    config.lines.push_back(reader.Line(*table));
    // Names must differ because each is a topic level of its own. The line is already in the list
    // when this is tested, but the exception discards the whole configuration, so no caller sees
    // the repeat.
    if (!names.insert(config.lines.back().name).second) {
      reader.Fail(table->get("name"), "two lines are named '" + config.lines.back().name + "'");
    }
  }
  return config;
}

Config LoadConfig(const std::string& path, const char* (*getenv)(const char*)) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path + ": cannot read the file");
  // One byte beyond the limit is enough to refuse it.
  std::string text(Limits::FileBytes + 1, '\0');
  // Reading a file shorter than the buffer sets eofbit and failbit, which is the normal case here;
  // gcount says how much arrived, and the text is cut to that.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // bad() and not fail(): after a short read fail() is true, and testing it would refuse every
  // file within the limit.
  if (in.bad()) throw ConfigError(path + ": cannot read the file");
  return ParseConfig(text, path, getenv);
}

}  // namespace korvane::cli::serve
