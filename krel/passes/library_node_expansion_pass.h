// Lowers every library node that an expander handles and that has no specific implementation chosen into
// plain structured control flow. Nodes of a block are tried once each, in ascending element-id order;
// each replacement is placed directly after its block, so the walk reaches it next and the library nodes
// a lowering creates are lowered in the same run. Nodes whose lowering refuses stay for code generation.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/library_node_expander.h"
#include "krel/passes/pass.h"

namespace krel::passes {

class LibraryNodeExpansionPass : public Pass {
public:
    explicit LibraryNodeExpansionPass(std::shared_ptr<LibNodeExpander> expander);

    std::string name() const override { return "LibraryNodeExpansionPass"; }
    // True when at least one node was lowered. An exception of a lowering passes on, after the context
    // has removed what that lowering inserted; earlier lowerings of the run stay.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

private:
    std::shared_ptr<LibNodeExpander> expander_;
};

class LibNodeExpansionVisitor : public visitor::ActualStructuredKRELVisitor {
public:
    LibNodeExpansionVisitor(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager, LibNodeExpander& expander);

    // Handles the plain blocks of the sequence and walks into everything else; true.
    bool visit(structured_control_flow::Sequence& sequence) override;
    using ActualStructuredKRELVisitor::visit;

    // Lowers the block's eligible nodes; true when the block was removed from the parent.
    bool handle_block(structured_control_flow::Sequence& parent, std::size_t index,
                      structured_control_flow::Block& block);
    // Empty when the node was not lowered, otherwise whether the lowering removed the block.
    std::optional<bool> try_expand(structured_control_flow::Sequence& parent, std::size_t index,
                                   structured_control_flow::Block& block, data_flow::LibraryNode& node);

    bool applied() const { return applied_; }

private:
    builder::StructuredKRELBuilder& builder_;
    // Kept for lowerings that will want analyses; none reads it yet.
    [[maybe_unused]] analysis::AnalysisManager& analysis_manager_;
    bool applied_ = false;
    LibNodeExpander& expander_;
};

namespace expansion {

// Lowers one node of a block that lies directly in a sequence; the result as try_expand's.
// InvalidKRELException, with nothing changed, when the block's parent is not a sequence or the node is
// not in the block.
std::optional<bool> expand_single_node(builder::StructuredKRELBuilder& builder,
                                       structured_control_flow::Block& block, data_flow::LibraryNode& node,
                                       const LibNodeExpander& expander);

}  // namespace expansion

}  // namespace krel::passes
