// Texts that come from a collector (its identity reply) are bytes, not text: they may hold
// control bytes, escape sequences or cut UTF-8 characters. These helpers make them safe
// for the two places they go.
#pragma once

#include <string>
#include <string_view>

// For a person (the log pane, the device list, a terminal): bytes below 0x20, 0x7F and
// bytes that are not part of a whole UTF-8 character are shown as \xHH, the invisible
// characters that reorder or hide text (see HiddenCharacterAt) as \u{HHHH}; everything
// else (printable ASCII, whole UTF-8 characters) is kept.
std::string ShownText(std::string_view bytes);

// The length in bytes of the character at `at` when it is one that changes how the text
// around it is shown while showing nothing itself: the zero-width characters and marks
// U+200B-U+200F and the bidirectional controls U+202A-U+202E and U+2066-U+2069 (a
// right-to-left override would show a name or a log line reversed). 0 for any other.
size_t HiddenCharacterAt(std::string_view bytes, size_t at);

// The text with every byte that is not part of a whole UTF-8 character replaced by `with`
// (an identity cut at 11 bytes in the middle of a character, Latin-1 bytes).
std::string WholeUtf8(std::string text, char with);
