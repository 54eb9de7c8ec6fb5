// Loop fission around one child of a loop's body: the children before it move into a new loop directly
// before the loop, those after it into a new loop directly after it, and the loop keeps only the child.
// The new loops run over the same iteration space (the loop's init, condition and update) with fresh
// induction variables (find_new_name of i's name; the loop after takes the first). The perfect loop
// distribution pass drives it; the Python API and the replayer construct it too.
//
// The body falls into three groups: before the child, the child, after it. The split is legal when
//  - no loop-carried pair of LoopCarriedDependencyAnalysis::pairs (all three kinds) crosses two groups,
//    except a write-after-write pair whose source lies in an earlier group than its sink (the later
//    group's write then stays the last one);
//  - no scalar that carries a pair has a write whose value a read of another group sees;
//  - no pointer the body re-points (a reference) has a use in another group than the move;
//  - the body cannot leave the loop early (Break, Continue, Return), and the header reads nothing the
//    body writes, since each new loop evaluates it again.
// A new loop is a Map when the loop is one (with its schedule), or when no pair has both ends in its
// group but write-after-write pairs on the induction variable of a loop inside the group whose value no
// read after the loop sees; otherwise it is a For, so that a group carrying a dependence never becomes
// a loop declared parallel.
#pragma once

#include <optional>
#include <string>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class ControlFlowNode;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::analysis {
class AnalysisManager;
}

namespace krel::transformations {

class LoopDistribute : public Transformation {
public:
    LoopDistribute(structured_control_flow::StructuredLoop& loop,
                   structured_control_flow::ControlFlowNode& child);
    // Around the body's first child; a loop with an empty body gives the range error of Sequence::at.
    explicit LoopDistribute(structured_control_flow::StructuredLoop& loop);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // The child is not written: a replay distributes around the first child.
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a
    // StructuredLoop.".
    static LoopDistribute from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

private:
    // Map or For for the groups before and after the child.
    struct NewLoopKinds {
        bool before_independent;
        bool after_independent;
    };
    NewLoopKinds new_loop_kinds(analysis::AnalysisManager& analysis_manager) const;

    structured_control_flow::StructuredLoop& loop_;
    structured_control_flow::ControlFlowNode& child_;
    // Set by a passing test, so that apply needs no analysis: applying several tested distributions one
    // after another then costs no analysis of the function per loop.
    std::optional<NewLoopKinds> kinds_;
};

}  // namespace krel::transformations
