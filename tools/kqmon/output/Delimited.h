#pragma once
// What csv and BIDS (tsv) share: a table of cells under a header line, one
// separator between cells, and one text for a cell without a value (empty
// in csv, "n/a" in BIDS, which allows no empty cell). Each writes its own
// event rows, whose columns differ, with Cell().
#include <initializer_list>
#include <string_view>

#include "Formatter.h"

class DelimitedFormat : public Formatter {
public:
    // The summary as one more table of the same kind: a row a box.
    void Summary(OutputQueue &out, const ::Summary &summary) override;

protected:
    DelimitedFormat(const FormatSettings &s, char separator, std::string_view missing)
        : s_(s), separator_(separator), missing_(missing)
    {
    }

    // The header line: the names given, in order, an empty one left out.
    void HeaderLine(OutputQueue &out, std::initializer_list<std::string_view> columns) const;
    // The separator before the next cell.
    char *Cell(char *p) const
    {
        *p++ = separator_;
        return p;
    }

    FormatSettings s_;
    const char separator_;
    const std::string_view missing_;
};
