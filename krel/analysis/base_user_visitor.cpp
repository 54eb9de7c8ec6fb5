/*
 * Turns a structured IR tree into a linear stream of callbacks, so that a deriving analysis sees
 * uses in the order the walk meets them. Sequences, branches and loops recurse through accept,
 * while blocks, assignments and returns are where the recursion ends and report their uses
 * directly. Symbol reads from expressions pass through one helper that drops the null pointer. No
 * state is kept between visits, so a consumer that needs context must take it from the callback
 * arguments or from the order of calls.
 */
#include "krel/analysis/base_user_visitor.h"

#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"

namespace krel::analysis {

namespace scf = structured_control_flow;

namespace {

// Reports every atom of `e` but the null pointer, in the order of the atom set.
template <class Report> void for_each_reported_atom(const symbolic::Expression& e, Report report) {
    // The atoms form a set, so a symbol is reported once per expression however often it occurs: i
    // + i*j gives one read of i and one of j.
    for (const symbolic::Symbol& atom : symbolic::atoms(e)) {
        if (!symbolic::is_nullptr(atom)) {
            report(atom->get_name());
        }
    }
}

}  // namespace

bool BaseUserVisitor::visit(scf::Block& node) {
    data_flow::DataFlowGraph& graph = node.dataflow();
    static const std::string null_name = symbolic::__nullptr__()->get_name();
    // Going over outgoing edges handles each memlet once, at its source. For a container written
    // and then read in the block, topological order puts the destination report before the source
    // report.
    for (data_flow::DataFlowNode* data_node : graph.topological_sort()) {
        if (data_node->element_type() == ElementType_LibraryNode) {
            handle_lib_node(node, static_cast<data_flow::LibraryNode&>(*data_node));
        }
        const auto* source = data_node->element_type() == ElementType_AccessNode
                                 ? static_cast<const data_flow::AccessNode*>(data_node)
                                 : nullptr;
        // Only the source report is dropped for a null pointer; the subset reads and the
        // destination of its memlets are still reported below.
        if (source != nullptr && source->data() == null_name) {
            source = nullptr;
        }
        for (data_flow::Memlet& memlet : graph.out_edges(*data_node)) {
            if (source != nullptr) {
                use_as_src_node(source->data(), *source, memlet, node);
            }
            const auto& subset = memlet.subset();
            for (std::size_t d = 0; d < subset.size(); ++d) {
                for_each_reported_atom(subset[d], [&](const std::string& name) {
                    use_as_symbol_read(name, &node, &memlet, SymbolReadLocation::MemletSubset,
                                       static_cast<int>(d), subset[d]);
                });
            }
            // Constant nodes are access nodes too.
            if (const auto* destination = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst())) {
                use_as_dst_node(destination->data(), *destination, memlet, node);
            }
        }
    }
    return true;
}

bool BaseUserVisitor::visit(scf::AssignmentBlock& node) {
    for (const auto& [symbol, expression] : node.assignments()) {
        for_each_reported_atom(expression, [&](const std::string& name) {
            use_as_symbol_read(name, &node, &node, SymbolReadLocation::Assignment, -1, symbol);
        });
    }
    return true;
}

bool BaseUserVisitor::visit(scf::Sequence& node) {
    for (std::size_t i = 0; i < node.size(); ++i) {
        node.at(i).accept(*this);
    }
    return true;
}

bool BaseUserVisitor::visit(scf::Return& node) {
    // A return that is not data, or whose name is empty, reports nothing.
    if (node.is_data() && !node.data().empty()) {
        use_as_return_src(node.data(), node);
    }
    return true;
}

bool BaseUserVisitor::visit(scf::IfElse& node) {
    for (std::size_t i = 0; i < node.size(); ++i) {
        auto [branch, condition] = node.at(i);
        // Conditions are interleaved with bodies: two cases give condition 0, body 0, condition 1,
        // body 1.
        for_each_reported_atom(condition, [&](const std::string& name) {
            use_as_symbol_read(name, &node, &node, SymbolReadLocation::BranchCondition, static_cast<int>(i),
                               condition);
        });
        branch.accept(*this);
    }
    return true;
}

bool BaseUserVisitor::handleStructuredLoop(scf::StructuredLoop& loop) {
    handle_structured_loop_before_body(loop);
    // The qualified call bypasses virtual dispatch; an unqualified one would re-enter this
    // override without end.
    visitor::ActualStructuredKRELVisitor::handleStructuredLoop(loop);
    handle_structured_loop_after_body(loop);
    return true;
}

void BaseUserVisitor::handle_lib_node(scf::Block& block, data_flow::LibraryNode& node) {
    for (const symbolic::Symbol& symbol : node.symbols()) {
        if (!symbolic::is_nullptr(symbol)) {
            use_as_symbol_read(symbol->get_name(), &block, &node, SymbolReadLocation::LibraryNode, -1,
                               symbolic::Expression());
        }
    }
}

// For init 0, condition i < N and update i + 1, the stream is: write of i, reads of i and N with
// index 1, the body, then a read of i with index 2. The constant init has no atoms and reports
// nothing.
void BaseUserVisitor::handle_structured_loop_before_body(scf::StructuredLoop& loop) {
    use_as_symbol_write(loop.indvar(), &loop, &loop, SymbolWriteLocation::InductionVariable);
    for_each_reported_atom(loop.init(), [&](const std::string& name) {
        use_as_symbol_read(name, &loop, &loop, SymbolReadLocation::LoopHeader, 0, loop.init());
    });
    for_each_reported_atom(loop.condition(), [&](const std::string& name) {
        use_as_symbol_read(name, &loop, &loop, SymbolReadLocation::LoopHeader, 1, loop.init());
    });
}

void BaseUserVisitor::handle_structured_loop_after_body(scf::StructuredLoop& loop) {
    for_each_reported_atom(loop.update(), [&](const std::string& name) {
        use_as_symbol_read(name, &loop, &loop, SymbolReadLocation::LoopHeader, 2, loop.init());
    });
}

}  // namespace krel::analysis
