// The one place that starts other programs: the backend compiler and linker. A command is a list of words
// handed to the program as its arguments, never a text for a shell, so no path or environment value can
// become shell code; failures quote the words back as one line that can be pasted into a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "krel/platform/backend_compiler.h"

namespace vexo::compile {

// The words as one line that a POSIX shell splits back into exactly these words: words of harmless
// characters stay bare, every other word is single-quoted.
std::string shell_quoted_line(const std::vector<std::string>& words);

// Which tool a command starts; a compiler that cannot be started points the reader at the variable.
enum class ToolKind { Compiler, Linker };

// Runs words[0] (looked up on PATH unless it holds a "/") with the other words as its arguments, on the
// process's own standard streams, and waits for it. Throws std::runtime_error starting with
// `failure_prefix`:
// - followed by the quoted line when the program exits with a status other than 0 (or dies of a signal);
// - followed by a sentence naming the program (and, for a compiler, VEXO_BACKEND_COMPILER) and then the
//   quoted line when the program cannot be started at all: absent, not executable, or the empty word.
// Safe to call from several threads at once.
void run_command(const std::vector<std::string>& words, const std::string& failure_prefix, ToolKind tool);

// Runs words[0] (looked up on PATH unless it holds a "/") with the other words as its arguments and
// returns everything it wrote to its standard output, whatever its exit status. It reads nothing (its
// standard input is /dev/null) and its standard error is discarded. Nothing when the program cannot be
// started or its output cannot be read. For querying tools whose absence is not an error.
std::optional<std::string> read_command_output(const std::vector<std::string>& words);

}  // namespace vexo::compile
