#pragma once
// The plain values kqmon's loop and the operating system hand each other.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using Clock = std::chrono::system_clock;

// A source or recording that cannot be used; the message names it and says
// why in words.
struct StartError {
    std::string message;
};

// Which file, device or pipe an open handle refers to, so that one source is
// not read for two boxes and a recording does not overwrite a source.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t file = 0;
    bool operator==(const FileIdentity &other) const { return volume == other.volume && file == other.file; }
};

// What an opened path turned out to be, as the system tells it.
enum class NodeType {
    File,         // a file on disk (or a block device): its bytes are all there
    Pipe,         // a pipe, FIFO, socket or console: bytes come as a writer sends them
    SerialDevice, // a serial line (a terminal device; on Windows a COM port)
    OtherDevice,  // any other device
    Folder,
};

struct Opened {
    size_t source = 0; // the number the other calls take
    NodeType type = NodeType::File;
    FileIdentity identity;
};

// A serial line's settings as kqmon sets them and reads them back.
struct LineSettings {
    unsigned baud = 0; // 0: a speed that is none of the supported rates
    unsigned dataBits = 8;
    bool parity = false;
    unsigned stopBits = 1;
    bool raw = true; // no echo, no signals, no flow-control or line-end characters
};

// What a source gave when it was read.
struct ReadResult {
    enum Kind {
        Bytes,   // `size` bytes were read
        Nothing, // no bytes now (read again after the next wait)
        Ended,   // the source ended (end of a file or of a pipe's writers)
        Gone,    // the device hung up or went away (a cable, a removed adapter)
        Failed,  // reading failed otherwise; `error` says how
    } kind = Nothing;
    size_t size = 0;
    std::string error;
};

// What ended a wait. More than one may hold at once.
struct Wake {
    std::vector<size_t> readable; // sources to read (bytes, an end or a failure)
    bool outputReady = false;     // standard output takes more
    bool errorsReady = false;     // standard error takes more
    bool stop = false;            // a stop was asked for
};

// What a write to standard output or standard error came to.
struct Written {
    size_t size = 0;    // bytes taken (possibly 0: try again when it is ready)
    bool closed = false; // its reader went away (a closed pipe)
    std::string error;   // any other failure, in words
};

} // namespace platform
