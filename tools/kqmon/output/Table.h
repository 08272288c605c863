#pragma once
#include <string>

#include "Formatter.h"

// The summary as the table shows it (also the hex output's summary).
// `markers`: the run takes markers, so their count is shown even when none
// came.
void WriteSummaryTable(OutputQueue &out, const Summary &summary, bool showTime, bool markers = false);

// The markers' line of the summary ("4 taken, 3 refused: 2 malformed, 1 too
// fast"); empty for a run that took none and was sent none.
std::string MarkerSummaryText(const Summary &summary, bool markers);
