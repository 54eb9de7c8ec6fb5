// What the builder tests share: a function built from scratch through the builder, the message of what
// an edit throws, and the control-flow tree written as compact text: the shape the builder and the
// structuring made, with a "!" wherever a node's parent link does not name the node that holds it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/exceptions.h"

namespace krel::testing {

// The message of the InvalidKRELException that edit throws, "" when it throws nothing. Other exceptions
// are marked as such.
template <class Edit> std::string refusal_of(Edit edit) {
    try {
        edit();
    } catch (const krel::InvalidKRELException& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other exception: ") + error.what();
    }
    return "";
}

// A new owned CPU function named "f".
inline builder::StructuredKRELBuilder new_builder() {
    return builder::StructuredKRELBuilder("f", FunctionType_CPU);
}

// A library node with nothing of its own but its connectors and side-effect flag, so that the base
// class's edge-removal rules decide.
class TestLibraryNode : public data_flow::LibraryNode {
public:
    TestLibraryNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex,
                    data_flow::DataFlowGraph& graph, const std::vector<std::string>& outputs,
                    const std::vector<std::string>& inputs, bool side_effect = false)
        : LibraryNode(id, info, vertex, graph, StringEnum("TestNode"), outputs, inputs, side_effect,
                      StringEnum("")) {}

    void replace(symbolic::Expression, symbolic::Expression) override {}
    using Element::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        return std::make_unique<TestLibraryNode>(id, debug_info(), vertex, graph, outputs(), inputs(),
                                                 side_effect());
    }
    symbolic::SymbolSet symbols() const override { return {}; }
};

// Puts a node of a class that the builder has no adder for into a graph the way the builder adds its own
// (a vertex first, then the owned node under it), with a fresh id from the builder. The graph's members
// are reached through member pointers formed in this derived class.
class GraphAccess : public data_flow::DataFlowGraph {
public:
    template <class T, class... Args>
    static T& add(const builder::FunctionBuilder& builder, data_flow::DataFlowGraph& graph, Args&&... args) {
        graph::Graph& boost_graph = graph.*(&GraphAccess::graph_);
        NodeMap& nodes = graph.*(&GraphAccess::nodes_);
        const graph::Vertex vertex = boost::add_vertex(boost_graph);
        auto node = std::make_unique<T>(builder.new_element_id(), DebugInfo(), vertex, graph,
                                        std::forward<Args>(args)...);
        T& result = *node;
        nodes.emplace(vertex, std::move(node));
        return result;
    }
};

namespace tree_text_detail {

namespace scf = structured_control_flow;

inline std::string text(const symbolic::Expression& e) {
    return e.is_null() ? "null" : symcore::str(*e);
}

inline std::string node_text(const scf::ControlFlowNode& node, const scf::ControlFlowNode* parent);

inline std::string sequence_text(const scf::Sequence& sequence) {
    std::string result = "[";
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        result += (i == 0 ? "" : ", ") + node_text(sequence.at(i), &sequence);
    }
    return result + "]";
}

inline std::string body_text(const scf::Sequence& body, const scf::ControlFlowNode& owner) {
    return (body.get_parent() == &owner ? "" : "!") + sequence_text(body);
}

inline std::string node_text(const scf::ControlFlowNode& node, const scf::ControlFlowNode* parent) {
    std::string result = node.get_parent() == parent ? "" : "!";
    switch (node.element_type()) {
    case ElementType_Sequence:
        return result + sequence_text(static_cast<const scf::Sequence&>(node));
    case ElementType_Block:
        return result + "block";
    case ElementType_AssignmentBlock: {
        std::vector<std::string> entries;
        for (const auto& [symbol, expression] :
             static_cast<const scf::AssignmentBlock&>(node).assignments()) {
            entries.push_back(text(symbol) + " := " + text(expression));
        }
        std::sort(entries.begin(), entries.end());
        result += "assign(";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            result += (i == 0 ? "" : ", ") + entries[i];
        }
        return result + ")";
    }
    case ElementType_IfElse: {
        const auto& if_else = static_cast<const scf::IfElse&>(node);
        result += "if(";
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            const auto [branch, condition] = if_else.at(i);
            result += (i == 0 ? "" : "; ") + text(condition) + ": " + body_text(branch, node);
        }
        return result + ")";
    }
    case ElementType_While:
        return result + "while" + body_text(static_cast<const scf::While&>(node).root(), node);
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce: {
        const auto& loop = static_cast<const scf::StructuredLoop&>(node);
        const char* kind = node.element_type() == ElementType_For   ? "for "
                           : node.element_type() == ElementType_Map ? "map "
                                                                    : "reduce ";
        return result + kind + text(loop.indvar()) + body_text(loop.root(), node);
    }
    case ElementType_Continue:
        return result + "continue";
    case ElementType_Break:
        return result + "break";
    case ElementType_Return: {
        const auto& ret = static_cast<const scf::Return&>(node);
        return result + (ret.is_constant() ? "return const " : "return ") + ret.data();
    }
    default:
        return result + "?";
    }
}

// With `dataflow`, the ids of every block's data-flow nodes and memlets follow the block's.
inline void collect_ids(const scf::ControlFlowNode& node, std::vector<std::uint64_t>& ids, bool dataflow) {
    ids.push_back(node.element_id());
    switch (node.element_type()) {
    case ElementType_Block:
        if (dataflow) {
            const auto& graph = static_cast<const scf::Block&>(node).dataflow();
            for (const auto& element : graph.nodes()) {
                ids.push_back(element.element_id());
            }
            for (const auto& memlet : graph.edges()) {
                ids.push_back(memlet.element_id());
            }
        }
        break;
    case ElementType_Sequence: {
        const auto& sequence = static_cast<const scf::Sequence&>(node);
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            collect_ids(sequence.at(i), ids, dataflow);
        }
        break;
    }
    case ElementType_IfElse: {
        const auto& if_else = static_cast<const scf::IfElse&>(node);
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            collect_ids(if_else.at(i).first, ids, dataflow);
        }
        break;
    }
    case ElementType_While:
        collect_ids(static_cast<const scf::While&>(node).root(), ids, dataflow);
        break;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        collect_ids(static_cast<const scf::StructuredLoop&>(node).root(), ids, dataflow);
        break;
    default:
        break;
    }
}

}  // namespace tree_text_detail

// The subtree as text; the node itself must have the given parent (null for a root).
inline std::string tree_text(const structured_control_flow::ControlFlowNode& node,
                             const structured_control_flow::ControlFlowNode* parent = nullptr) {
    return tree_text_detail::node_text(node, parent);
}

inline std::string tree_text(const StructuredKREL& function) {
    return tree_text(function.root());
}

// Element ids of the control-flow nodes in pre-order; with `dataflow` also those of the blocks' graphs.
inline std::vector<std::uint64_t> tree_ids(const structured_control_flow::ControlFlowNode& node,
                                           bool dataflow = false) {
    std::vector<std::uint64_t> ids;
    tree_text_detail::collect_ids(node, ids, dataflow);
    return ids;
}

}  // namespace krel::testing
