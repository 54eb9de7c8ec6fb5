// What the tests of the tensor nodes share: one block holding one library node with its feeds (access
// nodes of given containers, or literal constants, each reaching one input connector through a memlet of
// a given type, a tensor view for a tensor operand), the outermost maps of the nests an expansion left
// behind, and the passes that take an expanded function to code generation as the module's expand does.
// tests/unit/library_nodes/tensor_fixture.h adds the compile-and-load step of the unit tests.
//
// A typical end-to-end case: a function with pointer arguments, add_library_node_block per node (the
// feeds give each operand's TensorLayout over its buffer), expand_for_codegen, then a schedule for some
// of outermost_maps(root) through StructuredKRELBuilder::update_schedule_type, then build and load.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/math_node.h"
#include "krel/passes/library_node_expansion_pass.h"
#include "krel/passes/tensor_to_pointer_conversion.h"
#include "krel/passes/visitor_pass.h"
#include "krel/symbolic/symbolic.h"

namespace krel::testing {

// One input of the node: the container (or, for a literal, the literal text, made a constant node of the
// memlet type's element type) and the memlet's base type.
struct LibraryNodeFeed {
    std::string connector;
    std::string data;
    std::shared_ptr<const types::IType> type;
    bool literal = false;
};

inline std::shared_ptr<const types::IType> shared_type(const types::IType& type) {
    return std::shared_ptr<const types::IType>(type.clone());
}

// Each text parsed as a symbolic expression: the extents, strides or axes of a case table.
inline std::vector<symbolic::Expression> parsed_expressions(const std::vector<std::string>& texts) {
    std::vector<symbolic::Expression> result;
    for (const std::string& text : texts) {
        result.push_back(symbolic::parse(text));
    }
    return result;
}

// A tensor view of `element` with integer extents, strides and offset (elements, as NumPy's strides
// divided by the item size); no strides: row-major.
inline std::shared_ptr<const types::IType> tensor_view(types::PrimitiveType element,
                                                       const std::vector<long>& shape,
                                                       const std::vector<long>& strides = {},
                                                       long offset = 0) {
    std::vector<symbolic::Expression> extents, steps;
    for (const long extent : shape) {
        extents.push_back(symbolic::integer(extent));
    }
    for (const long stride : strides) {
        steps.push_back(symbolic::integer(stride));
    }
    return std::make_shared<types::Tensor>(types::Scalar(element), extents, steps, symbolic::integer(offset));
}

// A new block at the end of `sequence` with the node, built by add_library_node<Node>(block, debug_info,
// args...), and its feeds in the order given. Feeds of one container share one access node, as a code
// node's validation demands (the target among them: nothing writes the access node before the node).
template <class Node, class... Args>
Node& add_library_node_block(builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Sequence& sequence,
                             const std::vector<LibraryNodeFeed>& feeds, const DebugInfo& debug_info,
                             Args&&... args) {
    auto& block = builder.add_block(sequence);
    Node& node = builder.add_library_node<Node>(block, debug_info, std::forward<Args>(args)...);
    std::vector<std::pair<std::string, data_flow::AccessNode*>> made;
    for (const LibraryNodeFeed& feed : feeds) {
        data_flow::AccessNode* source = nullptr;
        for (const auto& [data, access] : made) {
            if (!feed.literal && data == feed.data) {
                source = access;
            }
        }
        if (source == nullptr) {
            source = feed.literal
                         ? &builder.add_constant(block, feed.data, types::Scalar(feed.type->primitive_type()))
                         : &builder.add_access(block, feed.data);
            if (!feed.literal) {
                made.emplace_back(feed.data, source);
            }
        }
        builder.add_computational_memlet(block, *source, static_cast<data_flow::CodeNode&>(node),
                                         feed.connector, {}, *feed.type);
    }
    return node;
}

// The maps that start a nest: those directly in the sequence or in sequences below it, not inside a map.
inline void collect_outermost_maps(structured_control_flow::Sequence& sequence,
                                   std::vector<structured_control_flow::Map*>& maps) {
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        auto& child = sequence.at(k);
        if (auto* map = dynamic_cast<structured_control_flow::Map*>(&child)) {
            maps.push_back(map);
        } else if (auto* inner = dynamic_cast<structured_control_flow::Sequence*>(&child)) {
            collect_outermost_maps(*inner, maps);
        }
    }
}

inline std::vector<structured_control_flow::Map*>
outermost_maps(structured_control_flow::Sequence& sequence) {
    std::vector<structured_control_flow::Map*> maps;
    collect_outermost_maps(sequence, maps);
    return maps;
}

// Gives the first outermost map below the sequence and every `every`-th one after it the schedule (value,
// category and properties); the number of maps changed.
inline std::size_t schedule_outermost_maps(builder::StructuredKRELBuilder& builder,
                                           structured_control_flow::Sequence& sequence,
                                           const structured_control_flow::ScheduleType& schedule,
                                           std::size_t every = 1) {
    std::size_t changed = 0;
    const std::vector<structured_control_flow::Map*> maps = outermost_maps(sequence);
    for (std::size_t k = 0; k < maps.size(); k += every) {
        builder.update_schedule_type(*maps[k], schedule);
        ++changed;
    }
    return changed;
}

// The expansion pass over every math node, then the lowering of tensor memlets into pointer accesses:
// what the module's expand runs before code generation. True when the expansion changed something.
inline bool expand_for_codegen(builder::StructuredKRELBuilder& builder) {
    analysis::AnalysisManager manager(builder.subject());
    const bool expanded = passes::LibraryNodeExpansionPass(std::make_shared<passes::MathNodeExpander>())
                              .run(builder, manager, false);
    passes::VisitorPass<passes::TensorToPointerConversion>().run(builder, manager, false);
    return expanded;
}

}  // namespace krel::testing
