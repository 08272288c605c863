/*
 * Turns a Windows or Winsock error code into the system's message text followed by its number, for
 * use in error messages.
 */
#pragma once
#include <string>

#include <windows.h>

namespace platform {

// What the system says of an error code, in words, with its number.
inline std::string ErrorText(DWORD error)
{
    char *text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string words = n > 0 && text ? std::string(text, n) : std::string();
    LocalFree(text);
    // Trailing line ends, blanks and periods are trimmed, so a message ending in a period and a
    // line end comes out as its words followed by " (error 5)" for code 5.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.'))
        words.pop_back();
    if (words.empty())
        words = "system error";
    return words + " (error " + std::to_string(error) + ")";
}

inline std::string LastErrorText() { return ErrorText(GetLastError()); }

} // namespace platform
