/*
 * Counts the newlines before offset to give a 1-based line and a column equal to the bytes read on
 * that line.
 */
#include "common/text_position.h"

#include <algorithm>

#include <fmt/format.h>

namespace qb {

std::string position_suffix(std::string_view text, std::size_t offset) {
    // Offsets past the end are clamped to the end.
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, offset - line_start);
}

}  // namespace qb
