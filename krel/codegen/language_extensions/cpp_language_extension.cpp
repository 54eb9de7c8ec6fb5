#include "krel/codegen/language_extensions/cpp_language_extension.h"

#include <sstream>
#include <stdexcept>
#include <string_view>

#include "krel/builder/function_builder.h"
#include "krel/codegen/language_extensions/cpp_symbolic_printer.h"
#include "krel/codegen/language_extensions/tasklet_spelling.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/literal.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"

namespace krel::codegen {

namespace {

using types::PrimitiveType;

bool is_ascii_identifier(std::string_view text) {
    if (text.empty() || (text.front() >= '0' && text.front() <= '9')) {
        return false;
    }
    for (const char c : text) {
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return !builder::is_keyword(text);
}

// Identifiers joined by "::", an optional leading "::" allowed.
bool is_qualified_name(std::string_view text) {
    if (text.starts_with("::")) {
        text.remove_prefix(2);
    }
    while (true) {
        const std::size_t separator = text.find("::");
        if (!is_ascii_identifier(text.substr(0, separator))) {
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
        return is_ascii_identifier(name);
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

}  // namespace

CPPLanguageExtension::CPPLanguageExtension(const Function& function, const std::string& externals_prefix,
                                           bool cuda_mode)
    : LanguageExtension(function, externals_prefix), cuda_mode_(cuda_mode) {}

std::string CPPLanguageExtension::language() const {
    return "C++";
}

std::string CPPLanguageExtension::primitive_type(PrimitiveType prim_type) {
    switch (prim_type) {
    case PrimitiveType::Void:
        return "void";
    case PrimitiveType::Bool:
        return "bool";
    case PrimitiveType::Int8:
        return "int8_t";
    case PrimitiveType::Int16:
        return "int16_t";
    case PrimitiveType::Int32:
        return "int32_t";
    case PrimitiveType::Int64:
        return "int64_t";
    case PrimitiveType::Int128:
        return "__int128";
    case PrimitiveType::UInt8:
        return "uint8_t";
    case PrimitiveType::UInt16:
        return "uint16_t";
    case PrimitiveType::UInt32:
        return "uint32_t";
    case PrimitiveType::UInt64:
        return "uint64_t";
    case PrimitiveType::UInt128:
        return "unsigned __int128";
    case PrimitiveType::Half:
        return "_Float16";
    case PrimitiveType::BFloat:
        return "__bf16";
    case PrimitiveType::Float:
        return "float";
    case PrimitiveType::Double:
        return "double";
    case PrimitiveType::X86_FP80:
        return "long double";
    case PrimitiveType::FP128:
    case PrimitiveType::PPC_FP128:
        return "__float128";
    }
    throw std::runtime_error("Unknown primitive type");
}

std::string CPPLanguageExtension::declaration(const std::string& name, const types::IType& type,
                                              bool use_initializer, bool use_alignment) {
    std::stringstream out;
    if (const auto* scalar = dynamic_cast<const types::Scalar*>(&type)) {
        out << primitive_type(scalar->primitive_type()) << " " << name;
    } else if (const auto* array = dynamic_cast<const types::Array*>(&type)) {
        out << declaration(name + "[" + expression(array->num_elements()) + "]", array->element_type(), false,
                           false);
    } else if (const auto* pointer = dynamic_cast<const types::Pointer*>(&type)) {
        if (!pointer->has_pointee_type()) {
            out << "void*" << " " << name;
        } else {
            const types::IType& pointee = pointer->pointee_type();
            const bool needs_parentheses =
                dynamic_cast<const types::Function*>(&pointee) != nullptr ||
                dynamic_cast<const types::Array*>(&pointee) != nullptr;
            const std::string inner = needs_parentheses ? "(*" + name + ")" : "*" + name;
            out << declaration(inner, pointee, false, false);
        }
    } else if (const auto* reference = dynamic_cast<const Reference*>(&type)) {
        out << declaration("&" + name, reference->reference_type(), false, false);
    } else if (const auto* structure = dynamic_cast<const types::Structure*>(&type)) {
        if (!is_writable_structure_name(structure->name())) {
            throw std::invalid_argument("Invalid structure name: " + structure->name());
        }
        out << structure->name() << " " << name;
    } else if (const auto* function_type = dynamic_cast<const types::Function*>(&type)) {
        std::stringstream params;
        for (std::uint64_t i = 0; i < function_type->num_params(); ++i) {
            if (i > 0) {
                params << ", ";
            }
            params << declaration("", function_type->param_type(symcore::integer(static_cast<long>(i))),
                                  false, false);
        }
        if (function_type->is_var_arg()) {
            if (function_type->num_params() > 0) {
                params << ", ";
            }
            params << "...";
        }
        out << declaration(name + "(" + params.str() + ")", function_type->return_type(), false, false);
    } else {
        throw std::runtime_error("Unknown declaration type");
    }
    if (use_alignment && type.alignment() != 0) {
        out << " __attribute__((aligned(" << type.alignment() << ")))";
    }
    if (use_initializer && !type.initializer().empty()) {
        const std::string problem = data_flow::literal_problem(type.initializer(), type);
        if (!problem.empty()) {
            throw InvalidKRELException("Initializer " + type.initializer() + " of " + name + problem);
        }
        out << " = " << type.initializer();
    }
    return out.str();
}

std::string CPPLanguageExtension::type_cast(const std::string& expr, const types::IType& type) {
    return "reinterpret_cast<" + declaration("", type, false, false) + ">(" + expr + ")";
}

std::string CPPLanguageExtension::subset(const types::IType& type,
                                         const std::vector<symbolic::Expression>& indices) {
    if (indices.empty() || dynamic_cast<const types::Scalar*>(&type) != nullptr) {
        return "";
    }
    if (const auto* array = dynamic_cast<const types::Array*>(&type)) {
        const std::string index = "[" + expression(indices.front()) + "]";
        return indices.size() > 1 ? index + subset(array->element_type(), tail(indices)) : index;
    }
    if (const auto* pointer = dynamic_cast<const types::Pointer*>(&type)) {
        const std::string index = "[" + expression(indices.front()) + "]";
        return index + subset(pointer->pointee_type(), tail(indices));
    }
    if (const auto* structure = dynamic_cast<const types::Structure*>(&type)) {
        const types::StructureDefinition& definition = function_.structure(structure->name());
        // A symbolic member index would print as a member name that does not exist.
        if (!symcore::is_a<symcore::Integer>(*indices.front())) {
            throw std::invalid_argument("Structure " + structure->name() +
                                        " indexed by a non-constant member index: " +
                                        indices.front()->__str__());
        }
        const auto member = symcore::rcp_static_cast<const symcore::Integer>(indices.front());
        const types::IType& member_type = definition.member_type(member);
        const std::string access = ".member_" + expression(indices.front());
        return indices.size() > 1 ? access + subset(member_type, tail(indices)) : access;
    }
    throw std::invalid_argument("Invalid subset type");
}

std::string CPPLanguageExtension::expression(symbolic::Expression expr) {
    CPPSymbolicPrinter printer(function_, externals_prefix_);
    return printer.apply(expr);
}

std::string CPPLanguageExtension::access_node(const data_flow::AccessNode& node) {
    if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&node)) {
        const std::string& literal = constant->data();
        const std::string problem = data_flow::literal_problem(literal, constant->type());
        if (!problem.empty()) {
            throw InvalidKRELException("ConstantNode " + literal + problem);
        }
        if (symbolic::is_nullptr(symbolic::symbol(literal))) {
            return "nullptr";
        }
        return literal;
    }
    const std::string& name = node.data();
    if (function_.is_external(name)) {
        return "(&" + externals_prefix_ + name + ")";
    }
    return name;
}

std::string CPPLanguageExtension::tasklet(const data_flow::Tasklet& tasklet) {
    return tasklet_expression(tasklet, "std::isnan");
}

std::string CPPLanguageExtension::zero(PrimitiveType prim_type) {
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

}  // namespace krel::codegen
