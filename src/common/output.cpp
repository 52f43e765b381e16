#include "common/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace qb {
namespace {

void write_all(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed stream loses the text; SIGPIPE is ignored
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

void fatal_exit(std::string_view message) {
    std::string line = "Error: ";
    line += message;
    line += '\n';
    write_stderr(line);
    exit_now(1);
}

void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace qb
