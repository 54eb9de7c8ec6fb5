// The interfaces through which a library node lowers itself into plain structured control flow. The
// expansion pass offers each node to an expander; the node's lowering asks the expansion context for
// permission to replace the node, builds the replacement through the handle it gets back, and leaves the
// removal of the old node to the pass.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krel/symbolic/symbolic.h"

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::data_flow {
class AccessNode;
class LibraryNode;
}  // namespace krel::data_flow
namespace krel::structured_control_flow {
class Block;
class ControlFlowNode;
class ScheduleType;
class Sequence;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::passes {

class LibNodeExpander {
public:
    // One per input connector of the node, in connector order: 0 when the lowering does not read that
    // input, any other value when it needs the input's access node (lowerings choose values to say how
    // they use it; the context treats them alike).
    enum InputUse : std::uint32_t {
        InputUse_Unused = 0,
    };

    // The handle for building a granted replacement; it must not outlive the context that made it.
    class AccessNodeExpand {
    public:
        enum LoopType : std::uint32_t {
            LoopType_For = 0,
            LoopType_Map = 1,
        };

        virtual ~AccessNodeExpand() = default;
        virtual builder::StructuredKRELBuilder& builder() = 0;
        // A new empty sequence directly after the node's block.
        virtual structured_control_flow::Sequence& replace_with_sequence() = 0;
        // A new For (LoopType_For) or Map (LoopType_Map) directly after the node's block; any other type
        // is refused before anything is inserted.
        virtual structured_control_flow::StructuredLoop&
        replace_with_structured_loop(LoopType type, symbolic::Symbol indvar, symbolic::Condition condition,
                                     symbolic::Expression init, symbolic::Expression update,
                                     const structured_control_flow::ScheduleType& schedule) = 0;
        // A new access node in `target` for the container (or constant) that fed input `input`.
        virtual data_flow::AccessNode& add_scalar_input_access(structured_control_flow::Block& target,
                                                               std::size_t input) = 0;
        virtual data_flow::AccessNode& add_indirect_read_access(structured_control_flow::Block& target,
                                                                std::size_t input) = 0;
        virtual data_flow::AccessNode& add_indirect_write_access(structured_control_flow::Block& target,
                                                                 std::size_t input) = 0;
        // A new access node in `target` for the container written by output `output`.
        virtual data_flow::AccessNode& add_output_access(structured_control_flow::Block& target,
                                                         std::size_t output) = 0;
        // What a lowering returns once its replacement is complete.
        virtual bool successfully_expanded() = 0;
    };

    // What a lowering may do with the node's surroundings.
    class ExpandContext {
    public:
        virtual ~ExpandContext() = default;
        // Grants the replacement of the node (from then on it counts as expanded, and the pass removes
        // it after the lowering returns) or refuses it with null, changing nothing.
        virtual std::unique_ptr<AccessNodeExpand>
        replacement_requires_access_nodes(const std::vector<InputUse>& uses) = 0;
        // The node cannot be lowered here; false, nothing changes.
        virtual bool unable() = 0;
        // Lowering does not apply to the node; false, nothing changes.
        virtual bool unapplicable() = 0;
    };

    virtual ~LibNodeExpander() = default;
    // The expander that handles the node, or null.
    virtual const LibNodeExpander* for_lib_node(const data_flow::LibraryNode& node) const = 0;
    // Lowers the node, which lies in the block, through the context. The pass judges the outcome by the
    // context alone, not by the result.
    virtual bool handle_expand(ExpandContext& context, structured_control_flow::Block& block,
                               data_flow::LibraryNode& node) const = 0;
};

// Handles exactly the nodes of class NodeT and its subclasses.
template <class NodeT> class TypedLibNodeExpander : public LibNodeExpander {
public:
    const LibNodeExpander* for_lib_node(const data_flow::LibraryNode& node) const override {
        return dynamic_cast<const NodeT*>(&node) != nullptr ? this : nullptr;
    }
    bool handle_expand(ExpandContext& context, structured_control_flow::Block& block,
                       data_flow::LibraryNode& node) const override {
        return handle_expand(context, block, dynamic_cast<NodeT&>(node));
    }
    virtual bool handle_expand(ExpandContext& context, structured_control_flow::Block& block,
                               NodeT& node) const = 0;
};

}  // namespace krel::passes
