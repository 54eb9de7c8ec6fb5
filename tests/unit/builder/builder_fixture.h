// What the builder tests share: a function built from scratch through the builder, and the message of
// what an edit throws.
#pragma once

#include <exception>
#include <memory>
#include <string>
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

}  // namespace krel::testing
