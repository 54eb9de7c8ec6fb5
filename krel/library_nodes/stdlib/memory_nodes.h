// Block copies and fills: memcpy and memmove copy `count` bytes from "_src" to "_dst", memset writes
// `num` bytes of `value` at "_ptr". The pointers arrive as input values; the write through "_dst" or
// "_ptr" is the node's side effect.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "krel/library_nodes/stdlib/stdlib_node.h"

namespace krel::stdlib {

class MemcpyNode : public ExpressionsNode<MemcpyNode, 1> {
public:
    static const StringEnum& code_constant() { return LibraryNodeType_Memcpy; }
    static constexpr std::array<const char*, 1> json_keys{"count"};

    MemcpyNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, symbolic::Expression count);
    const symbolic::Expression& count() const { return expressions()[0]; }
    // "Memcpy(n: " the count ")".
    std::string toStr() const override;
    // "_dst" is written in full, "_src" only read, and neither pointer is kept.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
};

// Its ranges may overlap, so it promises nothing about its pointers.
class MemmoveNode : public ExpressionsNode<MemmoveNode, 1> {
public:
    static const StringEnum& code_constant() { return LibraryNodeType_Memmove; }
    static constexpr std::array<const char*, 1> json_keys{"count"};

    MemmoveNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                data_flow::DataFlowGraph& parent, symbolic::Expression count);
    const symbolic::Expression& count() const { return expressions()[0]; }
};

class MemsetNode : public ExpressionsNode<MemsetNode, 2> {
public:
    static const StringEnum& code_constant() { return LibraryNodeType_Memset; }
    static constexpr std::array<const char*, 2> json_keys{"value", "num"};

    MemsetNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, symbolic::Expression value, symbolic::Expression num);
    const symbolic::Expression& value() const { return expressions()[0]; }
    const symbolic::Expression& num() const { return expressions()[1]; }
    // "Memset(n: " num ", v: " value ")".
    std::string toStr() const override;
    // "_ptr" is written in full and not kept.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
};

}  // namespace krel::stdlib
