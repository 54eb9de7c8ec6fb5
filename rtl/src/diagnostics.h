// The run-time library's own messages and output files. It runs inside the measured program, so it
// reports on standard error, one line per problem, and never stops or crashes that program.
#pragma once

#include <cstdint>
#include <string>

namespace tavio_rtl {

// Prints "[WARNING] tavio_rtl: " and text as one line, once per distinct text: a bad call inside a loop
// is reported once, not a million times.
void warn(const std::string& text) noexcept;

// Appends text to s as the body of a JSON string (quotes, backslashes and control characters escaped,
// bytes that are not UTF-8 replaced by U+FFFD), so that every line written parses.
void append_json_string(std::string& s, const char* text);

// Appends one line to an append-only file with a single write, so that lines of concurrent threads and
// processes never interleave. False when the write failed; a line only partly written (a full disk) is
// cut off again, so that the file holds whole lines only and no later line is glued to a part.
bool append_line(int fd, const std::string& line) noexcept;

// Opens (creating) a file for append_line; -1 with errno when it cannot.
int open_for_appending(const char* path) noexcept;

// The text of the environment variable, or fallback when it is unset or empty.
std::string environment(const char* name, const char* fallback);

}  // namespace tavio_rtl
