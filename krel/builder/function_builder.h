// The base of every builder: what it edits of a function whatever the form of its body. Element ids
// come from the function's counter, which only a builder advances. Every container and structure the
// function holds comes in through here, so this is where names are checked before they can reach
// generated C++, JSON or DOT text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/function.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::builder {

// Refuses a name that could not stand as a C identifier in generated code or would not read back as its
// own symbol: InvalidKRELException "<kind> name <name> contains a dot", "... is a keyword" and the like.
// Bytes outside ASCII are accepted. The kinds are "Container", "Function", "Program", "Connector",
// "Induction variable", "Reduction container" and "Assignment symbol". Names beginning with
// generated_name_prefix (in any case) are the generated code's own and refused: "... begins with the
// reserved prefix __tavio_"; so are the names generated code uses from the C library (int64_t, INT64_MIN,
// memcpy, malloc, printf, std, ...): "... is reserved: generated code uses it from the C library".
void check_name(const std::string& name, const char* kind = "Container");
// check_name for the name of a program, which becomes a function with C linkage: "main" is refused too
// ("Function name main is reserved"), since no C++ compiler takes a function of that name, and so is a
// function the C library headers of generated code declare (printf, memcpy, strlen, sqrt, sqrtf, ...):
// "Function name <name> is reserved: the C library headers of generated code declare it". The Python
// builder names it a "Program".
void check_function_name(const std::string& name, const char* kind = "Function");
// Every name the generated code declares or calls besides the program's own begins with this prefix.
inline constexpr std::string_view generated_name_prefix = "__tavio_";
// A keyword of C or C++, which no name in generated code may be.
bool is_keyword(std::string_view name);

class FunctionBuilder {
public:
    virtual Function& function() const = 0;
    virtual ~FunctionBuilder() = default;

    // The type, argument position, linkage and assumption of old_name pass to new_name, which must be a
    // valid name that no container uses. A builder of a function with a body also renames the uses.
    // InvalidKRELException "Container <old> does not exist", "Container <new> already exists" or a
    // name-check message; nothing changes then. Renaming a container to its own name changes nothing.
    virtual void rename_container(const std::string& old_name, const std::string& new_name) const;
    // Substitutes in the return type, every container type and every structure definition; assumptions,
    // names and metadata stay as they are.
    virtual void replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression);
    virtual void replace_symbols(const symbolic::ExpressionMap& replacements);

    // Advances the counter and returns its new value.
    std::size_t new_element_id() const;
    // Reserves the ids counter + 1 to counter + n and returns the first. InvalidKRELException, the counter
    // unchanged, when that passes largest_element_id (function.h).
    std::size_t new_element_id_batch(std::size_t n) const;
    // Restores a stored counter (the JSON reader); InvalidKRELException above largest_element_id.
    void set_element_counter(std::size_t value);

    void set_return_type(const types::IType& type) const;
    // Replaces every assumption of the function by those of `source`, which should declare the same
    // containers: a copy made through the file format keeps only the assumptions its types imply.
    void copy_assumptions(const Function& source) const;
    void update_tasklet(data_flow::Tasklet& tasklet, data_flow::TaskletCode code);

    // ---- Containers ----
    // Stores a clone of the type under the name. An argument is appended to the argument list, an
    // external to the external list with linkage 0; a container of a symbol type gets the assumption of
    // its type unless its symbol has one. InvalidKRELException for a tensor type, for both flags, for a
    // bad name or a name in use; nothing is stored then.
    const types::IType& add_container(const std::string& name, const types::IType& type,
                                      bool is_argument = false, bool is_external = false) const;
    // An external with the given linkage and no assumption; tensor types are not refused here.
    const types::IType& add_external(const std::string& name, const types::IType& type,
                                     LinkageType linkage) const;
    // Only a transient container can go; the scalar symbol's assumption goes with it. Uses in the body
    // are not looked for. InvalidKRELException "Container <name> is not transient" or "... does not exist".
    void remove_container(const std::string& name) const;
    // InvalidKRELException "Container <name> does not exist".
    void change_type(const std::string& name, const types::IType& type) const;
    // prefix + "0", "1", ...: the first that no container uses. The result is not name-checked.
    std::string find_new_name(std::string prefix) const;

    // ---- Structures ----
    // A new empty definition. InvalidKRELException "Structure <name> already exists".
    types::StructureDefinition& add_structure(const std::string& name, bool is_packed) const;
    // The packed record of vector_size elements named "__tavio_vec_<primitive type>_<size>", defined on
    // first use; the caller adds containers of the returned type itself.
    std::unique_ptr<types::Structure> create_vector_type(const types::Scalar& element_type,
                                                         std::size_t vector_size);
};

}  // namespace krel::builder
