// Portable UTF-8 / UTF-16 transcoding used where the platform has no converter of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornet::utf {

// Decodes UTF-8 to UTF-16. With `strict`, returns nothing on the first invalid sequence;
// otherwise each maximal invalid subpart becomes U+FFFD.
std::optional<std::u16string> decodeUtf8(std::string_view utf8, bool strict);
// Encodes UTF-16 as UTF-8; unpaired surrogates become U+FFFD.
std::string encodeUtf8(std::u16string_view wide);

// Appends the UTF-8 bytes of code point `cp` (at most U+10FFFF; the caller has replaced
// surrogates). Inline: the JSON reader calls it for every escape it decodes.
inline void appendCodePoint(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace vornet::utf
