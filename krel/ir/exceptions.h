// The errors of the IR: invalid IR (validation, lookups and construction throw it, callers catch it by
// this type and read the message) and a state machine that has no structured form. Like every exception
// of the system they record where they were thrown.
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

// Thrown when an unstructured function cannot be turned into loops and branches.
class UnstructuredControlFlowException : public std::exception, public TracedException {
public:
    // "Unstructured control flow detected".
    const char* what() const noexcept override;
};

}  // namespace krel
