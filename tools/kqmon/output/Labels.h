#pragma once
// Names for what the lines mean (--label, --labels) and the BIDS time zero
// (--zero): both pick events by their box, kind and line.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A box (0 to 4), a kind (2, 3, or 4 for a start notice) and a line (0 to
// 3; 0 for a start notice).
struct EventKey {
    unsigned box, kind, line;
    bool operator==(const EventKey &o) const { return box == o.box && kind == o.kind && line == o.line; }
};

// "B:K:L", as --label and --zero write a key.
inline std::string KeyText(const EventKey &k)
{
    return std::to_string(k.box) + ":" + std::to_string(k.kind) + ":" + std::to_string(k.line);
}

// A name for each key, empty where none was given. Sixty keys: a table
// rather than a map, looked up once per event.
class EventLabels {
public:
    // False when the key has a name already.
    bool Set(const EventKey &k, std::string name)
    {
        std::string &slot = names_[Index(k)];
        if (!slot.empty())
            return false;
        slot = std::move(name);
        any_ = true;
        return true;
    }
    std::string_view Of(const EventKey &k) const { return names_[Index(k)]; }
    // Whether any name was given: the name column appears only then, so
    // output without --label stays as it was.
    bool Any() const { return any_; }

private:
    static size_t Index(const EventKey &k) { return (size_t(k.box) * 3 + (k.kind - 2)) * 4 + k.line; }
    std::array<std::string, 5 * 3 * 4> names_;
    bool any_ = false;
};

// --zero: BIDS onsets count from a given UTC time, or from the arrival of
// the first event of a key (a scanner's trigger); from the first byte of
// the run without either.
struct BidsZero {
    std::optional<int64_t> time; // microseconds since 1970
    std::optional<EventKey> event;
};
