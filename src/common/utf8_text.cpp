#include "common/utf8_text.h"

#include <cstdint>

namespace qb {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

unsigned char at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// Length of the sequence starting at s[i] (valid UTF-8) and its code point.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const unsigned char b = at(s, i);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if (b < 0xE0) {
        cp = ((b & 0x1F) << 6) | (at(s, i + 1) & 0x3F);
        return 2;
    }
    if (b < 0xF0) {
        cp = ((b & 0x0F) << 12) | ((at(s, i + 1) & 0x3F) << 6) | (at(s, i + 2) & 0x3F);
        return 3;
    }
    cp = ((b & 0x07) << 18) | ((at(s, i + 1) & 0x3F) << 12) | ((at(s, i + 2) & 0x3F) << 6) |
         (at(s, i + 3) & 0x3F);
    return 4;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = at(text, i);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = at(text, i + k);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const unsigned char b = at(bytes, i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte (which
        // excludes overlong forms, surrogates and code points above U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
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
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = j < n && at(bytes, j) >= lo && at(bytes, j) <= hi;
        if (ok) {
            for (++j; j < i + len; ++j) {
                if (j >= n || at(bytes, j) < 0x80 || at(bytes, j) > 0xBF) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // The valid prefix read so far is one maximal subpart.
            out += kReplacement;
            i = j;
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_at(text, begin, cp);
        if (!is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (at(text, start) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        decode_at(text, start, cp);
        if (!is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace qb
