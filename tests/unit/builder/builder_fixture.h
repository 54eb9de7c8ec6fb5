// What the builder tests share: a function built from scratch through the builder, and the message of
// what an edit throws.
#pragma once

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

}  // namespace krel::testing
