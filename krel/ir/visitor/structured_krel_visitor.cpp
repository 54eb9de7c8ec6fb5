/*
 * Walks a tree of control-flow nodes and calls a hook for each node kind it knows. The stopping
 * walk is one template serving two classes that share no base; it recurses through their virtual
 * visit_internal and unwinds as soon as a hook returns true. The non-stopping walk keeps the same
 * order but collects the answers in applied_ and carries on. In both, a sequence calls its own
 * hook on entry to visit_internal, so the parent only descends into it. The last class needs no
 * switch: a child's accept picks the visit overload, and the default overloads do the descending.
 */
#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::visitor {

namespace {

// The pre-order walk of one sequence shared by both stopping visitors; descent goes through the
// visitor's virtual visit_internal.
template <class Visitor> bool stopping_walk(Visitor& visitor, scf::Sequence& sequence) {
    // Generic so that accept is resolved for the node's own type. When the hook returns true, ||
    // skips node.root(), so a hook may remove its node if it then returns true; after false the
    // node is still read.
    const auto loop = [&visitor](auto& node) {
        return visitor.accept(node) || visitor.visit_internal(node.root());
    };
    // The sequence's hook runs before the size is looked at, so an empty sequence is reported too.
    if (visitor.accept(sequence)) {
        return true;
    }
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        sequence.prefetch_ahead(i);
        scf::ControlFlowNode& child = sequence.at(i);
        // The casts below are unchecked, so element_type() must name the node's real class. The
        // static type they produce then selects the accept overload.
        switch (child.element_type()) {
        case ElementType_Block:
            if (visitor.accept(static_cast<scf::Block&>(child)))
                return true;
            break;
        case ElementType_AssignmentBlock:
            if (visitor.accept(static_cast<scf::AssignmentBlock&>(child)))
                return true;
            break;
        case ElementType_Return:
            if (visitor.accept(static_cast<scf::Return&>(child)))
                return true;
            break;
        case ElementType_Continue:
            if (visitor.accept(static_cast<scf::Continue&>(child)))
                return true;
            break;
        case ElementType_Break:
            if (visitor.accept(static_cast<scf::Break&>(child)))
                return true;
            break;
        case ElementType_Sequence:
            // No accept here: visit_internal calls it on entry, and a call from this case would
            // report the nested sequence twice.
            if (visitor.visit_internal(static_cast<scf::Sequence&>(child)))
                return true;
            break;
        case ElementType_IfElse: {
            auto& branch = static_cast<scf::IfElse&>(child);
            if (visitor.accept(branch))
                return true;
            // With two cases the order is the hook of the IfElse, the whole first body, then the
            // whole second body. Only the first half of each case pair, its body, is walked.
            for (std::size_t c = 0; c < branch.size(); ++c) {
                if (visitor.visit_internal(branch.at(c).first))
                    return true;
            }
            break;
        }
        case ElementType_For:
            if (loop(static_cast<scf::For&>(child)))
                return true;
            break;
        case ElementType_Map:
            if (loop(static_cast<scf::Map&>(child)))
                return true;
            break;
        case ElementType_Reduce:
            if (loop(static_cast<scf::Reduce&>(child)))
                return true;
            break;
        case ElementType_While:
            if (loop(static_cast<scf::While&>(child)))
                return true;
            break;
        // A kind without a case gets neither a hook nor a descent, so a new node kind needs a case
        // here and in the non-stopping walk.
        default:
            break;
        }
    }
    return false;
}

}  // namespace

// ---- StructuredKRELVisitor -------------------------------------------------------------------------------

StructuredKRELVisitor::StructuredKRELVisitor(builder::StructuredKRELBuilder& builder,
                                             analysis::AnalysisManager& analysis_manager)
    : builder_(builder), analysis_manager_(analysis_manager) {}

// Nested bodies come back through this virtual method, so an override sees each of them and not
// just the outermost sequence.
bool StructuredKRELVisitor::visit_internal(scf::Sequence& sequence) {
    return stopping_walk(*this, sequence);
}

// The default hooks return false, meaning not applied, so a derived class overrides just the kinds
// it handles and the walk passes through the rest.
bool StructuredKRELVisitor::accept(scf::Block&) {
    return false;
}
bool StructuredKRELVisitor::accept(scf::AssignmentBlock&) {
    return false;
}
bool StructuredKRELVisitor::accept(scf::Sequence&) {
    return false;
}
bool StructuredKRELVisitor::accept(scf::Return&) {
    return false;
}
bool StructuredKRELVisitor::accept(scf::IfElse&) {
    return false;
}
bool StructuredKRELVisitor::accept(scf::For&) {
    return false;
}
bool StructuredKRELVisitor::accept(scf::While&) {
    return false;
}
bool StructuredKRELVisitor::accept(scf::Continue&) {
    return false;
}
bool StructuredKRELVisitor::accept(scf::Break&) {
    return false;
}
bool StructuredKRELVisitor::accept(scf::Map&) {
    return false;
}
bool StructuredKRELVisitor::accept(scf::Reduce&) {
    return false;
}

// ---- NonStoppingStructuredKRELVisitor --------------------------------------------------------------------

NonStoppingStructuredKRELVisitor::NonStoppingStructuredKRELVisitor(
    builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager)
    : StructuredKRELVisitor(builder, analysis_manager) {}

bool NonStoppingStructuredKRELVisitor::visit_internal(scf::Sequence& sequence) {
    // The body is read right after the hook whatever it returned, so here, unlike in the stopping
    // walk, a hook must leave its loop node alive.
    const auto loop = [this](auto& node) {
        applied_ |= accept(node);
        visit_internal(node.root());
    };
    // |= evaluates its right side even when applied_ is already true. Written as applied_ ||
    // accept(sequence), the hook would be skipped after the first success.
    applied_ |= accept(sequence);
    // Children are addressed by index, so a hook must not remove or insert siblings at or before
    // i: with children a, b, c, removing a moves b to index 0 and the next step reads c.
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        sequence.prefetch_ahead(i);
        scf::ControlFlowNode& child = sequence.at(i);
        switch (child.element_type()) {
        case ElementType_Block:
            applied_ |= accept(static_cast<scf::Block&>(child));
            break;
        case ElementType_AssignmentBlock:
            applied_ |= accept(static_cast<scf::AssignmentBlock&>(child));
            break;
        case ElementType_Return:
            applied_ |= accept(static_cast<scf::Return&>(child));
            break;
        case ElementType_Continue:
            applied_ |= accept(static_cast<scf::Continue&>(child));
            break;
        case ElementType_Break:
            applied_ |= accept(static_cast<scf::Break&>(child));
            break;
        case ElementType_Sequence:
            // The result carries no information; what the nested walk found is already in
            // applied_.
            visit_internal(static_cast<scf::Sequence&>(child));
            break;
        case ElementType_IfElse: {
            auto& branch = static_cast<scf::IfElse&>(child);
            applied_ |= accept(branch);
            for (std::size_t c = 0; c < branch.size(); ++c) {
                visit_internal(branch.at(c).first);
            }
            break;
        }
        case ElementType_For:
            loop(static_cast<scf::For&>(child));
            break;
        case ElementType_Map:
            loop(static_cast<scf::Map&>(child));
            break;
        case ElementType_Reduce:
            loop(static_cast<scf::Reduce&>(child));
            break;
        case ElementType_While:
            loop(static_cast<scf::While&>(child));
            break;
        default:
            break;
        }
    }
    return false;
}

// ---- ImmutableStructuredKRELVisitor ----------------------------------------------------------------------

ImmutableStructuredKRELVisitor::ImmutableStructuredKRELVisitor(StructuredKREL& function,
                                                               analysis::AnalysisManager& analysis_manager)
    : function_(function), analysis_manager_(analysis_manager) {}

bool ImmutableStructuredKRELVisitor::visit_internal(scf::Sequence& sequence) {
    return stopping_walk(*this, sequence);
}

// Starts at the root sequence, whose hook is therefore the first to run. True means that some hook
// ended the walk early.
bool ImmutableStructuredKRELVisitor::visit() {
    return visit_internal(function_.root());
}

bool ImmutableStructuredKRELVisitor::accept(scf::Block&) {
    return false;
}
bool ImmutableStructuredKRELVisitor::accept(scf::AssignmentBlock&) {
    return false;
}
bool ImmutableStructuredKRELVisitor::accept(scf::Sequence&) {
    return false;
}
bool ImmutableStructuredKRELVisitor::accept(scf::Return&) {
    return false;
}
bool ImmutableStructuredKRELVisitor::accept(scf::IfElse&) {
    return false;
}
bool ImmutableStructuredKRELVisitor::accept(scf::For&) {
    return false;
}
bool ImmutableStructuredKRELVisitor::accept(scf::While&) {
    return false;
}
bool ImmutableStructuredKRELVisitor::accept(scf::Continue&) {
    return false;
}
bool ImmutableStructuredKRELVisitor::accept(scf::Break&) {
    return false;
}
bool ImmutableStructuredKRELVisitor::accept(scf::Map&) {
    return false;
}
bool ImmutableStructuredKRELVisitor::accept(scf::Reduce&) {
    return false;
}

// ---- ActualStructuredKRELVisitor -------------------------------------------------------------------------

bool ActualStructuredKRELVisitor::visit(scf::Block&) {
    // Leaves answer false and sequences true, but the default visits of Sequence and IfElse drop
    // these answers, so they do not steer the walk.
    return false;
}
bool ActualStructuredKRELVisitor::visit(scf::AssignmentBlock&) {
    return false;
}

bool ActualStructuredKRELVisitor::visit(scf::Sequence& node) {
    for (std::size_t i = 0; i < node.size(); ++i) {
        // accept calls back the visit overload for the child's class, which is how nested nodes of
        // any depth are reached.
        node.at(i).accept(*this);
    }
    return true;
}

bool ActualStructuredKRELVisitor::visit(scf::Return&) {
    return false;
}

bool ActualStructuredKRELVisitor::visit(scf::IfElse& node) {
    for (std::size_t c = 0; c < node.size(); ++c) {
        // Calls the Sequence overload directly rather than through accept. It is virtual, so an
        // override of it also sees the case bodies.
        visit(node.at(c).first);
    }
    return true;
}

bool ActualStructuredKRELVisitor::visit(scf::For& node) {
    return handleStructuredLoop(node);
}
bool ActualStructuredKRELVisitor::visit(scf::Map& node) {
    return handleStructuredLoop(node);
}
bool ActualStructuredKRELVisitor::visit(scf::Reduce& node) {
    return handleStructuredLoop(node);
}

// For, Map and Reduce arrive here unless their own visit is overridden, so overriding this one
// method catches all three; While does not pass through it. An override that still wants the
// nested nodes must visit the body itself. With the default Sequence visit the result is true,
// even for an empty body.
bool ActualStructuredKRELVisitor::handleStructuredLoop(scf::StructuredLoop& loop) {
    return visit(loop.root());
}

bool ActualStructuredKRELVisitor::visit(scf::While& node) {
    return visit(node.root());
}
bool ActualStructuredKRELVisitor::visit(scf::Continue&) {
    return false;
}
bool ActualStructuredKRELVisitor::visit(scf::Break&) {
    return false;
}

}  // namespace krel::visitor
