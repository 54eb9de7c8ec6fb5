#include "krel/ir/traced_exception.h"

#include <sstream>

// The whole library header: it brings the frame-to-text code that the printing below needs.
#include <boost/stacktrace.hpp>

namespace krel {

namespace {

// Not inlined, so that the frames to drop above the throw site are this function and the constructor.
BOOST_NOINLINE std::shared_ptr<const boost::stacktrace::stacktrace> capture() {
    try {
        return std::make_shared<const boost::stacktrace::stacktrace>(2, static_cast<std::size_t>(-1));
    } catch (...) {
        // Out of memory while failing already: carry no trace rather than lose the original error.
        return nullptr;
    }
}

const boost::stacktrace::stacktrace& empty_trace() noexcept {
    static const boost::stacktrace::stacktrace empty(0, 0);
    return empty;
}

}  // namespace

BOOST_NOINLINE TracedException::TracedException() : trace_(capture()) {}

const boost::stacktrace::stacktrace& TracedException::stack_trace() const noexcept {
    return trace_ ? *trace_ : empty_trace();
}

const boost::stacktrace::stacktrace* recorded_stack_trace(const std::exception& e) noexcept {
    const auto* traced = dynamic_cast<const TracedException*>(&e);
    return traced != nullptr ? &traced->stack_trace() : nullptr;
}

std::string stack_trace_text(const std::exception& e) {
    const auto* trace = recorded_stack_trace(e);
    if (trace == nullptr || trace->empty()) {
        return {};
    }
    std::ostringstream text;
    text << *trace;
    return text.str();
}

}  // namespace krel
