// The expansion context of one attempt to lower one library node: it grants the replacement when every
// input the lowering needs comes from an access node nothing writes and every output goes to one access
// node nothing reads, places the replacement directly after the node's block, re-creates the node's
// access nodes inside the new blocks, and afterwards removes the node (and its block, when that is left
// empty). A lowering that throws half-way leaves nothing behind: the context undoes what was inserted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "krel/passes/library_node_expander.h"

namespace krel::passes::expansion {

class LibNodeExpansionContext : public LibNodeExpander::ExpandContext {
public:
    LibNodeExpansionContext(builder::StructuredKRELBuilder& builder,
                            structured_control_flow::Sequence& parent, std::size_t index,
                            structured_control_flow::Block& block, data_flow::LibraryNode& node);

    // Null, changing nothing, when an input whose use is not 0 is not fed by an access node without
    // writers, or an output connector does not have exactly one memlet to an access node without
    // readers. std::invalid_argument for more uses than the node has inputs.
    std::unique_ptr<LibNodeExpander::AccessNodeExpand>
    replacement_requires_access_nodes(const std::vector<LibNodeExpander::InputUse>& uses) override;
    bool unable() override { return false; }
    bool unapplicable() override { return false; }

    // After a granted lowering returned: removes the node with the memlets and neighbours that served only
    // it, then the block from its sequence when its graph is left empty.
    void cleanup();
    // After a lowering threw: removes what the replacement inserted into the parent sequence and the
    // containers added since this context was made, and takes back the element ids handed out meanwhile
    // when nothing in the function still uses them.
    void rollback();

    bool expanded() const { return expanded_; }
    bool block_removed() const { return block_removed_; }

private:
    friend class AccessNodeExpansion;

    builder::StructuredKRELBuilder& builder_;
    structured_control_flow::Sequence& parent_;
    std::size_t index_;
    structured_control_flow::Block& block_;
    data_flow::LibraryNode& node_;
    bool expanded_ = false;
    bool block_removed_ = false;

    // What rollback restores.
    std::uint64_t element_counter_;
    std::set<std::string> containers_;
    std::vector<const structured_control_flow::ControlFlowNode*> inserted_;
};

class AccessNodeExpansion : public LibNodeExpander::AccessNodeExpand {
public:
    // inputs: one entry per use, null where the use is 0; outputs: one per output connector.
    AccessNodeExpansion(LibNodeExpansionContext& context, std::vector<const data_flow::AccessNode*> inputs,
                        std::vector<const data_flow::AccessNode*> outputs);

    builder::StructuredKRELBuilder& builder() override { return context_.builder_; }
    structured_control_flow::Sequence& replace_with_sequence() override;
    // std::runtime_error "Unsupported LoopType: <value>" for a type other than For and Map.
    structured_control_flow::StructuredLoop&
    replace_with_structured_loop(LoopType type, symbolic::Symbol indvar, symbolic::Condition condition,
                                 symbolic::Expression init, symbolic::Expression update,
                                 const structured_control_flow::ScheduleType& schedule) override;
    // A constant node with the same literal and type when the input came from a constant, else an access
    // node of the same container; the copy keeps the original's debug information. std::out_of_range for
    // an input beyond the uses, std::invalid_argument for one whose use was 0; nothing is added then.
    data_flow::AccessNode& add_scalar_input_access(structured_control_flow::Block& target,
                                                   std::size_t input) override;
    data_flow::AccessNode& add_indirect_read_access(structured_control_flow::Block& target,
                                                    std::size_t input) override;
    data_flow::AccessNode& add_indirect_write_access(structured_control_flow::Block& target,
                                                     std::size_t input) override;
    // std::out_of_range for an output beyond the node's outputs.
    data_flow::AccessNode& add_output_access(structured_control_flow::Block& target,
                                             std::size_t output) override;
    bool successfully_expanded() override { return true; }

private:
    LibNodeExpansionContext& context_;
    std::vector<const data_flow::AccessNode*> inputs_;
    std::vector<const data_flow::AccessNode*> outputs_;
};

}  // namespace krel::passes::expansion
