/*
 * Validates, repairs, trims and escapes UTF-8 text. well_formed_at is the validating decoder:
 * valid_utf8 stops at the first sequence it rejects, and utf8_lossy replaces each maximal invalid
 * subpart it reports. decode_at and utf8_char_length read lead bytes without validation, so
 * trim_unicode_space expects valid input. append_escaped serves both the quoted form and JSON
 * strings; it escapes byte by byte, so bytes at or above 0x80 pass through unchanged.
 */
#include "common/utf8_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/frozen_texts.h"

namespace qb {
namespace {

// Written by utf8_lossy once in place of each maximal invalid subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

unsigned char at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// The one UTF-8 decoder: the length of the well-formed sequence at s[i], or 0
// when there is none, with `subpart` set to the bytes of the maximal invalid
// subpart there (at least 1). The allowed range of the second byte is what
// excludes overlong forms, surrogates and code points above U+10FFFF.
std::size_t well_formed_at(std::string_view s, std::size_t i, std::size_t& subpart) {
    const std::size_t n = s.size();
    const unsigned char b = at(s, i);
    // An ASCII byte is always a sequence of one byte.
    if (b < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lead byte fixes the length and the allowed range of the second byte: E0 needs A0..BF, ED
    // 80..9F, F0 90..BF, F4 80..8F, and other leads 80..BF. C0, C1, F5..FF and stray continuation
    // bytes leave len at 0.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    }
    subpart = 1;
    if (len == 0) return 0;
    std::size_t j = i + 1;
    // A bad second byte makes the lead alone the invalid subpart.
    if (j >= n || at(s, j) < lo || at(s, j) > hi) return 0;
    for (++j; j < i + len; ++j) {
        if (j >= n || at(s, j) < 0x80 || at(s, j) > 0xBF) {
            // The valid prefix read so far is one maximal subpart.
            subpart = j - i;
            return 0;
        }
    }
    return len;
}

// The code point of the character at s[i] in valid UTF-8, and its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    // The length comes from the lead byte only, clamped to the end of the text; on invalid input
    // the result is not a real code point.
    const std::size_t len = utf8_char_length(s, i);
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // kLeadMask is indexed by length and keeps the lead's payload bits. For C3 A9 this gives 0x03,
    // then (0x03 << 6) | 0x29 = 0xE9.
    cp = at(s, i) & kLeadMask[len];
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (at(s, i + k) & 0x3F);
    return len;
}

enum class Escapes { Quoted, Json };

// The escaping shared by the quoted form and JSON strings; they differ only
// in the control bytes each names and how the others are written.
void append_escaped(std::string& out, std::string_view s, Escapes style) {
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (style == Escapes::Json) {
            if (c == '\b') out += "\\b";
            else if (c == '\f') out += "\\f";
            else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out.push_back(ch);
        } else {
            if (c == '\0') out += "\\0";
            else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
            else out.push_back(ch);
        }
    }
    out.push_back('"');
}

}  // namespace

// An empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t subpart = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = well_formed_at(text, i, subpart);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t subpart = 0;
    // Each step moves past either one well-formed character or one invalid subpart, so every input
    // byte is consumed exactly once.
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = well_formed_at(bytes, i, subpart);
        if (len == 0) {
            out += kReplacement;
            i += subpart;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Classifies by bit pattern only: a stray continuation byte or F8..FF counts as 1, and the min
// keeps a truncated sequence within the text. i must be below the size.
std::size_t utf8_char_length(std::string_view text, std::size_t i) {
    const unsigned char b = at(text, i);
    const std::size_t len = b < 0x80            ? 1
                            : (b & 0xE0) == 0xC0 ? 2
                            : (b & 0xF0) == 0xE0 ? 3
                            : (b & 0xF8) == 0xF0 ? 4
                                                 : 1;
    return std::min(len, text.size() - i);
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    // The forward pass decodes whole characters from the front while they are spaces.
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_at(text, begin, cp);
        if (!is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character,
        // never past begin.
        std::size_t start = end - 1;
        while (start > begin && (at(text, start) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        decode_at(text, start, cp);
        if (!is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// When every byte is in the set, the result is empty.
std::string_view trim_left(std::string_view text, std::string_view bytes) {
    const std::size_t begin = text.find_first_not_of(bytes);
    return begin == std::string_view::npos ? std::string_view() : text.substr(begin);
}

std::string_view trim_right(std::string_view text, std::string_view bytes) {
    const std::size_t last = text.find_last_not_of(bytes);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view bytes) {
    return trim_right(trim_left(text, bytes), bytes);
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A..Z change; bytes of non-ASCII characters are left as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Compares lengths first, then bytes case-insensitively for ASCII letters; non-ASCII bytes must
// match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string quoted_text(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

void append_quoted(std::string& out, std::string_view text) {
    append_escaped(out, text, Escapes::Quoted);
}

// An absent value gives frozen::kAbsent; a present one is quoted and substituted into the
// frozen::kPresent format.
std::string optional_quoted(const std::optional<std::string>& text) {
    if (!text) return std::string(frozen::kAbsent);
    return fmt::format(frozen::kPresent, quoted_text(*text));
}

void append_json_string(std::string& out, std::string_view text) {
    append_escaped(out, text, Escapes::Json);
}

}  // namespace qb
