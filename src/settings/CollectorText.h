// Texts that come from a collector (its identity reply) are bytes, not text: they may hold
// control bytes, escape sequences or cut UTF-8 characters. These helpers make them safe
// for the two places they go.
#pragma once

#include <string>
#include <string_view>

// For a person (the log pane, the device list, a terminal): bytes below 0x20, 0x7F and
// bytes that are not part of a whole UTF-8 character are shown as \xHH; everything else
// (printable ASCII, whole UTF-8 characters) is kept.
std::string ShownText(std::string_view bytes);

// The text with every byte that is not part of a whole UTF-8 character replaced by `with`
// (an identity cut at 11 bytes in the middle of a character, Latin-1 bytes).
std::string WholeUtf8(std::string text, char with);
