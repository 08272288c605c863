#pragma once
// The serial line speeds kqmon sets. This list is the only one: parsing
// --baud, the help text, setting a line and reading its speed back all come
// from it. A system that names speeds by constant (B9600) builds its map
// from the same list, so a rate it cannot set fails to compile there rather
// than becoming some other speed.
#include <string>

// Calls X(rate) for each rate, slowest first.
#define KQMON_BAUD_RATES(X)                                                                                     \
    X(1200) X(2400) X(4800) X(9600) X(19200) X(38400) X(57600) X(115200) X(230400) X(460800) X(921600)

bool IsSupportedBaud(unsigned baud);
// "1200, 2400, ..., 921600".
std::string BaudRateList();
