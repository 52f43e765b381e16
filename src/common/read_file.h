// Reading a whole file given on the command line (the collector
// configuration, the key file).
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/result.h"

namespace qb {

// Reads the whole file at `path`. A failure carries the reason ("No such file
// or directory (os error 2)"). `info`, when given,
// receives the status of the file that was opened (not of the path, which
// may have changed since), and only a regular file is read: a pipe or a
// device is "not a regular file" at once instead of a read that may never end.
Result<std::string> read_file(const std::string& path, struct stat* info = nullptr);

}  // namespace qb
