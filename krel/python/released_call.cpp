#include "krel/python/released_call.h"

#include <mutex>

#include "krel/ir/traced_exception.h"
#include "krel/statistics/codegen_statistics.h"
#include "krel/statistics/compile_statistics.h"

namespace py = pybind11;

namespace krel::python {

namespace {

// Released calls hold it shared for as long as they run without the lock; the switch of the statistics
// holds it alone, so no call that records nothing is running when recording starts.
std::shared_mutex& statistics_turns() {
    static std::shared_mutex turns;
    return turns;
}

}  // namespace

ReleasedCall::ReleasedCall(ProgramWatch& watch, const std::string& program_name) : watch_(watch) {
    if (!watch_.claim(program_name)) {
        throw Traced<std::runtime_error>(ProgramWatch::in_use_message(program_name));
    }
    try {
        // The lock goes before the wait: the switch, waiting for the running calls, may need it back
        // for a call's signal check, and no thread waits here while it holds the lock.
        release_.emplace();
        statistics_turn_ = std::shared_lock<std::shared_mutex>(statistics_turns());
        if (passes::CompileStatistics::enabled_) {
            statistics_turn_.unlock();
            release_.reset();
        }
    } catch (...) {
        statistics_turn_ = {};
        release_.reset();
        watch_.release_claim();
        throw;
    }
}

ReleasedCall::~ReleasedCall() {
    if (statistics_turn_.owns_lock()) {
        statistics_turn_.unlock();
    }
    release_.reset();
    watch_.release_claim();
}

void enable_statistics_between_calls() {
    if (passes::CompileStatistics::enabled_) {
        return;
    }
    std::unique_lock<std::shared_mutex> alone(statistics_turns(), std::defer_lock);
    {
        const py::gil_scoped_release release;
        alone.lock();
    }
    passes::CompileStatistics::enabled_ = true;
    passes::CodegenStatistics::instance().enabled = true;
}

}  // namespace krel::python
