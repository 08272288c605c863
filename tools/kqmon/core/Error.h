#pragma once
// kqmon's one error: what keeps a run (or a piece of it) from going on,
// said in words, and the category that alone decides the exit status. It
// is thrown where the caller cannot go on anyway (a command line, a source
// or a recording refused before the run starts) and returned where a caller
// goes on (a file written whole, a session that stops short).
#include <string>

enum class ErrorCategory {
    // A command line that cannot be run as given, or a file it names whose
    // place is refused (it exists, or is one the run reads): exit status 2.
    Usage,
    // A source, recording, key or socket that the system refuses: 1.
    Start,
    // A session index (or its folder) that cannot be read: 1.
    Session,
    // Reading or writing that failed once begun: 1.
    Io,
};

struct Error {
    ErrorCategory category = ErrorCategory::Start;
    std::string message; // empty: whatever failed has said so itself
};

constexpr int ExitStatus(ErrorCategory category) { return category == ErrorCategory::Usage ? 2 : 1; }
