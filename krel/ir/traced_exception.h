// The one exception base of the system: whatever is thrown records the stack of its throw site, so a
// failure that reaches Python can still say where it came from. Boost 1.74 cannot capture at the throw
// itself, so the capture happens in the constructor; frames are kept as addresses and symbolised only
// when someone asks for the text.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace krel {

// Mixed into every exception class of the system next to its std:: base.
class TracedException {
public:
    // The frames recorded when the exception was made; empty when the capture failed.
    const boost::stacktrace::stacktrace& stack_trace() const noexcept;

protected:
    TracedException();
    TracedException(const TracedException&) noexcept = default;
    TracedException& operator=(const TracedException&) noexcept = default;
    ~TracedException() = default;

private:
    // Shared so that copying an exception (as throw and catch by value do) cannot throw.
    std::shared_ptr<const boost::stacktrace::stacktrace> trace_;
};

// A standard exception that also records its throw site: throw Traced<std::invalid_argument>("...") is
// caught by catch (const std::invalid_argument&) like the plain one.
template <class StdException> class Traced final : public StdException, public TracedException {
public:
    using StdException::StdException;
};

// Throws Exception (a traced std::runtime_error unless another is named) with message: the one throwing
// helper of the system, for code that fails from several places with one exception type, so that no file
// keeps a fail or refuse of its own.
template <class Exception = Traced<std::runtime_error>> [[noreturn]] void fail(const std::string& message) {
    static_assert(std::is_base_of_v<TracedException, Exception>, "the system throws only traced exceptions");
    throw Exception(message);
}

// The trace recorded for e, or null when e was not thrown as one of the system's exceptions.
const boost::stacktrace::stacktrace* recorded_stack_trace(const std::exception& e) noexcept;

// The trace as text, one numbered line per frame (this runs the symboliser); empty without a trace.
std::string stack_trace_text(const std::exception& e);

}  // namespace krel
