#pragma once
#include <string>

// Thrown for a command line that cannot be used; the message says why.
struct UsageError {
    std::string message;
};
