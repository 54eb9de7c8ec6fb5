// Small graphs for the data-flow tests: a function whose containers a test declares directly, and a
// graph that adds nodes and memlets the way the builder does (a vertex or edge first, then the owned
// element in the map), with fresh element ids.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"

namespace krel::testing {

namespace df = krel::data_flow;
namespace sym = krel::symbolic;
using krel::types::PrimitiveType;

class TestFunction : public krel::Function {
public:
    TestFunction() : Function("f", krel::FunctionType_CPU) {}

    void declare(const std::string& name, const krel::types::IType& type) {
        containers_[name] = type.clone();
    }
    void declare(const std::string& name, PrimitiveType primitive) {
        declare(name, krel::types::Scalar(primitive));
    }
};

// A library node with nothing of its own, for the base-class rules.
class TestLibraryNode : public df::LibraryNode {
public:
    TestLibraryNode(std::size_t id, const krel::DebugInfo& info, krel::graph::Vertex vertex,
                    df::DataFlowGraph& graph, const std::vector<std::string>& outputs,
                    const std::vector<std::string>& inputs, bool side_effect)
        : LibraryNode(id, info, vertex, graph, krel::StringEnum("TestNode"), outputs, inputs, side_effect,
                      krel::StringEnum("")) {}

    void replace(sym::Expression, sym::Expression) override {}
    using Element::replace;
    std::unique_ptr<df::DataFlowNode> clone(std::size_t id, krel::graph::Vertex vertex,
                                            df::DataFlowGraph& graph) const override {
        return std::make_unique<TestLibraryNode>(id, debug_info(), vertex, graph, outputs(), inputs(),
                                                 side_effect());
    }
    sym::SymbolSet symbols() const override { return {}; }
};

class TestGraph : public df::DataFlowGraph {
public:
    TestGraph() : DataFlowGraph(nullptr) {}

    // Builds T from a fresh id, no debug info, a new vertex, `parent` and the remaining arguments.
    template <class T, class... Args> T& add_node_with_parent(df::DataFlowGraph& parent, Args&&... args) {
        const krel::graph::Vertex vertex = boost::add_vertex(graph_);
        auto node =
            std::make_unique<T>(next_id_++, krel::DebugInfo(), vertex, parent, std::forward<Args>(args)...);
        T& result = *node;
        nodes_.emplace(vertex, std::move(node));
        return result;
    }
    template <class T, class... Args> T& add_node(Args&&... args) {
        return add_node_with_parent<T>(*this, std::forward<Args>(args)...);
    }

    df::AccessNode& access(const std::string& data) { return add_node<df::AccessNode>(data); }
    df::ConstantNode& constant(const std::string& literal, const krel::types::IType& type) {
        return add_node<df::ConstantNode>(literal, type);
    }
    df::ConstantNode& constant(const std::string& literal, PrimitiveType primitive) {
        return constant(literal, krel::types::Scalar(primitive));
    }
    df::Tasklet& tasklet(df::TaskletCode code, const std::vector<std::string>& inputs) {
        return add_node<df::Tasklet>(code, "_out", inputs);
    }
    TestLibraryNode& library_node(const std::vector<std::string>& outputs,
                                  const std::vector<std::string>& inputs, bool side_effect = false) {
        return add_node<TestLibraryNode>(outputs, inputs, side_effect);
    }

    df::Memlet& memlet(df::DataFlowNode& src, const std::string& src_conn, df::DataFlowNode& dst,
                       const std::string& dst_conn, const std::vector<sym::Expression>& subset,
                       const krel::types::IType& base_type) {
        const auto [edge, added] = boost::add_edge(src.vertex(), dst.vertex(), graph_);
        auto memlet = std::make_unique<df::Memlet>(next_id_++, krel::DebugInfo(), edge, *this, src, src_conn,
                                                   dst, dst_conn, subset, base_type);
        df::Memlet& result = *memlet;
        memlets_.emplace(edge, std::move(memlet));
        return result;
    }
    // A scalar element moved between an access node and a code-node connector, in either direction.
    df::Memlet& read(df::DataFlowNode& src, df::DataFlowNode& dst, const std::string& dst_conn,
                     PrimitiveType primitive = PrimitiveType::Double) {
        return memlet(src, "void", dst, dst_conn, {}, krel::types::Scalar(primitive));
    }
    df::Memlet& write(df::DataFlowNode& src, const std::string& src_conn, df::DataFlowNode& dst,
                      PrimitiveType primitive = PrimitiveType::Double) {
        return memlet(src, src_conn, dst, "void", {}, krel::types::Scalar(primitive));
    }

private:
    std::size_t next_id_ = 1;
};

// The message of what validate throws, or "" when it passes. Other exceptions are marked as such.
template <class Validated>
std::string validation_message(const Validated& element, const krel::Function& function) {
    try {
        element.validate(function);
    } catch (const krel::InvalidKRELException& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other exception: ") + error.what();
    }
    return "";
}

}  // namespace krel::testing
