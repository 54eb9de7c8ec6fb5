// An unstructured function that a test populates the way its builder does: a vertex or an edge first,
// then the owned state or transition under it in the table, with fresh element ids. Containers are
// declared directly.
#pragma once

#include <boost/graph/adjacency_list.hpp>

#include <exception>
#include <memory>
#include <string>

#include "krel/ir/exceptions.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/unstructured/krel.h"

namespace krel::testing {

namespace cf = krel::control_flow;
namespace sym = krel::symbolic;
using krel::types::PrimitiveType;

class TestKREL : public krel::KREL {
public:
    explicit TestKREL(const std::string& type = "CPU") : KREL("f", StringEnum(type)) {}

    void declare(const std::string& name, const types::IType& type) { containers_[name] = type.clone(); }
    void declare(const std::string& name, PrimitiveType primitive) {
        declare(name, types::Scalar(primitive));
    }

    cf::State& add_state() { return add<cf::State>(); }
    cf::ReturnState& add_return(const std::string& data = "") { return add<cf::ReturnState>(data); }
    cf::ReturnState& add_constant_return(const std::string& data, PrimitiveType primitive) {
        return add<cf::ReturnState>(data, types::Scalar(primitive));
    }

    cf::InterstateEdge& add_transition(const cf::State& src, const cf::State& dst,
                                       sym::Condition condition = sym::__true__(),
                                       const cf::Assignments& assignments = {}) {
        const auto [edge, added] = boost::add_edge(src.vertex(), dst.vertex(), graph_);
        auto transition = std::make_unique<cf::InterstateEdge>(++element_counter_, DebugInfo(), edge, src,
                                                               dst, condition, assignments);
        cf::InterstateEdge& result = *transition;
        edges_.emplace(edge, std::move(transition));
        return result;
    }

    void set_start(const cf::State& state) { start_state_ = &state; }

    std::size_t num_vertices() const { return boost::num_vertices(graph_); }
    std::size_t num_edges() const { return boost::num_edges(graph_); }

private:
    template <class T, class... Args> T& add(Args&&... args) {
        const graph::Vertex vertex = boost::add_vertex(graph_);
        auto state =
            std::make_unique<T>(++element_counter_, DebugInfo(), vertex, std::forward<Args>(args)...);
        T& result = *state;
        states_.emplace(vertex, std::move(state));
        return result;
    }
};

// The message of what validate throws, or "" when it passes. Other exceptions are marked as such.
template <class Validate> std::string failure_of(Validate validate) {
    try {
        validate();
    } catch (const krel::InvalidKRELException& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other exception: ") + error.what();
    }
    return "";
}

}  // namespace krel::testing
