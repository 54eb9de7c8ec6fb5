/*
 * Answers questions about nested types by walking them level by level: peeling in a loop, sizes,
 * recombination and subset inference by recursion. Peeling hands out references into the given
 * type without copying, while recombination and inference return newly owned types. Inference is
 * split in two, so that only the outermost pointer can be indexed and a pointer met further down
 * is an error. Structures are known by name alone, so inference and the contiguity test look up
 * their definitions in the function.
 */
#include "krel/ir/types/type_utilities.h"

#include <deque>
#include <set>
#include <stdexcept>
#include <string>

#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "krel/symbolic/size_of_type_function.h"

namespace krel::types {

namespace {

// Has to equal the default argument declared in the header. If the two differed, a call without
// the argument would fall under the rule for other negative values and follow pointers at every
// level.
constexpr int default_pointer_levels = -100;

using Subset = std::vector<symbolic::Expression>;

// The subset must not be empty, since begin() + 1 would then run past the end. Both inference
// functions return early on an empty subset before they get here.
Subset without_first(const Subset& subset) {
    return Subset(subset.begin() + 1, subset.end());
}

}  // namespace

// The result is the given type itself or a level nested in it, so it must not be used after that
// type is gone.
const IType& peel_to_innermost_element(const IType& type, int pointer_levels) {
    const IType* current = &type;
    bool outermost = true;
    int pointers_left = pointer_levels;
    while (true) {
        switch (current->type_id()) {
        case TypeID::Array:
            current = &static_cast<const Array*>(current)->element_type();
            break;
        case TypeID::Tensor:
            current = &static_cast<const Tensor*>(current)->element_type();
            break;
        case TypeID::Reference:
            current = &static_cast<const codegen::Reference*>(current)->reference_type();
            break;
        case TypeID::Pointer: {
            const auto* pointer = static_cast<const Pointer*>(current);
            // Opaque pointers end the walk whatever the level count, because there is no pointee
            // to go on to.
            if (!pointer->has_pointee_type()) {
                return *current;
            }
            // By default a pointer counts as outermost only if nothing was peeled before it. A
            // pointer to an array of pointers is followed once and yields the inner pointer; an
            // array of pointers yields its pointer at once.
            if (pointer_levels == default_pointer_levels) {
                if (!outermost) {
                    return *current;
                }
            } else if (pointer_levels >= 0) {
                // With 1 level, a pointer to a pointer to a scalar yields the second pointer; with
                // 0 even the outermost pointer is returned unfollowed. Arrays, tensors and
                // references use up none of the count.
                if (pointers_left == 0) {
                    return *current;
                }
                --pointers_left;
            }
            current = &pointer->pointee_type();
            break;
        }
        default:
            return *current;
        }
        // Set after arrays, tensors and references too, not just after pointers, which is what
        // makes the default rule stop at a pointer stored in an array.
        outermost = false;
    }
}

const IType* peel_to_next_element(const IType& type) {
    switch (type.type_id()) {
    case TypeID::Array:
        return &static_cast<const Array&>(type).element_type();
    case TypeID::Tensor:
        return &static_cast<const Tensor&>(type).element_type();
    case TypeID::Reference:
        return &static_cast<const codegen::Reference&>(type).reference_type();
    case TypeID::Pointer: {
        const auto& pointer = static_cast<const Pointer&>(type);
        return pointer.has_pointee_type() ? &pointer.pointee_type() : nullptr;
    }
    default:
        return &type;
    }
}

symbolic::Expression get_type_size(const IType& type, bool allow_sizeof) {
    switch (type.type_id()) {
    case TypeID::Pointer:
    case TypeID::Reference:
    case TypeID::Function:
        // Handles take 8 bytes whatever they refer to, and the recursion ends here. A pointer to a
        // structure therefore has a known size even when allow_sizeof is false.
        return symbolic::integer(8);
    case TypeID::Structure:
        return allow_sizeof ? symbolic::size_of_type(type) : symbolic::Expression();
    case TypeID::Array: {
        const auto& array = static_cast<const Array&>(type);
        const auto element_size = get_type_size(array.element_type(), allow_sizeof);
        // An unknown element size makes the whole array unknown. The test has to come before the
        // multiplication, which needs a real expression. An array of 10 pointers gives 8 * 10 =
        // 80.
        if (element_size.is_null()) {
            return element_size;
        }
        return symbolic::mul(element_size, array.num_elements());
    }
    case TypeID::Tensor: {
        const auto& tensor = static_cast<const Tensor&>(type);
        const auto element_size = get_type_size(tensor.element_type(), allow_sizeof);
        if (element_size.is_null()) {
            return element_size;
        }
        // Starting from one gives a tensor without dimensions the size of a single element. For
        // pointers in shape 4 by 5 the product is 20 and the size 160; strides and offset do not
        // enter.
        auto elements = symbolic::one();
        for (const auto& extent : tensor.shape()) {
            elements = symbolic::mul(elements, extent);
        }
        return symbolic::mul(element_size, elements);
    }
    default: {
        // The scalar byte table lives with the size-of terms; a kind of 0 bytes (Void) has no size here.
        const auto bytes = symbolic::size_of_type(Scalar(type.primitive_type()));
        return symbolic::eq(bytes, symbolic::zero()) ? symbolic::Expression() : bytes;
    }
    }
}

symbolic::Expression get_contiguous_element_size(const IType& type, bool allow_sizeof) {
    return get_type_size(peel_to_innermost_element(type), allow_sizeof);
}

std::unique_ptr<IType> recombine_array_type(const IType& type, std::uint32_t depth, const IType& inner) {
    // Tested before the type is looked at, so with depth 0 any type is accepted. For an array of
    // 10 arrays of 20 scalars, depth 1 keeps the outer level and returns an array of 10 inner
    // elements.
    if (depth == 0) {
        return inner.clone();
    }
    const auto* array = dynamic_cast<const Array*>(&type);
    if (array == nullptr) {
        throw Traced<std::runtime_error>("construct_type: Non array types are not supported yet!");
    }
    const auto element = recombine_array_type(array->element_type(), depth - 1, inner);
    return std::make_unique<Array>(array->storage_type(), array->alignment(), array->initializer(), *element,
                                   array->num_elements());
}

std::unique_ptr<IType> infer_type(const krel::Function& function, const IType& type, const Subset& subset) {
    if (subset.empty()) {
        return type.clone();
    }
    if (type.type_id() == TypeID::Pointer) {
        const auto& pointer = static_cast<const Pointer&>(type);
        if (!pointer.has_pointee_type()) {
            throw InvalidKRELException("Opaque pointer with non-empty subset");
        }
        // Only this step may consume an index on a pointer. For a pointer to an array of scalars
        // and the subset (i, j), i steps through the pointer, j selects in the array, and the
        // result is the scalar.
        return infer_type_internal(function, pointer.pointee_type(), without_first(subset));
    }
    return infer_type_internal(function, type, subset);
}

std::unique_ptr<IType> infer_type_internal(const krel::Function& function, const IType& type,
                                           const Subset& subset) {
    // End of the recursion: the result is a clone, so it stays valid when the type passed in was a
    // temporary of the caller.
    if (subset.empty()) {
        return type.clone();
    }
    switch (type.type_id()) {
    case TypeID::Scalar:
        throw InvalidKRELException("Scalar type must have no subset");
    case TypeID::Array:
        return infer_type_internal(function, static_cast<const Array&>(type).element_type(),
                                   without_first(subset));
    case TypeID::Structure: {
        const auto& definition = function.structure(static_cast<const Structure&>(type).name());
        // Elements of a vector structure share one type, so the index is not examined and may be
        // symbolic. For other structures the member type depends on the index, which is why an
        // integer constant is needed below.
        if (definition.is_vector()) {
            return infer_type_internal(function, definition.vector_element_type(), without_first(subset));
        }
        const auto index = symcore::rcp_dynamic_cast<const symcore::Integer>(subset.front());
        return infer_type_internal(function, definition.member_type(index), without_first(subset));
    }
    case TypeID::Tensor: {
        const auto& tensor = static_cast<const Tensor&>(type);
        if (tensor.shape().empty()) {
            throw InvalidKRELException("Tensor type without dimensions must have no subset");
        }
        // The last axis leads to the element type. With more axes, one index strips the leading
        // extent and its stride: shape (4, 5, 6) with one index gives a tensor of shape (5, 6),
        // with three indices the element. Strides must have at least one entry here.
        if (tensor.shape().size() == 1) {
            return infer_type_internal(function, tensor.element_type(), without_first(subset));
        }
        const Tensor inner(tensor.storage_type(), tensor.alignment(), tensor.initializer(),
                           tensor.element_type(), Subset(tensor.shape().begin() + 1, tensor.shape().end()),
                           Subset(tensor.strides().begin() + 1, tensor.strides().end()), tensor.offset());
        return infer_type_internal(function, inner, without_first(subset));
    }
    case TypeID::Pointer:
        throw InvalidKRELException("Subset references non-contiguous memory");
    default:
        throw InvalidKRELException("Type inference failed because of unknown type");
    }
}

bool is_contiguous_type(const IType& type, const krel::Function& function) {
    const IType& inner = peel_to_innermost_element(type);
    // The default rule has already followed an outermost pointer, so a pointer left here is either
    // opaque or a second indirection.
    if (inner.type_id() == TypeID::Pointer) {
        return false;
    }
    if (inner.type_id() != TypeID::Structure) {
        return true;
    }
    std::deque<const Structure*> queue{static_cast<const Structure*>(&inner)};
    std::set<std::string> seen;
    while (!queue.empty()) {
        const Structure* structure = queue.front();
        queue.pop_front();
        // Stops the search for a structure that contains itself, which would otherwise refill the
        // queue forever. The names are shared by the whole search, so two members of the same
        // structure type also give false.
        if (!seen.insert(structure->name()).second) {
            return false;
        }
        const auto& definition = function.structure(structure->name());
        // Passing 0 levels matters: the default would follow a member that is itself a pointer and
        // report its pointee, hiding the indirection this loop looks for.
        for (std::uint64_t i = 0; i < definition.num_members(); ++i) {
            // An array of pointers held by value is as much an indirection as a pointer member, so
            // arrays and tensors are looked through (no pointer is followed).
            const IType& member =
                peel_to_innermost_element(definition.member_type(symcore::integer(static_cast<long>(i))), 0);
            if (member.type_id() == TypeID::Structure) {
                queue.push_back(static_cast<const Structure*>(&member));
            } else if (member.type_id() == TypeID::Pointer) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace krel::types
