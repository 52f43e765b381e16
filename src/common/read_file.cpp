#include "common/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace qb {

std::string read_file(const std::string& path, std::string& out, struct stat* info) {
    if (path.find('\0') != std::string::npos) return "file name contained an unexpected NUL byte";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error_text(errno);
    if (info != nullptr && ::fstat(fd, info) != 0) {
        const int err = errno;
        ::close(fd);
        return os_error_text(err);
    }
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // A directory opens fine and fails here with EISDIR.
            const int err = errno;
            ::close(fd);
            return os_error_text(err);
        }
    }
    ::close(fd);
    return {};
}

}  // namespace qb
