#pragma once
// Text that comes from outside kqmon (a session's note, the failure its end
// record names, why a source went, a server's words, a file's name) is shown
// on a terminal, where a control character is a command: an escape sequence
// retitles or recolours it, a carriage return hides what came before.
#include <string>
#include <string_view>

// `text` with every control character written out: `\n`, `\r`, `\t`, and
// `\xNN` for the other C0 controls, DEL, the C1 controls (U+0080 to U+009F)
// and each byte that is not part of valid UTF-8. Printable characters,
// other letters and symbols included, are kept as they are.
std::string Printable(std::string_view text);
