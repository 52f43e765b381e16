// Where in a text a reader stopped, as people count: line and column.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qb {

// " at line L column C" for the point after `offset` bytes of text. The column
// counts the bytes read on that line, so an error after a token names the
// token's last byte, and offset + 1 names the byte at `offset`.
std::string position_suffix(std::string_view text, std::size_t offset);

}  // namespace qb
