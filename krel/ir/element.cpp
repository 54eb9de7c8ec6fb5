#include "krel/ir/element.h"

#include "krel/ir/exceptions.h"

namespace krel {

const char* element_type_to_string(ElementType type) {
    switch (type) {
    case ElementType_State:
        return "state";
    case ElementType_InterstateEdge:
        return "interstate_edge";
    case ElementType_AccessNode:
        return "access_node";
    case ElementType_ConstantNode:
        return "constant_node";
    case ElementType_Tasklet:
        return "tasklet";
    case ElementType_LibraryNode:
        return "library_node";
    case ElementType_Memlet:
        return "memlet";
    case ElementType_Return:
        return "return";
    case ElementType_Block:
        return "block";
    case ElementType_Sequence:
        return "sequence";
    case ElementType_AssignmentBlock:
        return "assignment_block";
    case ElementType_IfElse:
        return "if_else";
    case ElementType_While:
        return "while";
    case ElementType_Continue:
        return "continue";
    case ElementType_Break:
        return "break";
    case ElementType_For:
        return "for";
    case ElementType_Map:
        return "map";
    case ElementType_Reduce:
        return "reduce";
    }
    throw InvalidKRELException("Element: Unknown element type");
}

// Every element has a location object of its own, even an empty one: Python's views of it are tied to
// the element by its address, so set_debug_info changes it in place and the views stay valid.
Element::Element(std::uint64_t element_id, const DebugInfo& debug_info)
    : element_id_(element_id), debug_info_(new DebugInfo(debug_info)) {}

const DebugInfo& Element::debug_info() const {
    return *debug_info_;
}

void Element::replace(const symbolic::ExpressionMap& replacements) {
    for (const auto& [old_expression, new_expression] : replacements) {
        replace(old_expression, new_expression);
    }
}

void Element::set_debug_info(const DebugInfo& debug_info) {
    *debug_info_ = debug_info;
}

}  // namespace krel
