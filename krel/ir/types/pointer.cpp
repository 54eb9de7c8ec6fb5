/*
 * Implements a pointer type whose pointee is optional. The constructor chosen decides for good
 * whether there is one, and the other methods test that flag before they touch the pointee. Where
 * it exists, the pointee is an owned clone, and kind, comparison, printing and symbol replacement
 * recurse into it.
 */
#include "krel/ir/types/pointer.h"

#include <utility>

#include "krel/ir/traced_exception.h"

namespace krel::types {

Pointer::Pointer() : Pointer(StorageType::CPU_Stack(), 0, "") {}

Pointer::Pointer(const IType& pointee_type) : Pointer(StorageType::CPU_Stack(), 0, "", pointee_type) {}

Pointer::Pointer(StorageType storage_type, std::size_t alignment, const std::string& initializer)
    : IType(std::move(storage_type), alignment, initializer) {}

Pointer::Pointer(StorageType storage_type, std::size_t alignment, const std::string& initializer,
                 const IType& pointee_type)
    : IType(std::move(storage_type), alignment, initializer), pointee_type_(pointee_type.clone()) {}

const IType& Pointer::pointee_type() const {
    if (!pointee_type_) {
        throw Traced<std::bad_optional_access>();
    }
    // The first star opens the optional, the second follows the owning pointer inside it.
    return **pointee_type_;
}

// The recursion runs to the innermost type: a pointer to a pointer to Float answers Float, and one
// to an opaque pointer answers Void.
PrimitiveType Pointer::primitive_type() const {
    return pointee_type_ ? (*pointee_type_)->primitive_type() : PrimitiveType::Void;
}

bool Pointer::operator==(const IType& other) const {
    const auto* pointer = dynamic_cast<const Pointer*>(&other);
    if (pointer == nullptr || has_pointee_type() != pointer->has_pointee_type()) {
        return false;
    }
    // Both sides agree on having a pointee by now, so one test guards both dereferences, and two
    // opaque pointers are equal without any.
    return !has_pointee_type() || **pointee_type_ == **pointer->pointee_type_;
}

std::unique_ptr<IType> Pointer::clone() const {
    // An opaque pointer needs the constructor without a pointee, so that the copy's flag stays
    // unset as well.
    if (!pointee_type_) {
        return std::make_unique<Pointer>(storage_type(), alignment(), initializer());
    }
    return std::make_unique<Pointer>(storage_type(), alignment(), initializer(), **pointee_type_);
}

std::string Pointer::print() const {
    return pointee_type_ ? "Pointer(" + (*pointee_type_)->print() + ")" : "Pointer()";
}

void Pointer::replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    if (pointee_type_) {
        (*pointee_type_)->replace_symbols(old_expression, new_expression);
    }
}

void Pointer::replace_symbols(const symbolic::ExpressionMap& replacements) {
    if (pointee_type_) {
        (*pointee_type_)->replace_symbols(replacements);
    }
}

}  // namespace krel::types
