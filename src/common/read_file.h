// Reading a whole file given on the command line (the collector
// configuration, the key file).
#pragma once

#include <sys/stat.h>

#include <string>

namespace qb {

// Reads the file at `path` into `out`. Returns the failure reason ("No such
// file or directory (os error 2)"), empty on success. `info`, when given,
// receives the status of the file that was opened (not of the path, which
// may have changed since), and only a regular file is read: a pipe or a
// device is "not a regular file" at once instead of a read that may never end.
std::string read_file(const std::string& path, std::string& out, struct stat* info = nullptr);

}  // namespace qb
