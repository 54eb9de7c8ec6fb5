// The questions every data-movement part asks about a container's type: which element lies at the
// bottom of nested arrays, tensors, references and pointers; how many bytes a type takes; which type an
// access with a given subset addresses; whether the data is one flat block. Stateless free functions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krel/ir/types/type.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class Function;
}

namespace krel::types {

// Walks down arrays, tensors and references, stopping at a scalar, structure, function type or opaque
// pointer. Pointers with a pointee: with the default -100 only the outermost one is followed (a pointer
// met below another level is the result); with n >= 0 up to n pointers are followed wherever they are;
// with any other negative value every one is followed.
const IType& peel_to_innermost_element(const IType& type, int pointer_levels = -100);

// One level down: element type, referenced type or pointee (null for an opaque pointer); a scalar,
// structure or function type is its own next element.
const IType* peel_to_next_element(const IType& type);

// Bytes the type occupies; null when unknown (Void, or a structure when allow_sizeof is false, where
// true gives a symbolic size-of term). std::invalid_argument "Invalid primitive type" for a bad kind.
symbolic::Expression get_type_size(const IType& type, bool allow_sizeof);

// get_type_size of the innermost element (default pointer rule).
symbolic::Expression get_contiguous_element_size(const IType& type, bool allow_sizeof);

// A copy of the array nest with its first depth levels kept and inner below them. std::runtime_error
// when one of those levels is no array.
std::unique_ptr<IType> recombine_array_type(const IType& type, std::uint32_t depth, const IType& inner);

// The type that an access with this subset addresses: a pointer's first index steps through it, every
// index after that consumes one level of arrays, tensor axes or structure members. InvalidKRELException
// when the subset has more indices than the type has levels or steps through a second pointer.
std::unique_ptr<IType> infer_type(const krel::Function& function, const IType& type,
                                  const std::vector<symbolic::Expression>& subset);
// The same below the outermost pointer (a pointer here is no longer indexable).
std::unique_ptr<IType> infer_type_internal(const krel::Function& function, const IType& type,
                                           const std::vector<symbolic::Expression>& subset);

// The data a container of this type holds or points to is one block without indirections: no pointer
// at the bottom, and no pointer among the members (or at the bottom of array members) of the structures
// held by value there; a structure met twice counts as not contiguous. Structures are looked up in the
// function.
bool is_contiguous_type(const IType& type, const krel::Function& function);

}  // namespace krel::types
