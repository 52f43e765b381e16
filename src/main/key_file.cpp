/*
 * Reads the validation key from a file. The file and its mode come from one read. A file that
 * group or others may read or write is refused. One trailing newline is dropped and the rest is
 * parsed as decimal digits with no plus sign. Read and mode problems are plain failures; content
 * that is not a key is a usage failure naming the path.
 */
#include "main/key_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/decimal.h"
#include "common/read_file.h"

namespace qb {

Result<std::uint64_t> read_key_file(const std::string& path) {
    struct stat info {};
    auto read = read_file(path, &info);
    if (!read) return Failure{fmt::format("failed to read key file '{}': {}", path, read.error().message)};
    const std::string& text = *read;
    constexpr mode_t kShared = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    if ((info.st_mode & kShared) != 0) {
        return Failure{fmt::format("key file '{}' is accessible by group or others (mode {:04o}); "
                                   "allow its owner only, for example with chmod 600",
                                   path, info.st_mode & 07777)};
    }

    std::string_view digits = text;
    // Only one newline is dropped, so "42\n\n" or "42\r\n" keeps a character that the parse
    // refuses.
    if (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
    const auto usage = [&](std::string_view reason) {
        return usage_failure(fmt::format("--key-file '{}': {}", path, reason));
    };
    // The file holds digits only: a "+" is refused like any other character.
    auto key = parse_decimal(digits, PlusSign::Refused);
    if (!key) return usage(key.error().message);
    return *key;
}

}  // namespace qb
