// A reduction spread over the threads of a block combines their partials in the block before it touches
// device memory: each thread stores its partial (and whether its iterations touched the slot) into shared
// memory, and a tree of halving steps, a barrier after each, folds them along the reduction's axis, lower
// index first, so that index 0 along that axis holds the block's partial. The order of the operations is
// the same in every run of a launch shape, and the block then merges into the slot once: one atomic per
// block and slot instead of one per thread, and with one block along the axis a result that does not
// depend on the order the blocks run in.
//
// Every thread of the block must reach the barriers: a kernel map whose body is the reduction alone hands
// its bounds guard down (BlockCombine) instead of writing it around the body, and the reduction writes it
// around its iterations and its merge only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/primitive_type.h"

namespace krel::codegen {
class PrettyPrinter;
}

namespace krel::gpu {

// Open while a kernel map whose body is `reduce` alone writes that body: the reduction combines in the
// block of `block` threads along x, y and z and writes `bounds` (the map's guard; empty for none) around
// what only the threads inside the map's range run. Scopes belong to the thread that opened them and nest.
class BlockCombine {
public:
    BlockCombine(const structured_control_flow::Reduce& reduce, std::string bounds,
                 const std::array<std::int64_t, 3>& block);
    ~BlockCombine();
    BlockCombine(const BlockCombine&) = delete;
    BlockCombine& operator=(const BlockCombine&) = delete;

    // The innermost open scope of this reduction; null where none is.
    static const BlockCombine* of(const structured_control_flow::Reduce& reduce);

    const std::string& bounds() const { return bounds_; }
    const std::array<std::int64_t, 3>& block() const { return block_; }

private:
    const structured_control_flow::Reduce& reduce_;
    std::string bounds_;
    std::array<std::int64_t, 3> block_;
    BlockCombine* enclosing_;
};

// One reduction's partial of the thread: its local, the flag its touching statements raise, the kernel's
// spelling of the element type and the operation.
struct BlockPartial {
    std::string container;
    std::string partial;
    std::string touched;
    std::string type;
    structured_control_flow::ReductionOperation operation;
    types::PrimitiveType element;
};

// The combine along `axis` (0..2) of a block of `block` threads, which every thread of the block runs: after
// it each thread at index 0 along the axis holds the block's partial and flag in its locals. Nothing is
// written for a block of one thread along the axis.
void write_block_combine(codegen::PrettyPrinter& printer, const std::vector<BlockPartial>& partials,
                         const std::array<std::int64_t, 3>& block, int axis);

// "threadIdx.x" and its kin.
std::string thread_index_spelling(int axis);

}  // namespace krel::gpu
