// SPDX-License-Identifier: MIT
// Unloading libkorvane.so lets its port go: the library is loaded with dlopen
// (this program does not link it), opens a pseudo-terminal through
// KORVANE_COM1, and is unloaded with dlclose; loaded again, it opens the same
// device. The port is held exclusively, so a port left open by the unloaded
// copy would make the second InitPort fail.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pty_peer.h"

namespace {

using korvane::testing::PtyPeer;
using korvane::testing::Stx;

using InitPortFn = std::int32_t (*)(std::int32_t, std::int32_t);
using DigInFn = std::int32_t (*)(std::int32_t*, std::int32_t, std::int32_t*);

// One dlopen of the library, closed by dlclose when it goes.
class Loaded {
 public:
  Loaded() : library_(dlopen(KORVANE_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~Loaded() { Unload(); }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  bool ok() const { return library_ != nullptr; }
  template <class Fn>
  Fn Get(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(library_, name));
  }
  void Unload() {
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
  }

 private:
  void* library_;
};

bool StillLoaded() {
  void* again = dlopen(KORVANE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (again != nullptr) dlclose(again);
  return again != nullptr;
}

TEST(Unload, AReloadedLibraryOpensThePortItsUnloadedCopyHad) {
  PtyPeer peer([](std::string_view frame) { return frame == "#1E2$" ? Stx("1") : std::string(); });
  ASSERT_EQ(setenv("KORVANE_COM1", peer.path().c_str(), 1), 0);
  for (int load = 1; load <= 3; ++load) {
    Loaded library;
    ASSERT_TRUE(library.ok()) << dlerror();
    const auto init_port = library.Get<InitPortFn>("InitPort");
    const auto dig_in = library.Get<DigInFn>("DigIn");
    ASSERT_NE(init_port, nullptr);
    ASSERT_NE(dig_in, nullptr);
    EXPECT_EQ(init_port(1, 9600), 0) << "load " << load;
    std::int32_t address = 1;
    std::int32_t state = -1;
    EXPECT_EQ(dig_in(&address, 2, &state), 0) << "load " << load;
    EXPECT_EQ(state, 1);
    library.Unload();  // no ClosePort: the unload closes the port
    ASSERT_FALSE(StillLoaded()) << "dlclose must really unload the library";
  }
}

TEST(Unload, ALibraryUnloadedWithoutAPortOpenUnloadsQuietly) {
  for (int load = 0; load < 2; ++load) {
    Loaded library;
    ASSERT_TRUE(library.ok()) << dlerror();
    library.Unload();
    EXPECT_FALSE(StillLoaded());
  }
}

}  // namespace
