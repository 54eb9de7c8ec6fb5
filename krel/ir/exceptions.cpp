#include "krel/ir/exceptions.h"

namespace krel {

InvalidKRELException::InvalidKRELException(const std::string& message)
    : message_(std::make_shared<const std::string>(message)) {}

const char* InvalidKRELException::what() const noexcept {
    return message_->c_str();
}

}  // namespace krel
