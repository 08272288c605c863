#pragma once
// The BIDS sidecar of --format bids: events.json, describing the columns of
// events.tsv. Written beside a recording (--record DIR).
#include <string>

#include "Formatter.h"

// The rates given with --box-clock (box_time), the names of --label
// (trial_type) and the time zero (onset).
std::string BidsSidecar(const FormatSettings &settings);
