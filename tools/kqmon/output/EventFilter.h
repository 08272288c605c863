#pragma once
#include <vector>

// --only: an event is printed when each given field holds one of the listed
// values (an empty list lets any value through).
struct EventFilter {
    std::vector<unsigned> boxes, kinds, lines;
    bool Matches(unsigned box, unsigned kind, unsigned line) const
    {
        return Has(boxes, box) && Has(kinds, kind) && Has(lines, line);
    }
    bool MatchesBox(unsigned box) const { return Has(boxes, box); }

private:
    static bool Has(const std::vector<unsigned> &set, unsigned v)
    {
        if (set.empty())
            return true;
        for (unsigned s : set)
            if (s == v)
                return true;
        return false;
    }
};
