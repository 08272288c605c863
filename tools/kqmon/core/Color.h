#pragma once
// Terminal colours (ANSI SGR sequences) of the table and hex output: one
// for each kind of line, so that start notices and time stamps stand out.
#include <string_view>

namespace color {

inline constexpr std::string_view kReset = "\033[0m";
// The same scheme on the terminal and in the plot (--plot): kind 2 blue,
// kind 3 orange, start notices green, time stamps grey, noise and framing
// slips red. The plot's colours are the terminal's hues at a depth that
// reads on white.
inline constexpr std::string_view kKind2 = "\033[34m";       // blue
inline constexpr std::string_view kKind3 = "\033[38;5;208m"; // orange (of the 256 colours)
inline constexpr std::string_view kStart = "\033[1;32m";     // bold green
inline constexpr std::string_view kStamp = "\033[90m";       // grey
inline constexpr std::string_view kNoise = "\033[1;31m";     // bold red
inline constexpr const char *kPlotKind2 = "#1f5fbf", *kPlotKind3 = "#e07000", *kPlotStart = "#1a9a3a",
                            *kPlotStamp = "#666666", *kPlotSlip = "#d01010";

inline std::string_view OfKind(unsigned kind) { return kind == 2 ? kKind2 : kind == 3 ? kKind3 : kStart; }

} // namespace color
