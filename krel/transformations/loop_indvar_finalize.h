// Gives a loop in normal form (init 0, step 1, a canonical bound) the value its induction variable has when
// the loop is done: an assignment block i := trip count right after the loop in its sequence, so that code
// after the loop no longer depends on the loop to know i. The loop normal form pass runs it last.
//
// The trip count is i's exit value only when the loop ends exactly where its bound says and the bound
// means after the loop what it meant before, so it is refused for a loop that
// - a Break leaves (loop_legality.h's has_break; a Break of a nested loop does not count; a Return needs
//   no refusal, since code after the loop does not run on that path),
// - whose body writes i or a symbol of the canonical bound (body_writes_indvar_or_inputs),
// - whose condition has a literal the canonical bound does not stand for: a clause of several literals,
//   or a literal that does not bound i from above on its own (another literal ending the loop earlier
//   would leave a smaller i behind),
// - whose parent is not a sequence (nowhere to put the block),
// - whose next sibling already assigns i its trip count (applying again would add a second block and the
//   pass would report a change forever).
#pragma once

#include <string>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class LoopIndvarFinalize : public Transformation {
public:
    explicit LoopIndvarFinalize(structured_control_flow::StructuredLoop& loop);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // std::runtime_error "LoopIndvarFinalize: Element not found" / "LoopIndvarFinalize: Element is not a
    // loop".
    static LoopIndvarFinalize from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

private:
    structured_control_flow::StructuredLoop& loop_;
};

}  // namespace krel::transformations
