// The common base of both IR forms of one compiled function (unstructured and structured). It holds
// everything the body refers to by name: containers with their types, which of them are arguments and
// externals, structure definitions, per-symbol assumptions, metadata and the element-id counter. It
// answers lookups; the builder makes every other change, writing the members directly.
#pragma once

#include <cstdint>
#include <memory>
#include <ranges>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"

namespace krel {

namespace builder {
class FunctionBuilder;
}

// One name out of an open-ended set of kinds named by text (function types, library-node codes,
// implementation types). Equal when the texts are equal byte for byte.
class StringEnum {
public:
    explicit StringEnum(std::string value) : value_(std::move(value)) {}

    const std::string& value() const { return value_; }
    bool operator==(const StringEnum& other) const { return value_ == other.value_; }

private:
    std::string value_;
};

inline const StringEnum FunctionType_CPU{"CPU"};
inline const StringEnum FunctionType_NV_GLOBAL{"NV_GLOBAL"};

// How an external is linked: 0 is defined outside the generated code (declared "extern"), any other
// value is defined by the generated code itself with file-local scope. Only zero and non-zero differ.
enum LinkageType : std::int32_t {
    LinkageType_External = 0,
    LinkageType_Internal = 1,
};

// Element ids run from 0 up to this value (2^63 - 1, so that every id is also a signed 64-bit value):
// the counter never passes it, and a new element at the limit is refused instead of wrapping around to
// ids already in use.
inline constexpr std::uint64_t largest_element_id = 9223372036854775807ull;

class Function {
public:
    // The type of the GPU index symbols.
    static const std::unique_ptr<const types::Scalar> NVPTX_SYMBOL_TYPE;
    // A pointer to Void.
    static const std::unique_ptr<const types::Pointer> CONST_POINTER_TYPE;

    // A GPU kernel ("NV_GLOBAL") starts with the ranges of the twelve GPU index symbols as assumptions;
    // the type is not checked before validate().
    Function(const std::string& name, StringEnum type, const types::IType& return_type);
    // Returns Void.
    Function(const std::string& name, StringEnum type);
    Function(const Function&) = delete;
    Function& operator=(const Function&) = delete;
    virtual ~Function();

    // Throws InvalidKRELException unless the function type is "CPU" or "NV_GLOBAL".
    virtual void validate() const;

    const std::string& name() const { return name_; }
    void name(const std::string& new_name) { name_ = new_name; }
    StringEnum type() const { return type_; }
    const types::IType& return_type() const { return *return_type_; }
    // The last id handed out: the next element gets element_counter() + 1.
    std::uint64_t element_counter() const { return element_counter_; }

    // ---- Containers ----
    bool exists(const std::string& name) const;
    // The container's type, null when there is no such container: one lookup where a caller would ask
    // exists() and then type().
    const types::IType* container_type(const std::string& name) const;
    // What a return hands back, in either IR form: a container's name must name one (empty returns
    // nothing); a constant (`constant_type` not null) must not, and must be a literal of its type when the
    // type has a literal form. InvalidKRELException otherwise.
    void validate_returned(const std::string& data, const types::IType* constant_type) const;
    // Whether what a return hands back fits the function's return type, which the return statement
    // converts it to: nothing from a Void function and a value from any other; a scalar converts to any
    // non-Void scalar, a pointer to a pointer of the same pointee or to an opaque one, a null-pointer
    // literal to any pointer, any other value only to its own type. The function-level validate() of
    // both IR forms asks it of every return; InvalidKRELException naming the return otherwise.
    void validate_return_value(std::uint64_t element_id, const std::string& data,
                               const types::IType* constant_type) const;
    // The container's type; the null-pointer symbol "__tavio_nullptr" has an opaque pointer type without
    // being a container. InvalidKRELException "Type: Container <name> not found" otherwise.
    const types::IType& type(const std::string& name) const;
    // The container's type; null for a name that is no container (the null-pointer symbol included).
    const types::IType* find_type(const std::string& name) const;
    // (name, type) of every container, in no meaningful order.
    auto containers() const {
        return containers_ | std::views::transform([](const auto& entry) {
                   return std::pair<const std::string&, const types::IType&>(entry.first, *entry.second);
               });
    }
    const std::vector<std::string>& arguments() const { return arguments_; }
    const std::vector<std::string>& externals() const { return externals_; }
    bool is_argument(const std::string& name) const;
    bool is_external(const std::string& name) const;
    // Neither an argument nor an external; a name that is no container at all is transient too.
    bool is_transient(const std::string& name) const;
    // InvalidKRELException "Linkage type: <name> not found" for a name that is no external.
    LinkageType linkage_type(const std::string& name) const;
    // The symbols of the integer and Bool scalar arguments and externals.
    symbolic::SymbolSet parameters() const;

    // ---- Structures ----
    // InvalidKRELException "Structure: <name> not found".
    const types::StructureDefinition& structure(const std::string& name) const;
    // (name, definition) of every structure definition, in no meaningful order.
    auto structures() const {
        return structures_ | std::views::transform([](const auto& entry) {
                   return std::pair<const std::string&, const types::StructureDefinition&>(entry.first,
                                                                                           *entry.second);
               });
    }

    // ---- Assumptions ----
    const symbolic::Assumptions& assumptions() const { return assumptions_; }
    bool has_assumption(symbolic::Symbol symbol) const;
    // InvalidKRELException "Assumption does not exist in KREL".
    const symbolic::Assumption& assumption(symbolic::Symbol symbol) const;
    // For in-place refinement by analyses and passes.
    symbolic::Assumption& assumption(symbolic::Symbol symbol);

    // ---- Metadata ----
    const std::unordered_map<std::string, std::string>& metadata() const { return metadata_; }
    // std::out_of_range for an absent key.
    const std::string& metadata(const std::string& key) const;
    // Null for an absent key.
    const std::string* metadata_if_exists(const std::string& key) const;
    // Inserts or overwrites.
    void add_metadata(const std::string& key, const std::string& value);
    // An absent key is no error.
    void remove_metadata(const std::string& key);

protected:
    friend class builder::FunctionBuilder;

    // The builder keeps these invariants: every argument and external names a container, no name is
    // both, every external has a linkage entry.
    types::Pointer opaque_pointer_type_;
    std::uint64_t element_counter_ = 0;
    std::string name_;
    StringEnum type_;
    std::unique_ptr<types::IType> return_type_;
    std::unordered_map<std::string, std::unique_ptr<types::IType>> containers_;
    std::unordered_map<std::string, std::unique_ptr<types::StructureDefinition>> structures_;
    std::vector<std::string> arguments_;
    std::vector<std::string> externals_;
    std::unordered_map<std::string, LinkageType> linkage_types_;
    symbolic::Assumptions assumptions_;
    std::unordered_map<std::string, std::string> metadata_;
};

}  // namespace krel
