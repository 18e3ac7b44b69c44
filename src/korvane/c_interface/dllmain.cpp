// SPDX-License-Identifier: MIT
// Entry point of korvane.dll. Loading only turns the per-thread notifications
// off (DisableThreadLibraryCalls): the port is opened by the first call that
// needs it. An explicit FreeLibrary (DLL_PROCESS_DETACH with a null reserved
// argument) closes an open port as ClosePort would, so that a host that loads
// the library again can open its port again; at process exit (non-null
// reserved argument: other threads are already gone, perhaps inside a call)
// nothing runs and the system closes the handle.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "korvane/c_interface/unload.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) korvane::ReleasePortOnUnload();
  return TRUE;
}
