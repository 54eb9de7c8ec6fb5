/*
 * Implements the edge that moves data between two nodes of a data flow graph. The constructor
 * derives the edge's kind from its two connector names, and that kind selects both the checks in
 * validate() and the answers of the is_src_* and is_dst_* predicates. The subset and the base type
 * together say which element the edge reaches; replace() and the setters change them without
 * checking, so validate() has to run again before the result can be relied on. Checks that need
 * the type of the container at an end are separate methods that take this type as an argument. The
 * predicates tell access to a container's own value apart from access to the memory behind it.
 */
#include "krel/ir/data_flow/memlet.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/integer_expression_rule.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/tensor.h"
#include "krel/ir/types/type_utilities.h"

namespace krel::data_flow {

namespace {

using types::TypeID;

bool is_pointer(const types::IType& type) {
    return type.type_id() == TypeID::Pointer;
}

// Types whose subset reaches into memory behind the container rather than the container's own value.
bool is_indexable(const types::IType& type) {
    const TypeID id = type.type_id();
    return id == TypeID::Array || id == TypeID::Structure || id == TypeID::Pointer || id == TypeID::Tensor;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A container name that stands for an address itself: a decimal number or the null pointer.
bool is_raw_address(const std::string& name) {
    // The test for an empty name is needed because all_of is true on an empty range, which would
    // turn "" into a number. "4096" is an address; "-1" and "0x10" contain other characters and go
    // on to the null pointer test.
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
    }
    return symbolic::is_nullptr(symbolic::symbol(name));
}

// The type of the data behind an access node: a constant's own, else its container's.
const types::IType& data_type(const Function& function, const AccessNode& node) {
    // A constant node is an access node too, but its data() can be a literal text instead of a
    // container's name, so it must be caught before the lookup by name.
    if (const auto* constant = dynamic_cast<const ConstantNode*>(&node)) {
        return constant->type();
    }
    return function.type(node.data());
}

// Shared by both dereference kinds. The checks here, as elsewhere in validation, count on fail()
// not returning: `pointer` is used right after the null test.
void check_pointer_base_type(const types::IType& base_type) {
    const auto* pointer = dynamic_cast<const types::Pointer*>(&base_type);
    if (pointer == nullptr) {
        fail<InvalidKRELException>("Memlet: Dereference memlets must have a typed pointer base type");
    }
    if (!pointer->has_pointee_type()) {
        fail<InvalidKRELException>("Memlet: Dereference memlets must have a pointee type");
    }
}

void check_single_zero_index(const std::vector<symbolic::Expression>& subset) {
    // The size is tested first because front() on an empty vector is undefined. {0} passes, while
    // {}, {1} and {0, 0} are refused.
    if (subset.size() != 1 || !symbolic::eq(subset.front(), symbolic::zero())) {
        fail<InvalidKRELException>("Memlet: Dereference memlets must have '0' as the only dimension");
    }
}

}  // namespace

// The memlet keeps plain pointers to the graph and to both nodes, so these must outlive it, while
// the base type is cloned and the caller's object may go away. The kind is computed from the
// parameters, not from src_conn_ and dst_conn_, so it does not depend on the order in which the
// members are initialized. Nothing is checked here; an ill-formed edge can exist until validate()
// refuses it.
Memlet::Memlet(std::size_t element_id, const DebugInfo& debug_info, graph::Edge edge, DataFlowGraph& parent,
               DataFlowNode& src, const std::string& src_conn, DataFlowNode& dst, const std::string& dst_conn,
               const std::vector<symbolic::Expression>& subset, const types::IType& base_type)
    : Element(element_id, debug_info), type_(type_of_connectors(src_conn, dst_conn)), parent_(&parent),
      src_(&src), dst_(&dst), subset_(subset), base_type_(base_type.clone()), edge_(edge),
      src_conn_(src_conn), dst_conn_(dst_conn) {}

// The destination is tested first and so wins when both names are special. ("void", "deref") loads
// through the source pointer and gives Dereference_Src; ("deref", "void") stores through the
// destination pointer and gives Dereference_Dst. ("deref", "ref") becomes Reference and is refused
// later, because that kind demands a "void" source. Names without a special meaning, such as a
// code node's own connectors, end as Computational.
MemletType Memlet::type_of_connectors(const std::string& src_conn, const std::string& dst_conn) {
    if (dst_conn == "ref") {
        return MemletType::Reference;
    }
    if (dst_conn == "deref") {
        return MemletType::Dereference_Src;
    }
    if (src_conn == "deref") {
        return MemletType::Dereference_Dst;
    }
    return MemletType::Computational;
}

void Memlet::validate(const Function& function) const {
    for (std::size_t dimension = 0; dimension < subset_.size(); ++dimension) {
        // A null expression must be refused before it is handed on to the integer check below.
        if (subset_[dimension].is_null()) {
            fail<InvalidKRELException>("Memlet: Subset dimensions cannot be null");
        }
        validate_integer_expression(function, subset_[dimension], symbolic::IntegerPlace::value,
                                    [this, dimension] {
                                        return "Memlet #" + std::to_string(element_id()) +
                                               ": Subset dimension " + std::to_string(dimension);
                                    });
    }
    // A null result means that this end is not an access node. Constant nodes pass this cast as
    // well, so the cases below that must exclude or favour them test for ConstantNode separately.
    const auto* src_access = dynamic_cast<const AccessNode*>(src_);
    const auto* dst_access = dynamic_cast<const AccessNode*>(dst_);

    switch (type()) {
    case MemletType::Computational:
        validate_computational(function, src_access, dst_access);
        return;
    case MemletType::Reference: {
        if (dst_access == nullptr) {
            fail<InvalidKRELException>("Memlet: Reference memlets must have an access node destination");
        }
        // This must come before the type lookup below, since a number or the null pointer names no
        // container. A reference assigns an address to its destination, and a raw address cannot
        // be assigned to.
        if (is_raw_address(dst_access->data())) {
            fail<InvalidKRELException>("Memlet: Reference memlets must have a non-constant destination");
        }
        if (!is_pointer(function.type(dst_access->data()))) {
            fail<InvalidKRELException>("Memlet: Reference memlets must have a pointer destination");
        }
        if (src_conn_ != "void") {
            fail<InvalidKRELException>("Memlet: Reference memlets must have a void source");
        }
        if (src_access == nullptr) {
            fail<InvalidKRELException>("Memlet: Reference memlets must have an access node source");
        }
        // A raw address has no container with elements to select, so it takes no subscripts and
        // there is no element type left to infer.
        if (is_raw_address(src_access->data())) {
            if (!subset_.empty()) {
                fail<InvalidKRELException>(
                    "Memlet: Reference memlets for raw addresses must not have a subset");
            }
            return;
        }
        // The result is dropped on purpose: the call is made for its refusal when the subset does
        // not fit the base type.
        types::infer_type(function, *base_type_, subset_);
        return;
    }
    case MemletType::Dereference_Src: {
        // The message names the destination although the source connector is tested.
        if (src_conn_ != "void") {
            fail<InvalidKRELException>("Memlet: Dereference memlets must have a void destination");
        }
        if (src_access == nullptr) {
            fail<InvalidKRELException>("Memlet: Dereference memlets must have an access node source");
        }
        if (dst_access == nullptr) {
            fail<InvalidKRELException>("Memlet: Dereference memlets must have an access node destination");
        }
        check_single_zero_index(subset_);
        bool pointer_source = false;
        // data_type() would not do here, because the rule differs by node: a constant may have a
        // scalar type as well as a pointer type, while a container must be a pointer.
        if (const auto* constant = dynamic_cast<const ConstantNode*>(src_access)) {
            pointer_source = is_pointer(constant->type()) || constant->type().type_id() == TypeID::Scalar;
        } else {
            pointer_source = is_pointer(function.type(src_access->data()));
        }
        if (!pointer_source) {
            fail<InvalidKRELException>("Memlet: Dereference memlets must have a pointer source");
        }
        check_pointer_base_type(*base_type_);
        return;
    }
    case MemletType::Dereference_Dst: {
        // The message names the source although the destination connector is tested.
        if (dst_conn_ != "void") {
            fail<InvalidKRELException>("Memlet: Dereference memlets must have a void source");
        }
        if (src_access == nullptr) {
            fail<InvalidKRELException>("Memlet: Dereference memlets must have an access node source");
        }
        if (dst_access == nullptr) {
            fail<InvalidKRELException>("Memlet: Dereference memlets must have an access node destination");
        }
        check_single_zero_index(subset_);
        // The source is the value being stored, so constants are allowed here and data_type()
        // covers both them and containers.
        if (data_type(function, *src_access).type_id() == TypeID::Function) {
            fail<InvalidKRELException>("Memlet: Dereference memlets cannot have source of type Function");
        }
        // Tested before the lookup by name below, for which a constant's text is no container
        // name. A constant may be stored, but it cannot be the place that is stored through.
        if (dynamic_cast<const ConstantNode*>(dst_access) != nullptr) {
            fail<InvalidKRELException>("Memlet: Dereference memlets must have a non-constant destination");
        }
        if (!is_pointer(function.type(dst_access->data()))) {
            fail<InvalidKRELException>("Memlet: Dereference memlets must have a pointer destination");
        }
        check_pointer_base_type(*base_type_);
        return;
    }
    }
}

// A computational memlet joins a code node's connector and an access node, and its base type describes the
// data at that end.
void Memlet::validate_computational(const Function& function, const AccessNode* src_access,
                                    const AccessNode* dst_access) const {
    // Set to the end that is the access node. Each branch that does not fail assigns it, so it is
    // not null after the chain.
    const AccessNode* access = nullptr;
    // The "void" connector marks the access node's end, and the other name must be a connector
    // that the code node declares. With "void" at both ends this first branch applies, and "void"
    // is then looked up among the inputs of the destination.
    if (src_conn_ == "void") {
        const auto* code = dynamic_cast<const CodeNode*>(dst_);
        if (src_access == nullptr || code == nullptr) {
            fail<InvalidKRELException>(
                "Memlet: Computation memlets must connect a code node and an access node");
        }
        if (!contains(code->inputs(), dst_conn_)) {
            fail<InvalidKRELException>("Memlet: Computation memlets must have an input in the code node");
        }
        access = src_access;
    } else if (dst_conn_ == "void") {
        const auto* code = dynamic_cast<const CodeNode*>(src_);
        if (dst_access == nullptr || code == nullptr) {
            fail<InvalidKRELException>(
                "Memlet: Computation memlets must connect a code node and an access node");
        }
        if (!contains(code->outputs(), src_conn_)) {
            fail<InvalidKRELException>("Memlet " + std::to_string(element_id()) +
                                       " attached to non-existent " + src_conn_ + " connector on #" +
                                       std::to_string(code->element_id()));
        }
        access = dst_access;
    } else {
        fail<InvalidKRELException>(
            "Memlet: Computation memlets must have void connector at source or destination");
    }
    if (const auto* tensor = dynamic_cast<const types::Tensor*>(base_type_.get())) {
        // A tensor without dimensions stands for one value, so the data behind it must be a
        // scalar, be it a container or a constant. A tensor with dimensions is a view laid over
        // memory and needs a pointer to that memory.
        if (tensor->is_scalar()) {
            const types::IType& buffer = data_type(function, *access);
            if (buffer.type_id() != TypeID::Scalar) {
                fail<InvalidKRELException>(
                    "Memlet: Scalar tensors must reference scalar buffers. Base type: " + tensor->print() +
                    " Buffer type: " + buffer.print());
            }
        } else {
            const types::IType& buffer = function.type(access->data());
            if (!is_pointer(buffer)) {
                fail<InvalidKRELException>(
                    "Memlet: Non-scalar tensors must reference pointer buffers. Base type: " +
                    tensor->print() + " Buffer type: " + buffer.print());
            }
            // Fewer subscripts than dimensions are accepted: a tensor of three dimensions takes a
            // subset of zero to three entries, and a fourth is refused.
            if (subset_.size() > tensor->shape().size()) {
                fail<InvalidKRELException>(
                    "Memlet: Subset dimensions must match base type dimensions. Base type: " +
                    tensor->print() + " Subset Dim: " + std::to_string(subset_.size()));
            }
            if (tensor->shape().size() != tensor->strides().size()) {
                fail<InvalidKRELException>("Memlet: Tensor types must have the same number of shape and "
                                           "stride dimensions. Base type: " +
                                           tensor->print());
            }
        }
    }
    // A container's end is checked with its node, which has its type at hand.
    if (access->element_type() == ElementType_ConstantNode) {
        // The element type tested above is what justifies the static cast. Constants of other than
        // scalar type get no further check here.
        const types::IType& constant = static_cast<const ConstantNode*>(access)->type();
        if (constant.type_id() == TypeID::Scalar) {
            check_scalar_end(*access, constant);
        }
    }
}

// validate() does not call this: the caller supplies the container's type, and its name, which
// serves the messages only. Scalar containers are left out because check_scalar_end() holds the
// rules for them.
void Memlet::check_container_end(const types::IType& container, const std::string& name) const {
    // A scalar base type at a pointer is the element type the subset was meant to reach, which
    // infer_type refuses where the type is asked for.
    if (container.type_id() == TypeID::Scalar ||
        (base_type_->type_id() != TypeID::Pointer && base_type_->type_id() != TypeID::Array)) {
        return;
    }
    check_element_width(container, name);
    // Each subscript peels one level off the base type. For a pointer to arrays of Float with the
    // subset {i, j}, i leads from the pointer to the array and j from the array to Float, and the
    // loop ends. A third subscript finds Float at dimension 2, which has no elements, so the
    // message reports 3 subscripts on a type that selects 2 levels. The pointer only walks inside
    // the type that base_type_ owns.
    const types::IType* level = base_type_.get();
    for (std::size_t dimension = 0; dimension < subset_.size(); ++dimension) {
        if (level->type_id() == TypeID::Pointer &&
            static_cast<const types::Pointer*>(level)->has_pointee_type()) {
            level = &static_cast<const types::Pointer*>(level)->pointee_type();
        } else if (level->type_id() == TypeID::Array) {
            level = &static_cast<const types::Array*>(level)->element_type();
        } else if (level->type_id() == TypeID::Structure || level->type_id() == TypeID::Pointer) {
            // Members are chosen by the subscripts' values, and an opaque pointer has no elements to
            // count: infer_type judges both.
            break;
        } else {
            fail<InvalidKRELException>("Memlet #" + std::to_string(element_id()) + ": " +
                                       std::to_string(subset_.size()) + " subscripts on the base type " +
                                       base_type_->print() + " of container " + name + ", which selects " +
                                       std::to_string(dimension) + " levels of elements at most");
        }
    }
}

namespace {

// The bytes of one scalar a pointer type points to; 0 for anything else (an opaque pointer, a pointer to
// arrays or structures, a Void pointee).
std::uint64_t scalar_pointee_bytes(const types::IType& type) {
    if (type.type_id() != TypeID::Pointer) {
        return 0;
    }
    const auto& pointer = static_cast<const types::Pointer&>(type);
    // The pointee may be asked for only once it is known to exist, so the order of the two tests
    // matters.
    if (!pointer.has_pointee_type() || pointer.pointee_type().type_id() != TypeID::Scalar) {
        return 0;
    }
    return types::primitive_type_bytes(pointer.pointee_type().primitive_type());
}

}  // namespace

void Memlet::check_element_width(const types::IType& container, const std::string& name) const {
    // A view of narrower elements stays inside the elements it splits (a Float half of a Double, a byte
    // of anything), and a buffer of bytes is raw memory that holds whatever its views put there. A wider
    // element at index k of a buffer of narrower ones reaches k times the width difference past what the
    // same index of the declared type does: for a caller's array of n Int32, an Int64 loop over n
    // elements writes twice its bytes.
    const std::uint64_t reached = scalar_pointee_bytes(*base_type_);
    const std::uint64_t held = scalar_pointee_bytes(container);
    // An empty subset moves the pointer itself and reaches no element. A width of 0 means unknown
    // and passes on either side. For an Int64 base type on an Int32 container, 8 > 4 is refused;
    // Float on Double, 4 <= 8, passes, and so does any width on a container of one-byte elements.
    if (subset_.empty() || held <= 1 || reached <= held) {
        return;
    }
    fail<InvalidKRELException>("Memlet #" + std::to_string(element_id()) + ": the base type " +
                               base_type_->print() + " reaches elements of " + std::to_string(reached) +
                               " bytes in container " + name + " of type " + container.print() +
                               ", whose elements have " + std::to_string(held));
}

// Decides in two steps: first whether subscripts are allowed at all, then whether the base type
// can describe a single value. An Int32 base type without a subset passes on a Double container,
// since the value is converted; a pointer base type without a subset gets past the first step and
// is refused at the end.
void Memlet::check_scalar_end(const AccessNode& access, const types::IType& data) const {
    // Written only for a refusal: validate() asks this of every memlet at a scalar.
    const auto end = [&] {
        return (access.element_type() == ElementType_ConstantNode ? "constant " : "scalar container ") +
               access.data() + " of type " + data.print();
    };
    const TypeID base = base_type_->type_id();
    // A scalar base type with a subset is refused as the memlet's own fault ("Scalar type must have no
    // subset"); a pointer or array base type is the container's old type.
    if (!subset_.empty() && base != TypeID::Scalar) {
        fail<InvalidKRELException>("Memlet #" + std::to_string(element_id()) + ": a subset on the " + end() +
                                   ", which has no elements");
    }
    // Another scalar type converts the value as it moves; a pointer, an array or Void does not compile.
    if (base == TypeID::Tensor ||
        (base == TypeID::Scalar && base_type_->primitive_type() != types::PrimitiveType::Void)) {
        return;
    }
    fail<InvalidKRELException>("Memlet #" + std::to_string(element_id()) + ": the base type " +
                               base_type_->print() + " disagrees with the " + end());
}

// The base type is updated along with the subset because it can carry symbols of its own; changing
// one without the other would leave the old symbol in half of the edge.
void Memlet::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (auto& index : subset_) {
        index = symbolic::subs(index, old_expression, new_expression);
    }
    base_type_->replace_symbols(old_expression, new_expression);
}

void Memlet::replace(const symbolic::ExpressionMap& replacements) {
    subset_ = symbolic::substitute(subset_, replacements);
    base_type_->replace_symbols(replacements);
}

// The edge's kind stays as it was, since it depends on the connectors alone.
void Memlet::set_subset(const std::vector<symbolic::Expression>& subset) {
    subset_ = subset;
}

void Memlet::set_base_type(const types::IType& base_type) {
    // The clone is complete before the old type is released, so the memlet's own current base type
    // may be passed in.
    base_type_ = base_type.clone();
}

// Starts from the base type, not from the container's declared type, so the two may differ.
// infer_type refuses subscripts that do not fit, so this can fail on a memlet that has not been
// validated. The caller owns the result.
std::unique_ptr<types::IType> Memlet::result_type(const Function& function) const {
    return types::infer_type(function, *base_type_, subset_);
}

// The caller supplies what ties the copy to its new place: the id, the edge, the graph and the
// nodes. The connectors are carried over, so the copy has the same kind, and the constructor
// clones the base type, so later changes to one memlet do not reach the other. The copy is not
// entered into the graph here.
std::unique_ptr<Memlet> Memlet::clone(std::size_t element_id, graph::Edge edge, DataFlowGraph& graph,
                                      DataFlowNode& src, DataFlowNode& dst) const {
    return std::make_unique<Memlet>(element_id, debug_info(), edge, graph, src, src_conn_, dst, dst_conn_,
                                    subset_, *base_type_);
}

namespace {

// Tells an access node's end from a code node's. A code node's connector has a name of its own,
// for which the is_src_* predicates answer false: an edge from "_out" to "void" reads no container
// and only writes one.
bool is_source_side(const std::string& conn) {
    return conn == "void" || conn == "deref";
}

// "ref" is accepted here but not on the source side, because a reference is marked at its
// destination.
bool is_destination_side(const std::string& conn) {
    return conn == "void" || conn == "deref" || conn == "ref";
}

}  // namespace

bool Memlet::is_src_read() const {
    if (!is_source_side(src_conn_)) {
        return false;
    }
    switch (type()) {
    case MemletType::Reference:
        // Taking the address of the container itself does not read it. Computing the address of
        // p[i] does, because the value of p is needed. For references this is the exact opposite
        // of is_src_address_leak().
        return !subset_.empty() && is_pointer(*base_type_);
    default:
        return true;
    }
}

// Asks whether the container's own value is what moves. For a pointer base type with the subset
// {i}, the pointer is read only to be followed, so is_src_read() is true and this is false.
// Dereference_Src is false for the same reason.
bool Memlet::is_src_direct_read() const {
    if (!is_source_side(src_conn_)) {
        return false;
    }
    switch (type()) {
    case MemletType::Computational:
        return !is_pointer(*base_type_) || subset_.empty();
    case MemletType::Dereference_Dst:
        return true;
    default:
        return false;
    }
}

// Asks whether memory reached through the subset is read. This does not exclude a direct read: for
// an array base type with the subset {i}, both predicates are true, while for a pointer base type
// only this one is.
bool Memlet::is_src_pointed_to_read() const {
    if (!is_source_side(src_conn_)) {
        return false;
    }
    switch (type()) {
    case MemletType::Computational:
        return !subset_.empty() && is_indexable(*base_type_);
    case MemletType::Dereference_Src:
        return true;
    default:
        return false;
    }
}

bool Memlet::is_src_address_leak() const {
    if (!is_source_side(src_conn_)) {
        return false;
    }
    // With an empty subset the edge hands out the address of the container itself. A subset on a
    // base type other than a pointer, such as an array, selects a place inside the container, so
    // the container's address escapes in that case too.
    return type() == MemletType::Reference && (subset_.empty() || !is_pointer(*base_type_));
}

// Asks whether the address held in the source, rather than the address of the source, gets out to
// where others can use it.
bool Memlet::is_src_pointed_to_address_leak(const types::IType& source_container_type) const {
    if (!is_source_side(src_conn_)) {
        return false;
    }
    const MemletType kind = type();
    // Here the pointer is only followed; what moves on is the value loaded from behind it.
    if (kind == MemletType::Dereference_Src) {
        return false;
    }
    // The base type alone would miss these cases. A pointer container read with a scalar base type
    // passes its address on as a plain value, and a store through another pointer puts it into
    // memory.
    if (is_pointer(source_container_type) &&
        ((kind == MemletType::Computational && base_type_->type_id() == TypeID::Scalar) ||
         kind == MemletType::Dereference_Dst)) {
        return true;
    }
    // With a pointer base type, the address escapes as p + i in a reference, as the stored value
    // in a dereference, or as p itself when a code node receives it without a subset. A
    // computational p[i] hands over an element, not the address.
    return is_pointer(*base_type_) &&
           ((kind == MemletType::Reference && !subset_.empty()) || kind == MemletType::Dereference_Dst ||
            (kind == MemletType::Computational && subset_.empty()));
}

// Asks whether the container's own value changes. With a pointer base type and a subset, or with a
// store through the destination, the memory behind the pointer changes and the pointer keeps its
// value. A reference and a load through the source both assign the destination.
bool Memlet::is_dst_write() const {
    if (!is_destination_side(dst_conn_)) {
        return false;
    }
    switch (type()) {
    case MemletType::Computational:
        return !is_pointer(*base_type_) || subset_.empty();
    case MemletType::Dereference_Dst:
        return false;
    default:
        return true;
    }
}

// A destination can be read: storing to p[i] needs the value of p. At an access node's end this is
// the exact opposite of is_dst_write(), so a new kind must be placed in both methods.
bool Memlet::is_dst_read() const {
    if (!is_destination_side(dst_conn_)) {
        return false;
    }
    switch (type()) {
    case MemletType::Computational:
        return is_pointer(*base_type_) && !subset_.empty();
    case MemletType::Dereference_Dst:
        return true;
    default:
        return false;
    }
}

// For a pointer base type with the subset {i}, this is true and is_dst_write() is false. For an
// array base type with the same subset both are true, since the element lies in the container
// itself.
bool Memlet::is_dst_pointed_to_write() const {
    if (!is_destination_side(dst_conn_)) {
        return false;
    }
    switch (type()) {
    case MemletType::Computational:
        return !subset_.empty() && is_indexable(*base_type_);
    case MemletType::Dereference_Dst:
        return true;
    default:
        return false;
    }
}

namespace {

// Limited to edges that carry the constant's value into a code node. References and dereferences
// treat their source as an address, so they give null even when it is a constant.
const ConstantNode* constant_source(const Memlet& memlet) {
    if (memlet.type() != MemletType::Computational || memlet.src_conn() != "void") {
        return nullptr;
    }
    return dynamic_cast<const ConstantNode*>(&memlet.src());
}

}  // namespace

bool Memlet::is_src_constant(double value) const {
    const ConstantNode* constant = constant_source(*this);
    if (constant == nullptr) {
        return false;
    }
    try {
        // The comparison is exact, without a tolerance. The text "1" equals 1.0. A text that is no
        // number, or one beyond the range of double such as "1e999", makes stod throw and so
        // counts as not equal.
        return std::stod(constant->data()) == value;
    } catch (const std::exception&) {
        return false;
    }
}

bool Memlet::is_src_constant(long value) const {
    const ConstantNode* constant = constant_source(*this);
    if (constant == nullptr) {
        return false;
    }
    try {
        std::size_t consumed = 0;
        const long long parsed = std::stoll(constant->data(), &consumed, 10);
        // The whole text must be an integer. "42" matches 42, but for "42.0" parsing stops after 2
        // of 4 characters, and for "0x10" in base 10 after the first, so neither matches any
        // value. The comparison is made in long long, so nothing is cut off where long is
        // narrower.
        return consumed == constant->data().size() && parsed == value;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace krel::data_flow
