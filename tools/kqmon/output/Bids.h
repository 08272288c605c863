#pragma once
// The BIDS sidecar of --format bids: events.json, describing the columns of
// events.tsv. Written beside a recording (--record DIR).
#include <array>
#include <optional>
#include <string>

// `boxClocks`: the rates given with --box-clock, for box_time.
std::string BidsSidecar(const std::array<std::optional<double>, 5> &boxClocks);
