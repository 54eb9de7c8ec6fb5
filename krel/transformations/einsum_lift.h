// EinsumLift: one accumulating scalar tasklet becomes an einsum node without dimensions, the first step of
// einsum detection. out = out + x (fp_add, the accumulator at either operand), out = out - x (fp_sub,
// the accumulator first; x then meets the constant "-1.0" of type Float) and out = a * b + out (fp_fma,
// the accumulator last) become out += x, out += x * (-1.0) and out += a * b. The index lists move from the
// memlets into the node: every memlet at it has an empty subset.
//
// can_be_applied looks at the tasklet and its memlets only: the tasklet must write one element through
// one memlet into an access node of its block, and read that very element (same container, equal
// subsets, not through a constant) at the accumulating operand.
#pragma once

#include <string>
#include <vector>

#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::data_flow {
class Tasklet;
}

namespace krel::transformations {

class EinsumLift : public Transformation {
public:
    explicit EinsumLift(data_flow::Tasklet& tasklet);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // {"transformation_type": "EinsumLift", "tasklet_element_id": id}; before apply, which removes the
    // tasklet.
    void to_json(nlohmann::json& j) const override;
    static EinsumLift from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& description);

private:
    data_flow::Tasklet& tasklet_;
};

}  // namespace krel::transformations
