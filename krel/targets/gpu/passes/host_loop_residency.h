// Keeps the device copies that the kernels of a host for loop hand to one another on the device for the
// whole loop. A map kept on the host around kernels (the scheduler keeps one whose body allocates or calls
// a library) is such a loop, and a device library call (a GEMM whose copies were extracted) uses the
// device copies as a kernel does. Offloading gives every kernel copies of its own: allocated and filled
// before it, copied back and freed after it, in blocks beside it, so a loop of T steps over two kernels
// copies each array 2T times each way. For an array whose host pointer the loop's body uses only in those
// copies and in blocks of host code, the copies of all the loop's kernels become one before the loop
// (allocation and copy in) and one after it (copy back, when a kernel wrote it, and free), each spanning the
// largest of the kernels' spans, which all start at the array's first element; the kernels then share one
// device name. Each run of neighbouring host blocks that touch the array gets a copy back before it (where a
// kernel writes the array) and a copy in after it (where the host writes it), of the same span. A loop that
// runs no step copies nothing (the caller's array may then be shorter than the kernels' reach); where every
// kernel writes all of its span without reading it and no host block touches the array, there is no copy in.
//
// An array is left to its kernels' own copies where a loop or branch of the body that is no kernel
// touches it on the host, where a block holds both host code on it and one of its copies, where one of
// its copies has another shape or sits deeper in the body, where a copy's size reads the loop's variable
// or a symbol the loop assigns, where a block sets the host pointer itself (a buffer allocated at each
// step), where a device name outlives the loop or two of them are live at once,
// and where it may share its buffer with another pointer the loop uses (references into one container,
// or a pointer whose target is not known here). Inner loops first, so a loop nest hoists level by level
// while its bodies hold nothing else. A loop with a return in it keeps its copies.
//
// Runs in the "cuda" and "rocm" schedule road after the loop schedulers, before the transfer minimisation.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class HostLoopResidencyPass : public Pass {
public:
    std::string name() const override { return "HostLoopResidency"; }
    using Pass::run_pass;
    // True when one array's copies moved out of one loop.
    bool run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) override;
};

}  // namespace krel::passes
