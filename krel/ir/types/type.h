// The interface of every value type of the IR (scalars, arrays, pointers, structures, function types,
// tensors, and the code generator's references). A type is an owned value: it is held through a unique
// pointer and copied only by clone(), which copies everything nested in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/storage_type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::types {

// The class tag on which all type dispatch switches.
enum class TypeID : std::uint32_t {
    Scalar = 0,
    Array = 1,
    Structure = 2,
    Pointer = 3,
    Reference = 4,
    Function = 5,
    Tensor = 6,
};

class IType {
public:
    virtual ~IType() = default;

    virtual TypeID type_id() const = 0;
    // The type is a handle referring to other memory.
    virtual bool is_pointer_like() const = 0;
    // The element kind reached through the type.
    virtual PrimitiveType primitive_type() const = 0;
    // A container of this type may stand as a symbol in symbolic expressions.
    virtual bool is_symbol() const = 0;
    // Structural: false for another class; storage type, alignment and initializer never count.
    virtual bool operator==(const IType& other) const = 0;
    // Deep, independent copy of the same class, storage type, alignment and initializer included.
    virtual std::unique_ptr<IType> clone() const = 0;
    // Short text for messages.
    virtual std::string print() const = 0;
    // Substitutes in every expression the type holds, in place; the storage type is left alone.
    virtual void replace_symbols(symbolic::Expression old_expression,
                                 symbolic::Expression new_expression) = 0;
    virtual void replace_symbols(const symbolic::ExpressionMap& replacements) = 0;

    StorageType storage_type() const { return storage_type_; }
    // Replaces the storage type whole: how a copy of a type is placed elsewhere (a device buffer of a
    // host container, say) without rebuilding it class by class.
    void set_storage_type(StorageType storage_type) { storage_type_ = std::move(storage_type); }
    // Requested alignment in bytes; 0 is the natural one.
    std::size_t alignment() const { return alignment_; }
    // Text of an initial value of a declared container; empty for none.
    const std::string& initializer() const { return initializer_; }

protected:
    IType(StorageType storage_type, std::size_t alignment, const std::string& initializer);
    IType(const IType&) = default;
    IType& operator=(const IType&) = default;

private:
    StorageType storage_type_;
    std::size_t alignment_;
    std::string initializer_;
};

}  // namespace krel::types
