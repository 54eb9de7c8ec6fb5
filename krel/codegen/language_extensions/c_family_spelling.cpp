#include "krel/codegen/language_extensions/c_family_spelling.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "krel/builder/function_builder.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/literal.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"

namespace krel::codegen {

namespace {

using types::PrimitiveType;

bool is_name(std::string_view text) {
    return is_ascii_identifier(text) && !builder::is_keyword(text);
}

// Identifiers joined by "::", an optional leading "::" allowed.
bool is_qualified_name(std::string_view text) {
    if (text.starts_with("::")) {
        text.remove_prefix(2);
    }
    while (true) {
        const std::size_t separator = text.find("::");
        if (!is_name(text.substr(0, separator))) {
            return false;
        }
        if (separator == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(separator + 2);
    }
}

// Structure names go into generated code verbatim; the IR lets any text name a structure, so only a
// record name or a shared pointer of one ("std::shared_ptr", "std::shared_ptr<ns::T>") is written.
bool is_writable_structure_name(std::string_view name) {
    constexpr std::string_view shared_pointer = "std::shared_ptr";
    if (!name.starts_with(shared_pointer)) {
        return is_name(name);
    }
    std::string_view rest = name.substr(shared_pointer.size());
    if (rest.empty()) {
        return true;
    }
    return rest.size() > 2 && rest.front() == '<' && rest.back() == '>' &&
           is_qualified_name(rest.substr(1, rest.size() - 2));
}

std::vector<symbolic::Expression> tail(const std::vector<symbolic::Expression>& indices) {
    return {indices.begin() + 1, indices.end()};
}

// The device memory space of a declared scalar, array or structure; arrays are never constant on their
// own, only through their element.
std::string memory_space_qualifier(const types::IType& type, bool constant_allowed) {
    const std::string storage = type.storage_type().value();
    if (storage == types::StorageType::NV_Shared().value()) {
        return "__shared__ ";
    }
    if (constant_allowed && storage == types::StorageType::NV_Constant().value()) {
        return "__constant__ ";
    }
    return "";
}

}  // namespace

bool is_ascii_identifier(std::string_view text) {
    if (text.empty() || (text.front() >= '0' && text.front() <= '9')) {
        return false;
    }
    for (const char c : text) {
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

std::string without_enclosing_parentheses(const std::string& expression) {
    if (expression.size() < 2 || expression.front() != '(' || expression.back() != ')') {
        return expression;
    }
    int depth = 0;
    for (std::size_t k = 0; k + 1 < expression.size(); ++k) {
        depth += expression[k] == '(' ? 1 : expression[k] == ')' ? -1 : 0;
        if (depth == 0) {
            return expression;
        }
    }
    return expression.substr(1, expression.size() - 2);
}

std::string c_family_declaration(LanguageExtension& extension, const std::string& name,
                                 const types::IType& type, bool use_initializer, bool use_alignment,
                                 const DeclarationRules& rules) {
    const auto qualifier = [&](bool constant_allowed) {
        return rules.memory_space_qualifiers ? memory_space_qualifier(type, constant_allowed) : std::string();
    };
    std::stringstream out;
    if (const auto* scalar = dynamic_cast<const types::Scalar*>(&type)) {
        out << qualifier(true) << extension.primitive_type(scalar->primitive_type()) << " " << name;
    } else if (const auto* array = dynamic_cast<const types::Array*>(&type)) {
        const std::string inner =
            extension.declaration(name + "[" + extension.expression(array->num_elements()) + "]",
                                  array->element_type(), false, false);
        const std::string own = qualifier(false);
        // An element in the same memory space already carries the qualifier; twice is an error.
        if (!own.empty() && !inner.starts_with(own)) {
            out << own;
        }
        out << inner;
    } else if (const auto* pointer = dynamic_cast<const types::Pointer*>(&type)) {
        if (!pointer->has_pointee_type()) {
            out << "void*"
                << " " << name;
        } else {
            const types::IType& pointee = pointer->pointee_type();
            const bool needs_parentheses = dynamic_cast<const types::Function*>(&pointee) != nullptr ||
                                           dynamic_cast<const types::Array*>(&pointee) != nullptr;
            const std::string inner = needs_parentheses ? "(*" + name + ")" : "*" + name;
            out << extension.declaration(inner, pointee, false, false);
        }
    } else if (const auto* reference = dynamic_cast<const Reference*>(&type)) {
        out << extension.declaration("&" + name, reference->reference_type(), false, false);
    } else if (const auto* structure = dynamic_cast<const types::Structure*>(&type)) {
        if (!is_writable_structure_name(structure->name())) {
            throw Traced<std::invalid_argument>("Invalid structure name: " + structure->name());
        }
        out << qualifier(true) << structure->name() << " " << name;
    } else if (const auto* function_type = dynamic_cast<const types::Function*>(&type)) {
        std::stringstream params;
        for (std::uint64_t i = 0; i < function_type->num_params(); ++i) {
            if (i > 0) {
                params << ", ";
            }
            params << extension.declaration(
                "", function_type->param_type(symcore::integer(static_cast<long>(i))), false, false);
        }
        if (function_type->is_var_arg()) {
            if (function_type->num_params() > 0) {
                params << ", ...";
            } else if (rules.variadic_without_parameters) {
                params << "...";
            }
        }
        out << extension.declaration(name + "(" + params.str() + ")", function_type->return_type(), false,
                                     false);
    } else {
        throw Traced<std::runtime_error>("Unknown declaration type");
    }
    if (use_alignment && type.alignment() != 0) {
        out << " __attribute__((aligned(" << type.alignment() << ")))";
    }
    if (use_initializer && !type.initializer().empty()) {
        const std::string problem = data_flow::literal_problem(type.initializer(), type);
        if (!problem.empty()) {
            throw InvalidKRELException("Initializer " + type.initializer() + " of " + name + problem);
        }
        out << " = " << c_family_literal(type.initializer(), type);
    }
    return out.str();
}

std::string c_family_subset(LanguageExtension& extension, const types::IType& type,
                            const std::vector<symbolic::Expression>& indices) {
    if (indices.empty() || dynamic_cast<const types::Scalar*>(&type) != nullptr) {
        return "";
    }
    if (const auto* array = dynamic_cast<const types::Array*>(&type)) {
        const std::string index = "[" + extension.expression(indices.front()) + "]";
        return indices.size() > 1 ? index + extension.subset(array->element_type(), tail(indices)) : index;
    }
    if (const auto* pointer = dynamic_cast<const types::Pointer*>(&type)) {
        const std::string index = "[" + extension.expression(indices.front()) + "]";
        return index + extension.subset(pointer->pointee_type(), tail(indices));
    }
    if (const auto* structure = dynamic_cast<const types::Structure*>(&type)) {
        const types::StructureDefinition& definition = extension.function().structure(structure->name());
        // A symbolic member index would print as a member name that does not exist.
        if (!symcore::is_a<symcore::Integer>(*indices.front())) {
            throw Traced<std::invalid_argument>(
                "Structure " + structure->name() +
                " indexed by a non-constant member index: " + indices.front()->__str__());
        }
        const auto member = symcore::rcp_static_cast<const symcore::Integer>(indices.front());
        const types::IType& member_type = definition.member_type(member);
        const std::string access = ".member_" + extension.expression(indices.front());
        return indices.size() > 1 ? access + extension.subset(member_type, tail(indices)) : access;
    }
    throw Traced<std::invalid_argument>("Invalid subset type");
}

namespace {

// A floating-point constant written as an integer that a double does not hold exactly (more than 15
// digits, INT64_MAX, UINT64_MAX) as the floating constant of the same digits: C would convert the integer
// to the same value, and clang says so on the user's standard error at every compile.
std::optional<std::string> floating_spelling_of_integer(const std::string& text, const types::IType& type) {
    const types::PrimitiveType kind = type.primitive_type();
    if (type.type_id() != types::TypeID::Scalar ||
        (kind != types::PrimitiveType::Half && kind != types::PrimitiveType::BFloat &&
         kind != types::PrimitiveType::Float && kind != types::PrimitiveType::Double)) {
        return std::nullopt;
    }
    if (text == "INT64_MAX") {
        return "9223372036854775807.0";
    }
    if (text == "UINT64_MAX") {
        return "18446744073709551615.0";
    }
    const std::size_t start = !text.empty() && (text.front() == '-' || text.front() == '+') ? 1 : 0;
    const bool digits =
        text.size() > start && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || text.size() - start <= 15) {
        return std::nullopt;
    }
    return text + ".0";
}

}  // namespace

std::string c_family_literal(const std::string& text, const types::IType& type) {
    const std::optional<data_flow::WideLiteralValue> wide = data_flow::wide_literal_value(text, type);
    if (!wide || wide->fits_native_literal) {
        // C reads -9223372036854775808 as the negation of an unsigned 2^63, which is 2^63 again.
        if (text == "-9223372036854775808") {
            return "(-9223372036854775807 - 1)";
        }
        return floating_spelling_of_integer(text, type).value_or(text);
    }
    const char* name =
        type.primitive_type() == types::PrimitiveType::Int128 ? "__int128" : "unsigned __int128";
    std::ostringstream out;
    out << "((" << name << ")(((unsigned __int128)0x" << std::hex << wide->high << "ull << 64) | 0x"
        << wide->low << "ull))";
    return out.str();
}

std::string c_family_access_node(const LanguageExtension& extension, const data_flow::AccessNode& node,
                                 std::string_view null_pointer, bool prefix_externals) {
    if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&node)) {
        const std::string& literal = constant->data();
        const std::string problem = data_flow::literal_problem(literal, constant->type());
        if (!problem.empty()) {
            throw InvalidKRELException("ConstantNode " + literal + problem);
        }
        if (symbolic::is_nullptr(symbolic::symbol(literal))) {
            return std::string(null_pointer);
        }
        return c_family_literal(literal, constant->type());
    }
    const std::string& name = node.data();
    if (extension.function().is_external(name)) {
        return "(&" + (prefix_externals ? extension.externals_prefix() : std::string()) + name + ")";
    }
    return name;
}

std::string cpp_style_cast(LanguageExtension& extension, const std::string& expr, const types::IType& type) {
    return "reinterpret_cast<" + extension.declaration("", type, false, false) + ">(" + expr + ")";
}

std::string primitive_type_name(PrimitiveType prim_type, PrimitiveNames names) {
    struct Names {
        PrimitiveType type;
        const char* fixed_width;
        const char* c;
    };
    static constexpr Names table[] = {
        {PrimitiveType::Void, "void", "void"},
        {PrimitiveType::Bool, "bool", "bool"},
        {PrimitiveType::Int8, "int8_t", "signed char"},
        {PrimitiveType::Int16, "int16_t", "short"},
        {PrimitiveType::Int32, "int32_t", "int"},
        {PrimitiveType::Int64, "int64_t", "long long"},
        {PrimitiveType::Int128, "__int128", "__int128"},
        {PrimitiveType::UInt8, "uint8_t", "unsigned char"},
        {PrimitiveType::UInt16, "uint16_t", "unsigned short"},
        {PrimitiveType::UInt32, "uint32_t", "unsigned int"},
        {PrimitiveType::UInt64, "uint64_t", "unsigned long long"},
        {PrimitiveType::UInt128, "unsigned __int128", "unsigned __int128"},
        {PrimitiveType::Half, "_Float16", "_Float16"},
        {PrimitiveType::BFloat, "__bf16", "__bf16"},
        {PrimitiveType::Float, "float", "float"},
        {PrimitiveType::Double, "double", "double"},
        {PrimitiveType::X86_FP80, "long double", "long double"},
        {PrimitiveType::FP128, "__float128", "__float128"},
        {PrimitiveType::PPC_FP128, "__float128", "__float128"},
    };
    for (const Names& row : table) {
        if (row.type != prim_type) {
            continue;
        }
        if (names == PrimitiveNames::Device && prim_type == PrimitiveType::Half) {
            return "__fp16";
        }
        return names == PrimitiveNames::FixedWidth ? row.fixed_width : row.c;
    }
    throw Traced<std::runtime_error>("Unknown primitive type");
}

std::string host_zero(PrimitiveType prim_type) {
    switch (prim_type) {
    case PrimitiveType::Void:
        throw InvalidKRELException("No zero for void type possible");
    case PrimitiveType::Bool:
        return "false";
    case PrimitiveType::Int8:
    case PrimitiveType::Int16:
    case PrimitiveType::Int32:
    case PrimitiveType::Int128:
        return "0";
    case PrimitiveType::Int64:
        return "0ll";
    case PrimitiveType::UInt8:
    case PrimitiveType::UInt16:
    case PrimitiveType::UInt32:
    case PrimitiveType::UInt128:
        return "0u";
    case PrimitiveType::UInt64:
        return "0ull";
    case PrimitiveType::Float:
        return "0.0f";
    case PrimitiveType::Double:
        return "0.0";
    case PrimitiveType::X86_FP80:
        return "0.0l";
    default:
        break;
    }
    throw InvalidKRELException("Currently unsupported");
}

std::string device_zero(PrimitiveType prim_type) {
    switch (prim_type) {
    case PrimitiveType::Void:
        throw InvalidKRELException("No zero for void type possible");
    case PrimitiveType::UInt128:
        return "0";
    case PrimitiveType::Half:
        return "(__fp16)0.0f";
    case PrimitiveType::BFloat:
        return "(__bf16)0.0f";
    case PrimitiveType::FP128:
    case PrimitiveType::PPC_FP128:
        return "0.0";
    default:
        break;
    }
    // The remaining kinds have the host literals; values outside the enumeration get a double zero.
    if (static_cast<int>(prim_type) > static_cast<int>(PrimitiveType::PPC_FP128)) {
        return "0.0";
    }
    return host_zero(prim_type);
}

}  // namespace krel::codegen
