/*
 * Turns kqmon's command line and a --config file into Options, checks how the options combine, and
 * makes the --help text and the option list the shell completion is built from. Each option lives
 * once in Table(): its name, argument, help section and text, completion kind, choices and an
 * apply function that parses its value into the ParseState. ParseOptions applies the command line
 * first, then the config file for the options the command line left out, then refuses combinations
 * that cannot run. Every refusal is an Error of category Usage whose message names the option or
 * file line.
 */
#include "Options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "NetworkAddress.h"

#include "BaudRates.h"
#include "Publisher.h"
#include "Subscription.h"
#include "UtcTime.h"
#include "Formats.h"

namespace {

// At most nine digits, so the value always fits an unsigned: 999999999 is the largest. Empty text,
// a sign or a blank is refused; `what` begins the refusal.
unsigned ParseNumber(const std::string &text, const std::string &what)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        throw Error{ErrorCategory::Usage, what + " must be a number: '" + text + "'"};
    return unsigned(std::strtoul(text.c_str(), nullptr, 10));
}

// A port alone, as --publish and --markers take one for 127.0.0.1.
bool IsPortNumber(const std::string &text)
{
    // Five digits at most keep atoi in range before the 1 to 65535 check; "0" and "70000" are
    // refused.
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos &&
           std::atoi(text.c_str()) >= 1 && std::atoi(text.c_str()) <= 65535;
}

// Splits at the first '=': "2=/dev/ttyS0" gives box 2 and source "/dev/ttyS0". Refuses a missing
// '=', an empty N or SOURCE, a box above 4, a network address written wrong, and a subscription
// when this build cannot publish.
BoxSource ParseBox(const std::string &boxArg)
{
    const auto eq = boxArg.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == boxArg.size())
        throw Error{ErrorCategory::Usage, "--box takes N=SOURCE, got '" + boxArg + "'"};
    const unsigned box = ParseNumber(boxArg.substr(0, eq), "box number");
    if (box > 4)
        throw Error{ErrorCategory::Usage, "box number " + boxArg.substr(0, eq) + " is outside 0 to 4"};
    const std::string source = boxArg.substr(eq + 1);
    ParseNetworkAddress(source); // refuses an address written wrong
    if (ParseSubscription(source, box) && !PublishingAvailable())
        throw Error{ErrorCategory::Usage, source + ": this kqmon was built without ZeroMQ, so it cannot subscribe"};
    return {box, source};
}

// A number of bytes, optionally with K, M or G (binary multiples).
uint64_t ParseSize(const std::string &text, const std::string &what = "--max-pending")
{
    // A K, M or G suffix in either case is dropped and multiplies by 1024, 1024² or 1024³: "256M"
    // gives 256 × 1048576 = 268435456. The nine-digit ceiling times 2^30 stays below 2^64, so the
    // product never overflows.
    std::string digits = text;
    uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'K': case 'k': unit = 1ull << 10; break;
        case 'M': case 'm': unit = 1ull << 20; break;
        case 'G': case 'g': unit = 1ull << 30; break;
        default: break;
        }
        if (unit != 1)
            digits.pop_back();
    }
    const uint64_t size = ParseNumber(digits, what) * unit;
    // "0" and "0K" alike are refused.
    if (size == 0)
        throw Error{ErrorCategory::Usage, what + " must be more than 0"};
    return size;
}

// A plain decimal number ("2", "0.5"), or nothing.
std::optional<double> ParseDecimal(const std::string &text)
{
    // Only digits and dots reach strtod, so no sign, exponent, blank, inf or nan comes through and
    // every value is 0 or more.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod must use the whole text: "1.2.3" stops at the second dot and "." uses nothing, so
    // both give nothing.
    if (*end != '\0')
        return std::nullopt;
    return value;
}

// --speed: "realtime" is 1; a factor stays within what a pause can be
// scaled by and still be waited for.
double ParseReplaySpeed(const std::string &text)
{
    if (text == "realtime")
        return 1;
    const std::optional<double> factor = ParseDecimal(text);
    // The range also refuses a factor written below 0.001, such as "0.0001", and 0 itself.
    if (!factor || !(*factor >= 0.001 && *factor <= 1000))
        throw Error{ErrorCategory::Usage, "--speed takes realtime or a factor from 0.001 to 1000, got '" + text + "'"};
    return *factor;
}

// --max-pause: seconds, to the microsecond, up to a year.
std::chrono::microseconds ParseMaxPause(const std::string &text)
{
    const std::optional<double> seconds = ParseDecimal(text);
    // No lower bound is needed, as ParseDecimal gives nothing negative: 0 to 366 days (31622400 s)
    // is taken. "1.5" becomes 1500000 µs; digits past the microsecond are cut by the cast, not
    // rounded.
    if (!seconds || !(*seconds <= 366 * 86400.0))
        throw Error{ErrorCategory::Usage, "--max-pause takes seconds from 0 to 31622400 (a year), got '" + text + "'"};
    return std::chrono::microseconds(int64_t(*seconds * 1e6));
}

// --duration: seconds, to the microsecond, from a millisecond up to a year.
std::chrono::microseconds ParseDuration(const std::string &text)
{
    // As --max-pause, but from a millisecond, so "0" and "0.0001" are refused.
    const std::optional<double> seconds = ParseDecimal(text);
    if (!seconds || !(*seconds >= 0.001 && *seconds <= 366 * 86400.0))
        throw Error{ErrorCategory::Usage,
                    "--duration takes seconds from 0.001 to 31622400 (a year), got '" + text + "'"};
    return std::chrono::microseconds(int64_t(*seconds * 1e6));
}

// "a, b or c"
std::string ChoiceList(const std::vector<OptionChoice> &choices)
{
    std::string list;
    // Joins with ", " and " or " before the last: one choice gives "a", two "a or b", three "a, b
    // or c".
    for (size_t i = 0; i < choices.size(); ++i)
        list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i].name;
    return list;
}

// The index of `value` among `choices`; a usage error naming them otherwise.
size_t ParseChoice(const std::string &value, const std::vector<OptionChoice> &choices, const std::string &what)
{
    // Names match exactly, case included; callers cast the index to TimeMode or ColorMode or read
    // the name at it.
    for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i].name == value)
            return i;
    throw Error{ErrorCategory::Usage, "unknown " + what + " '" + value + "' (" + ChoiceList(choices) + ")"};
}

// The --format choices in the order Formats() lists them, each with its description for --help.
std::vector<OptionChoice> FormatChoices()
{
    std::vector<OptionChoice> choices;
    for (const FormatEntry &f : Formats())
        choices.push_back({f.name, f.description});
    return choices;
}

// The formats' own words in the help texts, made from what each declares.
std::string ColourFormats() { return FormatNames([](const FormatEntry &f) { return f.color; }, "and"); }
std::string ZeroFormats() { return FormatNames([](const FormatEntry &f) { return f.zero; }, "or"); }

// "the BIDS sidecar" and ", DIR/events.json": the files formats keep
// beside a recording, which --overwrite lets be replaced.
std::string SideFileNames()
{
    // Each format with a side file adds "the " and its `what`, joined with " and the "; with none
    // the text is empty.
    std::string text;
    for (const FormatEntry &f : Formats())
        if (f.sideFile)
            text += (text.empty() ? "the " : " and the ") + std::string(f.sideFile->what);
    return text;
}
std::string SideFilePaths()
{
    // Each side file adds ", DIR/" and its name, to follow the fixed file list in --overwrite's
    // help.
    std::string text;
    for (const FormatEntry &f : Formats())
        if (f.sideFile)
            text += ", DIR/" + std::string(f.sideFile->name);
    return text;
}

// In the order of TimeMode.
std::vector<OptionChoice> TimeChoices()
{
    // The index ParseChoice returns is cast to TimeMode, so this list must keep that enum's order;
    // the example times are help text only.
    return {{"utc", "2026-03-02T09:00:00.125000Z (default)"},
            {"local", "2026-03-02T10:00:00.125000+01:00"},
            {"relative", "12.345678, seconds since the run's start (a replay: the session's, or --from)"},
            {"epoch", "1772442000.125000, seconds since 1970"},
            {"box", "123.456000, the box's last time stamp in seconds of its clock (needs --box-clock)"}};
}

// The rates for the shell to offer; --help lists them in its text.
std::vector<OptionChoice> BaudChoices()
{
    // auto first, then each rate of BaudRateList(). The empty descriptions keep these out of the
    // choice lines of --help, whose text names the rates itself, while the shell still offers
    // them.
    std::vector<OptionChoice> choices{{"auto", ""}};
    const std::string list = BaudRateList() + ",";
    // Each rate ends at a comma and the next begins two characters past it, as in a list written
    // "1200, 2400"; the comma added above ends the last rate.
    for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 2)
        choices.push_back({list.substr(start, comma - start), ""});
    return choices;
}

// In the order of ColorMode.
std::vector<OptionChoice> ColorChoices() { return {{"auto", ""}, {"always", ""}, {"never", ""}}; }

// --only FIELD=V[,V...]
void ParseFilter(EventFilter &filter, const std::string &text)
{
    // The field is what precedes '='; with no '=' it is the whole text, which can still name a
    // field and then fails the check for values.
    const auto eq = text.find('=');
    const std::string field = text.substr(0, eq);
    struct Field {
        const char *name;
        std::vector<unsigned> EventFilter::*values;
        unsigned low, high;
    };
    static const Field fields[] = {
        {"box", &EventFilter::boxes, 0, 4}, {"kind", &EventFilter::kinds, 2, 4}, {"line", &EventFilter::lines, 0, 3}};
    for (const Field &f : fields) {
        if (field != f.name)
            continue;
        // Refuses "box" and "box=" alike; the example in the refusal uses the field's lowest
        // value.
        if (eq == std::string::npos || eq + 1 == text.size())
            throw Error{ErrorCategory::Usage,
                        "--only " + field + "= needs values, such as --only " + field + "=" + std::to_string(f.low)};
        std::vector<unsigned> &values = filter.*f.values;
        // A field already holding values is refused rather than added to, so "--only box=0 --only
        // box=1" fails; --only repeats once per field.
        if (!values.empty())
            throw Error{ErrorCategory::Usage,
                        "--only " + field + "= is given twice; list the values together, such as --only " + field +
                            "=" + std::to_string(f.low) + "," + std::to_string(f.low + 1)};
        size_t start = eq + 1;
        while (true) {
            const size_t comma = text.find(',', start);
            // The last item runs to the end of the text. "box=0,2" gives items "0" and "2"; an
            // empty item, as in "0,,2", is refused by ParseNumber, and a value listed twice is
            // kept twice.
            const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
            const unsigned v = ParseNumber(item, "--only " + field);
            if (v < f.low || v > f.high)
                throw Error{ErrorCategory::Usage, "--only " + field + "=" + item + ": a " + field + " is " +
                                                      std::to_string(f.low) + " to " + std::to_string(f.high)};
            values.push_back(v);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        return;
    }
    // Reached when the text before '=' names none of the three fields, "boxes=0" included.
    throw Error{ErrorCategory::Usage, "--only takes box=, kind= or line= with values, got '" + text + "'"};
}

// "B:K:L" of --label and --zero; `what` begins each refusal.
EventKey ParseKey(const std::string &text, const std::string &what)
{
    unsigned v[3];
    size_t start = 0;
    for (unsigned i = 0; i < 3; ++i) {
        const size_t colon = text.find(':', start);
        if ((i < 2) != (colon != std::string::npos))
            throw Error{ErrorCategory::Usage, what + ": BOX:KIND:LINE is three numbers between colons, such as 0:2:1"};
        v[i] = ParseNumber(text.substr(start, colon == std::string::npos ? colon : colon - start),
                           what + ": the " + (i == 0 ? "box" : i == 1 ? "kind" : "line"));
        start = colon + 1;
    }
    const EventKey key{v[0], v[1], v[2]};
    if (key.box > 4)
        throw Error{ErrorCategory::Usage, what + ": a box is 0 to 4"};
    if (key.kind < 2 || key.kind > 4)
        throw Error{ErrorCategory::Usage, what + ": a kind is 2, 3 or 4 (a start notice)"};
    if (key.line > 3)
        throw Error{ErrorCategory::Usage, what + ": a line is 0 to 3"};
    if (key.kind == 4 && key.line != 0)
        throw Error{ErrorCategory::Usage, what + ": a start notice (kind 4) has line 0"};
    return key;
}

// BOX:KIND:LINE=NAME. Names are letters, digits, '_', '-' and '.': they go
// into csv, JSON and tab-separated cells as they are, and into a table
// column that awk splits at blanks.
void ParseLabel(EventLabels &labels, const std::string &text, const std::string &where)
{
    // `where` is "--label" or a file's "PATH:LINE:", so each refusal names the option or file line
    // along with the text.
    const std::string what = where + " " + text;
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        throw Error{ErrorCategory::Usage, what + ": a label is BOX:KIND:LINE=NAME, such as 0:2:1=button_left"};
    // Only the text before the first '=' is the key; a second '=' lands in the name and is refused
    // by the character check.
    const EventKey key = ParseKey(text.substr(0, eq), what);
    const std::string name = text.substr(eq + 1);
    if (name.empty() || name.size() > 64 ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") !=
            std::string::npos)
        throw Error{ErrorCategory::Usage, what + ": a name is 1 to 64 letters, digits, '_', '-' or '.'"};
    // Read before Set so that a refusal can name the label the key already had.
    const std::string before(labels.Of(key));
    if (!labels.Set(key, name))
        throw Error{ErrorCategory::Usage,
                    what + ": " + KeyText(key) + " is named twice ('" + before + "' and '" + name + "')"};
}

// --labels FILE: a label a line; blank lines and # comments are skipped.
void ParseLabelFile(EventLabels &labels, const std::string &path)
{
    // The file is read and closed before any line is parsed, so a refused line never leaves it
    // open.
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw Error{ErrorCategory::Usage, "cannot read --labels " + path + ": " + std::strerror(errno)};
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1u << 20);)
        text.append(buffer, n);
    std::fclose(file);
    // Lines count from 1, blank and comment lines included, so a refusal names the file's own
    // line.
    unsigned number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        // A '#' anywhere starts a comment; names cannot hold '#', so no valid label is cut by
        // this.
        line = line.substr(0, line.find('#'));
        // Blanks, tabs and the '\r' of CRLF lines are trimmed at both ends; a line of nothing else
        // is skipped.
        const size_t first = line.find_first_not_of(" \t\r"), last = line.find_last_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        ParseLabel(labels, line.substr(first, last - first + 1), path + ":" + std::to_string(number) + ":");
    }
}

// A UTC time, 2026-03-02T09:00:00Z with up to six digits of a second, in
// microseconds since 1970; nothing for text of another form. `what` begins
// the refusal of a date the calendar has not.
std::optional<int64_t> ParseUtcTime(const std::string &text, const std::string &what)
{
    // Every character where the pattern has a digit is one.
    const std::string pattern = "dddd-dd-ddTdd:dd:dd";
    // At least the 19 characters of the pattern plus the 'Z': "2026-03-02T09:00:00Z" is exactly
    // 20.
    if (text.size() < pattern.size() + 1 || text.back() != 'Z')
        return std::nullopt;
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] == 'd' ? !std::isdigit((unsigned char)text[i]) : text[i] != pattern[i])
            return std::nullopt;
    // What lies between the seconds and the 'Z': empty, or a dot followed by one to six digits.
    const std::string fraction = text.substr(pattern.size(), text.size() - 1 - pattern.size());
    if (!fraction.empty() &&
        (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 7 ||
         fraction.find_first_not_of("0123456789", 1) != std::string::npos))
        return std::nullopt;
    // Every field read here was checked to be digits above, so stoul does not fail.
    const auto number = [&](size_t at, size_t size) { return unsigned(std::stoul(text.substr(at, size))); };
    const CivilDate date{number(0, 4), number(5, 2), number(8, 2)};
    const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // The date goes to a day count and back; a date that does not come back the same, or an hour,
    // minute or second out of range (a second of 60 included), is refused by name rather than
    // treated as text of another form.
    const int64_t days = DaysFromCivil(date);
    const CivilDate back = CivilFromDays(days);
    if (back.year != date.year || back.month != date.month || back.day != date.day || hour > 23 || minute > 59 ||
        second > 59)
        throw Error{ErrorCategory::Usage, what + " " + text + " is not a time of the calendar"};
    int64_t micros = 0;
    // The fraction is padded to six digits: ".25" gives "250000" µs and ".000001" gives 1.
    if (!fraction.empty())
        micros = int64_t(std::stoul((fraction.substr(1) + "00000").substr(0, 6)));
    // Computed in int64_t from the day count: 09:00:00.25 on a day adds 9 × 3600000000 + 250000 µs
    // to days × 86400000000.
    return ((days * 24 + hour) * 60 + minute) * 60 * 1000000 + second * 1000000ll + micros;
}

// --zero: a UTC time or BOX:KIND:LINE.
BidsZero ParseZero(const std::string &text)
{
    // Text without a 'T' can only be a key, whose refusal shows the key form; text with one is
    // tried as a UTC time, and a date the calendar lacks is refused inside ParseUtcTime.
    if (text.find('T') == std::string::npos)
        return {std::nullopt, ParseKey(text, "--zero " + text)};
    if (const std::optional<int64_t> us = ParseUtcTime(text, "--zero"))
        return {us, std::nullopt};
    throw Error{ErrorCategory::Usage, "--zero takes a UTC time (2026-03-02T09:00:00Z, with a fraction of a second if "
                                      "wanted) or BOX:KIND:LINE (an event, such as a scanner's trigger), got '" +
                                          text + "'"};
}

// --from and --to: a UTC time, +OFFSET from the session's start (2h15m,
// 90s, 1d, 1.5s; units d, h, m and s, largest first), or BOX:KIND:LINE[#N],
// the Nth such event (the first without #N).
ReplayBound ParseBound(const std::string &option, const std::string &text)
{
    // One message for every malformed text, showing all three forms and what was given.
    const std::string form = option + " takes a UTC time (2026-03-02T09:00:00Z), +OFFSET from the session's start "
                                      "(+2h15m, +90s, +1.5s) or BOX:KIND:LINE[#N] (the Nth such event), got '" +
                             text + "'";
    ReplayBound bound;
    // Keeps the option and its text as given, such as "--from +90s".
    bound.text = option + " " + text;
    if (text.empty())
        throw Error{ErrorCategory::Usage, form};
    // An offset is parts of d, h, m and s, each once and largest first, each a decimal before its
    // unit. "+2h15m" sums 2 × 3600000000 and 15 × 60000000 to 8100000000 µs.
    if (text[0] == '+') {
        bound.kind = ReplayBound::Offset;
        const std::string units = "dhms";
        const int64_t unitUs[] = {86'400'000'000, 3'600'000'000, 60'000'000, 1'000'000};
        size_t at = 1, lastUnit = 0;
        double total = 0;
        while (at < text.size()) {
            const size_t end = text.find_first_not_of("0123456789.", at);
            const std::optional<double> value = ParseDecimal(text.substr(at, end == std::string::npos ? end : end - at));
            const size_t unit = end == std::string::npos ? std::string::npos : units.find(text[end]);
            // Seconds may be left without their unit, at the end.
            const bool bareSeconds = end == std::string::npos && at == 1;
            // Refuses a part without a number ("+h"), an unknown unit, and a unit no smaller than
            // the last ("+15m2h", "+2h2h"). A bare number is seconds only as the whole offset:
            // "+90" is 90 s, but "+1h30" is refused.
            if (!value || (!bareSeconds && (unit == std::string::npos || unit < lastUnit)))
                throw Error{ErrorCategory::Usage, form};
            const size_t u = bareSeconds ? 3 : unit;
            total += *value * double(unitUs[u]);
            // One past the unit just used, so the next part must have a smaller unit.
            lastUnit = u + 1;
            at = end == std::string::npos ? text.size() : end + 1;
        }
        // A lone "+" leaves `at` at 1 and is refused; so is a total above 10000 × 366 days, which
        // keeps the cast below well inside int64_t.
        if (at == 1 || !(total <= 1e4 * 366 * 86'400'000'000.0))
            throw Error{ErrorCategory::Usage, form};
        // Rounded to the nearest microsecond: "+1.5s" gives 1500000.
        bound.us = int64_t(total + 0.5);
        return bound;
    }
    // Tested before the colon test below, since a UTC time has colons too and would otherwise be
    // read as a key.
    if (text.find('T') != std::string::npos) {
        const std::optional<int64_t> us = ParseUtcTime(text, option);
        if (!us)
            throw Error{ErrorCategory::Usage, form};
        bound.us = *us;
        return bound;
    }
    if (text.find(':') == std::string::npos)
        throw Error{ErrorCategory::Usage, form};
    bound.kind = ReplayBound::Trigger;
    // Everything before '#' is the key; the whole text when there is no '#'.
    const size_t hash = text.find('#');
    const EventKey key = ParseKey(text.substr(0, hash), option + " " + text);
    // Box 4's events are never handed out, so such a bound could never be reached; it is refused
    // here.
    if (key.box == 4)
        throw Error{ErrorCategory::Usage,
                    option + " " + text + ": box 4's events are never handed out, so it marks no time"};
    bound.box = key.box;
    bound.eventKind = key.kind;
    bound.line = key.line;
    if (hash != std::string::npos) {
        const std::string n = text.substr(hash + 1);
        // At most 18 digits, so stoull neither fails nor overflows; "#" alone and "#0" are
        // refused, so N counts from 1.
        if (n.empty() || n.size() > 18 || n.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(n) == 0)
            throw Error{ErrorCategory::Usage, form};
        bound.nth = std::stoull(n);
    }
    return bound;
}

// A BIDS entity's label: it goes into file names, so letters and digits
// only, as BIDS has them.
std::string ParseBidsLabel(const char *option, const std::string &text, bool number)
{
    // `number` asks for digits only (--run) rather than letters and digits.
    if (!IsBidsLabel(text, number))
        throw Error{ErrorCategory::Usage, std::string(option) + " takes " +
                                              (number ? "a number" : "ASCII letters and digits only") +
                                              " (a BIDS label), got '" + text + "'"};
    return text;
}

// What the apply functions work on: the Options being filled, plus what checks across options need
// while they are read.
struct ParseState {
    Options &o;
    // Box numbers taken so far, for refusing one given twice.
    std::set<unsigned> boxes;
    // Set by the first box reading standard input; a second such box is refused.
    bool stdinUsed = false;
    // Grows after each option applies, from the command line and from the config file; it refuses
    // a second value and serves the checks after parsing.
    std::set<std::string> given; // the options given, by name
    // Only remembered while the command line is read; ApplyConfig runs once the whole command line
    // is done.
    std::optional<std::string> config; // --config FILE
};

// The sections of --help, in the order they are listed (the manual page's
// order); each option names one of them.
const char *const kSections[] = {"Sources", "Output", "Recording", "Publishing", "Markers", "Other"};

// One option: its name and argument, the section of --help it is listed
// in (one of kSections), its help text, what the shell completes after it,
// and what it does to the options.
struct Option {
    const char *name;
    const char *shortName;
    // nullptr for an option that takes no value; otherwise its placeholder in --help and in config
    // refusals.
    const char *argument;
    const char *section;
    std::string help; // wrapped by HelpText
    Completion completion;
    // May be nullptr; when set it gives both the shell's choices and the described choice lines of
    // --help.
    std::vector<OptionChoice> (*choices)();
    // Parses the value (empty for an option without one) into the ParseState, throwing a usage
    // Error on what it refuses.
    void (*apply)(ParseState &s, const std::string &value);
    // How the option may be given more than once, as --help says it; an
    // option without it takes one value, and a second is refused rather
    // than silently replacing the first.
    const char *repeats = nullptr;
};

// A function-local static built on the first call, its help texts made then from BaudRateList and
// the formats' declarations. Within a section, this order is the order --help lists options in and
// the shell offers their names.
const std::vector<Option> &Table()
{
    static const std::vector<Option> table = {
        {"--box", nullptr, "N=SOURCE", "Sources",
         "box number N (0 to 4) reads from SOURCE: a serial device "
         "(set to raw 8 data bits, no parity, 1 stop bit), a file "
         "holding a capture of received bytes, - for standard "
         "input, or a serial server on the network: "
         "rfc2217://HOST:PORT (Telnet, RFC 2217; the server is asked "
         "for the same line settings and its answers checked) or "
         "tcp://HOST:PORT (the bytes as they come, no settings), or "
         "another kqmon's box: zmq+tcp://HOST:PORT[/BOX] (its --publish "
         "with --publish-raw; BOX there, N when left out). "
         "Each box is opened with OpenBox before its first "
         "byte.",
         Completion::Box, nullptr,
         [](ParseState &s, const std::string &v) {
             // Refuses a box number given twice, and standard input for a second box.
             BoxSource source = ParseBox(v);
             if (!s.boxes.insert(source.box).second)
                 throw Error{ErrorCategory::Usage, "box " + std::to_string(source.box) + " is given twice"};
             if (source.path == "-") {
                 if (s.stdinUsed)
                     throw Error{ErrorCategory::Usage, "standard input is given for two boxes"};
                 s.stdinUsed = true;
             }
             s.o.boxes.push_back(source);
         },
         "once for each box"},
        {"--baud", nullptr, "RATE", "Sources",
         "serial line speed for devices and rfc2217:// servers (default 9600). One of " + BaudRateList() +
             ". A live box whose bytes frame badly gets one hint to check it. --baud auto tries the rates on "
             "each serial device, most common first, and keeps the one its bytes frame cleanly at (time stamps "
             "going forward, almost no noise), saying which; a line that sends nothing yet ends the start "
             "unless --wait waits for its bytes. Not for files, pipes, network sources or --replay.",
         Completion::Choices, BaudChoices,
         [](ParseState &s, const std::string &v) {
             // auto is kept apart from a rate: baud keeps what it had, and the checks after
             // parsing limit auto to serial devices.
             if (v == "auto") {
                 s.o.autoBaud = true;
                 return;
             }
             s.o.baud = ParseNumber(v, "--baud");
             // A number that parses but is no rate kqmon sets is refused, with the list in the
             // refusal.
             if (!IsSupportedBaud(s.o.baud))
                 throw Error{ErrorCategory::Usage, "unsupported baud rate " + v + "; kqmon sets " + BaudRateList()};
         }},
        {"--no-reconnect", nullptr, nullptr, "Sources",
         "a serial line that goes away (a hang-up, an adapter "
         "pulled out, a serial server's connection lost) ends its "
         "box as a failure. Without it kqmon says so, goes on with "
         "the other boxes and reads the line again when it comes "
         "back under the same name.",
         Completion::None, nullptr, [](ParseState &s, const std::string &) { s.o.reconnect = false; }},
        {"--wait", nullptr, nullptr, "Sources",
         "a serial device that is not there yet, or a serial server "
         "that does not answer yet, is waited for as one that went "
         "away is, and read from when it comes (a rig switched on "
         "after kqmon started). Without it kqmon refuses to start.",
         Completion::None, nullptr, [](ParseState &s, const std::string &) { s.o.wait = true; }},
        {"--replay", nullptr, "DIR", "Sources",
         "replay a session recorded with --record DIR: the boxes' "
         "bytes in the order they arrived, with the recorded "
         "arrival times in the time column. A missing or short "
         "boxN.bin loses only its missing bytes, said with their "
         "number; the exit status is then 1.",
         Completion::Folder, nullptr,
         [](ParseState &s, const std::string &v) {
             if (v.empty())
                 throw Error{ErrorCategory::Usage, "--replay needs a folder"};
             s.o.replayDir = v;
         }},
        {"--follow", nullptr, nullptr, "Sources",
         "with --replay: once the replay has shown what a recording still "
         "going holds, show what it records next, as tail -f does, until "
         "the recording ends or kqmon is stopped. It only reads the "
         "session: the recorder is never held up.",
         Completion::None, nullptr, [](ParseState &s, const std::string &) { s.o.follow = true; }},
        {"--speed", nullptr, "SPEED", "Sources",
         "with --replay: realtime keeps the recorded pauses, a "
         "factor from 0.001 to 1000 (2, 0.5) shortens or stretches "
         "them. Without it the replay runs as fast as it can.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) { s.o.replaySpeed = ParseReplaySpeed(v); }},
        {"--max-pause", nullptr, "SECONDS", "Sources",
         "with --speed: a recorded pause longer than this (a clock "
         "stepped forward, a night without input) is cut to it "
         "before the speed applies.",
         Completion::Text, nullptr, [](ParseState &s, const std::string &v) { s.o.maxPause = ParseMaxPause(v); }},
        {"--from", nullptr, "T", "Sources",
         "with --replay: begin at T, a UTC time (2026-03-02T09:00:00Z), "
         "+OFFSET from the session's start (+2h15m, +90s) or "
         "BOX:KIND:LINE[#N], the arrival of the Nth such event (the first "
         "without #N). What came before is followed, not printed, so each "
         "box starts as it was there. With --record, the window becomes a "
         "session of its own.",
         Completion::Text, nullptr, [](ParseState &s, const std::string &v) { s.o.from = ParseBound("--from", v); }},
        {"--to", nullptr, "T", "Sources",
         "with --replay: end before T (as --from takes it).",
         Completion::Text, nullptr, [](ParseState &s, const std::string &v) { s.o.to = ParseBound("--to", v); }},
        {"--duration", nullptr, "SECONDS", "Sources",
         "end the run after SECONDS (decimals allowed) as Ctrl-C "
         "would: everything read so far is printed and recorded, "
         "exit status 0.",
         Completion::Text, nullptr, [](ParseState &s, const std::string &v) { s.o.duration = ParseDuration(v); }},
        {"--count", nullptr, "N", "Sources",
         "end the run once the library has handed out N events "
         "(counted before --only), as Ctrl-C would.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) {
             // From 1 with at most 18 digits, so stoull neither fails nor overflows: "0", "-1" and
             // "10e3" are refused.
             if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos ||
                 std::stoull(v) == 0)
                 throw Error{ErrorCategory::Usage, "--count takes a number of events from 1, got '" + v + "'"};
             s.o.count = std::stoull(v);
         }},

        {"--format", nullptr, "FORMAT", "Output", "how the events are printed (default table):", Completion::Choices,
         FormatChoices,
         [](ParseState &s, const std::string &v) {
             // Stores the name from the format list, equal to v once ParseChoice has matched it;
             // the list is made once to match and once to read.
             s.o.format = FormatChoices()[ParseChoice(v, FormatChoices(), "format")].name;
         }},
        {"--time", nullptr, "FORM", "Output", "the arrival time column, to the microsecond:", Completion::Choices,
         TimeChoices,
         [](ParseState &s, const std::string &v) { s.o.time = TimeMode(ParseChoice(v, TimeChoices(), "time")); }},
        {"--no-time", nullptr, nullptr, "Output", "leave out the arrival time (for comparing runs).",
         Completion::None, nullptr, [](ParseState &s, const std::string &) { s.o.showTime = false; }},
        {"--only", nullptr, "FILTER", "Output",
         "print only the events that match FILTER: box=0,2 or "
         "kind=3 or line=1 (values separated by commas); an event "
         "must match each one given. Time stamps "
         "and hex bytes are filtered by box only; the summary and recordings "
         "are not filtered.",
         Completion::Text, nullptr, [](ParseState &s, const std::string &v) { ParseFilter(s.o.only, v); },
         "once for each of box=, kind= and line="},
        {"--show-stamps", nullptr, nullptr, "Output",
         "also print a line for every time-stamp frame as it "
         "arrives: the box and its new time stamp.",
         Completion::None, nullptr, [](ParseState &s, const std::string &) { s.o.showStamps = true; }},
        {"--stamps", nullptr, nullptr, "Output", "on exit print each box's last time stamp (Get_TStamp).",
         Completion::None, nullptr, [](ParseState &s, const std::string &) { s.o.stamps = true; }},
        {"--summary", nullptr, nullptr, "Output",
         "print, instead of the events, a summary per box at the "
         "end: bytes, noise, time-stamp frames, event frames and "
         "those handed out (none of box 4), events by kind and "
         "line, start notices, first and last time stamp, arrival "
         "times, framing slips, and the box clock against the "
         "host's: rate, drift, jitter (in the chosen --format).",
         Completion::None, nullptr, [](ParseState &s, const std::string &) { s.o.summary = true; }},
        {"--color", nullptr, "WHEN", "Output",
         "colour the " + ColourFormats() + " output by kind of line: auto (when standard output is a terminal and "
         "NO_COLOR is not set; the default), always or never.",
         Completion::Choices, ColorChoices,
         [](ParseState &s, const std::string &v) {
             // The index is cast to ColorMode, in the order ColorChoices lists.
             s.o.color = ColorMode(ParseChoice(v, ColorChoices(), "colour setting"));
         }},
        {"--plot", nullptr, "FILE.svg", "Output",
         "also draw the run into FILE.svg (a picture for a browser): "
         "a lane per box and line shaded by the events in each "
         "pixel column, time stamps, framing slips and gaps in a "
         "source, events per second, and how late each box's time "
         "stamps came against its clock fit. Its size does not grow "
         "with the run. Written beside FILE.svg and put in its place "
         "at the end; never over a source or a session file, and an "
         "existing file only with --overwrite.",
         Completion::File, nullptr,
         [](ParseState &s, const std::string &v) {
             if (v.empty())
                 throw Error{ErrorCategory::Usage, "--plot needs a file name"};
             s.o.plotFile = v;
         }},
        {"--box-clock", nullptr, "[N=]HZ", "Output",
         "a box's clock in ticks per second (N=HZ for box N, HZ "
         "alone for every box): the "
         "rate --summary measures the drift against. Without it, "
         "the round rate nearest the measured one. Kept in a "
         "recording; a replay takes it from there unless given.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) {
             // N=HZ sets one box, HZ alone every box. The rate is checked first, so "9=0" is
             // refused for its rate before its box number is looked at.
             const auto eq = v.find('=');
             const std::optional<double> hz = ParseDecimal(eq == std::string::npos ? v : v.substr(eq + 1));
             if (!hz || !(*hz >= 1 && *hz <= 1e9))
                 throw Error{ErrorCategory::Usage, "--box-clock takes N=HZ or HZ, ticks per second from 1 to 1000000000, got '" +
                                  v + "'"};
             // Refuses a box whose rate is set already, so "1=1000" then "1000" fails on box 1, as
             // does HZ alone given twice.
             const auto given = [&](unsigned box) {
                 if (s.o.boxClocks[box])
                     throw Error{ErrorCategory::Usage, "--box-clock: box " + std::to_string(box) + "'s clock is given twice"};
                 s.o.boxClocks[box] = *hz;
             };
             if (eq == std::string::npos) {
                 for (unsigned box = 0; box < s.o.boxClocks.size(); ++box)
                     given(box);
                 return;
             }
             const unsigned box = ParseNumber(v.substr(0, eq), "--box-clock's box number");
             if (box > 4)
                 throw Error{ErrorCategory::Usage, "--box-clock: box number " + v.substr(0, eq) + " is outside 0 to 4"};
             given(box);
         },
         "once for each box"},
        {"--label", nullptr, "BOX:KIND:LINE=NAME", "Output",
         "name the events of a box's line (kind 2 or 3, line 0 to "
         "3; kind 4 line 0 for a start notice): NAME, of letters, "
         "digits, '_', '-' and '.', is a label column in table, csv "
         "and jsonl and the trial_type of bids (empty, or n/a, for "
         "events without a name). Such as 0:2:0=trigger.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) { ParseLabel(s.o.labels, v, "--label"); },
         "once for each box, kind and line"},
        {"--labels", nullptr, "FILE", "Output",
         "the labels of FILE: a BOX:KIND:LINE=NAME a line, # for "
         "comments. Goes with --label; a line named twice is "
         "refused.",
         Completion::File, nullptr, [](ParseState &s, const std::string &v) { ParseLabelFile(s.o.labels, v); }},
        {"--zero", nullptr, "TIME|BOX:KIND:LINE", "Output",
         "with --format " + ZeroFormats() + " or --bids: onset 0 is TIME (UTC, such as "
         "2026-03-02T09:00:00Z or 2026-03-02T09:00:00.25Z), or the "
         "arrival of the first event of BOX:KIND:LINE (a scanner's "
         "trigger), instead of the run's start; earlier events get "
         "negative onsets. Events before the trigger are held until "
         "it comes (the last 100000) and not written when it never "
         "does.",
         Completion::Text, nullptr, [](ParseState &s, const std::string &v) { s.o.zero = ParseZero(v); }},
        {"--bids", nullptr, "DIR", "Output",
         "also write the events as a BIDS dataset in DIR (created when "
         "missing), named by --subject S, --session X, --task T, --acquisition A "
         "and --run R: DIR/sub-S[/ses-X]/beh/ gets "
         "sub-S[_ses-X]_task-T[_acq-A][_run-R]_events.tsv, "
         "the bytes --format bids prints (--label, --zero, --only, --from and --to "
         "apply), and its events.json sidecar; DIR/dataset_description.json "
         "when DIR has none. Standard output keeps its --format. Needs "
         "--subject and --task; not with --split. Written beside their "
         "places and put there at the end; an existing events file or sidecar "
         "only with --overwrite.",
         Completion::Folder, nullptr,
         [](ParseState &s, const std::string &v) {
             if (v.empty())
                 throw Error{ErrorCategory::Usage, "--bids needs a folder"};
             s.o.bids.dir = v;
         }},
        {"--subject", nullptr, "LABEL", "Output", "with --bids: the subject (sub-LABEL), ASCII letters and digits.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) { s.o.bids.subject = ParseBidsLabel("--subject", v, false); }},
        {"--session", nullptr, "LABEL", "Output", "with --bids: the session (ses-LABEL), ASCII letters and digits.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) { s.o.bids.session = ParseBidsLabel("--session", v, false); }},
        {"--task", nullptr, "LABEL", "Output", "with --bids: the task (task-LABEL), ASCII letters and digits.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) { s.o.bids.task = ParseBidsLabel("--task", v, false); }},
        {"--acquisition", nullptr, "LABEL", "Output",
         "with --bids: the acquisition (acq-LABEL), ASCII letters and digits.", Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) {
             s.o.bids.acquisition = ParseBidsLabel("--acquisition", v, false);
         }},
        {"--run", nullptr, "NUMBER", "Output", "with --bids: the run (run-NUMBER), digits.", Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) { s.o.bids.run = ParseBidsLabel("--run", v, true); }},
        {"--note", nullptr, "TEXT", "Recording",
         "with --record: TEXT (the subject, the run, the rig) is "
         "kept in the session, and a replay says it.",
         Completion::Text, nullptr, [](ParseState &s, const std::string &v) { s.o.note = v; }},
        {"--max-pending", nullptr, "SIZE", "Output",
         "output held in memory while standard output is slow "
         "(default 256M; K, M and G suffixes). Past it, output "
         "lines of live input are dropped (never input), counted "
         "and reported, and the exit status is 1. Capture files and "
         "--replay are read only as fast as standard output goes "
         "and lose no line.",
         Completion::Text, nullptr, [](ParseState &s, const std::string &v) { s.o.maxPending = ParseSize(v); }},

        {"--record", nullptr, "DIR", "Recording",
         "also write every byte received from box N to DIR/boxN.bin "
         "and, in DIR/session.idx, when each piece arrived (DIR is "
         "created when missing); replay it later with --replay DIR, "
         "or one box with --box N=DIR/boxN.bin. A DIR with % in it "
         "is a date pattern named at the start in UTC "
         "(sessions/%Y-%m-%d_%H%M), refused when that folder exists.",
         Completion::Folder, nullptr,
         [](ParseState &s, const std::string &v) {
             if (v.empty())
                 throw Error{ErrorCategory::Usage, "--record needs a folder"};
             s.o.recordDir = v;
         }},
        {"--split", nullptr, "RULE", "Recording",
         "with --record: close the session and go on in a new one (RULE: hourly, daily or SIZE) at "
         "every UTC hour (hourly) or day (daily) a chunk's arrival starts, "
         "or once its raw files hold SIZE bytes (K, M and G suffixes), "
         "without losing or doubling a byte. Each piece is in the folder "
         "DIR names for its start (DIR/%Y-%m-%d_%H%M%S when DIR has no %; "
         "NAME.2 when that exists) and replays on its own as its window of "
         "the whole.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) {
             // A SIZE must begin with a digit, which tells it from the words before ParseSize sees
             // it; "100M" gives 104857600 bytes.
             if (v == "hourly")
                 s.o.split.kind = SplitRule::Hourly;
             else if (v == "daily")
                 s.o.split.kind = SplitRule::Daily;
             else if (!v.empty() && std::isdigit((unsigned char)v[0]))
                 s.o.split = {SplitRule::Size, ParseSize(v, "--split")};
             else
                 throw Error{ErrorCategory::Usage, "--split takes hourly, daily or a SIZE (such as 100M), got '" + v + "'"};
         }},
        {"--overwrite", nullptr, nullptr, "Recording",
         "let --record replace recordings that exist already, and --plot and " + SideFileNames() +
             " files; without it an existing DIR/boxN.bin, DIR/session.idx" + SideFilePaths() +
             " or plot is never touched and kqmon refuses to start, naming it.",
         Completion::None, nullptr, [](ParseState &s, const std::string &) { s.o.overwrite = true; }},

        {"--publish", nullptr, "ENDPOINT", "Publishing",
         "also publish the run over ZeroMQ for any number of subscribers: "
         "tcp://HOST:PORT (HOST an address, [IPv6] in brackets, or a name, "
         "bound at each of its addresses; tcp://*:PORT for every IPv4 "
         "address; PORT * lets the system choose), ipc://PATH (where "
         "nothing is, or a socket nothing listens on), or a port alone, "
         "on 127.0.0.1. "
         "kqmon says where it publishes. Messages are a topic (hello, "
         "event/BOX/KIND/LINE, stamp/BOX, source/BOX, slip/BOX, raw/BOX, "
         "end; batch/BOX, many of a box's messages as JSON lines, made "
         "while a subscriber asks for it) and a JSON body with a sequence "
         "number per topic. With "
         "live input a subscriber that falls behind loses messages; "
         "reading, recording and the other subscribers never wait for "
         "it. A replay or a capture file waits for it instead.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) {
             if (!PublishingAvailable())
                 throw Error{ErrorCategory::Usage, "--publish: this kqmon was built without ZeroMQ, so it cannot publish"};
             // PublishEndpoint fills `error` when it refuses the text, and that refusal is passed
             // on as it is.
             std::string error;
             s.o.publish = PublishEndpoint(v, error);
             if (!s.o.publish)
                 throw Error{ErrorCategory::Usage, error};
         }},
        {"--publish-raw", nullptr, nullptr, "Publishing",
         "also publish every chunk of bytes as it arrived (raw/BOX), so "
         "that a subscriber can record the session.",
         Completion::None, nullptr, [](ParseState &s, const std::string &) { s.o.publishRaw = true; }},
        {"--publish-queue", nullptr, "MESSAGES", "Publishing",
         "messages held for each subscriber that has not taken them "
         "(default 100000, some 30 MB of events); past it that "
         "subscriber loses the newest (live input) or the run waits "
         "(a replay, a capture file).",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) {
             s.o.publishQueue = ParseNumber(v, "--publish-queue");
             // Up to nine digits come through ParseNumber; fewer than 1000 messages are refused.
             if (*s.o.publishQueue < 1000)
                 throw Error{ErrorCategory::Usage, "--publish-queue takes 1000 messages or more, got " + v};
         }},
        {"--publish-key", nullptr, "FILE", "Publishing",
         "encrypt and authenticate with CURVE, with the key pair in FILE "
         "(made by --make-keys, or a ZeroMQ secret certificate; readable "
         "by its owner only). Needs --publish-allow.",
         Completion::File, nullptr, [](ParseState &s, const std::string &v) { s.o.publishKey = v; }},
        {"--publish-allow", nullptr, "FILE", "Publishing",
         "with --publish-key: the subscribers' public keys let in, one a "
         "line (kqmon.pub files or ZeroMQ public certificates put "
         "together); any other key receives nothing.",
         Completion::File, nullptr, [](ParseState &s, const std::string &v) { s.o.publishAllow = v; }},
        {"--make-keys", nullptr, "DIR", "Publishing",
         "make a CURVE key pair, DIR/kqmon.key (secret, for --publish-key or "
         "a subscriber) and DIR/kqmon.pub (public, for an allow file or a "
         "subscriber), print the public key and exit. Never replaces a key.",
         Completion::Folder, nullptr,
         [](ParseState &s, const std::string &v) {
             if (!PublishingAvailable())
                 throw Error{ErrorCategory::Usage, "--make-keys: this kqmon was built without ZeroMQ, so it makes no keys"};
             if (v.empty())
                 throw Error{ErrorCategory::Usage, "--make-keys needs a folder"};
             s.o.makeKeys = v;
         }},
        {"--subscribe-key", nullptr, "FILE", "Publishing",
         "for boxes read from another kqmon (--box N=zmq+tcp://...) that "
         "publishes with CURVE: this kqmon's key pair (a kqmon.key made by "
         "--make-keys, or a ZeroMQ secret certificate; readable by its "
         "owner only), whose public key the "
         "publisher's allow file lists. Needs --publisher-key.",
         Completion::File, nullptr, [](ParseState &s, const std::string &v) { s.o.subscribeKey = v; }},
        {"--publisher-key", nullptr, "FILE", "Publishing",
         "with --subscribe-key: the publishing kqmon's public key (its "
         "kqmon.pub, or its ZeroMQ public certificate).",
         Completion::File, nullptr, [](ParseState &s, const std::string &v) { s.o.publisherKey = v; }},

        {"--markers", nullptr, "ENDPOINT", "Markers",
         "also take markers that an experiment's script pushes (a ZeroMQ "
         "PUSH socket; kqlib.Marker in Python, --send-marker from a shell) "
         "at ENDPOINT, as --publish takes it (a port alone listens on "
         "127.0.0.1). Each is one JSON object of 1024 bytes at most: "
         "label (1 to 64 bytes), fields (a flat object of 16 members at "
         "most) and sent_us (the sender's clock, microseconds), stamped on "
         "arrival with the boxes' clock and kept in the recording. What is "
         "no marker, or comes too fast, is refused, counted and said once; "
         "reading the boxes never waits for a sender.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) {
             if (!PublishingAvailable())
                 throw Error{ErrorCategory::Usage, "--markers: this kqmon was built without ZeroMQ, so it takes no markers"};
             // Parsed as --publish parses its endpoint; the refusal keeps PublishEndpoint's
             // message from its first blank on, under the name --markers.
             std::string error;
             s.o.markers = PublishEndpoint(v, error);
             if (!s.o.markers)
                 throw Error{ErrorCategory::Usage, "--markers" + error.substr(error.find(' '))};
         }},
        {"--markers-key", nullptr, "FILE", "Markers",
         "take markers over CURVE, with this kqmon's key pair in FILE (as "
         "--publish-key). Needs --markers-allow.",
         Completion::File, nullptr, [](ParseState &s, const std::string &v) { s.o.markersKey = v; }},
        {"--markers-allow", nullptr, "FILE", "Markers",
         "with --markers-key: the senders' public keys let in, one a line "
         "(as --publish-allow); any other sender is refused.",
         Completion::File, nullptr, [](ParseState &s, const std::string &v) { s.o.markersAllow = v; }},
        {"--marker-rate", nullptr, "N", "Markers",
         "markers a second taken at most (default 5000; a second's worth "
         "may come at once); those beyond are refused.",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) {
             s.o.markerRate = ParseNumber(v, "--marker-rate");
             // 0 passes ParseNumber, so the lower bound is checked here along with the upper.
             if (*s.o.markerRate < 1 || *s.o.markerRate > 1000000)
                 throw Error{ErrorCategory::Usage, "--marker-rate takes 1 to 1000000 markers a second, got " + v};
         }},
        {"--send-marker", nullptr, "ENDPOINT", "Markers",
         "followed by LABEL [KEY=VALUE ...]: send one marker to the kqmon "
         "taking markers at ENDPOINT (a port alone: on 127.0.0.1) and "
         "exit: 0 once a kqmon took it, 1 when none did within 2 seconds. "
         "A VALUE that reads as a number, true, false or null is one; any "
         "other is a string. The marker carries this machine's clock "
         "(sent_us).",
         Completion::Text, nullptr,
         [](ParseState &s, const std::string &v) {
             if (!PublishingAvailable())
                 throw Error{ErrorCategory::Usage, "--send-marker: this kqmon was built without ZeroMQ, so it sends no markers"};
             if (v.empty())
                 throw Error{ErrorCategory::Usage, "--send-marker needs an endpoint"};
             s.o.sendMarker = Options::SendMarker{IsPortNumber(v) ? "tcp://127.0.0.1:" + v : v, "", {}};
         }},
        {"--send-key", nullptr, "FILE", "Markers",
         "with --send-marker, to a kqmon that takes markers over CURVE: "
         "this sender's key pair (a kqmon.key made by --make-keys), whose "
         "public key that kqmon's --markers-allow lists. Needs "
         "--send-server-key.",
         Completion::File, nullptr, [](ParseState &s, const std::string &v) { s.o.sendKey = v; }},
        {"--send-server-key", nullptr, "FILE", "Markers",
         "with --send-key: the public key of the kqmon taking markers (its "
         "kqmon.pub).",
         Completion::File, nullptr, [](ParseState &s, const std::string &v) { s.o.sendServerKey = v; }},

        {"--config", nullptr, "FILE", "Other",
         "read options from FILE, one a line as on the command line "
         "but without the dashes: box 0=/dev/ttyUSB0, baud 115200, "
         "record /srv/kqmon/%Y-%m-%d_%H%M%S, quiet. The rest of a line "
         "after the name is its value, as it is; a line that begins "
         "with # is a comment. An option given on the command line "
         "replaces what FILE gives for it (every value of a repeatable "
         "one). A line kqmon cannot use is refused with its number.",
         Completion::File, nullptr, [](ParseState &s, const std::string &v) {
             if (v.empty())
                 throw Error{ErrorCategory::Usage, "--config needs a file"};
             // Only the path is kept; the file is applied once the whole command line has been, so
             // the command line's options win.
             s.config = v;
         }},
        {"--quiet", nullptr, nullptr, "Other",
         "no banner, no status line and no account after a stop "
         "when standard error is a terminal (messages are still "
         "written).",
         Completion::None, nullptr, [](ParseState &s, const std::string &) { s.o.quiet = true; }},
        {"--list", nullptr, nullptr, "Sources", "list the serial ports present and exit.", Completion::None, nullptr,
         [](ParseState &s, const std::string &) { s.o.list = true; }},
        {"--version", nullptr, nullptr, "Other", "kqmon's version and the library's.", Completion::None, nullptr,
         [](ParseState &s, const std::string &) { s.o.version = true; }},
        {"--help", "-h", nullptr, "Other", "this text.", Completion::None, nullptr,
         [](ParseState &s, const std::string &) { s.o.help = true; }},
    };
    return table;
}

// Printed first by HelpText, before the sections.
const char *const kIntro = R"(Usage: kqmon --box N=SOURCE [--box N=SOURCE ...] [options]
       kqmon --replay DIR [--from T] [--to T] [--speed realtime|FACTOR [--max-pause SECONDS]] [options]
       kqmon --replay DIR [--from T] [--to T] --record OUT   (a cut, or a copy)

Reads the bytes of up to five boxes, hands each one to kqlib in the order it
arrived, and prints the events kqlib hands out. An option is given once
unless it says it is repeatable; -- ends the options (nothing may follow).
)";

// Printed by HelpText after the last section.
const char *const kOutro = R"(
Events: kind 2 and 3 come from event frames (line = low two bits of the start
byte); kind 4 is the start notice that precedes a box's first event after it
was opened and carries the time stamp of that moment.

Box 4: kqlib assembles box 4's frames and keeps its time stamp (see
--stamps), but never hands out its events, so box 4 prints no events.

kqmon ends when every source has reached its end; while a serial device is
open it runs until stopped (Ctrl-C, SIGTERM or SIGHUP; on Windows also
Ctrl-Break or closing the console), then flushes its output and recordings
and puts each serial line's settings back as it found them. A serial line
or server that goes away is waited for and read again (--no-reconnect).
Reading and recording never wait for standard output or standard error. A
reader of standard output that goes away (| head) ends the run quietly;
another output error ends it at once unless it records, which then goes on.

Exit status: 0 on success, 1 when a source or recording cannot be used, a
device failed, a write failed or output lines were dropped, 2 for a command
line that cannot be used.
)";

} // namespace

// --config FILE: the table's options, a line each, "NAME VALUE" or "NAME".
// Checked as the command line is, each refusal naming the file and line;
// an option the command line gave (`onCommandLine`) is left as it gave it.
void ApplyConfig(ParseState &s, const std::string &path, const std::set<std::string> &onCommandLine)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw Error{ErrorCategory::Usage, "cannot read --config " + path + ": " + std::strerror(errno)};
    std::string text;
    char buffer[4096];
    // The loop stops once the text passes 1 MiB, so a larger file is refused below after reading
    // only a little past that size.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() <= (1u << 20);)
        text.append(buffer, n);
    // Tells a read error apart from the end of the file, which also stops fread.
    const bool failed = std::ferror(file);
    std::fclose(file);
    if (failed)
        throw Error{ErrorCategory::Usage, "cannot read --config " + path + ": " + std::strerror(EIO)};
    if (text.size() > (1u << 20))
        throw Error{ErrorCategory::Usage, "--config " + path + " is larger than 1 MiB: not a file of options"};
    const char *blank = " \t\r";
    // Where each single-valued option was first given, so a second is refused with both line
    // numbers.
    std::map<std::string, unsigned> firstOn; // each single-valued option's line
    unsigned number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const size_t first = line.find_first_not_of(blank);
        // Lines of only blanks, and those whose first non-blank is '#', are skipped; unlike
        // --labels, a '#' later in a line stays in the value.
        if (first == std::string::npos || line[first] == '#')
            continue;
        line = line.substr(first, line.find_last_not_of(blank) + 1 - first);
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const size_t gap = line.find_first_of(blank);
        const std::string name = line.substr(0, gap);
        // The value is the rest of the line after the first run of blanks, inner blanks kept:
        // "note two words" gives "two words".
        const std::string value = gap == std::string::npos ? "" : line.substr(line.find_first_not_of(blank, gap));
        // A name written with dashes is refused with the form it should have, "--baud 9600" shown
        // as "baud 9600"; a name of dashes only is left to the unknown-option refusal.
        if (name[0] == '-' && name.find_first_not_of('-') != std::string::npos)
            throw Error{ErrorCategory::Usage, where + "options are written without their dashes here ('" +
                                                  name.substr(name.find_first_not_of('-')) +
                                                  (value.empty() ? "" : " " + value) + "')"};
        const Option *option = nullptr;
        for (const Option &candidate : Table())
            if ("--" + name == candidate.name)
                option = &candidate;
        if (!option)
            throw Error{ErrorCategory::Usage, where + "unknown option '" + name + "'"};
        // These do something other than a run, or name the config file itself, so a config file
        // may not hold them.
        for (const char *other : {"--config", "--help", "--version", "--list", "--make-keys"})
            if (option->name == std::string(other))
                throw Error{ErrorCategory::Usage,
                            where + name + " is for the command line: a config file holds the options of a run"};
        if (option->argument && value.empty())
            throw Error{ErrorCategory::Usage, where + name + " needs a value (" + option->argument + ")"};
        if (!option->argument && !value.empty())
            throw Error{ErrorCategory::Usage, where + name + " takes no value"};
        // Checked before the command-line skip below, so a file giving a single-valued option
        // twice is refused even when the command line gives that option.
        if (!option->repeats) {
            const auto [at, added] = firstOn.emplace(option->name, number);
            if (!added)
                throw Error{ErrorCategory::Usage, where + name + " is given twice (first on line " +
                                                      std::to_string(at->second) + ")" +
                                                      (option->argument ? "; it takes one value" : "")};
        }
        // onCommandLine was copied before any file line applied, so every file line of an option
        // the command line gave is skipped, while an option only the file gives takes each of its
        // lines.
        if (onCommandLine.count(option->name))
            continue;
        // The apply function's refusal keeps its category and gains the file and line in front.
        try {
            option->apply(s, value);
        } catch (const Error &e) {
            throw Error{e.category, where + e.message};
        }
        // Recorded so that the checks after ApplyConfig see the file's options as given.
        s.given.insert(option->name);
    }
}

// Walks argv once: each argument is looked up in the table, its value taken, its apply run and its
// name recorded. --help, --list, --version and --make-keys return at once, before any later
// argument is read; --send-marker returns after its own checks; any other run reads the config
// file and then has its combination of options checked.
Options ParseOptions(int argc, char **argv)
{
    Options o;
    ParseState s{o, {}, false, {}, {}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // "--" ends the options, as scripts that quote their arguments
        // write it; kqmon takes no other arguments, so nothing may follow.
        if (arg == "--") {
            if (i + 1 < argc)
                throw Error{ErrorCategory::Usage, "unexpected argument '" + std::string(argv[i + 1]) +
                                                      "' after -- (kqmon takes options only; sources are given "
                                                      "with --box N=SOURCE)"};
            break;
        }
        std::string value;
        bool hasValue = false;
        // Only a long option may carry its value after '=': "--speed=2" gives "--speed" and "2",
        // while "-h=x" is looked up whole and refused as unknown.
        if (arg.rfind("--", 0) == 0) {
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                hasValue = true;
            }
        }
        const Option *option = nullptr;
        for (const Option &candidate : Table())
            if (arg == candidate.name || (candidate.shortName && arg == candidate.shortName))
                option = &candidate;
        if (!option) {
            // A word not beginning with '-', and "-" alone, is an unexpected argument rather than
            // an unknown option; the unknown option's refusal shows the argument as typed,
            // "=value" included.
            if (arg.empty() || arg[0] != '-' || arg == "-")
                throw Error{ErrorCategory::Usage,
                            "unexpected argument '" + arg + "' (sources are given with --box N=SOURCE)"};
            throw Error{ErrorCategory::Usage, "unknown option '" + std::string(argv[i]) + "'"};
        }
        if (option->argument && !hasValue) {
            if (i + 1 >= argc)
                throw Error{ErrorCategory::Usage, arg + " needs a value"};
            // The next argument is the value whatever it looks like: "--note --quiet" gives the
            // note "--quiet".
            value = argv[++i];
        } else if (!option->argument && hasValue) {
            throw Error{ErrorCategory::Usage, arg + " takes no value"};
        }
        // Only command-line options are in `given` yet, so this refuses a second value on the
        // command line.
        if (!option->repeats && s.given.count(option->name))
            throw Error{ErrorCategory::Usage, std::string(option->name) + " is given twice" +
                                                  (option->argument ? "; it takes one value" : "")};
        option->apply(s, value);
        s.given.insert(option->name);
        // Its label and fields follow it; other options may come after.
        if (std::string(option->name) == "--send-marker" && i + 1 < argc &&
            std::string(argv[i + 1]).rfind("--", 0) != 0) {
            // Words after the endpoint up to the next one beginning with "--" are the label and
            // then KEY=VALUE fields: "--send-marker 5556 start trial=3 --send-key k" gives label
            // "start" and one field.
            o.sendMarker->label = argv[++i];
            while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
                o.sendMarker->fields.push_back(argv[++i]);
        }
        // These do something else than a run: the rest of the line is not
        // looked at.
        if (o.help || o.list || o.version || o.makeKeys)
            return o;
    }
    // A marker sender does no run: any other option is refused, as are a missing label and a key
    // without its partner, and the config file is never read.
    if (o.sendMarker) {
        if (o.sendMarker->label.empty())
            throw Error{ErrorCategory::Usage, "--send-marker ENDPOINT needs a LABEL"};
        for (const std::string &other : s.given)
            if (other != "--send-marker" && other != "--send-key" && other != "--send-server-key")
                throw Error{ErrorCategory::Usage, "--send-marker sends a marker and exits: " + other +
                                                      " has nothing to do with it"};
        if (o.sendKey.has_value() != o.sendServerKey.has_value())
            throw Error{ErrorCategory::Usage, "--send-key and --send-server-key go together: CURVE needs this "
                                              "sender's key pair and the public key of the kqmon taking markers"};
        return o;
    }
    if (o.sendKey || o.sendServerKey)
        throw Error{ErrorCategory::Usage, "--send-key and --send-server-key go with --send-marker"};
    // Applied after the whole command line, with a copy of what it gave, so the command line's
    // options win over the file's.
    if (s.config)
        ApplyConfig(s, *s.config, std::set<std::string>(s.given));
    // A rig's file runs a rig; one marker is sent from a command line.
    if (o.sendMarker || o.sendKey || o.sendServerKey)
        throw Error{ErrorCategory::Usage, "--config " + *s.config +
                                              ": send-marker, send-key and send-server-key are for the command "
                                              "line (kqmon --send-marker ENDPOINT LABEL ...)"};
    // Tells options given on the command line or in the file apart from ones left at their
    // defaults, for checks that cannot read that off Options.
    const auto given = [&](const char *name) { return s.given.count(name) > 0; };
    // A replay brings its own boxes; any other run needs at least one --box.
    if (o.replayDir) {
        if (!o.boxes.empty())
            throw Error{ErrorCategory::Usage, "--replay takes its boxes from the recording; give no --box"};
    } else if (o.boxes.empty()) {
        throw Error{ErrorCategory::Usage, "give at least one --box N=SOURCE, or --replay DIR"};
    }
    if (o.autoBaud) {
        // Only a serial device's rate is kqmon's to try; files and pipes
        // show what they are once opened.
        if (o.replayDir)
            throw Error{ErrorCategory::Usage,
                        "--baud auto tries rates on serial lines; --replay reads a recording, whose rate was "
                        "set when it was recorded"};
        for (const BoxSource &b : o.boxes) {
            // A network address or subscription, or standard input, is refused; other sources are
            // left to show what they are once opened.
            const bool network = ParseNetworkAddress(b.path) || ParseSubscription(b.path, b.box);
            if (network || b.path == "-")
                throw Error{ErrorCategory::Usage, "--baud auto tries rates on serial lines only: box " +
                                                      std::to_string(b.box) + " (" + b.path + ") is " +
                                                      (network ? "a network source" : "standard input") +
                                                      ", whose rate is not kqmon's to try; give --baud RATE"};
        }
    }
    if (o.wait && !o.reconnect)
        throw Error{ErrorCategory::Usage, "--wait waits for a line as --no-reconnect does not; give one of them"};
    if ((o.from || o.to) && !o.replayDir)
        throw Error{ErrorCategory::Usage, "--from and --to apply to --replay only"};
    // Only two bounds of the same kind that is not a trigger are compared here: two UTC times or
    // two offsets. An offset against a UTC time, or any trigger, is not compared.
    if (o.from && o.to && o.from->kind == o.to->kind && o.from->kind != ReplayBound::Trigger && o.from->us >= o.to->us)
        throw Error{ErrorCategory::Usage, "--to must come after --from"};
    if (o.follow && !o.replayDir)
        throw Error{ErrorCategory::Usage, "--follow follows a recording: give --replay DIR"};
    if (given("--speed") && !o.replayDir)
        throw Error{ErrorCategory::Usage, "--speed applies to --replay only"};
    if (o.maxPause && !given("--speed"))
        throw Error{ErrorCategory::Usage,
                    "--max-pause applies to --replay with --speed only (without it no pause is kept)"};
    if (o.summary && o.stamps)
        throw Error{ErrorCategory::Usage, "--summary already shows the time stamps; leave out --stamps"};
    if (o.summary && o.showStamps)
        throw Error{ErrorCategory::Usage, "--summary prints no lines while the run goes on; leave out --show-stamps"};
    // Dereferenced without a test: --format stores only names taken from Formats().
    const FormatEntry &format = *FindFormat(o.format);
    // A format that fixes its time mode overrides --time; --no-time or a different --time is
    // refused, while --time naming that same mode is allowed.
    if (const std::optional<FormatTime> &time = format.time) {
        // Its rows take this time whatever --time says.
        if (!o.showTime || (given("--time") && o.time != time->mode))
            throw Error{ErrorCategory::Usage,
                        "--format " + o.format + " " + time->why + "; leave out --no-time and --time"};
        o.time = time->mode;
    }
    const bool bids = !o.bids.dir.empty();
    // The entity options only name BIDS files, so each needs --bids.
    for (const char *entity : {"--subject", "--session", "--task", "--acquisition", "--run"})
        if (given(entity) && !bids)
            throw Error{ErrorCategory::Usage,
                        std::string(entity) + " names the files of a BIDS dataset: give --bids DIR"};
    if (bids) {
        if (o.bids.subject.empty() || o.bids.task.empty())
            throw Error{ErrorCategory::Usage,
                        "--bids DIR needs --subject LABEL and --task LABEL: its files are named for them"};
        if (o.split.kind != SplitRule::None)
            throw Error{ErrorCategory::Usage,
                        "--bids writes one events file for the run, --split many sessions: leave out one of "
                        "them (each piece can be written later with --replay PIECE --bids DIR)"};
    }
    // --zero needs output with onsets: a format that takes it, or --bids. --summary prints no
    // events, so there it needs --bids.
    if (o.zero.time || o.zero.event) {
        if (!format.zero && !bids)
            throw Error{ErrorCategory::Usage, "--zero sets the onset of --format " + ZeroFormats() +
                                                  " and --bids; give --format " + ZeroFormats() + " or --bids DIR"};
        if (o.summary && !bids)
            throw Error{ErrorCategory::Usage,
                        "--summary prints no events, so --zero has no onset to set; leave it out"};
    }
    // A trigger must be an event that is handed out and that --only lets through; otherwise it
    // would never come and the onset would never be set.
    if (const std::optional<EventKey> &key = o.zero.event) {
        if (key->box == 4)
            throw Error{ErrorCategory::Usage, "--zero " + KeyText(*key) +
                                                  ": box 4's events are never handed out, so it would never "
                                                  "come"};
        if (!o.only.Matches(key->box, key->kind, key->line))
            throw Error{ErrorCategory::Usage, "--zero " + KeyText(*key) + " is an event --only leaves out"};
    }
    // Formats without labelColumn print no events to name, and refuse labels from --label and
    // --labels alike.
    if (o.labels.Any() && !format.labelColumn)
        throw Error{ErrorCategory::Usage,
                    "--format " + o.format + " shows bytes, not events to name; leave out --label and --labels"};
    if (o.split.kind != SplitRule::None && !o.recordDir)
        throw Error{ErrorCategory::Usage, "--split splits a recording: give --record DIR"};
    if (!o.note.empty() && !o.recordDir)
        throw Error{ErrorCategory::Usage, "--note is kept in a recording: give --record DIR"};
    // A replay may take the box clocks from its session.
    if (o.time == TimeMode::Box && !o.replayDir && std::none_of(o.boxClocks.begin(), o.boxClocks.end(),
                                                [](const std::optional<double> &hz) { return hz.has_value(); }))
        throw Error{ErrorCategory::Usage,
                    "--time box needs the box clock's rate: give --box-clock N=HZ (or HZ for every box)"};
    // Each of these only shapes --publish, so given without it they are refused.
    if ((o.publishRaw || o.publishQueue || o.publishKey || o.publishAllow) && !o.publish)
        throw Error{ErrorCategory::Usage,
                    "--publish-raw, --publish-queue, --publish-key and --publish-allow go with --publish "
                    "ENDPOINT"};
    // The publishing key and allow file come as a pair, as do the subscribe and publisher keys and
    // the markers' key and allow file below.
    if (o.publishKey.has_value() != o.publishAllow.has_value())
        throw Error{ErrorCategory::Usage,
                    "--publish-key and --publish-allow go together: CURVE lets in only the listed subscribers"};
    if (o.subscribeKey.has_value() != o.publisherKey.has_value())
        throw Error{ErrorCategory::Usage,
                    "--subscribe-key and --publisher-key go together: CURVE needs this kqmon's key pair and the "
                    "publisher's public key"};
    // A subscribe key needs at least one box read from another kqmon.
    if (o.subscribeKey && std::none_of(o.boxes.begin(), o.boxes.end(),
                                       [](const BoxSource &b) { return ParseSubscription(b.path, b.box).has_value(); }))
        throw Error{ErrorCategory::Usage, "--subscribe-key and --publisher-key go with a box read from another kqmon "
                                          "(--box N=zmq+tcp://HOST:PORT[/BOX])"};
    if ((o.markersKey || o.markersAllow || o.markerRate) && !o.markers)
        throw Error{ErrorCategory::Usage, "--markers-key, --markers-allow and --marker-rate go with --markers ENDPOINT"};
    if (o.markersKey.has_value() != o.markersAllow.has_value())
        throw Error{ErrorCategory::Usage,
                    "--markers-key and --markers-allow go together: CURVE lets in only the listed senders"};
    if (o.markers && o.replayDir)
        throw Error{ErrorCategory::Usage, "--markers takes markers as they come, on the live boxes' clock; "
                                          "--replay replays a recording (its markers with it)"};
    // --time given with --no-time is refused, whichever came first.
    if (given("--time") && !o.showTime)
        throw Error{ErrorCategory::Usage,
                    "--no-time leaves out the time that --time sets the form of; give one of them"};
    return o;
}

namespace {

// An option's lines in --help: its tag, its text wrapped to 78 columns,
// and its choices.
std::string HelpOf(const Option &option)
{
    // Help texts begin at column 20; a tag too long for that, such as the 21 characters of "
    // --max-pause SECONDS", gets two blanks and its text starts after them.
    constexpr size_t kColumn = 20; // where the help texts begin
    const std::string indent(kColumn, ' ');
    std::string text;
    std::string tag = "  ";
    if (option.shortName)
        tag += std::string(option.shortName) + ", ";
    tag += option.name;
    if (option.argument)
        tag += std::string(" ") + option.argument;
    // A 16-character tag such as "  --box N=SOURCE" is padded with 4 blanks to column 20.
    text += tag + (tag.size() + 2 <= kColumn ? std::string(kColumn - tag.size(), ' ') : "  ");
    // A repeatable option's help ends with "Repeatable, " and its repeats text.
    const std::string help =
        option.help + (option.repeats ? std::string(" Repeatable, ") + option.repeats + "." : "");
    // Words up to the 78th column, the rest on lines of their own.
    size_t column = std::max(tag.size() + 2, kColumn);
    for (size_t start = 0; start < help.size();) {
        size_t end = help.find(' ', start);
        if (end == std::string::npos)
            end = help.size();
        const std::string word = help.substr(start, end - start);
        // A word that would pass column 78 starts a new line at column 20; the first word of a
        // line gets no blank before it, and a word longer than the room still goes on its line
        // whole.
        if (column > kColumn && column + 1 + word.size() > 78) {
            text += "\n" + indent;
            column = kColumn;
        } else if (column > kColumn && start > 0) {
            text += ' ';
            ++column;
        }
        text += word;
        column += word.size();
        start = end + 1;
    }
    text += "\n";
    // Only choices with a description are listed, so the rates and colour settings are not; each
    // name is padded to 10 columns, or followed by 2 blanks when longer: "utc" gets 7.
    if (option.choices)
        for (const OptionChoice &choice : option.choices())
            if (!choice.description.empty())
                text += indent + "  " + choice.name +
                        std::string(std::max<size_t>(10, choice.name.size() + 2) - choice.name.size(), ' ') +
                        choice.description + "\n";
    return text;
}

} // namespace

std::string HelpText()
{
    std::string text = kIntro;
    // kSections sets the order; a section an option names that kSections lacks is appended in
    // table order.
    std::vector<std::string> sections(std::begin(kSections), std::end(kSections));
    // A section missing from kSections still shows, last, rather than
    // hiding its options.
    for (const Option &option : Table())
        if (std::find(sections.begin(), sections.end(), option.section) == sections.end())
            sections.push_back(option.section);
    for (const std::string &section : sections) {
        text += "\n" + section + ":\n";
        // Within a section, options are listed in table order.
        for (const Option &option : Table())
            if (section == option.section)
                text += HelpOf(option);
    }
    return text + kOutro;
}

std::vector<OptionInfo> OptionList()
{
    std::vector<OptionInfo> list;
    // The table's shape for the completion script, without help texts or apply functions.
    for (const Option &option : Table())
        list.push_back({option.name, option.shortName, option.argument, option.completion, option.choices});
    return list;
}
