/*
 * Replaces a library node by new control flow placed behind its block, with a way back until the
 * old node is cleared. The context first checks that the node's used inputs and its outputs hang
 * on standalone access nodes, and then hands out an expansion object. That object inserts
 * sequences or loops and recreates the access nodes in them, recording each insertion in the
 * context. The caller finishes with cleanup, which drops the old node, or with rollback, which
 * drops the new ones.
 */
#include "krel/passes/expansion/lib_node_expansion_context.h"

#include <algorithm>
#include <stdexcept>

#include "krel/analysis/control_flow_children.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/traced_exception.h"

namespace krel::passes::expansion {

namespace scf = structured_control_flow;

namespace {

std::string node_name(const data_flow::LibraryNode& node) {
    return "library node #" + std::to_string(node.element_id()) + " (" + node.code().value() + ")";
}

// The greatest element id in use below the node, its graphs included.
std::uint64_t max_element_id(scf::ControlFlowNode& node) {
    std::uint64_t result = node.element_id();
    // Blocks carry a data-flow graph whose nodes and memlets have element ids too; leaving them
    // out would make ids still in use look free.
    if (node.element_type() == ElementType_Block) {
        const auto& graph = static_cast<const scf::Block&>(node).dataflow();
        for (const auto& data_flow_node : graph.nodes()) {
            result = std::max(result, data_flow_node.element_id());
        }
        for (const auto& memlet : graph.edges()) {
            result = std::max(result, memlet.element_id());
        }
    }
    analysis::for_each_child(
        node, [&result](scf::ControlFlowNode& child) { result = std::max(result, max_element_id(child)); });
    return result;
}

// The names are copied, so the set stays as it was while containers are added or removed.
std::set<std::string> container_names(const Function& function) {
    std::set<std::string> names;
    for (const auto& [name, type] : function.containers()) {
        names.insert(name);
    }
    return names;
}

}  // namespace

// The element counter and the container names are recorded here as the state to return to. The
// context must therefore exist before anything is built for the expansion: a container added
// earlier would count as old and survive a rollback.
LibNodeExpansionContext::LibNodeExpansionContext(builder::StructuredKRELBuilder& builder,
                                                 scf::Sequence& parent, std::size_t index, scf::Block& block,
                                                 data_flow::LibraryNode& node)
    : builder_(builder), parent_(parent), index_(index), block_(block), node_(node),
      element_counter_(builder.subject().element_counter()), containers_(container_names(builder.subject())) {
}

std::unique_ptr<LibNodeExpander::AccessNodeExpand> LibNodeExpansionContext::replacement_requires_access_nodes(
    const std::vector<LibNodeExpander::InputUse>& uses) {
    // Fewer uses than inputs are accepted: with three inputs and two uses, the third input is not
    // checked and cannot be asked for later. Four uses would throw.
    if (uses.size() > node_.inputs().size()) {
        throw Traced<std::invalid_argument>("Expansion of " + node_name(node_) + ": " +
                                            std::to_string(uses.size()) + " input uses for " +
                                            std::to_string(node_.inputs().size()) + " inputs");
    }
    const auto& graph = block_.dataflow();
    std::vector<const data_flow::AccessNode*> inputs(uses.size(), nullptr);
    for (std::size_t i = 0; i < uses.size(); ++i) {
        // The slot stays null, which keeps positions equal to input indices and later marks the
        // input as declared unused.
        if (uses[i] == LibNodeExpander::InputUse_Unused) {
            continue;
        }
        inputs[i] = graph.find_standalone_entry(graph.in_edge_for_connector(node_, node_.input(i)));
        if (inputs[i] == nullptr) {
            return nullptr;
        }
    }
    std::vector<const data_flow::AccessNode*> outputs;
    for (const auto& connector : node_.outputs()) {
        const auto memlets = graph.out_edges_for_connector(node_, connector);
        // An output needs exactly one memlet. One that nobody takes, or that feeds two places,
        // makes the whole request fail with null and nothing changed.
        if (memlets.size() != 1) {
            return nullptr;
        }
        const data_flow::AccessNode* output = graph.find_standalone_exit(memlets.front());
        if (output == nullptr) {
            return nullptr;
        }
        outputs.push_back(output);
    }
    // Set only after all checks have passed, so a refused request does not count as an expansion.
    expanded_ = true;
    return std::make_unique<AccessNodeExpansion>(*this, std::move(inputs), std::move(outputs));
}

// Call this after the last access node has been created: the expansion object keeps pointers into
// this block's graph and reads names and debug info from them.
void LibNodeExpansionContext::cleanup() {
    builder_.clear_code_node_legacy(block_, node_);
    if (block_.dataflow().nodes().empty()) {
        // The stored index still fits, because insertions go behind the block: with the block at 4
        // they enter at 5 and leave 4 alone. The block is gone afterwards, and the flag records
        // it.
        builder_.remove_child(parent_, index_);
        block_removed_ = true;
    }
}

// Undoes insertions only. A node already cleared by cleanup does not come back, so this is the
// alternative to cleanup and not a step after it.
void LibNodeExpansionContext::rollback() {
    // Newest first: a later insertion stands in front of the earlier ones.
    for (auto it = inserted_.rbegin(); it != inserted_.rend(); ++it) {
        // Looked up anew, since later insertions shift earlier ones. A negative position means the
        // parent does not hold the node, and it is skipped.
        const int position = parent_.index(**it);
        if (position >= 0) {
            builder_.remove_child(parent_, static_cast<std::size_t>(position));
        }
    }
    inserted_.clear();
    // The loop walks a copy of the names, because removing containers while iterating over the
    // function's own map would invalidate the iteration. A container goes only if it is transient
    // and was absent at construction.
    for (const auto& name : container_names(builder_.subject())) {
        if (containers_.count(name) == 0 && builder_.subject().is_transient(name)) {
            builder_.remove_container(name);
        }
    }
    // The counter holds the last id handed out. Ids handed out for elements that are gone again are free;
    // ids still in use anywhere must stay taken.
    if (max_element_id(builder_.subject().root()) <= element_counter_) {
        // If the counter stood at 40 and the expansion used 41 to 46, removing them all brings it
        // back to 40. Were element 43 still in the tree, the counter would stay at 46, so that 43
        // is not handed out twice.
        builder_.set_element_counter(element_counter_);
    }
    expanded_ = false;
}

AccessNodeExpansion::AccessNodeExpansion(LibNodeExpansionContext& context,
                                         std::vector<const data_flow::AccessNode*> inputs,
                                         std::vector<const data_flow::AccessNode*> outputs)
    : context_(context), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}

scf::Sequence& AccessNodeExpansion::replace_with_sequence() {
    // Each call inserts directly behind the block, so results stand in reverse order of the calls:
    // with the block at 2, the first sequence enters at 3 and moves to 4 when a second is added.
    auto& sequence = context_.builder_.add_sequence_at(
        context_.parent_, static_cast<int>(context_.index_ + 1), context_.block_.debug_info());
    // Without this entry a rollback would leave the sequence in the program.
    context_.inserted_.push_back(&sequence);
    return sequence;
}

scf::StructuredLoop& AccessNodeExpansion::replace_with_structured_loop(LoopType type, symbolic::Symbol indvar,
                                                                       symbolic::Condition condition,
                                                                       symbolic::Expression init,
                                                                       symbolic::Expression update,
                                                                       const scf::ScheduleType& schedule) {
    const int position = static_cast<int>(context_.index_ + 1);
    auto& builder = context_.builder_;
    scf::StructuredLoop* loop = nullptr;
    switch (type) {
    case LoopType_For:
        loop = &builder.add_for_at(context_.parent_, position, indvar, condition, init, update, schedule,
                                   context_.block_.debug_info());
        break;
    case LoopType_Map:
        loop = &builder.add_map_at(context_.parent_, position, indvar, condition, init, update, schedule,
                                   context_.block_.debug_info());
        break;
    default:
        // Thrown before anything is inserted or recorded, so the parent is still unchanged.
        throw Traced<std::runtime_error>("Unsupported LoopType: " +
                                         std::to_string(static_cast<std::uint32_t>(type)));
    }
    context_.inserted_.push_back(loop);
    return *loop;
}

data_flow::AccessNode& AccessNodeExpansion::add_scalar_input_access(scf::Block& target, std::size_t input) {
    // The range is checked against the declared uses, not the node's inputs, as only those were
    // examined. The null check that follows catches inputs declared unused.
    if (input >= inputs_.size()) {
        throw Traced<std::out_of_range>("Expansion of " + node_name(context_.node_) + ": input " +
                                        std::to_string(input) + " is beyond its " +
                                        std::to_string(inputs_.size()) + " declared uses");
    }
    const data_flow::AccessNode* original = inputs_[input];
    if (original == nullptr) {
        throw Traced<std::invalid_argument>("Expansion of " + node_name(context_.node_) + ": input " +
                                            std::to_string(input) + " was declared unused");
    }
    auto& builder = context_.builder_;
    // A constant carries its literal and type in the node itself and is copied as such; anything
    // else is recreated by container name.
    if (original->is_constant()) {
        const auto& constant = static_cast<const data_flow::ConstantNode&>(*original);
        return builder.add_constant(target, constant.data(), constant.type(), constant.debug_info());
    }
    return builder.add_access(target, original->data(), original->debug_info());
}

data_flow::AccessNode& AccessNodeExpansion::add_indirect_read_access(scf::Block& target, std::size_t input) {
    return add_scalar_input_access(target, input);
}

// The index counts inputs although the access is for writing: the node names the container that
// fed that input, under the same range and unused checks.
data_flow::AccessNode& AccessNodeExpansion::add_indirect_write_access(scf::Block& target, std::size_t input) {
    return add_scalar_input_access(target, input);
}

data_flow::AccessNode& AccessNodeExpansion::add_output_access(scf::Block& target, std::size_t output) {
    if (output >= outputs_.size()) {
        throw Traced<std::out_of_range>("Expansion of " + node_name(context_.node_) + ": output " +
                                        std::to_string(output) + " is beyond its " +
                                        std::to_string(outputs_.size()) + " outputs");
    }
    // No null check is needed, unlike for inputs: the request was refused if any output lacked its
    // access node.
    const data_flow::AccessNode& original = *outputs_[output];
    return context_.builder_.add_access(target, original.data(), original.debug_info());
}

}  // namespace krel::passes::expansion
