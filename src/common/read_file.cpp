/*
 * Reads a whole file into a string with read(2), retrying on EINTR, and turns each failing step
 * into a Failure carrying the operating-system text. When a stat buffer is given, the opened
 * descriptor must be a regular file.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace qb {

Result<std::string> read_file(const std::string& path, struct stat* info) {
    // c_str() would end the path at the first NUL and open a different name, so such paths are
    // refused.
    if (path.find('\0') != std::string::npos) return Failure{"file name contained an unexpected NUL byte"};
    // Non-blocking, so that opening a pipe nobody writes to does not wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (info != nullptr ? O_NONBLOCK : 0));
    if (fd < 0) return Failure{os_error_text(errno)};
    if (info != nullptr) {
        // The status comes from the open descriptor, and errno is captured before close can change
        // it.
        const int err = ::fstat(fd, info) != 0 ? errno : 0;
        if (err != 0 || !S_ISREG(info->st_mode)) {
            ::close(fd);
            return Failure{err != 0 ? os_error_text(err) : "not a regular file"};
        }
    }
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // A read of zero bytes marks end of file.
            break;
        } else if (errno != EINTR) {
            // A directory opens fine and fails here with EISDIR.
            const int err = errno;
            ::close(fd);
            return Failure{os_error_text(err)};
        }
    }
    ::close(fd);
    return out;
}

}  // namespace qb
