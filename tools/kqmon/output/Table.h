#pragma once
#include "Formatter.h"

// The summary as the table shows it (also the hex output's summary).
void WriteSummaryTable(OutputQueue &out, const Summary &summary, bool showTime);
