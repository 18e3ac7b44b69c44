// SPDX-License-Identifier: MIT
/*
 * korvane_win_host: a Windows host program that loads korvane.dll at run time, as
 * host applications do, and drives it over real COM ports. Under Wine the
 * ports are pseudo-terminals answered by module_peer.py with modules.script.
 *
 *   korvane_win_host.exe [DLL [LOW_PORT [HIGH_PORT [MISSING_PORT]]]]
 *
 * Defaults: korvane.dll, COM3, COM12 and COM13 (which must not exist).
 * Prints one line per check, then "<bits>: N passed, N failed"; exits 1 on
 * any failure.
 */
#include <windows.h>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvane.h"

#ifndef KORVANE_VERSION_MAJOR
#error "KORVANE_VERSION_MAJOR/MINOR/PATCH come from the build"
#endif

// Loads the DLL, fills the function table k from its exports and runs groups of checks through
// that table. Results go through check, which counts them in these two totals; main derives the
// exit code from them. The groups depend on their order: resolve has to succeed before a call
// through k, the exchange groups expect the low port to be open, and the unload test expects the
// DLL to be gone. The counters are not synchronized, so check belongs on the main thread.
static int passed;
static int failed;

// Counts and prints a result but does not stop the run, so a caller that cannot go on after a
// failure has to return by itself.
static void check(int ok, const char *format, ...) {
  va_list args;
  va_start(args, format);
  printf("%s ", ok ? "ok  " : "FAIL");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  if (ok) {
    ++passed;
  } else {
    ++failed;
  }
  // Flushed per line, so that results already printed survive a crash in a later DLL call.
  fflush(stdout);
}

/* ---- the ten functions, by name and by ordinal ---------------------------- */

typedef int32_t(KORVANE_CALL *InitPortFn)(int32_t, int32_t);
// The calling convention and parameter lists must match the DLL's exactly. The pointers are filled
// from raw addresses, so the compiler cannot notice a mismatch, and on 32-bit a wrong one would
// unbalance the stack.
typedef int32_t(KORVANE_CALL *ClosePortFn)(void);
typedef int32_t(KORVANE_CALL *ADInFn)(int32_t *, int32_t, float *);
typedef int32_t(KORVANE_CALL *AD8InFn)(int32_t *, int32_t *);
typedef int32_t(KORVANE_CALL *DAOutFn)(int32_t *, int32_t, float);
typedef int32_t(KORVANE_CALL *DigChannelInFn)(int32_t *, int32_t, int32_t *);
typedef int32_t(KORVANE_CALL *DigWordInFn)(int32_t *, int32_t *);
typedef int32_t(KORVANE_CALL *DigOutFn)(int32_t *, int32_t, int32_t);

// Filled by resolve and valid while that DLL stays loaded. After FreeLibrary the pointers dangle
// until the next resolve.
static struct {
  InitPortFn InitPort;
  ClosePortFn ClosePort;
  ADInFn ADIn;
  AD8InFn AD8In;
  DAOutFn DAOut;
  DigChannelInFn DigIn;
  DigChannelInFn DigInExt;
  DigWordInFn Dig4In;
  DigWordInFn Dig16In;
  DigOutFn DigOut;
} k;

typedef void (*AnyFn)(void);

/* GetProcAddress's FARPROC to a plain function pointer, without a cast
 * between incompatible function types. */
static AnyFn proc(HMODULE dll, LPCSTR name) {
  FARPROC found = GetProcAddress(dll, name);
  AnyFn fn;
  memcpy(&fn, &found, sizeof fn);
  return fn;
}

// Ties an export's name and ordinal to its place in k. The slot is untyped, so a wrong pairing
// here would compile and then call a function with the wrong signature.
static const struct {
  const char *name;
  WORD ordinal;
  void *slot; /* where in k the function pointer goes */
} exports[] = {
    {"ClosePort", 1, &k.ClosePort}, {"InitPort", 2, &k.InitPort}, {"DigOut", 3, &k.DigOut}, {"Dig16In", 4, &k.Dig16In},
    {"Dig4In", 5, &k.Dig4In},       {"DigInExt", 6, &k.DigInExt}, {"DigIn", 7, &k.DigIn},   {"DAOut", 8, &k.DAOut},
    {"AD8In", 9, &k.AD8In},         {"ADIn", 10, &k.ADIn},
};

// Returns 1 when every name was found. An ordinal that disagrees counts as a failed check but does
// not change the result, because k is filled by name.
static int resolve(HMODULE dll) {
  int all = 1;
  for (size_t i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
    AnyFn by_name = proc(dll, exports[i].name);
    // MAKEINTRESOURCEA puts the ordinal into the pointer value itself, which GetProcAddress tells
    // apart from a name string.
    AnyFn by_ordinal = proc(dll, MAKEINTRESOURCEA(exports[i].ordinal));
    check(by_name != NULL && by_name == by_ordinal, "%s resolves by name and as ordinal %u to one address",
          exports[i].name, (unsigned)exports[i].ordinal);
    all = all && by_name != NULL;
    // Copied even when NULL, so k must not be used after resolve returned 0.
    memcpy(exports[i].slot, &by_name, sizeof by_name);
  }
  check(proc(dll, MAKEINTRESOURCEA(11)) == NULL, "no ordinal 11");
  // On 32-bit, __stdcall decoration appends the bytes of arguments: ADIn takes three of 4 bytes
  // each, hence @12.
  check(proc(dll, "ADIn@12") == NULL && proc(dll, "_ADIn@12") == NULL, "no decorated names exported");
  return all;
}

static void check_version(const char *dll_path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(dll_path, &ignored);
  void *data = size ? malloc(size) : NULL;
  VS_FIXEDFILEINFO *info = NULL;
  UINT info_size = 0;
  // Each step runs only if the one before it succeeded, so a file without a version resource gives
  // ok = 0, and the check below then does not touch info.
  int ok = data && GetFileVersionInfoA(dll_path, 0, size, data) &&
           VerQueryValueA(data, "\\", (void **)&info, &info_size) && info_size >= sizeof *info;
  check(ok && HIWORD(info->dwFileVersionMS) == KORVANE_VERSION_MAJOR &&
            LOWORD(info->dwFileVersionMS) == KORVANE_VERSION_MINOR &&
            HIWORD(info->dwFileVersionLS) == KORVANE_VERSION_PATCH,
        "version resource says %d.%d.%d", KORVANE_VERSION_MAJOR, KORVANE_VERSION_MINOR, KORVANE_VERSION_PATCH);
  // info points into this block, so it can be freed only after the check. With no block,
  // free(NULL) does nothing.
  free(data);
}

/* ---- one call of each operation, with its readings ------------------------ */

#define SENTINEL (-7)

// What one call left behind. count says how many readings are meaningful; it stays 0 for the
// output operations. A double holds int32_t and float values exactly, so readings can be compared
// with ==.
typedef struct {
  int32_t status;
  int32_t address;
  int count;
  double readings[8];
} Outcome;

typedef void (*Operation)(Outcome *o);

static void run_adin(Outcome *o) {
  // Preset to a value that differs from the good reading and from the -1 written on failure, so an
  // untouched output is noticed.
  float value = (float)SENTINEL;
  o->status = k.ADIn(&o->address, 3, &value);
  o->count = 1;
  o->readings[0] = value;
}
static void run_ad8in(Outcome *o) {
  int32_t values[8];
  for (int i = 0; i < 8; ++i) values[i] = SENTINEL;
  o->status = k.AD8In(&o->address, values);
  o->count = 8;
  for (int i = 0; i < 8; ++i) o->readings[i] = values[i];
}
static void run_daout(Outcome *o) { o->status = k.DAOut(&o->address, 0, 47.0f); }
// Shared by the two functions that read one channel, which have the same signature.
static void run_channel_in(Outcome *o, DigChannelInFn fn, int32_t channel) {
  int32_t state = SENTINEL;
  o->status = fn(&o->address, channel, &state);
  o->count = 1;
  o->readings[0] = state;
}
static void run_digin(Outcome *o) { run_channel_in(o, k.DigIn, 2); }
static void run_diginext(Outcome *o) { run_channel_in(o, k.DigInExt, 5); }
static void run_word_in(Outcome *o, DigWordInFn fn) {
  int32_t bits = SENTINEL;
  o->status = fn(&o->address, &bits);
  o->count = 1;
  o->readings[0] = bits;
}
static void run_dig4in(Outcome *o) { run_word_in(o, k.Dig4In); }
static void run_dig16in(Outcome *o) { run_word_in(o, k.Dig16In); }
static void run_digout_low(Outcome *o) { o->status = k.DigOut(&o->address, 7, 1); }
static void run_digout_high(Outcome *o) { o->status = k.DigOut(&o->address, 18, 0); }

// The order matters: null_pointers uses entry 0, and caller uses entries 1 and 6 by number. Unused
// places in good are zero and are not compared, because readings_are stops at count. After a
// failure ADIn delivers -1, while the other inputs must leave the sentinel in place.
static const struct {
  const char *name;
  Operation run;
  double good[8];        /* readings from address 1 */
  double failed_reading; /* every reading after a failure */
} operations[] = {
    {"ADIn", run_adin, {512}, -1.0},
    {"AD8In", run_ad8in, {1, 20, 300, 4000, 5, 60, 700, 9999}, SENTINEL},
    {"DAOut", run_daout, {0}, 0},
    {"DigIn", run_digin, {1}, SENTINEL},
    {"DigInExt", run_diginext, {1}, SENTINEL},
    {"Dig4In", run_dig4in, {10}, SENTINEL},
    {"Dig16In", run_dig16in, {65535}, SENTINEL},
    {"DigOut S", run_digout_low, {0}, 0},
    {"DigOut C", run_digout_high, {0}, 0},
};
#define OPERATIONS (sizeof operations / sizeof operations[0])

static double now_ms(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  // Queried on the first call and then kept. That first call comes from the main thread in
  // good_replies, so the threads started later just read it.
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return 1000.0 * (double)counter.QuadPart / (double)frequency.QuadPart;
}

static Outcome call(Operation run, int32_t address, double *elapsed_ms) {
  Outcome o;
  // Clears count as well, which the output operations rely on because they do not set it.
  memset(&o, 0, sizeof o);
  o.address = address;
  double start = now_ms();
  run(&o);
  if (elapsed_ms) *elapsed_ms = now_ms() - start;
  return o;
}

// True when count is 0, so operations without readings pass on status and address alone.
static int readings_are(const Outcome *o, const double *expected) {
  for (int i = 0; i < o->count; ++i) {
    if (o->readings[i] != expected[i]) return 0;
  }
  return 1;
}

static int readings_all(const Outcome *o, double expected) {
  for (int i = 0; i < o->count; ++i) {
    if (o->readings[i] != expected) return 0;
  }
  return 1;
}

static void good_replies(void) {
  for (size_t i = 0; i < OPERATIONS; ++i) {
    Outcome o = call(operations[i].run, 1, NULL);
    check(o.status == StatusOk && o.address == 1 && readings_are(&o, operations[i].good),
          "%-8s good reply: status %d, address %d, first reading %g", operations[i].name, (int)o.status, (int)o.address,
          o.count ? o.readings[0] : 0.0);
  }
}

// The address picks the module and with it the way the call fails; each operation must then report
// the given status and set the address to -1. With timed set, the calls must also last as long as
// the reply deadline, so nine silent calls take at least 27 seconds.
static void failed_replies(int32_t address, int32_t status, const char *what, int timed) {
  for (size_t i = 0; i < OPERATIONS; ++i) {
    double elapsed = 0;
    Outcome o = call(operations[i].run, address, &elapsed);
    // The lower bound catches a wait that ends early; the upper one leaves half a second for
    // scheduling.
    int in_time = !timed || (elapsed >= 3000.0 && elapsed <= 3500.0);
    check(o.status == status && o.address == -1 && readings_all(&o, operations[i].failed_reading) && in_time,
          "%-8s %s: status %d (want %d), address %d, reading %g, %.0f ms", operations[i].name, what, (int)o.status,
          (int)status, (int)o.address, o.count ? o.readings[0] : 0.0, elapsed);
  }
}

static void analog_output_values(void) {
  static const struct {
    int32_t channel;
    float value;
    const char *frame;
  } cases[] = {{1, -5.0f, "#1D1-0005$"}, {0, 2.5f, "#1D00002$"}, {0, 47.5f, "#1D00048$"}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    // Set anew for each case, because a failed call would leave -1 here and spoil the next one.
    int32_t address = 1;
    int32_t status = k.DAOut(&address, cases[i].channel, cases[i].value);
    check(status == StatusOk && address == 1, "DAOut(%d, %g) sends %s: status %d", (int)cases[i].channel,
          (double)cases[i].value, cases[i].frame, (int)status);
  }
}

static void stale_reply_is_discarded(void) {
  int32_t address = 1, state = SENTINEL;
  int32_t first = k.DigIn(&address, 7, &state);
  check(first == StatusOk && state == 0, "DigIn channel 7 reads 0 (a late copy follows)");
  Sleep(1000); /* the late copy (100 ms after the reply) arrives while no exchange runs */
  // Reset, so that the 0 from the first call cannot pass for a result of the second.
  state = SENTINEL;
  int32_t second = k.DigIn(&address, 2, &state);
  // Channel 7 reads 0 and channel 2 reads 1, so taking the late copy for the answer would show as
  // 0.
  check(second == StatusOk && state == 1, "the next DigIn discards the late copy and reads 1, got %d", (int)state);
}

// The module at this address sends an acknowledgement without a data block, which is not enough
// for an input operation.
static void wrong_shape(void) {
  int32_t address = 4;
  float value = 0;
  int32_t status = k.ADIn(&address, 0, &value);
  check(status == StatusBadReply && address == -1 && value == -1.0f, "ADIn answered \"OK\" only: status %d",
        (int)status);
}

/* Every pointer argument NULL in turn (the others valid): StatusInvalidArgument,
 * nothing written through the valid ones, and the next call on the same module
 * gets its own reply (nothing was sent that could answer late). */
static void null_pointers(void) {
  int32_t address = 1;
  float value = (float)SENTINEL;
  int32_t values[8];
  int32_t word = SENTINEL;
  for (int i = 0; i < 8; ++i) values[i] = SENTINEL;
  // The calls run while this array is being initialized, so they are finished before the first
  // check prints. They share the variables above, and the untouched test below therefore covers
  // them together.
  const struct {
    const char *what;
    int32_t status;
  } cases[] = {
      {"ADIn(NULL, 3, &value)", k.ADIn(NULL, 3, &value)},
      {"ADIn(&address, 3, NULL)", k.ADIn(&address, 3, NULL)},
      {"AD8In(NULL, values)", k.AD8In(NULL, values)},
      {"AD8In(&address, NULL)", k.AD8In(&address, NULL)},
      {"DAOut(NULL, 0, 47)", k.DAOut(NULL, 0, 47.0f)},
      {"DigIn(NULL, 2, &state)", k.DigIn(NULL, 2, &word)},
      {"DigIn(&address, 2, NULL)", k.DigIn(&address, 2, NULL)},
      {"DigInExt(NULL, 5, &state)", k.DigInExt(NULL, 5, &word)},
      {"DigInExt(&address, 5, NULL)", k.DigInExt(&address, 5, NULL)},
      {"Dig4In(NULL, &bits)", k.Dig4In(NULL, &word)},
      {"Dig4In(&address, NULL)", k.Dig4In(&address, NULL)},
      {"Dig16In(NULL, &bits)", k.Dig16In(NULL, &word)},
      {"Dig16In(&address, NULL)", k.Dig16In(&address, NULL)},
      {"DigOut(NULL, 7, 1)", k.DigOut(NULL, 7, 1)},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    check(cases[i].status == StatusInvalidArgument, "%s: %d (StatusInvalidArgument)", cases[i].what,
          (int)cases[i].status);
  // address is included because other failures set it to -1; an invalid argument must not.
  int untouched = address == 1 && value == (float)SENTINEL && word == SENTINEL;
  for (int i = 0; i < 8; ++i) untouched = untouched && values[i] == SENTINEL;
  check(untouched, "nothing written through the valid pointers");
  Outcome after = call(operations[0].run, 1, NULL);
  check(after.status == StatusOk && after.readings[0] == operations[0].good[0],
        "ADIn afterwards gets its own reply: %d, %g", (int)after.status, after.readings[0]);
}

// Asks a module whose answer on each line is expected to be that line's port number, which shows
// where the frame really went. A failed exchange gives -100 + status, so the printed message still
// shows what went wrong.
static int32_t which_port(void) {
  int32_t address = 7, bits = SENTINEL;
  int32_t status = k.Dig16In(&address, &bits);
  return status == StatusOk ? bits : -100 + status;
}

// Walks through the port's states in order, each step building on the one before. An InitPort
// while a port is open succeeds but does not switch; the new number takes effect with the first
// call after ClosePort. At the end the low port is open again for the groups that follow.
static void ports(int32_t low, int32_t high, int32_t missing) {
  check(k.InitPort(high, 9600) == 0, "InitPort(COM%d) while COM%d is open: 0", (int)high, (int)low);
  int32_t answered = which_port();
  check(answered == low, "the open port stays COM%d until ClosePort: answered by %d", (int)low, (int)answered);
  check(k.ClosePort() == 0, "ClosePort: 0");
  answered = which_port();
  check(answered == high, "the next call reopens the remembered COM%d: answered by %d", (int)high, (int)answered);
  check(k.ClosePort() == 0 && k.ClosePort() == 0, "ClosePort twice: 0 both times");

  // Nothing is open after the two ClosePort calls, so this InitPort has to try the device itself.
  check(k.InitPort(missing, 9600) == -1, "InitPort(COM%d), no such port: -1", (int)missing);
  int32_t address = 1, state = SENTINEL;
  int32_t status = k.DigIn(&address, 2, &state);
  // Unlike a failed exchange, a call without a port must leave the address alone, so the caller
  // can use it again once a port is open.
  check(status == StatusPortNotOpen && address == 1 && state == SENTINEL,
        "DigIn with no port open: status %d, address kept", (int)status);
  check(k.InitPort(0, 9600) == -1 && k.InitPort(-1, 9600) == -1, "InitPort(0) and InitPort(-1): -1");

  check(k.InitPort(low, 9600) == 0, "InitPort(COM%d) again: 0", (int)low);
  check(which_port() == low, "answered by COM%d", (int)low);
}

/* ---- several host threads at once ----------------------------------------- */

enum { THREADS = 4, CALLS_PER_THREAD = 25 };

// Alternates two operations with different reply shapes, eight values on even turns and one word
// on odd ones, so a reply handed to the wrong thread shows up as wrong readings.
static DWORD WINAPI caller(LPVOID arg) {
  LONG *good = (LONG *)arg;
  for (int i = 0; i < CALLS_PER_THREAD; ++i) {
    Outcome o = call(i % 2 ? run_dig16in : run_ad8in, 1, NULL);
    if (o.status == StatusOk && readings_are(&o, i % 2 ? operations[6].good : operations[1].good)) {
      // The counter is shared by the threads, so a plain increment could lose counts.
      InterlockedIncrement(good);
    }
  }
  return 0;
}

static void threads(void) {
  HANDLE handles[THREADS];
  LONG good = 0;
  for (int i = 0; i < THREADS; ++i) handles[i] = CreateThread(NULL, 0, caller, &good, 0, NULL);
  // good lives on this function's stack and the threads write to it, so the function must not
  // return before they are done. The expected total is 4 * 25 = 100.
  WaitForMultipleObjects(THREADS, handles, TRUE, INFINITE);
  for (int i = 0; i < THREADS; ++i) CloseHandle(handles[i]);
  check(good == THREADS * CALLS_PER_THREAD, "%d threads, %d calls each, at once: %ld good exchanges", THREADS,
        CALLS_PER_THREAD, good);
}

/* ---- how long a good exchange takes --------------------------------------- */

static int compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  // Gives -1, 0 or 1. Returning the difference converted to int would make 0.3 ms and 0.8 ms
  // compare equal.
  return (x > y) - (x < y);
}

// The times are printed for information; the check covers only that the calls succeeded.
static void latency(void) {
  enum { N = 200 };
  static double ms[N];
  int good = 0;
  for (int i = 0; i < N; ++i) {
    Outcome o = call(run_dig16in, 1, &ms[i]);
    good += o.status == StatusOk;
  }
  qsort(ms, N, sizeof ms[0], compare_doubles);
  // In the sorted array of 200 the median is entry 100, the 90% value entry 180 and the maximum
  // entry 199.
  printf("latency: Dig16In round trip over %d calls: median %.3f ms, 90%% %.3f ms, max %.3f ms\n", N, ms[N / 2],
         ms[N * 9 / 10], ms[N - 1]);
  check(good == N, "%d back-to-back Dig16In calls all good", N);
}

/* ---- unloading lets the port go ------------------------------------------ */

/* How many handles of this process are serial ports: the ones that answer
 * GetCommTimeouts. Wine lets a port be opened twice, so a port left open by an
 * unloaded DLL shows here rather than in a failing second open. */
static int serial_handles(void) {
  int count = 0;
  // Windows handle values are multiples of 4, so this tries the 16383 candidates below 0x10000.
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    COMMTIMEOUTS timeouts;
    if (GetCommTimeouts((HANDLE)value, &timeouts)) ++count;
  }
  return count;
}

static void unload_releases_the_port(const char *dll_path, int32_t port) {
  // The later counts of 1 and 0 mean something only from a baseline of 0, so main has to have
  // freed its own DLL before this.
  check(serial_handles() == 0, "unload: no serial handle before the DLL is loaded");
  // The second round shows that the port can be opened and used again after an unload that skipped
  // ClosePort.
  for (int load = 1; load <= 2; ++load) {
    HMODULE dll = LoadLibraryA(dll_path);
    // Resolved anew after each load, since the pointers from the previous load are no longer
    // valid.
    if (dll == NULL || !resolve(dll)) {
      check(0, "unload: LoadLibraryA(%s), load %d", dll_path, load);
      return;
    }
    int32_t address = 1, state = -1;
    check(k.InitPort(port, 9600) == 0, "unload: InitPort(COM%d) after load %d: 0", (int)port, load);
    check(k.DigIn(&address, 2, &state) == 0 && state == 1, "unload: DigIn after load %d reads 1", load);
    check(serial_handles() == 1, "unload: the DLL holds one serial handle, load %d", load);
    check(FreeLibrary(dll), "unload: FreeLibrary without ClosePort, load %d", load);
    check(serial_handles() == 0, "unload: FreeLibrary closed the DLL's serial handle, load %d", load);
  }
}

/* The RTS control the driver of COM<port> reads back through a handle of
 * our own, opened beside the DLL's (the port is shared), after asking for
 * RTS_CONTROL_TOGGLE when `ask_toggle`; -1 when it cannot be read. */
static int rts_control(int32_t port, int ask_toggle) {
  char name[32];
  // The device prefix is needed for ports above COM9; a bare "COM12" would not open.
  snprintf(name, sizeof name, "\\\\.\\COM%d", (int)port);
  HANDLE com = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
  if (com == INVALID_HANDLE_VALUE) return -1;
  DCB dcb;
  memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  // Stays -1 unless the final read succeeds, which keeps a failed read apart from a real setting.
  int control = -1;
  if (GetCommState(com, &dcb)) {
    if (ask_toggle) {
      dcb.fRtsControl = RTS_CONTROL_TOGGLE;
      (void)SetCommState(com, &dcb); /* what the driver took is read back next */
      // Cleared, so that the result cannot be the request still sitting in the struct.
      memset(&dcb, 0, sizeof dcb);
      dcb.DCBlength = sizeof dcb;
    }
    if (GetCommState(com, &dcb)) control = (int)dcb.fRtsControl;
  }
  CloseHandle(com);
  return control;
}

/* KORVANE_COM<n>_RS485 names the port's direction control: InitPort opens
 * it exactly when the driver reads RTS_CONTROL_TOGGLE back, and RTS is not
 * toggled without it. */
static void rs485_direction(int32_t port) {
  char variable[64];
  // InitPort does not reopen a port that is already open, so the port has to be closed for the
  // variable to take effect.
  check(k.ClosePort() == 0, "rs485: ClosePort: 0");
  // Asks the driver directly first; the answer decides which of the two outcomes below is the
  // right one on this system.
  const int keeps = rts_control(port, 1);
  printf("rs485: COM%d asked for RTS_CONTROL_TOGGLE by the host reads back fRtsControl %d\n", (int)port, keeps);
  snprintf(variable, sizeof variable, "KORVANE_COM%d_RS485=rts", (int)port);
  _putenv(variable);
  const int32_t status = k.InitPort(port, 9600);
  int control = status == 0 ? rts_control(port, 0) : -1;
  printf("rs485: InitPort(COM%d) with KORVANE_COM%d_RS485=rts: %d, fRtsControl %d\n", (int)port, (int)port, (int)status,
         control);
  if (keeps == RTS_CONTROL_TOGGLE) {
    check(status == 0 && control == RTS_CONTROL_TOGGLE, "rs485: the driver keeps the toggle: open, RTS_CONTROL_TOGGLE");
  } else {
    check(status == -1, "rs485: the driver does not keep the toggle: InitPort refuses (-1)");
  }
  snprintf(variable, sizeof variable, "KORVANE_COM%d_RS485=", (int)port);
  // With nothing after the equals sign, _putenv removes the variable, so the InitPort below opens
  // the port without direction control.
  _putenv(variable);
  // && keeps the order: the port is closed first, then opened anew. It stays open for the final
  // ClosePort in main.
  check(k.ClosePort() == 0 && k.InitPort(port, 9600) == 0, "rs485: InitPort(COM%d) without it: 0", (int)port);
  control = rts_control(port, 0);
  printf("rs485: InitPort(COM%d) without it: fRtsControl %d\n", (int)port, control);
  check(control != RTS_CONTROL_TOGGLE, "rs485: without it RTS is not toggled");
}

int main(int argc, char **argv) {
  const char *dll_path = argc > 1 ? argv[1] : "korvane.dll";
  int32_t low = argc > 2 ? atoi(argv[2]) : 3;
  int32_t high = argc > 3 ? atoi(argv[3]) : 12;
  int32_t missing = argc > 4 ? atoi(argv[4]) : 13;
  const char *bits = sizeof(void *) == 4 ? "win32" : "win64";
  setvbuf(stdout, NULL, _IONBF, 0);

  HMODULE dll = LoadLibraryA(dll_path);
  check(dll != NULL, "LoadLibraryA(%s)", dll_path);
  // Without the full table the groups below would call through NULL pointers, so the run ends here
  // with the totals so far.
  if (dll == NULL || !resolve(dll)) {
    printf("%s: %d passed, %d failed\n", bits, passed, failed);
    return 1;
  }
  check_version(dll_path);

  // Opens the port that the groups up to ports use; ports closes it and opens it again before
  // returning.
  check(k.InitPort(low, 9600) == 0, "InitPort(COM%d, 9600): 0", (int)low);
  good_replies();
  analog_output_values();
  failed_replies(2, StatusModuleError, "\"ER\"", 0);
  wrong_shape();
  stale_reply_is_discarded();
  null_pointers();
  ports(low, high, missing);
  threads();
  latency();
  failed_replies(3, StatusNoReply, "silence", 1);
  rs485_direction(low);

  check(k.ClosePort() == 0, "ClosePort before FreeLibrary: 0");
  check(FreeLibrary(dll), "FreeLibrary");
  // Runs after the DLL is gone, because it starts by expecting no serial handle in the process.
  unload_releases_the_port(dll_path, low);
  printf("%s: %d passed, %d failed\n", bits, passed, failed);
  return failed ? 1 : 0;
}
