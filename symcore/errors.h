// The exceptions symcore throws. They carry a message only and derive from std::exception (not
// std::runtime_error), so callers can tell symcore's failures from everything else.
#pragma once

#include <exception>
#include <string>

namespace symcore {

class SymEngineException : public std::exception {
public:
    explicit SymEngineException(std::string msg) : msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

class ParseError : public SymEngineException {
public:
    using SymEngineException::SymEngineException;
};

class NotImplementedError : public SymEngineException {
public:
    using SymEngineException::SymEngineException;
};

class DivisionByZeroError : public SymEngineException {
public:
    using SymEngineException::SymEngineException;
};

}  // namespace symcore
