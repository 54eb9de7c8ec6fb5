// Einsum2Dot replaces a dot-product einsum node, out += x[i] * y[i] for i from 0 below n, by a "BLAS" dot
// node of precision s (Float) or d (Double). The dot node assigns its result, so it writes a fresh scalar
// and an fp_add tasklet adds that to the accumulator's old value: out = 5; out += x . y stays 5 + x . y.
// x and y reach the dot node as vectors (pointers to, or arrays of, scalars, read from their start);
// where both name one container, one access node feeds both inputs.
#pragma once

#include <string>

#include "krel/transformations/transformation.h"

namespace krel::math::tensor {
class EinsumNode;
}

namespace krel::transformations {

class Einsum2Dot : public Transformation {
public:
    explicit Einsum2Dot(math::tensor::EinsumNode& einsum_node);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // {"transformation_type": "Einsum2Dot", "einsum_node_element_id": id}; before apply.
    void to_json(nlohmann::json& j) const override;
    static Einsum2Dot from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& description);

private:
    math::tensor::EinsumNode& einsum_node_;
};

}  // namespace krel::transformations
