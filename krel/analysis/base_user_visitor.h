// One walk over a structured IR, in program order, that reports every use of a container or symbol to
// callbacks: the reads of symbols in assignments, loop headers, branch conditions, memlet subsets and
// library nodes, the induction-variable writes, and the memlets leaving and entering access nodes. The
// walk keeps nothing; analyses derive from it and from the analyzers whose callbacks they implement,
// all sharing one virtual analyzer base, and override single steps where they need more.
#pragma once

#include <string>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/element.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/symbolic/symbolic.h"

namespace krel::analysis {

class BaseUserAnalyzer {
public:
    // Where a symbol is read; consumers compare the values only.
    enum class SymbolReadLocation : int {
        Assignment = 0,
        LoopHeader = 1,
        BranchCondition = 2,
        MemletSubset = 3,
        LibraryNode = 4,
    };
    enum class SymbolWriteLocation : int {
        InductionVariable = 1,
    };

    virtual ~BaseUserAnalyzer() = default;

    // `node` is the control-flow node where the read happens, `element` what carries it (the block of
    // an assignment, the loop, the if/else, a memlet or a library node). `index` and `expression` depend
    // on the location: -1 and the assigned symbol in an assignment; 0, 1, 2 (init, condition, update)
    // and the loop's init in a header; the case number and its condition in a branch; the dimension and
    // its index in a memlet subset; -1 and a null expression for a library node.
    virtual void use_as_symbol_read(const std::string& symbol,
                                    const structured_control_flow::ControlFlowNode* node,
                                    const Element* element, SymbolReadLocation location, int index,
                                    symbolic::Expression expression) = 0;
    virtual void use_as_symbol_write(const symbolic::Symbol& symbol,
                                     const structured_control_flow::ControlFlowNode* node,
                                     const Element* element, SymbolWriteLocation location) = 0;
    // A memlet leaving the access node of `container`.
    virtual void use_as_src_node(const std::string& container, const data_flow::AccessNode& node,
                                 const data_flow::Memlet& memlet,
                                 const structured_control_flow::Block& block) = 0;
    // A memlet entering the access node of `container`.
    virtual void use_as_dst_node(const std::string& container, const data_flow::AccessNode& node,
                                 const data_flow::Memlet& memlet,
                                 const structured_control_flow::Block& block) = 0;
    virtual void use_as_return_src(const std::string& container,
                                   const structured_control_flow::Return& node) = 0;
};

// Every visit operation returns true; the results of the calls the walk makes are ignored. Start a walk
// with visit() on a sequence or any subtree, or through a node's accept.
class BaseUserVisitor : public visitor::ActualStructuredKRELVisitor, public virtual BaseUserAnalyzer {
public:
    using visitor::ActualStructuredKRELVisitor::visit;

    // The data flow in topological order: per node its library-node symbols, then per outgoing memlet the
    // source report, the reads of its subset dimension by dimension and the destination report.
    bool visit(structured_control_flow::Block& node) override;
    // The reads of the right-hand sides; the assigned symbols are not reported as writes.
    bool visit(structured_control_flow::AssignmentBlock& node) override;
    bool visit(structured_control_flow::Sequence& node) override;
    bool visit(structured_control_flow::Return& node) override;
    // Per case: the reads of its condition, then its body.
    bool visit(structured_control_flow::IfElse& node) override;
    // Before the body, the body, after the body.
    bool handleStructuredLoop(structured_control_flow::StructuredLoop& loop) override;

    virtual void handle_lib_node(structured_control_flow::Block& block, data_flow::LibraryNode& node);
    // The induction-variable write, then the reads of init and condition.
    virtual void handle_structured_loop_before_body(structured_control_flow::StructuredLoop& loop);
    // The reads of the update.
    virtual void handle_structured_loop_after_body(structured_control_flow::StructuredLoop& loop);
};

}  // namespace krel::analysis
