// Nested parallelisation over a list of loops: every loop below a listed one that the target's
// nested-map parallelisation (CUDAParallelizeNestedMap, ROCMParallelizeNestedMap) accepts takes the next
// thread dimension. All candidates are tested on the unchanged IR before the first is changed, so one run
// parallelises one more level below each kernel map; a loop listed twice, or below two listed loops, is
// tested and changed once. A loop the caller's `keep` names stays as it is (the schedulers keep a sum
// in each thread where the kernel's threads already have their work).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "krel/passes/pass.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::passes {

enum class GPUTarget : std::int32_t {
    CUDA = 0,
    // Any other value selects ROCm too.
    ROCM = 1,
};

class GPUNestedParallelizationPass : public Pass {
public:
    // Whether a loop the transformation would accept stays sequential all the same; none keeps none.
    using Keep = std::function<bool(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                                    structured_control_flow::StructuredLoop&)>;

    // The list is neither copied nor owned: it must outlive the pass.
    GPUNestedParallelizationPass(const std::vector<structured_control_flow::StructuredLoop*>& loops,
                                 GPUTarget target, std::uint64_t block_size, Keep keep = {});

    std::string name() const override { return "GPUNestedParallelizationPass"; }
    // True when at least one loop was parallelised.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

private:
    const std::vector<structured_control_flow::StructuredLoop*>& loops_;
    GPUTarget target_;
    std::uint64_t block_size_;
    Keep keep_;
};

}  // namespace krel::passes
