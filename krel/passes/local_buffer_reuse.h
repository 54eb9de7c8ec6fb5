// Chains of tensor layers that the front end builds with a buffer of its own per layer: three consecutive
// blocks per stage (a malloc of the buffer b_j, a copy of its pointer into the output container t_j, the
// tensor node that reads t_{j-1} and writes t_j). When all buffers have one size, every later stage can
// write into the first stage's buffer: LocalBufferReuseN<T0, ..., Tn-1> points each later t_j at b_0 and
// deletes the later mallocs and their frees. It runs while the tensor operations are still library nodes,
// in the pipeline "LocalBufferReusePipeline", longest chain first.
//
// A window is rewritten only when it stays sound: each later buffer has exactly its malloc, copy and
// free; every output container but the last has exactly its copy, its writer and its reader (a residual
// read elsewhere would see the later stages' values); b_0 has no free, or one that comes after every
// free the rewrite removes; and a convolution after the first stage reads and writes tensors of
// provably equal element counts, which is what makes the CPU expansion safe in place: it builds each
// (batch, group) input patch in a buffer of its own before writing that (batch, group) output block. A
// GPU expander that does not keep that order must not see this pass.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/library_nodes/tensor/batch_norm_node.h"
#include "krel/library_nodes/tensor/conv_node.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "krel/passes/pipeline.h"

namespace krel::passes {

// The connectors through which a stage's node reads the previous output and writes its own.
template <class T> struct ChainStageConnectors;
template <> struct ChainStageConnectors<math::tensor::ConvNode> {
    static constexpr const char* input = "X";
    static constexpr const char* output = "Y";
};
template <> struct ChainStageConnectors<math::tensor::BatchNormNode> {
    static constexpr const char* input = "Batch";
    static constexpr const char* output = "B_out";
};
template <> struct ChainStageConnectors<math::tensor::ReLUNode> {
    static constexpr const char* input = "X";
    static constexpr const char* output = "Y";
};

namespace local_buffer_reuse_detail {

// What the window test needs of one stage's node class.
struct StageKind {
    bool (*is)(const data_flow::LibraryNode& node);
    const char* input;
    const char* output;
    // A convolution after the first stage must keep its element count.
    bool is_conv;

    template <class T> static StageKind of() {
        return {[](const data_flow::LibraryNode& node) { return dynamic_cast<const T*>(&node) != nullptr; },
                ChainStageConnectors<T>::input, ChainStageConnectors<T>::output,
                std::is_same_v<T, math::tensor::ConvNode>};
    }
};

// Child i of the sequence when it is a plain block.
structured_control_flow::Block* block_at(structured_control_flow::Sequence& sequence, std::size_t index);
// The block's only library node when it has no tasklet.
data_flow::LibraryNode* single_library_node(structured_control_flow::Block& block);

// Rewrites every matching window of the sequence; true when one was rewritten.
bool rewrite_chains(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                    structured_control_flow::Sequence& sequence, const std::vector<StageKind>& stages);

}  // namespace local_buffer_reuse_detail

template <class... Nodes> class LocalBufferReuseN : public visitor::NonStoppingStructuredKRELVisitor {
public:
    LocalBufferReuseN(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager)
        : visitor::NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

    bool accept(structured_control_flow::Sequence& sequence) override {
        static const std::vector<local_buffer_reuse_detail::StageKind> stages{
            local_buffer_reuse_detail::StageKind::of<Nodes>()...};
        return local_buffer_reuse_detail::rewrite_chains(builder_, analysis_manager_, sequence, stages);
    }
    using visitor::NonStoppingStructuredKRELVisitor::accept;
};

// "LocalBufferReusePipeline": the visitor passes over (Conv, BatchNorm, ReLU, Conv, BatchNorm), (Conv,
// BatchNorm, ReLU, Conv), (Conv, BatchNorm, ReLU), (Conv, BatchNorm) and (BatchNorm, ReLU), in this order,
// so that a longer chain is rewritten whole before a shorter one takes a piece of it.
Pipeline local_buffer_reuse_pipeline();

}  // namespace krel::passes
