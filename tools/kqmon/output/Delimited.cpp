/*
 * Writes the header line and the summary tables for the delimited formats, using the separator and
 * missing-cell text each subclass passes in. Summary first writes a box table whose columns come
 * from Summary::Fields. It then writes a separate markers table after an empty line, but only when
 * markers are on, or some were taken or refused.
 */
#include "Delimited.h"

#include <string>

#include "OutputQueue.h"
#include "Summary.h"

void DelimitedFormat::HeaderLine(OutputQueue &out, std::initializer_list<std::string_view> columns) const
{
    std::string line;
    for (const std::string_view column : columns)
        if (!column.empty()) {
            if (!line.empty())
                line += separator_;
            line += column;
        }
    out.Push(line + "\n");
}

void DelimitedFormat::Summary(OutputQueue &out, const ::Summary &summary)
{
    const std::vector<SummaryField> fields = Summary::Fields(s_.showTime);
    std::string line = "box";
    for (const SummaryField &f : fields)
        line += separator_ + f.name;
    out.Push(line + "\n");
    for (unsigned b : summary.Boxes()) {
        line = std::to_string(b);
        for (const SummaryField &f : fields)
            line += separator_ + f.text(summary.box(b)).value_or(std::string(missing_));
        out.Push(line + "\n");
    }
    // The markers are the run's, not a box's: a table of their own after
    // an empty line, the markers taken and refused.
    const MarkerTally &m = summary.markers();
    if (s_.markers || m.taken > 0 || !m.refused.empty())
        out.Push("\nmarkers" + std::string(1, separator_) + "refused\n" + std::to_string(m.taken) + separator_ +
                 std::to_string(m.Refused()) + "\n");
}
