#pragma once
#include <cstdint>
#include <string>

// Milliseconds since 1970 (UTC) as "2026-12-14T19:20:00.123Z", the form of
// kqmon's time column.
std::string FormatUtcMs(int64_t ms);
