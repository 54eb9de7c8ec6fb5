// The host C++ spelling of types, declarations, casts, subscripts, access nodes, tasklets and zero
// literals; symbolic expressions go through CPPSymbolicPrinter. The code generator owns one, and the
// symbolic printer builds a short-lived one to spell the type inside "sizeof(".
#pragma once

#include <string>
#include <vector>

#include "krel/codegen/language_extensions/language_extension.h"

namespace krel::codegen {

class CPPLanguageExtension : public LanguageExtension {
public:
    // `cuda_mode` is set for the "cuda" target; host spellings do not depend on it.
    CPPLanguageExtension(const Function& function, const std::string& externals_prefix,
                         bool cuda_mode = false);

    bool cuda_mode() const { return cuda_mode_; }

    // "C++".
    std::string language() const override;
    // std::runtime_error "Unknown primitive type" outside the enumeration.
    std::string primitive_type(types::PrimitiveType prim_type) override;
    // Scalars, arrays, pointers, references, structures and function types; std::runtime_error "Unknown
    // declaration type" for any other class. A structure is written by its name, which must be a C
    // identifier or a std::shared_ptr form (std::invalid_argument "Invalid structure name: <name>").
    // The initializer, when asked for, must be a literal of the type (InvalidKRELException otherwise).
    std::string declaration(const std::string& name, const types::IType& type, bool use_initializer,
                            bool use_alignment) override;
    // "reinterpret_cast<T >(expr)" for every kind of type.
    std::string type_cast(const std::string& expr, const types::IType& type) override;
    // "[i][j]" through arrays and pointers, ".member_k" into structures, where k must be an integer
    // constant naming a member; std::invalid_argument "Invalid subset type" for a type that cannot be
    // indexed (references, function types, tensors).
    std::string subset(const types::IType& type, const std::vector<symbolic::Expression>& indices) override;
    std::string expression(symbolic::Expression expr) override;
    // A constant's literal (after checking it against the constant's type; "nullptr" for the null-pointer
    // symbol), "(&" prefix name ")" for an external container, else the container's name.
    std::string access_node(const data_flow::AccessNode& node) override;
    std::string tasklet(const data_flow::Tasklet& tasklet) override;
    // InvalidKRELException "No zero for void type possible" for Void, "Currently unsupported" for the
    // half, bfloat and 128-bit floating kinds and values outside the enumeration.
    std::string zero(types::PrimitiveType prim_type) override;

private:
    bool cuda_mode_;
};

}  // namespace krel::codegen
