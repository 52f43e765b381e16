// The one full-write loop that standard output, standard error and the log
// share.
#include "common/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qb {
namespace {

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(WriteAll, DeliversATextLargerThanThePipeWholeAndInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Far more than a pipe holds, so the write must wait for the reader.
    std::string text(4u << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26 + (i / 65536) % 3);
    std::string received;
    std::thread reader([&] { received = read_all(fds[0]); });
    const bool ok = write_all(fds[1], text);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(ok);
    EXPECT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text);
}

TEST(WriteAll, ReportsADescriptorThatFails) {
    struct Case {
        const char* name;
        int (*make)();  // the descriptor to write to; -1 when there is none
    };
    static int pipe_without_reader[2] = {-1, -1};
    const Case cases[] = {
        {"not open", [] { return -1; }},
        {"read-only", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }},
        {"pipe with no reader",
         [] {
             if (::pipe(pipe_without_reader) != 0) return -1;
             ::close(pipe_without_reader[0]);
             return pipe_without_reader[1];
         }},
    };
    // The process ignores SIGPIPE; the test binary must too for the last case.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.make();
        EXPECT_FALSE(write_all(fd, "lost\n"));
        if (fd >= 0) ::close(fd);
    }
    std::signal(SIGPIPE, previous);
    // Nothing to write succeeds even where writing would fail.
    EXPECT_TRUE(write_all(-1, ""));
}

}  // namespace
}  // namespace qb
