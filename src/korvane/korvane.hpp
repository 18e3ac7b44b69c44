// The C++ core of korvane: one korvane::Port per serial port, and the eight
// channel operations on it. C hosts use korvane.h instead.
#pragma once

#include "korvane/analog.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "korvane/port.h"
#include "korvane/text.h"
#include "korvane/transaction.h"
