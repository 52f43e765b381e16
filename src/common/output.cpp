/*
 * Writes whole texts to a descriptor, repeating write(2) after partial or interrupted writes. The
 * stdout and stderr helpers drop the success flag, and exit_now flushes stdio before _exit.
 */
#include "common/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace qb {

bool write_all(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        // An interrupted write is simply retried.
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write with text still left counts as failure rather than looping without
        // progress.
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

void write_stderr_line(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    write_stderr(text);
}

void exit_now(int status) {
    // _exit skips stdio buffers, so anything written through stdio is flushed first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace qb
