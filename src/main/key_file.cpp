#include "main/key_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/decimal.h"
#include "common/read_file.h"

namespace qb {

std::variant<std::uint64_t, KeyFileError> read_key_file(const std::string& path) {
    std::string text;
    struct stat info {};
    if (std::string reason = read_file(path, text, &info); !reason.empty())
        return KeyFileError{false, fmt::format("failed to read key file '{}': {}", path, reason)};
    constexpr mode_t kShared = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    if ((info.st_mode & kShared) != 0) {
        return KeyFileError{false, fmt::format("key file '{}' is accessible by group or others (mode {:04o}); "
                                               "allow its owner only, for example with chmod 600",
                                               path, info.st_mode & 07777)};
    }

    std::string_view digits = text;
    if (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
    const auto usage = [&](std::string_view reason) {
        return KeyFileError{true, fmt::format("--key-file '{}': {}", path, reason)};
    };
    // The file holds digits only: a "+" is refused like any other character.
    auto key = parse_decimal(digits, PlusSign::Refused);
    if (!key) return usage(key.error().message);
    return *key;
}

}  // namespace qb
