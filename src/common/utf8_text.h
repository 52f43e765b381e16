// UTF-8 checks and repairs for text that comes from outside: command-line
// words, configuration files, collector answers.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with one
// U+FFFD (the Unicode "substitution of maximal subparts" practice).
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qb
