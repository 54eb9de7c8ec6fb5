// EinsumExtend folds the multiplications that feed an einsum node without dimensions into it: an input
// read from tmp, where tmp = a * b (fp_mul) in the same block, becomes the two inputs a and b, named after
// the input and the multiplication's connectors (x and p give xp), with the multiplication's index lists.
// Every foldable input is folded in one apply; the caller repeats on new_einsum_node() to fold chains.
//
// An input is folded only when nothing else can see the product: tmp is a transient container whose only
// write in the whole function is the multiplication's and whose only read is this einsum node's, at the
// element the multiplication wrote, and the multiplication writes nothing else. Otherwise a later reader of
// tmp would lose its value, and the input is kept as it is.
#pragma once

#include <string>

#include "krel/transformations/transformation.h"

namespace krel::math::tensor {
class EinsumNode;
}

namespace krel::transformations {

class EinsumExtend : public Transformation {
public:
    explicit EinsumExtend(math::tensor::EinsumNode& einsum_node);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // {"transformation_type": "EinsumExtend", "einsum_node_element_id": id}; before apply.
    void to_json(nlohmann::json& j) const override;
    static EinsumExtend from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& description);

    // Null before apply; the node that replaced the einsum node after it.
    math::tensor::EinsumNode* new_einsum_node() const { return new_einsum_node_; }

private:
    math::tensor::EinsumNode& einsum_node_;
    math::tensor::EinsumNode* new_einsum_node_ = nullptr;
};

}  // namespace krel::transformations
