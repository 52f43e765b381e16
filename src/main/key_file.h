// The validation key read from a file (--key-file), so that it appears in no
// command line that other users can list.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qb {

struct KeyFileError {
    // Usage: the content is not a key (status 2, like a bad --key value);
    // otherwise the file cannot be used (an "Error: " line, status 1).
    bool usage = false;
    std::string message;  // without "Error: " and without the usage hint
};

// The file holds the key in decimal digits, optionally followed by one
// newline. Like ssh with a private key, a file that group or others may read
// or write is refused.
std::variant<std::uint64_t, KeyFileError> read_key_file(const std::string& path);

}  // namespace qb
