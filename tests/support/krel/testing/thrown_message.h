// The message of the exception a call throws, when it is of the expected class: a test then checks the
// class and the text in one comparison, and a call that throws another class fails the test as an
// uncaught exception.
#pragma once

#include <string>

namespace krel::testing {

// The what() of the E the call throws, or "<nothing thrown>".
template <class E, class Call> std::string thrown_message(Call&& call) {
    try {
        call();
    } catch (const E& error) {
        return error.what();
    }
    return "<nothing thrown>";
}

}  // namespace krel::testing
