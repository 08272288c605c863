#pragma once
// Terminal colours (ANSI SGR sequences) of the table and hex output: one
// for each kind of line, so that start notices and time stamps stand out.
#include <string_view>

namespace color {

inline constexpr std::string_view kReset = "\033[0m";
inline constexpr std::string_view kKind2 = "\033[32m";    // green
inline constexpr std::string_view kKind3 = "\033[34m";    // blue
inline constexpr std::string_view kStart = "\033[1;35m";  // bold magenta
inline constexpr std::string_view kStamp = "\033[36m";    // cyan
inline constexpr std::string_view kNoise = "\033[1;31m";  // bold red

inline std::string_view OfKind(unsigned kind) { return kind == 2 ? kKind2 : kind == 3 ? kKind3 : kStart; }

} // namespace color
