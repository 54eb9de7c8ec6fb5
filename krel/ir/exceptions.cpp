/*
 * Supplies the message texts of both errors; what() only returns stored characters, so it keeps
 * its noexcept promise.
 */
#include "krel/ir/exceptions.h"

namespace krel {

InvalidKRELException::InvalidKRELException(const std::string& message)
    : message_(std::make_shared<const std::string>(message)) {}

const char* InvalidKRELException::what() const noexcept {
    return message_->c_str();
}

const char* UnstructuredControlFlowException::what() const noexcept {
    return "Unstructured control flow detected";
}

}  // namespace krel
