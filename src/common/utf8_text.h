// Text helpers shared by every module: UTF-8 checks and repairs for text that
// comes from outside (command-line words, configuration files, collector
// answers), ASCII case and trimming, and the quoted forms of texts in
// messages and log lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with one
// U+FFFD (the Unicode "substitution of maximal subparts" practice).
std::string utf8_lossy(std::string_view bytes);

// The bytes of the character starting at text[i], judged by its first byte
// alone (a stray continuation byte counts as one) and cut at the end of the
// text. Meant for text already known to be valid UTF-8.
std::size_t utf8_char_length(std::string_view text, std::size_t i);

// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// `text` without the leading / trailing bytes that occur in `bytes`.
std::string_view trim_left(std::string_view text, std::string_view bytes);
std::string_view trim_right(std::string_view text, std::string_view bytes);
std::string_view trim(std::string_view text, std::string_view bytes);

// ASCII case folding; every other byte is left as it is, whatever the locale.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The quoted form of a text in messages and log lines: between double quotes,
// with \" \\ \n \r \t \0 and every other control byte (DEL included) as
// \u{hex}. Bytes from 0x80 up are copied as they are.
std::string quoted_text(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// An optional text in the same form: None when absent, else Some("...").
std::string optional_quoted(const std::optional<std::string>& text);

// A JSON string literal: quotes, backslash and control bytes escaped
// (\b \f \n \r \t, the rest as \u00XX); everything else as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qb
