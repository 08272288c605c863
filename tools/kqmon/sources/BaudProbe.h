#pragma once
// --baud auto: each box's serial line is set to the rates of the baud table
// in turn, most common first, and listened to at each until its bytes frame
// as a box's do (RateJudge). The line is opened again for each rate, with
// the calls that open it for a run, and closed at the end: the run opens it
// at the rate found, so no line's bytes wait in a buffer while another's
// rate is being found. What was read while trying is not kept.
//
// A line that sends nothing says nothing of its rate. Without --wait that
// ends the start after a little while; with it, the line is listened to at
// the rate it is set to until its bytes come (and a device that is not
// there yet is waited for), then the rates are tried. Bytes that frame at
// no rate end the start, --wait or not.
#include <array>
#include <vector>

#include "Backend.h"
#include "Messages.h"
#include "Source.h"

// The rates in the order tried: the common ones first, then the rest of the
// table.
std::vector<unsigned> ProbeOrder();

// The rate of each of `boxes` (indexed by box number; 0 for a box not
// given). Every source is checked to be a serial line before any rate is
// tried: another is refused with a usage Error, whose rate is not the
// host's to set. Throws a start Error when a line cannot be used,
// sends nothing (unless `wait`), frames at no rate, or a stop was asked
// for; says to `reporter` what it chose and what it waits for.
std::array<unsigned, 5> FindBauds(platform::Backend &io, Reporter &reporter, const std::vector<BoxSource> &boxes,
                                  bool wait);
