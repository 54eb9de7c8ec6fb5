// What the C++, C, CUDA and HIP language extensions spell alike, written once: declarations (with the
// structure-name rule and the initializer check, so no extension writes a name or literal the IR could
// smuggle in), subscripts, access-node operands, casts and the zero literals. Each helper reaches the
// other spellings through the extension's virtual slots, so an extension's own type names and
// expressions appear at every level.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "krel/codegen/language_extensions/language_extension.h"

namespace krel::codegen {

// How the declarations of one language differ.
struct DeclarationRules {
    // A variadic function type without parameters gets "..." (C++, CUDA, HIP) or an empty list (C).
    bool variadic_without_parameters = true;
    // Scalars, arrays and structures in "NV_Shared" storage get "__shared__ ", scalars and structures in
    // "NV_Constant" storage "__constant__ " (CUDA, HIP). An array whose element already carries the
    // same qualifier does not repeat it.
    bool memory_space_qualifiers = false;
};

// A declarator without the final ";". The alignment attribute and the initializer apply at the
// outermost level only; an initializer must be a literal of the type (InvalidKRELException otherwise),
// a structure name a C identifier or a std::shared_ptr form (std::invalid_argument "Invalid structure
// name: <name>"). std::runtime_error "Unknown declaration type" for a type of any other class.
std::string c_family_declaration(LanguageExtension& extension, const std::string& name,
                                 const types::IType& type, bool use_initializer, bool use_alignment,
                                 const DeclarationRules& rules);

// "[i][j]" through arrays and pointers, ".member_k" into structures, where k must be an integer constant
// naming a member; std::invalid_argument "Invalid subset type" for a type that cannot be indexed.
std::string c_family_subset(LanguageExtension& extension, const types::IType& type,
                            const std::vector<symbolic::Expression>& indices);

// A literal that data_flow::literal_problem accepts for `type`, as generated code writes it: the text
// itself, or, for an Int128 or UInt128 value that C has no literal for (the 128-bit limit names, values
// beyond 64 bits), the value composed of its two halves:
// "((__int128)(((unsigned __int128)0x8000000000000000ull << 64) | 0x0ull))".
std::string c_family_literal(const std::string& text, const types::IType& type);

// A constant's literal after checking it against the constant's type (`null_pointer` for the IR's
// null-pointer symbol), "(&" [prefix] name ")" for an external container, else the container's name.
std::string c_family_access_node(const LanguageExtension& extension, const data_flow::AccessNode& node,
                                 std::string_view null_pointer, bool prefix_externals);

// "reinterpret_cast<T >(expr)".
std::string cpp_style_cast(LanguageExtension& extension, const std::string& expr, const types::IType& type);

// Letters, digits and "_", not starting with a digit (keywords included).
bool is_ascii_identifier(std::string_view text);

// An expression for the parentheses of an if, with one pair that encloses the whole of it dropped: clang
// warns of "if ((a == b))", the spelling that silences its warning of an assignment meant as a comparison.
std::string without_enclosing_parentheses(const std::string& expression);

// The scalar type names: the fixed-width names of C++, or the C names of C and of device code, which
// differ in Half ("_Float16", "__fp16"). UInt8 is "unsigned char" in C: plain char is signed on the
// machines we build for. std::runtime_error "Unknown primitive type" outside the enumeration.
enum class PrimitiveNames { FixedWidth, C, Device };
std::string primitive_type_name(types::PrimitiveType prim_type, PrimitiveNames names);

// The zero literals of host code (C++, C): InvalidKRELException "No zero for void type possible" for Void,
// "Currently unsupported" for the half, bfloat and 128-bit floating kinds and values outside the
// enumeration.
std::string host_zero(types::PrimitiveType prim_type);

// The zero literals of device code (CUDA, HIP): every kind but Void, the half and bfloat zeros as casts
// of a float literal to the spelled type, so they need no header.
std::string device_zero(types::PrimitiveType prim_type);

}  // namespace krel::codegen
