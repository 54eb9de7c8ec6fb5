// The standard-library nodes: one call of a C library routine or compiler built-in each, never lowered
// into loops but printed as that call by their dispatchers. Their parameters are a few symbolic
// expressions (byte counts, a fill value) held in a fixed order, which is also the order of their
// constructor arguments; substitution, symbols and cloning work on that list alike for every node.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/symbolic/symbolic.h"

namespace krel::stdlib {

class StdlibNode : public data_flow::LibraryNode {
public:
    StdlibNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, const StringEnum& code,
               const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
               bool side_effect, const StringEnum& implementation_type);

    // A library call performs no floating-point operation of the program: zero, never unknown.
    symbolic::Expression flop() const override;
};

// A standard-library node with N expressions as its parameters, in constructor order. Each has side
// effects and the empty implementation type; a clone gets the empty type too.
template <class Derived, std::size_t N> class ExpressionsNode : public StdlibNode {
public:
    using Expressions = std::array<symbolic::Expression, N>;

    ExpressionsNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                    data_flow::DataFlowGraph& parent, const StringEnum& code,
                    const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                    Expressions expressions)
        : StdlibNode(element_id, debug_info, vertex, parent, code, outputs, inputs, true,
                     data_flow::ImplementationType_NONE),
          expressions_(std::move(expressions)) {
        // Every later question (symbols, substitution, printing) reads each expression; a missing one
        // is refused here, where the builder can still take the node back whole.
        for (std::size_t index = 0; index < N; ++index) {
            if (expressions_[index].is_null()) {
                throw InvalidKRELException(code.value() + " node #" + std::to_string(element_id) +
                                           ": parameter " + std::to_string(index) + " has no expression");
            }
        }
    }

    const Expressions& expressions() const { return expressions_; }

    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override {
        for (symbolic::Expression& expression : expressions_) {
            expression = symbolic::subs(expression, old_expression, new_expression);
        }
    }
    // All pairs at once, so that a map swapping two symbols swaps them.
    void replace(const symbolic::ExpressionMap& replacements) override {
        for (symbolic::Expression& expression : expressions_) {
            expression = symbolic::substitute({expression}, replacements).front();
        }
    }
    symbolic::SymbolSet symbols() const override {
        symbolic::SymbolSet result;
        for (const symbolic::Expression& expression : expressions_) {
            result.merge(symbolic::atoms(expression));
        }
        return result;
    }
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override {
        return std::apply(
            [&](const auto&... expressions) {
                return std::make_unique<Derived>(element_id, debug_info(), vertex, parent, expressions...);
            },
            expressions_);
    }

private:
    Expressions expressions_;
};

}  // namespace krel::stdlib
