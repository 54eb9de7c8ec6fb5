// Memory that the generated code allocates and releases: alloca, malloc and calloc hand the new address to
// the access node of a pointer container through "_ret"; free takes the pointer at "_ptr".
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "krel/library_nodes/stdlib/stdlib_node.h"

namespace krel::stdlib {

// Stack memory of `size` bytes.
class AllocaNode : public ExpressionsNode<AllocaNode, 1> {
public:
    static const StringEnum& code_constant() { return LibraryNodeType_Alloca; }
    static constexpr std::array<const char*, 1> json_keys{"size"};

    AllocaNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, symbolic::Expression size);
    const symbolic::Expression& size() const { return expressions()[0]; }
};

// Heap memory of `size` bytes.
class MallocNode : public ExpressionsNode<MallocNode, 1> {
public:
    static const StringEnum& code_constant() { return LibraryNodeType_Malloc; }
    static constexpr std::array<const char*, 1> json_keys{"size"};

    MallocNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, symbolic::Expression size);
    const symbolic::Expression& size() const { return expressions()[0]; }
    // "Malloc(" the size ")".
    std::string toStr() const override;
};

// Zero-filled heap memory for `num` elements of `size` bytes each.
class CallocNode : public ExpressionsNode<CallocNode, 2> {
public:
    static const StringEnum& code_constant() { return LibraryNodeType_Calloc; }
    static constexpr std::array<const char*, 2> json_keys{"num", "size"};

    CallocNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, symbolic::Expression num, symbolic::Expression size);
    const symbolic::Expression& num() const { return expressions()[0]; }
    const symbolic::Expression& size() const { return expressions()[1]; }
};

class FreeNode : public ExpressionsNode<FreeNode, 0> {
public:
    static const StringEnum& code_constant() { return LibraryNodeType_Free; }
    static constexpr std::array<const char*, 0> json_keys{};

    FreeNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
             data_flow::DataFlowGraph& parent);
    // The pointer at "_ptr" is invalid after the call.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
};

}  // namespace krel::stdlib
