/*
 * Turns the command line into Options, throwing a UsageError with a message for anything it cannot
 * use, and builds the help text. Each option is matched by name, and its value comes either after
 * = or from the next argument. Small parsers check numbers, sizes, decimals, formats and box
 * sources as they are read. --list, --help and --version return at once, skipping the rest of the
 * arguments and the checks at the end. After the loop the combinations are checked: replay
 * excludes --box and --record, one of the two modes is required, and --speed, --max-pause and
 * --summary have their own constraints.
 */
#include "Options.h"

#include <cstdlib>
#include <set>

#include "NetworkAddress.h"

#include "BaudRates.h"

namespace {

unsigned ParseNumber(const std::string &text, const std::string &what)
{
    // Only digits are accepted, at most nine of them, so the value stays below 10^9 and fits an
    // unsigned. Signs, spaces and an empty string are refused, while leading zeros pass, so "0042"
    // is 42.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        throw UsageError{what + " must be a number: '" + text + "'"};
    return unsigned(std::strtoul(text.c_str(), nullptr, 10));
}

BoxSource ParseBox(const std::string &boxArg)
{
    const auto eq = boxArg.find('=');
    // The = needs text on both sides: "=x", "2=" and "2" are all refused.
    if (eq == std::string::npos || eq == 0 || eq + 1 == boxArg.size())
        throw UsageError{"--box takes N=SOURCE, got '" + boxArg + "'"};
    const unsigned box = ParseNumber(boxArg.substr(0, eq), "box number");
    // ParseNumber lets "5" through; only 0 to 4 are accepted here.
    if (box > 4)
        throw UsageError{"box number " + boxArg.substr(0, eq) + " is outside 0 to 4"};
    std::string error;
    // The source text is only checked by the network-address parser; its error is what matters,
    // and the original text is kept as the path.
    ParseNetworkAddress(boxArg.substr(eq + 1), error);
    if (!error.empty())
        throw UsageError{error};
    return {box, boxArg.substr(eq + 1)};
}

// A number of bytes, optionally with K, M or G (binary multiples).
uint64_t ParseSize(const std::string &text)
{
    std::string digits = text;
    uint64_t unit = 1;
    if (!digits.empty()) {
        // A trailing K, M or G in either case multiplies by a binary unit, so "256M" is 256 × 2^20
        // = 268435456. Nine digits times 2^30 stays far inside 64 bits.
        switch (digits.back()) {
        case 'K': case 'k': unit = 1ull << 10; break;
        case 'M': case 'm': unit = 1ull << 20; break;
        case 'G': case 'g': unit = 1ull << 30; break;
        default: break;
        }
        // Only a recognised suffix is removed, so "12B" keeps its B and fails in ParseNumber.
        if (unit != 1)
            digits.pop_back();
    }
    const uint64_t size = ParseNumber(digits, "--max-pending") * unit;
    // Both "0" and "0K" are refused.
    if (size == 0)
        throw UsageError{"--max-pending must be more than 0"};
    return size;
}

Format ParseFormat(const std::string &name)
{
    if (name == "table")
        return Format::Table;
    if (name == "jsonl")
        return Format::Jsonl;
    if (name == "csv")
        return Format::Csv;
    throw UsageError{"unknown format '" + name + "' (table, jsonl or csv)"};
}

// A plain decimal number ("2", "0.5"), or nothing.
std::optional<double> ParseDecimal(const std::string &text)
{
    // Only digits and dots pass this test, so signs, exponents and spaces are refused. strtod must
    // then consume every character, which refuses "1.2.3" and ".".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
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
    // Anything outside 0.001 to 1000 fails, so "0.5" passes while "0" and "2000" do not.
    if (!factor || !(*factor >= 0.001 && *factor <= 1000))
        throw UsageError{"--speed takes realtime or a factor from 0.001 to 1000, got '" + text + "'"};
    return *factor;
}

// --max-pause: seconds, to the microsecond, up to a year.
std::chrono::microseconds ParseMaxPause(const std::string &text)
{
    const std::optional<double> seconds = ParseDecimal(text);
    // ParseDecimal admits no sign, so only the upper bound needs checking; 366 days is 31622400
    // seconds.
    if (!seconds || !(*seconds <= 366 * 86400.0))
        throw UsageError{"--max-pause takes seconds from 0 to 31622400 (a year), got '" + text + "'"};
    // The seconds are scaled and truncated to microseconds: "1.5" gives 1500000, and "0.0000001"
    // gives 0.
    return std::chrono::microseconds(int64_t(*seconds * 1e6));
}

} // namespace

Options ParseOptions(int argc, char **argv)
{
    Options o;
    std::set<unsigned> boxes;
    bool stdinUsed = false;
    bool speedGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        // Only arguments starting with -- are split at =, so "-h=x" stays whole and is reported as
        // an unknown option.
        if (arg.rfind("--", 0) == 0) {
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                hasValue = true;
            }
        }
        // A value after = is used even when empty. Otherwise the next argument is consumed
        // whatever it looks like, so "--record --overwrite" records into a folder named
        // --overwrite.
        auto takeValue = [&]() {
            if (hasValue)
                return value;
            if (i + 1 >= argc)
                throw UsageError{arg + " needs a value"};
            return std::string(argv[++i]);
        };
        auto noValue = [&]() {
            if (hasValue)
                throw UsageError{arg + " takes no value"};
        };

        if (arg == "--box") {
            BoxSource source = ParseBox(takeValue());
            // Each box number may be given once, and only one box may read standard input as "-".
            if (!boxes.insert(source.box).second)
                throw UsageError{"box " + std::to_string(source.box) + " is given twice"};
            if (source.path == "-") {
                if (stdinUsed)
                    throw UsageError{"standard input is given for two boxes"};
                stdinUsed = true;
            }
            o.boxes.push_back(source);
        } else if (arg == "--baud") {
            const std::string text = takeValue();
            // A later --baud replaces an earlier one; each value must be in the supported list.
            o.baud = ParseNumber(text, "--baud");
            if (!IsSupportedBaud(o.baud))
                throw UsageError{"unsupported baud rate " + text};
        } else if (arg == "--format") {
            o.format = ParseFormat(takeValue());
        } else if (arg == "--record") {
            o.recordDir = takeValue();
            // An empty folder name, as from "--record=", is refused.
            if (o.recordDir->empty())
                throw UsageError{"--record needs a folder"};
        } else if (arg == "--overwrite") {
            noValue();
            o.overwrite = true;
        } else if (arg == "--max-pending") {
            o.maxPending = ParseSize(takeValue());
        } else if (arg == "--list") {
            noValue();
            o.list = true;
            // --list returns at once, so later arguments are not looked at and the checks after
            // the loop are skipped; earlier arguments have already been parsed and may have
            // thrown.
            return o;
        } else if (arg == "--replay") {
            o.replayDir = takeValue();
            if (o.replayDir->empty())
                throw UsageError{"--replay needs a folder"};
        } else if (arg == "--speed") {
            o.replaySpeed = ParseReplaySpeed(takeValue());
            speedGiven = true;
        } else if (arg == "--max-pause") {
            o.maxPause = ParseMaxPause(takeValue());
        } else if (arg == "--summary") {
            noValue();
            o.summary = true;
        } else if (arg == "--stamps") {
            noValue();
            o.stamps = true;
        } else if (arg == "--no-time") {
            noValue();
            o.showTime = false;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
            return o;
        } else if (arg == "--version") {
            o.version = true;
            return o;
        } else if (arg.empty() || arg[0] != '-' || arg == "-") {
            throw UsageError{"unexpected argument '" + arg + "' (sources are given with --box N=SOURCE)"};
        } else {
            throw UsageError{"unknown option '" + std::string(argv[i]) + "'"};
        }
    }
    // Combinations are checked only after every argument has been read, so options may come in any
    // order.
    if (o.replayDir) {
        if (!o.boxes.empty())
            throw UsageError{"--replay takes its boxes from the recording; give no --box"};
        if (o.recordDir)
            throw UsageError{"--replay and --record do not go together (the folder is the recording)"};
    } else if (o.boxes.empty()) {
        throw UsageError{"give at least one --box N=SOURCE, or --replay DIR"};
    }
    if (speedGiven && !o.replayDir)
        throw UsageError{"--speed applies to --replay only"};
    // maxPause is set only by --max-pause. It requires --speed, which in turn requires --replay.
    if (o.maxPause && !speedGiven)
        throw UsageError{"--max-pause applies to --replay with --speed only (without it no pause is kept)"};
    if (o.summary && o.stamps)
        throw UsageError{"--summary already shows the time stamps; leave out --stamps"};
    return o;
}

namespace {
const char *const kHelpText = R"(Usage: kqmon --box N=SOURCE [--box N=SOURCE ...] [options]
       kqmon --replay DIR [--speed realtime|FACTOR [--max-pause SECONDS]] [options]

Reads the bytes of up to five boxes, hands each one to kqlib in the order it
arrived, and prints the events kqlib hands out.

Sources:
  --box N=SOURCE    box number N (0 to 4) reads from SOURCE: a serial device
                    (set to raw 8 data bits, no parity, 1 stop bit), a file
                    holding a capture of received bytes, or - for standard
                    input. Each box is opened with OpenBox before its first
                    byte. A box may be given once.
  --baud RATE       serial line speed for devices (default 9600). One of
                    @RATES@.
  --replay DIR      replay a session recorded with --record DIR: the boxes'
                    bytes in the order they arrived, with the recorded
                    arrival times in the time column.
  --speed SPEED     with --replay: realtime keeps the recorded pauses, a
                    factor from 0.001 to 1000 (2, 0.5) shortens or stretches
                    them. Without it the replay runs as fast as it can.
  --max-pause SECONDS  with --speed: a recorded pause longer than this (a
                    clock stepped forward, a night without input) is cut to
                    it before the speed applies.

Output:
  --format FORMAT   table (default), jsonl or csv. Fields of jsonl and csv:
                    time, box, kind, line, code, value, event.
  --no-time         leave out the host receive time (for comparing runs).
  --record DIR      also write every byte received from box N to DIR/boxN.bin
                    and, in DIR/session.idx, when each piece arrived (DIR is
                    created when missing); replay it later with --replay DIR,
                    or one box with --box N=DIR/boxN.bin.
  --overwrite       let --record replace recordings that exist already;
                    without it an existing DIR/boxN.bin or DIR/session.idx is
                    never touched and kqmon refuses to start, naming it.
  --max-pending SIZE  output held in memory while standard output is slow
                    (default 256M; K, M and G suffixes). Past it, output
                    lines are dropped (never input), counted and reported,
                    and the exit status is 1. Capture files and --replay
                    are read only as fast as standard output goes.
  --stamps          on exit print each box's last time stamp (Get_TStamp).
  --summary         print, instead of the events, a summary per box at the
                    end: bytes, noise, time-stamp frames, events by kind and
                    line, start notices, first and last time stamp, arrival
                    times (as a table, or JSON lines or CSV with --format).
  --list            list the serial ports present and exit.
  --version         kqmon's version and the library's.
  -h, --help        this text.

Events: kind 2 and 3 come from event frames (line = low two bits of the start
byte); kind 4 is the start notice that precedes a box's first event after it
was opened and carries the time stamp of that moment.

Box 4: kqlib assembles box 4's frames and keeps its time stamp (see
--stamps), but never hands out its events, so box 4 prints no events.

kqmon ends when every source has reached its end; while a serial device is
open it runs until interrupted (Ctrl-C or SIGTERM; on Windows also
Ctrl-Break or closing the console), then flushes its output and recordings.
A device that hangs up is reported and the others go on. Reading and
recording never wait for standard output.

Exit status: 0 on success, 1 when a source or recording cannot be used, a
device failed, a write failed or output lines were dropped, 2 for a command
line that cannot be used.
)";
} // namespace

// Fills @RATES@ with the supported rates, wrapped so that no line of rates passes 58 characters.
// Each continuation is indented to the column where the option descriptions start.
std::string HelpText()
{
    // The rates, wrapped to the column of the option descriptions.
    std::string rates, line;
    const std::string list = BaudRateList();
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(' ', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string word = list.substr(start, end - start);
        // A word starts a new line when adding it and its space would pass 58. An empty line
        // always takes the word, so a word longer than 58 still gets a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > 58) {
            rates += line + "\n                    ";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // start moves past the space; after the last word it passes the end of the list, and the
        // loop stops.
        start = end + 1;
    }
    rates += line;
    std::string text = kHelpText;
    // Replaces the seven characters of @RATES@ in place; the help text holds it exactly once.
    text.replace(text.find("@RATES@"), 7, rates);
    return text;
}
