// GPU tiling below a list of GPU maps: a loop below a listed map whose body's first stageable read kernel
// local storage would take and which loop tiling accepts is a candidate; every loop below a candidate that
// GPU tiling accepts is tiled, as the object whose test passed. A sequential loop directly in the kernel
// maps, with no loop below it, is therefore never tiled. Maps, candidates and the loops below them are
// taken in program order, so that two runs on one program give the same IR.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "krel/passes/pass.h"

namespace krel::structured_control_flow {
class Map;
}

namespace krel::passes {

class GPUTilingPass : public Pass {
public:
    // The list is neither copied nor owned: it must outlive the pass.
    GPUTilingPass(const std::vector<structured_control_flow::Map*>& maps, std::size_t tile_size);

    std::string name() const override { return "GPUTilingPass"; }
    // True when at least one loop was tiled.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

private:
    const std::vector<structured_control_flow::Map*>& maps_;
    std::size_t tile_size_;
};

}  // namespace krel::passes
