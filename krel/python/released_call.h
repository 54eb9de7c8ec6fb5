// The long calls of a held program (compile, schedule, simplify, normalize, expand) run without the
// interpreter lock, so that other Python threads keep running while clang or a remote exchange takes
// seconds or an hour. Such a call first claims its program (ProgramWatch::claim): a second call on the
// same program, and every view, builder or analysis manager that reaches its IR, raises RuntimeError
// naming the program until the claim ends, so nothing reads an IR that another thread is changing.
//
// The statistics tree is one stack for the whole process; while statistics are recorded, calls keep the
// lock and so run one at a time. Switching them on waits until no released call runs.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "krel/python/program_watch.h"

namespace krel::python {

class ReleasedCall {
public:
    // Call with the interpreter lock held. Traced<std::runtime_error> (ProgramWatch::in_use_message)
    // when another call holds the program.
    ReleasedCall(ProgramWatch& watch, const std::string& program_name);
    // Takes the lock back, ends the claim, then stops counting as a running call.
    ~ReleasedCall();
    ReleasedCall(const ReleasedCall&) = delete;
    ReleasedCall& operator=(const ReleasedCall&) = delete;

private:
    ProgramWatch& watch_;
    std::optional<pybind11::gil_scoped_release> release_;
    bool counted_ = false;
};

// Switches the compile and code-generation statistics on once no released call runs. Call with the
// interpreter lock held; it is let go while waiting.
void enable_statistics_between_calls();

// Runs `work` with the interpreter lock for the time it takes: a Python callback (the pending-signal
// check of a remote exchange) inside a released call.
template <class Work> auto with_interpreter_lock(Work&& work) {
    const pybind11::gil_scoped_acquire acquire;
    return work();
}

}  // namespace krel::python
