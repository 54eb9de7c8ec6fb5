#include "krel/cutout/cutout.h"

#include <stdexcept>
#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/cutout/cutout_serializer.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/traced_exception.h"

namespace krel::util {

namespace scf = krel::structured_control_flow;

namespace {

// Refuses what cannot be wrapped in place: the node must hang below the function's root, as the child of
// a sequence, so that a sequence can take its place.
void check_cut_point(const StructuredKREL& function, const scf::ControlFlowNode& node) {
    const std::string which = "Cutout: node #" + std::to_string(node.element_id());
    if (&node == &function.root()) {
        throw Traced<std::invalid_argument>("Cutout: the root of a function cannot be cut out");
    }
    const scf::ControlFlowNode* top = &node;
    while (top->get_parent() != nullptr) {
        top = top->get_parent();
    }
    if (top != &function.root()) {
        throw Traced<std::invalid_argument>(which + " does not belong to function " + function.name());
    }
    if (node.get_parent()->element_type() != ElementType_Sequence) {
        throw Traced<std::invalid_argument>(which + " is no child of a sequence (a loop body or a branch)");
    }
}

}  // namespace

std::unique_ptr<StructuredKREL> cutout(StructuredKREL& function, analysis::AnalysisManager&,
                                       scf::ControlFlowNode& node) {
    check_cut_point(function, node);
    std::unique_ptr<StructuredKREL> copy = function.clone();
    builder::StructuredKRELBuilder builder(copy);
    // Declared after the builder that owns the copy, so that it goes first.
    analysis::AnalysisManager manager(builder.subject());

    auto* counterpart = dynamic_cast<scf::ControlFlowNode*>(builder.find_element_by_id(node.element_id()));
    if (counterpart == nullptr || counterpart->get_parent() == nullptr) {
        throw Traced<std::logic_error>("Cutout: the copy lost node #" + std::to_string(node.element_id()));
    }
    auto& parent = static_cast<scf::Sequence&>(*counterpart->get_parent());
    scf::Sequence& wrapper = builder.add_sequence_before(parent, *counterpart, DebugInfo());
    builder.move_child(parent, static_cast<std::size_t>(parent.index(*counterpart)), wrapper);
    manager.invalidate_all();

    serializer::CutoutSerializer serializer;
    return serializer.deserialize(serializer.serialize(builder.subject(), &manager, &wrapper));
}

}  // namespace krel::util
