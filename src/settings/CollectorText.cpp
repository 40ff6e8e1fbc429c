/*
 * Walks byte strings one UTF-8 character at a time and replaces what is not displayable or whole
 * text. CharacterLength decides for all three public functions what a whole character is: a length
 * of 0 makes the callers treat one byte as bad and try again at the next, so a broken sequence
 * never swallows the good text after it.
 */
#include "settings/CollectorText.h"

#include <cstdint>
#include <cstdio>

namespace {
// The length of the whole UTF-8 character at `at` (1 for ASCII), 0 when the bytes there
// are no whole character (a stray continuation byte, an overlong or cut sequence).
size_t CharacterLength(std::string_view s, size_t at) {
    const auto byte = [&](size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; };
    // The bounds and the narrower second-byte ranges are checked here, so a sequence cut by the
    // end of the string fails like a wrong byte.
    const auto continuation = [&](size_t i, uint8_t low = 0x80, uint8_t high = 0xBF) {
        const uint8_t b = byte(i);
        return i < s.size() && b >= low && b <= high;
    };
    const uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would give a
        // surrogate (ED A0 80 is U+D800).
        const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(at + 1, low, high) && continuation(at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 90 starts at U+10000 and F4 8F ends at U+10FFFF, the last code point.
        const uint8_t low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(at + 1, low, high) && continuation(at + 2) && continuation(at + 3) ? 4 : 0;
    }
    return 0;
}
}  // namespace

size_t HiddenCharacterAt(std::string_view bytes, size_t at) {
    // Every one of them is three bytes long: E2 80 8B-8F, E2 80 AA-AE, E2 81 A6-A9.
    if (CharacterLength(bytes, at) != 3 || static_cast<uint8_t>(bytes[at]) != 0xE2) return 0;
    // The length of 3 checked above keeps both indexes inside the string.
    const auto second = static_cast<uint8_t>(bytes[at + 1]), third = static_cast<uint8_t>(bytes[at + 2]);
    // The lead E2 gives 0x2000 and the others six bits each: E2 80 AE is 0x2000, 0 and 0x2E, so
    // U+202E.
    const uint32_t code = 0x2000u | ((second & 0x3Fu) << 6) | (third & 0x3Fu);
    const bool hidden = (code >= 0x200B && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
                        (code >= 0x2066 && code <= 0x2069);
    return hidden ? 3 : 0;
}

std::string ShownText(std::string_view bytes) {
    std::string shown;
    for (size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        const size_t length = CharacterLength(bytes, i);
        if (HiddenCharacterAt(bytes, i) != 0) {
            const uint32_t code = 0x2000u | ((static_cast<uint8_t>(bytes[i + 1]) & 0x3Fu) << 6) |
                                  (static_cast<uint8_t>(bytes[i + 2]) & 0x3Fu);
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%04x}", static_cast<unsigned>(code));
            shown += escaped;
            i += length;
        } else if (length == 0 || b < 0x20 || b == 0x7F) {
            char escaped[8];
            // Only this byte is consumed: E2 80 41 becomes \xe2\x80A, with the A kept.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", b);
            shown += escaped;
            ++i;
        } else {
            shown.append(bytes.substr(i, length));
            i += length;
        }
    }
    return shown;
}

std::string WholeUtf8(std::string text, char with) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = CharacterLength(text, i);
        if (length == 0) {
            // One byte for one byte, so the text keeps its length.
            text[i++] = with;
        } else {
            i += length;
        }
    }
    return text;
}
