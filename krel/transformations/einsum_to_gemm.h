// Einsum2Gemm replaces a matrix-product einsum node, C[i][j] += (s *) A[i][k] * B[k][j] over three
// dimensions from 0, by a row-major "BLAS" GEMM node: either operand may be read transposed (A[k][i],
// B[j][k]), an input with an empty index list is alpha, and alpha without one and beta are the constant
// "1.0". The GEMM node updates C in place through "__C"; the access node the einsum wrote goes.
//
// Leading dimensions come from the operands' declared layout, not from the loop bounds: the row length
// of a pointer to rows or of a two-dimensional array (a product over a sub-block of wider arrays reads
// its rows where they are). An operand of any other type, the output container read as A or B (the call
// would read what it writes), a written node that other memlets still use, and every shape the role and
// operand searches do not place are refused.
#pragma once

#include <cstddef>
#include <string>

#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::math::tensor {
class EinsumNode;
}

namespace krel::transformations {

class Einsum2Gemm : public Transformation {
public:
    explicit Einsum2Gemm(math::tensor::EinsumNode& einsum_node);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // {"transformation_type": "Einsum2Gemm", "einsum_node_element_id": id}; before apply.
    void to_json(nlohmann::json& j) const override;
    static Einsum2Gemm from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& description);

    // Input p's two index expressions are s1 and s2 in either order, and differ.
    bool check_matrix_indices(long long p, const symbolic::Symbol& s1, const symbolic::Symbol& s2) const;

private:
    math::tensor::EinsumNode& einsum_node_;
};

}  // namespace krel::transformations
