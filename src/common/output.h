// Whole-line writes to standard output and standard error.
//
// Records, the "Error: "/"Warning: " lines, log events and the "post ..." lines
// are written with one write(2) each, so lines from different threads never
// interleave and nothing is left in a stdio buffer when the process ends with
// _exit.
#pragma once

#include <string_view>

namespace qb {

// Writes all of `text` to `fd`, again after a partial write or an interrupted
// one. False when the descriptor fails (a closed stream loses the text;
// SIGPIPE is ignored by the process).
bool write_all(int fd, std::string_view text);

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Writes line + "\n" to standard error with one write(2).
void write_stderr_line(std::string_view line);

// Ends the process with the given status without running destructors: other
// threads (the post actor mid-request, worker threads) may still be running.
[[noreturn]] void exit_now(int status);

}  // namespace qb
