// The walkers of the control-flow tree that passes, analyses and code generators derive from. Three
// walk a function in pre-order and call one hook per node kind: one stops at the first hook that
// applies, one always covers the whole tree and remembers whether anything applied, one reads a function
// without a builder. The fourth is plain double dispatch through the nodes' accept.
#pragma once

#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::builder {
class StructuredKRELBuilder;
}

namespace krel::analysis {
class AnalysisManager;
}

namespace krel::visitor {

namespace scf = structured_control_flow;

// Hooks are called before the node's contents are walked; a hook returns true when it applied. The size
// of a sequence is read again before every step, so nodes that a hook appends are walked too.
class StructuredKRELVisitor {
public:
    StructuredKRELVisitor(builder::StructuredKRELBuilder& builder,
                          analysis::AnalysisManager& analysis_manager);

    // Stops at the first hook that returns true, and returns true then.
    virtual bool visit_internal(scf::Sequence& sequence);
    virtual ~StructuredKRELVisitor() = default;
    // Walks the root of the builder's function; defined beside the builder, in
    // krel/builder/visitor_entry.cpp.
    virtual bool visit();

    virtual bool accept(scf::Block& node);
    virtual bool accept(scf::AssignmentBlock& node);
    virtual bool accept(scf::Sequence& node);
    virtual bool accept(scf::Return& node);
    virtual bool accept(scf::IfElse& node);
    virtual bool accept(scf::For& node);
    virtual bool accept(scf::While& node);
    virtual bool accept(scf::Continue& node);
    virtual bool accept(scf::Break& node);
    virtual bool accept(scf::Map& node);
    virtual bool accept(scf::Reduce& node);

protected:
    builder::StructuredKRELBuilder& builder_;
    analysis::AnalysisManager& analysis_manager_;
};

// Every node is visited whatever the hooks answer; visit() tells whether any hook returned true, in this
// or an earlier walk of the same object.
class NonStoppingStructuredKRELVisitor : public StructuredKRELVisitor {
public:
    NonStoppingStructuredKRELVisitor(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& analysis_manager);

    // Always false; the outcome is in `applied_`.
    bool visit_internal(scf::Sequence& sequence) override;
    bool visit() override;

protected:
    bool applied_ = false;
};

// The stopping walk over a function held directly, for searches that change nothing.
class ImmutableStructuredKRELVisitor {
public:
    ImmutableStructuredKRELVisitor(StructuredKREL& function, analysis::AnalysisManager& analysis_manager);

    virtual bool visit_internal(scf::Sequence& sequence);
    virtual ~ImmutableStructuredKRELVisitor() = default;
    virtual bool visit();

    virtual bool accept(scf::Block& node);
    virtual bool accept(scf::AssignmentBlock& node);
    virtual bool accept(scf::Sequence& node);
    virtual bool accept(scf::Return& node);
    virtual bool accept(scf::IfElse& node);
    virtual bool accept(scf::For& node);
    virtual bool accept(scf::While& node);
    virtual bool accept(scf::Continue& node);
    virtual bool accept(scf::Break& node);
    virtual bool accept(scf::Map& node);
    virtual bool accept(scf::Reduce& node);

protected:
    StructuredKREL& function_;
    analysis::AnalysisManager& analysis_manager_;
};

// Double dispatch: node.accept(visitor) calls the matching visit. The defaults descend into sequences,
// cases and bodies and do nothing at leaves, so overriding one leaf kind sees every node of that kind
// in program order.
class ActualStructuredKRELVisitor {
public:
    virtual ~ActualStructuredKRELVisitor() = default;

    virtual bool visit(scf::Block& node);
    virtual bool visit(scf::AssignmentBlock& node);
    // Every child's accept, results ignored; true.
    virtual bool visit(scf::Sequence& node);
    virtual bool visit(scf::Return& node);
    // Every case; true.
    virtual bool visit(scf::IfElse& node);
    virtual bool visit(scf::For& node);
    virtual bool visit(scf::Map& node);
    virtual bool visit(scf::Reduce& node);
    // The common path of For, Map and Reduce: walks the body.
    virtual bool handleStructuredLoop(scf::StructuredLoop& loop);
    virtual bool visit(scf::While& node);
    virtual bool visit(scf::Continue& node);
    virtual bool visit(scf::Break& node);

    bool visit(scf::ControlFlowNode& node) { return node.accept(*this); }
};

}  // namespace krel::visitor
