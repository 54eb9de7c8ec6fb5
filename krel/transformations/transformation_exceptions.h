// The two errors of transformations: a description that cannot be turned back into a transformation
// (a missing element, an element of the wrong kind, a missing member, an unknown symbol), and a
// transformation that a caller insisted on applying although its test refused it. Both are plain
// std::exception subclasses carrying one message, and record their throw site like every error here.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "krel/ir/traced_exception.h"

namespace krel::transformations {

// Thrown by from_json and by the replayer ("Unknown transformation: <name>").
class InvalidTransformationDescriptionException : public std::exception, public TracedException {
public:
    explicit InvalidTransformationDescriptionException(const std::string& message);

    const char* what() const noexcept override;

private:
    // Shared so that copies made while the exception travels cannot throw.
    std::shared_ptr<const std::string> message_;
};

// Thrown by callers that apply without a passing test: "Transformation <name> cannot be applied.".
class InvalidTransformationException : public std::exception, public TracedException {
public:
    explicit InvalidTransformationException(const std::string& message);

    const char* what() const noexcept override;

private:
    std::shared_ptr<const std::string> message_;
};

}  // namespace krel::transformations
