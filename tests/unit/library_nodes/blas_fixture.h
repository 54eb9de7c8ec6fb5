// What the BLAS tests share.
#pragma once

#include <exception>
#include <string>

namespace krel::math::blas::testing {

// The message of the exception the call throws, or "" when it throws none.
template <class Call> std::string failure_of(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace krel::math::blas::testing
