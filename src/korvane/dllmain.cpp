// Entry point of korvane.dll. Loading and unloading do nothing: the port is
// opened by the first call that needs it and closed only by ClosePort, so a
// host that unloads the library does not close the port under another module.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
