/*
 * Checks a speed against the single rate list in KQMON_BAUD_RATES and renders that list as
 * comma-separated text.
 */
#include "BaudRates.h"

namespace {
#define KQMON_BAUD_ENTRY(rate) rate,
constexpr unsigned kRates[] = {KQMON_BAUD_RATES(KQMON_BAUD_ENTRY)};
#undef KQMON_BAUD_ENTRY
} // namespace

bool IsSupportedBaud(unsigned baud)
{
    for (unsigned rate : kRates)
        if (rate == baud)
            return true;
    return false;
}

std::string BaudRateList()
{
    std::string list;
    for (unsigned rate : kRates)
        list += (list.empty() ? "" : ", ") + std::to_string(rate);
    return list;
}
