// A nest of maps around one GEMM node, each batch's operands at offsets affine in the maps' indices (what
// the CPU lowering of a batched matrix product builds), becomes one batched GEMM node standing where the
// nest stood, so that a device library runs the whole batch in one strided-batched call over one buffer per
// operand instead of a host loop that allocates, copies and frees three buffers per matrix.
//
// The nest qualifies when: every map counts from 0 by 1 below a bound that no map of the nest writes, and
// holds nothing but the next map; the innermost body is blocks of reference memlets followed by one
// block holding the GEMM, its operand access nodes and its two scalar sources; each operand pointer is
// either a reference made there to a container the nest does not write (offset affine in the indices) or
// a container the nest does not write at all (the same matrix for every batch); the flattened batch
// index advances each operand by one stride (the indices' strides nest as the bounds do); C advances by
// at least the rows it writes, so no two batches share an element; the GEMM's sizes, leading
// dimensions and scalars do not depend on the nest; and the references are used nowhere else. Anything
// else keeps its loop.
#pragma once

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/sequence.h"

namespace krel::gpu {

// Replaces every qualifying nest among the sequence's children (not below them); true when one was.
// The manager's results are dropped after a replacement.
bool fuse_batched_gemm_nests(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                             structured_control_flow::Sequence& sequence);

}  // namespace krel::gpu
