/*
 * Answers lookups of a function's containers, symbols, assumptions, structures and metadata, and
 * rejects declarations and returns that generated code could not express. Some lookups throw on an
 * unknown name, others return a null pointer, so callers choose by whether absence is an error.
 * validate runs each container through two helpers that return the end of an error message, empty
 * when they find nothing, and puts the container's name in front. Returns are covered by two
 * methods: validate_returned checks the data itself, validate_return_value its conversion to the
 * return type.
 */
#include "krel/ir/function.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "krel/ir/data_flow/literal.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/integer_expression_rule.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "symcore/integer.h"

namespace krel {

// The constructor dereferences this for NV_GLOBAL functions, so none may be built before this
// unit's statics are initialised.
const std::unique_ptr<const types::Scalar> Function::NVPTX_SYMBOL_TYPE =
    std::make_unique<const types::Scalar>(types::PrimitiveType::UInt32);

const std::unique_ptr<const types::Pointer> Function::CONST_POINTER_TYPE =
    std::make_unique<const types::Pointer>(types::Scalar(types::PrimitiveType::Void));

Function::Function(const std::string& name, StringEnum type, const types::IType& return_type)
    : name_(name), type_(std::move(type)), return_type_(return_type.clone()) {
    // Tests the member, as the parameter has been moved from. The twelve GPU index symbols get
    // assumptions derived from the 32-bit unsigned type right here, so assumption() finds them
    // without further registration.
    if (type_ == FunctionType_NV_GLOBAL) {
        using namespace symbolic;
        for (const auto& index :
             {threadIdx_x(), threadIdx_y(), threadIdx_z(), blockIdx_x(), blockIdx_y(), blockIdx_z(),
              blockDim_x(), blockDim_y(), blockDim_z(), gridDim_x(), gridDim_y(), gridDim_z()}) {
            assumptions_.insert_or_assign(index, Assumption::create(index, *NVPTX_SYMBOL_TYPE));
        }
    }
}

Function::Function(const std::string& name, StringEnum type)
    : Function(name, std::move(type), types::Scalar(types::PrimitiveType::Void)) {}

Function::~Function() = default;

namespace {

// Why the element counts of the arrays a type nests (through pointers too) cannot be declared or
// indexed: a count generated code cannot compute as an integer of the program, a negative count, or
// constant counts whose bytes pass the signed 64-bit range. Empty when there is none.
std::string array_size_problem(const Function& function, const types::IType& type) {
    const ContainerNames names(function);
    symcore::integer_class elements = 1;
    bool constant = true;
    const types::IType* level = &type;
    while (level->type_id() == types::TypeID::Array || level->type_id() == types::TypeID::Pointer) {
        if (level->type_id() == types::TypeID::Pointer) {
            const auto& pointer = static_cast<const types::Pointer&>(*level);
            // An opaque pointer names no further type, so the walk ends without a finding.
            if (!pointer.has_pointee_type()) {
                return {};
            }
            // What lies behind a pointer is a separate object, so its counts do not multiply with
            // those in front.
            elements = 1;
            constant = true;
            level = &pointer.pointee_type();
            continue;
        }
        const auto& array = static_cast<const types::Array&>(*level);
        const symbolic::Expression size = array.num_elements();
        if (size == nullptr) {
            return " has an array of no size";
        }
        if (std::string problem = symbolic::integer_expression_problem(size, &names); !problem.empty()) {
            return ": array size " + size->__str__() + " " + problem;
        }
        if (symcore::is_a<symcore::Integer>(*size)) {
            const symcore::integer_class count =
                static_cast<const symcore::Integer&>(*size).as_integer_class();
            // Zero is accepted and makes the whole product zero.
            if (count < 0) {
                return " has an array of " + size->__str__() + " elements";
            }
            elements *= count;
        } else {
            // One count that is not a constant makes the total unknown, which switches off the
            // byte check below; the walk still checks the remaining counts.
            constant = false;
        }
        level = &array.element_type();
    }
    // Elements that are not scalars count as 0 bytes, which skips the range check. The product is
    // held in integer_class because it can pass 64 bits: 2^30 by 2^30 elements of 8 bytes make
    // 2^63 bytes, one more than the signed maximum of 2^63 - 1.
    const std::uint64_t bytes =
        level->type_id() == types::TypeID::Scalar ? types::primitive_type_bytes(level->primitive_type()) : 0;
    if (constant && bytes > 0 &&
        elements * symcore::integer_class(static_cast<unsigned long>(bytes)) >
            symcore::integer_class(static_cast<long>(std::numeric_limits<std::int64_t>::max()))) {
        return " has arrays of " + symcore::integer_class(elements).get_str() + " elements of " +
               std::to_string(bytes) + " bytes, more than the signed 64-bit range of bytes";
    }
    return {};
}

// Why no C declaration holds a container of this type, as the end of a message that names the container;
// empty when one does.
std::string declaration_problem(const types::IType& type) {
    const std::size_t alignment = type.alignment();
    // A power of two shares no bit with its predecessor: 16 & 15 is 0, while 12 & 11 is 8. An
    // alignment of 0 passes as well.
    if ((alignment & (alignment - 1)) != 0) {
        return " has alignment " + std::to_string(alignment) + ", which is not a power of two";
    }
    // Only array levels are peeled off, so a pointer to Void is accepted while an array of Void at
    // any depth is not.
    const types::IType* element = &type;
    while (element->type_id() == types::TypeID::Array) {
        element = &static_cast<const types::Array*>(element)->element_type();
    }
    if (element->type_id() == types::TypeID::Scalar &&
        element->primitive_type() == types::PrimitiveType::Void) {
        return element == &type ? " is of type Void, which holds no value"
                                : " is an array of Void, which holds no value";
    }
    return {};
}

}  // namespace

void Function::validate() const {
    if (!(type_ == FunctionType_CPU) && !(type_ == FunctionType_NV_GLOBAL)) {
        throw InvalidKRELException("Function type must be CPU or NV_GLOBAL");
    }
    // The first name in order, so that the message does not depend on the table's.
    const std::string* offender = nullptr;
    std::string problem;
    for (const auto& [name, type] : containers_) {
        std::string found = declaration_problem(*type);
        // Sizes are examined only when the declaration check found nothing, so a container with
        // both problems reports the first.
        if (found.empty()) {
            found = array_size_problem(*this, *type);
        }
        if (!found.empty() && (offender == nullptr || name < *offender)) {
            // Points at the key inside containers_, which the loop does not change, so it stays
            // valid until the throw.
            offender = &name;
            problem = std::move(found);
        }
    }
    if (offender != nullptr) {
        throw InvalidKRELException("Container " + *offender + problem);
    }
}

bool Function::exists(const std::string& name) const {
    return containers_.find(name) != containers_.end();
}

const types::IType* Function::container_type(const std::string& name) const {
    const auto entry = containers_.find(name);
    return entry == containers_.end() ? nullptr : entry->second.get();
}

// A null constant_type means that data names a container, and empty data then means that nothing
// is returned. Otherwise data is the text of a constant, which must not match a container's name,
// or one text would have two meanings.
void Function::validate_returned(const std::string& data, const types::IType* constant_type) const {
    if (constant_type == nullptr) {
        if (!data.empty() && !exists(data)) {
            throw InvalidKRELException("Return node with data '" + data +
                                       "' does not correspond to any container");
        }
        return;
    }
    if (exists(data)) {
        throw InvalidKRELException("Return node with constant data '" + data +
                                   "' cannot correspond to any container");
    }
    // The return statement carries the literal as it stands.
    if (data_flow::has_literal_form(*constant_type)) {
        const std::string problem = data_flow::literal_problem(data, *constant_type);
        if (!problem.empty()) {
            throw InvalidKRELException("Return node with constant data '" + data + "'" + problem);
        }
    }
}

namespace {

bool is_void(const types::IType& type) {
    return type.type_id() == types::TypeID::Scalar && type.primitive_type() == types::PrimitiveType::Void;
}

bool is_null_pointer_text(const std::string& text) {
    return text == "0" || text == "NULL" || text == "nullptr" || text == symbolic::__nullptr__()->get_name();
}

// Whether a value of type `value` converts implicitly to `target` in a return statement, in every
// C-family language the code generators write.
bool converts(const types::IType& value, const types::IType& target, bool null_literal) {
    // A Void value converts to nothing, not even to Void; validate_return_value deals with a Void
    // return type before it gets here.
    if (is_void(value)) {
        return false;
    }
    if (target.type_id() == types::TypeID::Scalar) {
        return value.type_id() == types::TypeID::Scalar;
    }
    if (target.type_id() == types::TypeID::Pointer && value.type_id() == types::TypeID::Pointer) {
        const auto& to = static_cast<const types::Pointer&>(target);
        const auto& from = static_cast<const types::Pointer&>(value);
        // Any object pointer converts to void*, never the reverse (in C++).
        return null_literal || !to.has_pointee_type() ||
               (from.has_pointee_type() && from.pointee_type() == to.pointee_type());
    }
    // Everything else needs equal types. A scalar constant 0 does not pass for a pointer: null
    // text counts only when the constant's own type is a pointer.
    return value == target;
}

}  // namespace

// Matches the returned value against the declared type: a Void function must return no data, any
// other must return some, and the value's type must convert. If data names no container, type()
// throws its own error.
void Function::validate_return_value(std::uint64_t element_id, const std::string& data,
                                     const types::IType* constant_type) const {
    const std::string returned = "Return " + std::to_string(element_id) + " (" +
                                 (constant_type == nullptr ? "data '" : "constant '") + data + "')";
    const std::string expected = " the function's return type " + return_type_->print();
    if (is_void(*return_type_)) {
        if (!data.empty()) {
            throw InvalidKRELException(returned + " returns a value, but" + expected + " is Void");
        }
        return;
    }
    if (data.empty()) {
        throw InvalidKRELException(returned + " returns no value, but" + expected + " needs one");
    }
    const types::IType& value = constant_type != nullptr ? *constant_type : type(data);
    // Only a constant can be a null literal; a container's name is not read as one.
    const bool null_literal = constant_type != nullptr && is_null_pointer_text(data);
    if (!converts(value, *return_type_, null_literal)) {
        throw InvalidKRELException(returned + " of type " + value.print() + " does not convert to" +
                                   expected);
    }
}

const types::IType& Function::type(const std::string& name) const {
    // The analyses ask this for every pair of uses they compare: the name is tested as it is, not through
    // a symbol made for it, which allocated on every call. The names no symbol may have are still refused.
    static const std::string null_name = symbolic::__nullptr__()->get_name();
    // Tested before the table, so no container can take over the null pointer's name.
    if (name == null_name) {
        return opaque_pointer_type_;
    }
    if (name == "null" || name == "NULL" || name == "nullptr") {
        static_cast<void>(symbolic::symbol(name));
    }
    const auto entry = containers_.find(name);
    if (entry == containers_.end()) {
        throw InvalidKRELException("Type: Container " + name + " not found");
    }
    return *entry->second;
}

// Unlike type(), returns null for an unknown name and gives the null pointer's name no special
// treatment.
const types::IType* Function::find_type(const std::string& name) const {
    const auto entry = containers_.find(name);
    return entry == containers_.end() ? nullptr : entry->second.get();
}

bool Function::is_argument(const std::string& name) const {
    return std::find(arguments_.begin(), arguments_.end(), name) != arguments_.end();
}

bool Function::is_external(const std::string& name) const {
    return std::find(externals_.begin(), externals_.end(), name) != externals_.end();
}

// True for whatever is neither argument nor external, including a name that belongs to no
// container; use exists to tell those apart.
bool Function::is_transient(const std::string& name) const {
    return !is_argument(name) && !is_external(name);
}

// Throws also for a container that exists but has no linkage entry.
LinkageType Function::linkage_type(const std::string& name) const {
    const auto entry = linkage_types_.find(name);
    if (entry == linkage_types_.end()) {
        throw InvalidKRELException("Linkage type: " + name + " not found");
    }
    return entry->second;
}

// Collects the arguments and externals whose scalar type can serve as a symbol; the cast drops
// every other type. A name in both lists appears once, the result being a set. type() throws if a
// listed name has no container.
symbolic::SymbolSet Function::parameters() const {
    symbolic::SymbolSet result;
    const auto collect = [this, &result](const std::vector<std::string>& names) {
        for (const auto& name : names) {
            const auto* scalar = dynamic_cast<const types::Scalar*>(&type(name));
            if (scalar != nullptr && scalar->is_symbol()) {
                result.insert(symbolic::symbol(name));
            }
        }
    };
    collect(arguments_);
    collect(externals_);
    return result;
}

const types::StructureDefinition& Function::structure(const std::string& name) const {
    const auto entry = structures_.find(name);
    if (entry == structures_.end()) {
        throw InvalidKRELException("Structure: " + name + " not found");
    }
    return *entry->second;
}

bool Function::has_assumption(symbolic::Symbol symbol) const {
    return assumptions_.find(symbol) != assumptions_.end();
}

const symbolic::Assumption& Function::assumption(symbolic::Symbol symbol) const {
    const auto entry = assumptions_.find(symbol);
    if (entry == assumptions_.end()) {
        throw InvalidKRELException("Assumption does not exist in KREL");
    }
    return entry->second;
}

// Changes through the reference alter the stored assumption. A missing one throws instead of being
// created.
symbolic::Assumption& Function::assumption(symbolic::Symbol symbol) {
    const auto entry = assumptions_.find(symbol);
    if (entry == assumptions_.end()) {
        throw InvalidKRELException("Assumption does not exist in KREL");
    }
    return entry->second;
}

// A missing key raises std::out_of_range from at(), not InvalidKRELException; metadata_if_exists
// suits keys that may be absent.
const std::string& Function::metadata(const std::string& key) const {
    return metadata_.at(key);
}

// The pointer refers to the stored value: add_metadata on the same key changes what it shows, and
// remove_metadata leaves it dangling.
const std::string* Function::metadata_if_exists(const std::string& key) const {
    const auto entry = metadata_.find(key);
    return entry == metadata_.end() ? nullptr : &entry->second;
}

void Function::add_metadata(const std::string& key, const std::string& value) {
    metadata_[key] = value;
}

void Function::remove_metadata(const std::string& key) {
    metadata_.erase(key);
}

}  // namespace krel
