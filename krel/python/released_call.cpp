#include "krel/python/released_call.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "krel/ir/traced_exception.h"
#include "krel/statistics/codegen_statistics.h"
#include "krel/statistics/compile_statistics.h"

namespace py = pybind11;

namespace krel::python {

namespace {

// The released calls that have begun and not ended. A call begins and ends with the interpreter lock
// held, so the statistics switch, which looks with the lock held, sees every call that reads the switch
// without it.
struct RunningCalls {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t count = 0;
};

RunningCalls& running_calls() {
    static RunningCalls calls;
    return calls;
}

}  // namespace

ReleasedCall::ReleasedCall(ProgramWatch& watch, const std::string& program_name) : watch_(watch) {
    if (!watch_.claim(program_name)) {
        throw Traced<std::runtime_error>(ProgramWatch::in_use_message(program_name));
    }
    if (passes::CompileStatistics::enabled_) {
        return;
    }
    RunningCalls& calls = running_calls();
    {
        const std::lock_guard<std::mutex> lock(calls.mutex);
        ++calls.count;
    }
    counted_ = true;
    release_.emplace();
}

ReleasedCall::~ReleasedCall() {
    release_.reset();
    watch_.release_claim();
    if (counted_) {
        RunningCalls& calls = running_calls();
        {
            const std::lock_guard<std::mutex> lock(calls.mutex);
            --calls.count;
        }
        calls.ended.notify_all();
    }
}

void enable_statistics_between_calls() {
    RunningCalls& calls = running_calls();
    for (;;) {
        {
            // With the interpreter lock held no call can begin, so none runs once the count is zero.
            const std::lock_guard<std::mutex> lock(calls.mutex);
            if (calls.count == 0) {
                break;
            }
        }
        const py::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(calls.mutex);
        calls.ended.wait(lock, [&calls] { return calls.count == 0; });
    }
    passes::CompileStatistics::enabled_ = true;
    passes::CodegenStatistics::instance().enabled = true;
}

}  // namespace krel::python
