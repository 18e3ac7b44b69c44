// SPDX-License-Identifier: MIT
// The Telnet decoder of rfc2217:// lines on any bytes a device server may
// send, fed whole, one byte at a time and in chunks of sizes drawn from the
// input: each gives the data and events of a reference decoding of the whole
// input written here (index by index over the complete text, not a state
// machine), and no subnegotiation payload it keeps grows past MaxPayload.
// Under AddressSanitizer, the heap a decoder holds after the whole input is
// measured too: it may not grow with the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "korvane/lines/telnet.h"

// The sanitizer's header comes with clang (GCC's asan build has not got it).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && __has_include(<sanitizer/allocator_interface.h>)
#define KORVANE_FUZZ_HEAP_STATS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace {

namespace t = korvane::telnet;

#ifdef KORVANE_FUZZ_HEAP_STATS
// The bytes this thread frees while `freeing` is set (libFuzzer's own
// threads allocate too, so the process-wide count would not do).
thread_local bool freeing = false;
thread_local std::size_t freed = 0;
void OnMalloc(const volatile void*, std::size_t) {}
void OnFree(const volatile void* p) {
  if (freeing) freed += __sanitizer_get_allocated_size(p);
}
const bool hooks_installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
#endif

struct Decoded {
  std::string data;
  std::vector<t::Event> events;
};

// The stream's meaning: data bytes; IAC IAC is data 0xFF; IAC WILL/WONT/DO/
// DONT OPTION a negotiation; IAC SB OPTION payload IAC SE a subnegotiation
// (OPTION taken as it is, 255 included; IAC IAC in the payload one 0xFF; the
// payload cut at MaxPayload); any other command inside a subnegotiation
// drops it and counts as a command; any other byte after IAC is a one-byte
// command with no data. What is unfinished at the end gives nothing.
Decoded Reference(std::string_view in) {
  Decoded out;
  const std::size_t n = in.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t i = 0;
  while (i < n) {
    if (byte(i) != t::Iac) {
      out.data += in[i++];
      continue;
    }
    std::size_t command = i + 1;  // the byte after an IAC
    while (true) {
      if (command >= n) return out;
      const unsigned char c = byte(command);
      if (c == t::Iac) {
        out.data += in[command];
        i = command + 1;
      } else if (c == t::Will || c == t::Wont || c == t::Do || c == t::Dont) {
        if (command + 1 >= n) return out;
        out.events.push_back({t::Event::Kind::Negotiation, c, byte(command + 1), {}});
        i = command + 2;
      } else if (c == t::Sb) {
        if (command + 1 >= n) return out;
        t::Event sub{t::Event::Kind::Subnegotiation, 0, byte(command + 1), {}};
        std::size_t k = command + 2;
        bool aborted = false;
        while (true) {
          if (k >= n) return out;
          if (byte(k) != t::Iac) {
            if (sub.payload.size() < t::Decoder::MaxPayload) sub.payload += in[k];
            ++k;
            continue;
          }
          if (k + 1 >= n) return out;
          if (byte(k + 1) == t::Iac) {
            if (sub.payload.size() < t::Decoder::MaxPayload) sub.payload += in[k + 1];
            k += 2;
          } else if (byte(k + 1) == t::Se) {
            out.events.push_back(sub);
            i = k + 2;
            break;
          } else {
            command = k + 1;  // this command ends the subnegotiation unfinished
            aborted = true;
            break;
          }
        }
        if (aborted) continue;
      } else {
        i = command + 1;
      }
      break;
    }
  }
  return out;
}

void CheckSame(const Decoded& got, const Decoded& want, const char* how) {
  FUZZ_CHECK(got.data == want.data, "%s: %zu data bytes, the reference %zu", how, got.data.size(), want.data.size());
  FUZZ_CHECK(got.events.size() == want.events.size(), "%s: %zu events, the reference %zu", how, got.events.size(),
             want.events.size());
  for (std::size_t e = 0; e < got.events.size(); ++e) {
    const t::Event& a = got.events[e];
    const t::Event& b = want.events[e];
    FUZZ_CHECK(a.kind == b.kind && a.verb == b.verb && a.option == b.option && a.payload == b.payload,
               "%s: event %zu: kind %d verb %u option %u payload %zu bytes; the reference kind %d verb %u option %u "
               "payload %zu bytes",
               how, e, static_cast<int>(a.kind), a.verb, a.option, a.payload.size(), static_cast<int>(b.kind), b.verb,
               b.option, b.payload.size());
    FUZZ_CHECK(a.payload.size() <= t::Decoder::MaxPayload, "%s: a payload of %zu bytes", how, a.payload.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(bytes), size);
  const Decoded want = Reference(in);

  Decoded whole;
  t::Decoder().Feed(in, whole.data, whole.events);
  CheckSame(whole, want, "whole");

  Decoded single;
  t::Decoder one;
  for (std::size_t i = 0; i < size; ++i) one.Feed(in.substr(i, 1), single.data, single.events);
  CheckSame(single, want, "one byte at a time");

  // Chunks of 0 to 15 bytes, their sizes drawn from the input's own bytes,
  // so that the splits move as the fuzzer changes the input.
  Decoded chunked;
  auto chunks = std::make_unique<t::Decoder>();
  std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u;
  for (std::size_t at = 0; at < size;) {
    state = state * 1103515245u + 12345u + static_cast<unsigned char>(in[at]);
    const std::size_t length = (state >> 16) % 16;
    chunks->Feed(in.substr(at, length), chunked.data, chunked.events);
    at += length;
  }
  CheckSame(chunked, want, "in chunks");
#ifdef KORVANE_FUZZ_HEAP_STATS
  // What the decoder frees is what it held: the object and its buffers.
  // Room for a payload string of twice MaxPayload (capacity grows by
  // doubling) and the allocator's rounding.
  FUZZ_CHECK(hooks_installed, "no room for the malloc hooks");
  freed = 0;
  freeing = true;
  chunks.reset();
  freeing = false;
  const std::size_t held = freed;
  const std::size_t bound = sizeof(t::Decoder) + 2 * t::Decoder::MaxPayload + 64;
  FUZZ_CHECK(held <= bound, "the decoder held %zu bytes after %zu of input (at most %zu)", held, size, bound);
#endif
  return 0;
}
