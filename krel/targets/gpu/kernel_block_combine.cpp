/*
 * Writes device code that folds the partials of a block's threads, and keeps the chain of open
 * scopes through which a reduction finds the guard handed to it. The combine is written in three
 * phases: store the locals into shared arrays, fold them in halving steps, copy the elements back.
 * One linear slot number addresses a thread's element in all the arrays.
 */
#include "krel/targets/gpu/kernel_block_combine.h"

#include <string>
#include <utility>
#include <vector>

#include "krel/targets/gpu/gpu_reduction_accumulators.h"
#include "krel/text/pretty_printer.h"

namespace krel::gpu {

namespace {

// Head of the chain, one per generating thread, so threads that write kernels at the same time do
// not see each other's scopes.
thread_local BlockCombine* innermost_combine = nullptr;

constexpr ReductionDispatcher kCombinedReduction = ReductionDispatcher::Kernel;

std::string shared_partials(const BlockPartial& partial) {
    return "__tavio_block_" + partial.container;
}

std::string shared_flags(const BlockPartial& partial) {
    return "__tavio_block_touched_" + partial.container;
}

}  // namespace

BlockCombine::BlockCombine(const structured_control_flow::Reduce& reduce, std::string bounds,
                           const std::array<std::int64_t, 3>& block)
    : reduce_(reduce), bounds_(std::move(bounds)), block_(block), enclosing_(innermost_combine) {
    innermost_combine = this;
}

BlockCombine::~BlockCombine() {
    // Puts back the head saved at construction, so scopes must close in the reverse order of their
    // opening.
    innermost_combine = enclosing_;
}

const BlockCombine* BlockCombine::of(const structured_control_flow::Reduce& reduce) {
    for (const BlockCombine* scope = innermost_combine; scope != nullptr; scope = scope->enclosing_) {
        // Compares addresses, not contents: the lookup needs the same Reduce object the scope was
        // opened with.
        if (&scope->reduce_ == &reduce) {
            return scope;
        }
    }
    return nullptr;
}

std::string thread_index_spelling(int axis) {
    // The axis indexes the literal directly and must be 0, 1 or 2; 1 gives "threadIdx.y".
    return std::string("threadIdx.") + "xyz"[axis];
}

void write_block_combine(codegen::PrettyPrinter& printer, const std::vector<BlockPartial>& partials,
                         const std::array<std::int64_t, 3>& block, int axis) {
    const std::int64_t extent = block[static_cast<std::size_t>(axis)];
    if (extent <= 1 || partials.empty()) {
        return;
    }
    const std::int64_t threads = block[0] * block[1] * block[2];
    // Distance in slots between neighbours along the axis, matching the slot formula below: a
    // block of 8 x 4 x 2 gives 1 for x, 8 for y and 32 for z.
    const std::int64_t stride = axis == 0 ? 1 : axis == 1 ? block[0] : block[0] * block[1];
    const std::string lane = thread_index_spelling(axis);
    const std::string slot = "__tavio_block_slot";
    printer << "const int " << slot << " = threadIdx.x + " << block[0] << "*(threadIdx.y + " << block[1]
            << "*threadIdx.z);" << std::endl;
    for (const BlockPartial& partial : partials) {
        printer << "__shared__ " << partial.type << " " << shared_partials(partial) << "[" << threads << "];"
                << std::endl;
        printer << "__shared__ bool " << shared_flags(partial) << "[" << threads << "];" << std::endl;
        printer << shared_partials(partial) << "[" << slot << "] = " << partial.partial << ";" << std::endl;
        printer << shared_flags(partial) << "[" << slot << "] = " << partial.touched << ";" << std::endl;
    }
    // All stores must be finished before a thread reads another thread's element in the first
    // step.
    printer << "__syncthreads();" << std::endl;
    // Rounds the extent up to a power of two: 6 gives 8, so the steps are 4, 2 and 1.
    std::int64_t span = 1;
    while (span < extent) {
        span *= 2;
    }
    // Halving steps: at step s the threads below s along the axis fold in the one s further, which no
    // thread writes in that step; one past the extent holds nothing.
    for (std::int64_t step = span / 2; step > 0; step /= 2) {
        const std::string other = slot + " + " + std::to_string(step * stride);
        printer << "if (" << lane << " < " << step;
        // The second test is needed only where a partner can lie past the extent. With extent 6,
        // step 4 lets indices 0 and 1 fold in 4 and 5 and holds back 2 and 3; step 2 pairs 0 and 1
        // with 2 and 3 without it.
        if (2 * step > extent) {
            printer << " && " << lane << " + " << step << " < " << extent;
        }
        printer << ") {" << std::endl;
        printer.changeIndent(4);
        for (const BlockPartial& partial : partials) {
            const std::string mine = shared_partials(partial) + "[" + slot + "]";
            const std::string theirs = shared_partials(partial) + "[" + other + "]";
            printer << mine << " = "
                    << reduction_apply(partial.operation, partial.element, mine, theirs, kCombinedReduction)
                    << ";" << std::endl;
            printer << shared_flags(partial) << "[" << slot << "] = " << shared_flags(partial) << "[" << slot
                    << "] || " << shared_flags(partial) << "[" << other << "];" << std::endl;
        }
        printer.changeIndent(-4);
        printer << "}" << std::endl;
        printer << "__syncthreads();" << std::endl;
    }
    // Each thread copies its element back, but away from index 0 along the axis it holds only part
    // of the fold.
    for (const BlockPartial& partial : partials) {
        printer << partial.partial << " = " << shared_partials(partial) << "[" << slot << "];" << std::endl;
        printer << partial.touched << " = " << shared_flags(partial) << "[" << slot << "];" << std::endl;
    }
}

}  // namespace krel::gpu
