// SPDX-License-Identifier: MIT
// The C++ core of korvane: one korvane::Port per serial port, and the eight
// channel operations on it, each returning a korvane::Result. They refuse,
// with StatusInvalidArgument and nothing sent, arguments whose frame a module
// would read as another command; ADInRefusal ... DigOutRefusal say why, for a
// message. C hosts use korvane.h instead.
#pragma once

#include "korvane.h"  // the C header: beside this one here, one level up once installed
#include "korvane/analog.h"
#include "korvane/call_trace.h"
#include "korvane/digital.h"
#include "korvane/line.h"
#include "korvane/lines/trace.h"
#include "korvane/port.h"
#include "korvane/result.h"
#include "korvane/text.h"
#include "korvane/transaction.h"
