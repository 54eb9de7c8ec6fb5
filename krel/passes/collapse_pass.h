// Reduces nests of perfectly nested maps to a fixed number of map levels before a schedule is applied:
// every map of a list the caller owns is offered to CollapseToDepth, and each collapsed entry is replaced
// by the map that now heads its nest, so the caller goes on with the collapsed nests. The OpenMP scheduler
// collapses to one level, the GPU schedulers to two.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "krel/passes/pass.h"

namespace krel::structured_control_flow {
class Map;
}

namespace krel::passes {

class CollapsePass : public Pass {
public:
    // The list is neither copied nor owned: it is read and updated in place, so it must outlive the pass.
    CollapsePass(std::vector<structured_control_flow::Map*>& maps, std::uint64_t depth);

    std::string name() const override { return "CollapsePass"; }
    // Every map is tested on the unchanged IR before the first one is collapsed. A map listed twice is
    // tested and collapsed once, at its first entry; the later entries keep what they held. True when a
    // nest was collapsed; every cached analysis is dropped then.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

private:
    std::vector<structured_control_flow::Map*>& maps_;
    std::uint64_t depth_;
};

}  // namespace krel::passes
