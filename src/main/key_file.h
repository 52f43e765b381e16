// The validation key read from a file (--key-file), so that it appears in no
// command line that other users can list.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace qb {

// The file holds the key in decimal digits, optionally followed by one
// newline. Like ssh with a private key, a file that group or others may read
// or write is refused. The content not being a key is a usage failure (status 2, like a bad --key
// value); a file that cannot be used is an error (status 1).
Result<std::uint64_t> read_key_file(const std::string& path);

}  // namespace qb
