// Gives a sequential map the "CPU_PARALLEL" schedule, which code generation prints as an OpenMP
// work-sharing loop: its iterations then run at once and in any order. The schedule alone would let a map
// race on a scalar it shares with other code, so the test also asks what the OpenMP loop needs of the
// body (check_parallel_map), and apply gives each shared temporary a container of the map's own, which
// code generation makes private to every iteration. A Reduce whose body is one map that only sums into
// arrays (analysis/partial_sums.h: a loop over rows around a map over a tile of columns) takes the
// schedule too: its iterations then run at once, each thread summing into a copy of its own. The
// description: {"transformation_type": "OMPTransform", "subgraph": {"0": {"element_id": id, "type":
// "map"}}} ("loop" for a Reduce), without "parameters".
#pragma once

#include <string>
#include <vector>

#include "krel/transformations/transformation.h"

namespace krel {
class StructuredKREL;
}
namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

// What running the map's iterations at once needs, when its schedule may change.
struct ParallelMapCheck {
    // "" when the map can run in parallel; otherwise "branch out" (a Return, or a Break that leaves the
    // map: OpenMP forbids jumps out of its loop), "exit value" (the map's variable is read after it, where
    // a parallel loop leaves it undefined) or "shared scalar" (an argument or external scalar that the
    // body writes, or a scalar other code uses that the body reads before writing or whose written value
    // is read after the map).
    std::string refusal;
    // The scalars the body writes that other code uses too, with no value passing between iterations or
    // out of the map, in name order: each gets a container of its own inside the body.
    std::vector<std::string> shared_temporaries;
};

// Of any counted loop: the scalars are judged as a map's (a For's or Reduce's arrays are not).
ParallelMapCheck check_parallel_map(StructuredKREL& function, analysis::AnalysisManager& analysis_manager,
                                    structured_control_flow::StructuredLoop& map);

// Each scalar renamed, in the loop's body only, to a new transient of its type (builder.find_new_name on
// "<name>_private").
void privatise_shared_temporaries(builder::StructuredKRELBuilder& builder,
                                  structured_control_flow::StructuredLoop& map,
                                  const std::vector<std::string>& scalars);

class OMPTransform : public Transformation {
public:
    // A Map, or a Reduce around one map.
    explicit OMPTransform(structured_control_flow::StructuredLoop& loop);

    std::string name() const override;
    // "not a Map or Reduce", "not sequential" when the schedule's category is not None, "no single bound"
    // when no comparison of the condition bounds the variable on its own (OpenMP's loop form), then the
    // refusals of check_parallel_map, and for a Reduce those of partial_sums.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // The shared temporaries renamed, then "CPU_PARALLEL" (category Parallelizer, no properties).
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a
    // StructuredLoop." (a While); "type" is not read.
    static OMPTransform from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

private:
    structured_control_flow::StructuredLoop* loop_;
};

}  // namespace krel::transformations
