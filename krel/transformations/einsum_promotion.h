// EinsumPromotion absorbs the loop around an einsum node into the node: when the node is the only code
// node of a block that is the whole body of a For, Map or Reduce stepping by 1 and bounded above, the loop
// becomes the node's new outermost dimension {i, init, bound}, the loop goes and a new block with the new
// node stands in its place. The caller repeats on new_einsum_node() for the next loop out.
//
// Refused besides the shape, so that the node computes what the loop did:
// - a condition that is not a conjunction of single upper bounds i < r or i <= r (a disjunction would
//   lose iterations, a flag would no longer stop the loop);
// - an input that reads the container the node writes at other indices than the output's own, or at
//   indices free of i: the dimension would add up values read before the loop changed them;
// - a node that writes nothing (no outgoing memlet) or writes through more than one memlet;
// - i's value after the loop may be read (the dimension's variable is the node's, the loop's goes), or
//   the body writes what the header reads (the bound is read once, the loop's condition every iteration).
#pragma once

#include <string>
#include <vector>

#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::math::tensor {
class EinsumNode;
}

namespace krel::transformations {

class EinsumPromotion : public Transformation {
public:
    explicit EinsumPromotion(math::tensor::EinsumNode& einsum_node);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // {"transformation_type": "EinsumPromotion", "einsum_node_element_id": id}; before apply.
    void to_json(nlohmann::json& j) const override;
    static EinsumPromotion from_json(builder::StructuredKRELBuilder& builder,
                                     const nlohmann::json& description);

    // Null before apply; the node of the new block after it.
    math::tensor::EinsumNode* new_einsum_node() const { return new_einsum_node_; }

    // Some expression of the list uses the symbol.
    bool subset_contains_symbol(const std::vector<symbolic::Expression>& subset,
                                const symbolic::Symbol& symbol) const;
    // The exclusive upper bound of v that the clauses impose: the min of r (v < r) and r + 1 (v <= r) over
    // clauses of exactly one such literal, r free of v. Null when there is none, or when any clause is
    // something else (a disjunction, a bound of another symbol, an equality, a flag).
    symbolic::Expression cnf_to_upper_bound(const std::vector<std::vector<symbolic::Condition>>& cnf,
                                            symbolic::Symbol v) const;

private:
    math::tensor::EinsumNode& einsum_node_;
    math::tensor::EinsumNode* new_einsum_node_ = nullptr;
};

}  // namespace krel::transformations
