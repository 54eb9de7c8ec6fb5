/*
 * Implements a reference type as a thin layer around an owned clone of the type referred to.
 * Printing and symbol replacement pass through to that inner type, while storage type, alignment
 * and initializer belong to the reference itself.
 */
#include "krel/ir/types/reference.h"

#include <utility>

namespace krel::codegen {

Reference::Reference(const types::IType& reference_type)
    : Reference(types::StorageType::CPU_Stack(), 0, "", reference_type) {}

Reference::Reference(types::StorageType storage_type, std::size_t alignment, const std::string& initializer,
                     const types::IType& reference_type)
    : IType(std::move(storage_type), alignment, initializer), reference_type_(reference_type.clone()) {}

bool Reference::operator==(const types::IType& other) const {
    const auto* reference = dynamic_cast<const Reference*>(&other);
    // Alignment counts here, unlike in the array, pointer and scalar comparisons: two references
    // to Int64 with alignments 0 and 8 differ.
    return reference != nullptr && *reference_type_ == *reference->reference_type_ &&
           alignment() == reference->alignment();
}

std::unique_ptr<types::IType> Reference::clone() const {
    // Copy construction is deleted, so the copy is rebuilt from its parts; passing the inner type
    // keeps the number of reference levels unchanged.
    return std::make_unique<Reference>(storage_type(), alignment(), initializer(), *reference_type_);
}

std::string Reference::print() const {
    return "Reference(" + reference_type_->print() + ")";
}

void Reference::replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    reference_type_->replace_symbols(old_expression, new_expression);
}

void Reference::replace_symbols(const symbolic::ExpressionMap& replacements) {
    reference_type_->replace_symbols(replacements);
}

}  // namespace krel::codegen
