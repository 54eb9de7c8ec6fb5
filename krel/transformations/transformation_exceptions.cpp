/*
 * Stores each error's message once, in a shared constant string that what() exposes.
 */
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

InvalidTransformationDescriptionException::InvalidTransformationDescriptionException(
    const std::string& message)
    : message_(std::make_shared<const std::string>(message)) {}

const char* InvalidTransformationDescriptionException::what() const noexcept {
    // The pointer stays valid as long as this exception or any copy of it lives, since they share
    // the string.
    return message_->c_str();
}

InvalidTransformationException::InvalidTransformationException(const std::string& message)
    : message_(std::make_shared<const std::string>(message)) {}

const char* InvalidTransformationException::what() const noexcept {
    return message_->c_str();
}

}  // namespace krel::transformations
