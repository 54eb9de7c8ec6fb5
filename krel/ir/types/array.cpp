/*
 * Builds, compares, copies and rewrites an array type through the element type it owns and its
 * symbolic count. Construction clones the element type, so later changes to the caller's object do
 * not reach the array. Cloning goes through the same constructor and therefore copies nested
 * arrays level by level.
 */
#include "krel/ir/types/array.h"

#include <utility>

namespace krel::types {

Array::Array(const IType& element_type, symbolic::Expression num_elements)
    : Array(StorageType::CPU_Stack(), 0, "", element_type, std::move(num_elements)) {}

Array::Array(StorageType storage_type, std::size_t alignment, const std::string& initializer,
             const IType& element_type, symbolic::Expression num_elements)
    : IType(std::move(storage_type), alignment, initializer), element_type_(element_type.clone()),
      num_elements_(std::move(num_elements)) {}

// Storage type, alignment and initializer take no part, so arrays that differ only in where they
// are stored are equal.
bool Array::operator==(const IType& other) const {
    const auto* array = dynamic_cast<const Array*>(&other);
    if (array == nullptr || !symbolic::eq(num_elements_, array->num_elements_)) {
        return false;
    }
    return *element_type_ == *array->element_type_;
}

std::unique_ptr<IType> Array::clone() const {
    return std::make_unique<Array>(storage_type(), alignment(), initializer(), *element_type_, num_elements_);
}

std::string Array::print() const {
    return "Array(" + element_type_->print() + ")";
}

// The element type is rewritten too because it may hold counts of its own: replacing N by 8 in an
// N by N nested array changes both levels.
void Array::replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    element_type_->replace_symbols(old_expression, new_expression);
    num_elements_ = symbolic::subs(num_elements_, old_expression, new_expression);
}

void Array::replace_symbols(const symbolic::ExpressionMap& replacements) {
    element_type_->replace_symbols(replacements);
    num_elements_ = symcore::subs(num_elements_, replacements);
}

}  // namespace krel::types
