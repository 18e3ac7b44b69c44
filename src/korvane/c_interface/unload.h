// SPDX-License-Identifier: MIT
// What the library does when it is unloaded while the process goes on.
#pragma once

namespace korvane {

// Closes an open port as ClosePort would, so that a host that unloads and
// loads the library again can open its port again. Never blocks: while a call
// holds the process lock (or waits for it) it leaves the port alone. Called
// from DllMain on an explicit FreeLibrary and, on Linux, from the library's
// destructor (dlclose, and also process exit, where closing is harmless).
void ReleasePortOnUnload() noexcept;

}  // namespace korvane
