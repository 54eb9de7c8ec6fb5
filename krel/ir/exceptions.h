// The error of invalid IR: validation, lookups and construction throw it, callers catch it by this type
// and read the message. Like every exception of the system it records where it was thrown.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "krel/ir/traced_exception.h"

namespace krel {

class InvalidKRELException : public std::exception, public TracedException {
public:
    explicit InvalidKRELException(const std::string& message);

    const char* what() const noexcept override;

private:
    // Shared so that copies made while the exception travels cannot throw.
    std::shared_ptr<const std::string> message_;
};

}  // namespace krel
