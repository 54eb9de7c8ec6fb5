// The two walks over a consumer's body that fusion needs: one lists, per fused container, the distinct
// subsets with which the consumer reads it (and refuses accesses fusion cannot redirect), the other sends
// the reads that match a register candidate to that candidate's scalar register. Map fusion and fusion by
// access both use them. A walk stops at the first child whose visit returns true.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/transformations/fusion/fusion_records.h"

namespace krel::builder {
class StructuredKRELBuilder;
}

namespace krel::transformations {

class FusionConsumerSubsetVisitor : public visitor::ActualStructuredKRELVisitor {
public:
    using WriteSubsets = std::unordered_map<std::string, const std::vector<symbolic::Expression>*>;
    using UniqueSubsets = std::unordered_map<std::string, std::vector<std::vector<symbolic::Expression>>>;

    // The producer's write subset per fused container; the map and the subsets must outlive the visitor.
    explicit FusionConsumerSubsetVisitor(WriteSubsets& write_subsets) : write_subsets_(write_subsets) {}

    // True (reject) for an access node of a fused container that is both written and read or not
    // connected, a read that is no plain data memlet, or a read subset of another length than the write.
    bool visit(structured_control_flow::Block& node) override;
    bool visit(structured_control_flow::Sequence& node) override;
    bool visit(structured_control_flow::IfElse& node) override;

    // Every fused container met, with its distinct read subsets in the order first met (possibly none).
    UniqueSubsets& unique_subsets_per_container() { return unique_subsets_; }

private:
    WriteSubsets& write_subsets_;
    UniqueSubsets unique_subsets_;
};

class FusionConsumerUpdateVisitor : public visitor::ActualStructuredKRELVisitor {
public:
    // One register name per candidate, same order; none of the three is owned.
    FusionConsumerUpdateVisitor(builder::StructuredKRELBuilder& builder,
                                const std::vector<passes::loop_fusion::FusionRegCandidate>& candidates,
                                const std::vector<std::string>& register_names)
        : builder_(builder), candidates_(candidates), register_names_(register_names) {}

    bool visit(structured_control_flow::Block& node) override;
    bool visit(structured_control_flow::Sequence& node) override;
    bool visit(structured_control_flow::IfElse& node) override;

    // Visits children begin up to, not including, end; true at the first that returns true.
    bool dispatch_partial_sequence(structured_control_flow::Sequence& sequence, std::size_t begin,
                                   std::size_t end);

private:
    builder::StructuredKRELBuilder& builder_;
    const std::vector<passes::loop_fusion::FusionRegCandidate>& candidates_;
    const std::vector<std::string>& register_names_;
};

}  // namespace krel::transformations
