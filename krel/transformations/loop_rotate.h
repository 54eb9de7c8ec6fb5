// Turns a loop that counts down by one into one that counts up by one over the same iterations, so that
// the loop normal form pass leaves no descending loop behind. The induction variable i runs upward from
// just above the old lower bound L; the body sees the old values E = init + L + 1 - i through a new
// container "__i_orig__" assigned at the top of each iteration, and after the loop i gets E, the value
// the unrotated loop left. The rotated condition keeps every literal of the old one, over E.
//
// Checks (loop_legality.h): body_writes_indvar_or_inputs, because E is evaluated in every iteration and after
// the loop, so neither init nor L may read what the body writes; the body may not write i itself either (its
// writes would go to the copy). Early exits are fine: E is the old value at any iteration. Also the home of
// the "__i_orig__" container that the shift and unit-stride rewrites share.
#pragma once

#include <string>

#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel {
class Function;
}
namespace krel::structured_control_flow {
class Sequence;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

class LoopRotate : public Transformation {
public:
    explicit LoopRotate(structured_control_flow::StructuredLoop& loop);

    std::string name() const override;
    // Step -1 (the 64-bit value of stride()), a canonical lower bound, and the checks above.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // std::runtime_error "Element with ID <id> not found." / "... is not a StructuredLoop.".
    static LoopRotate from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

private:
    structured_control_flow::StructuredLoop& loop_;
    std::string orig_container_name_;
};

// "__" + indvar + "_orig__", then "__" + indvar + "_orig_" + k + "__" for k = 0, 1, ...: the first name
// the function does not use.
std::string orig_container_name(const Function& function, const std::string& indvar);

// Adds the container for the old index values: orig_container_name, the type of i, neither argument nor
// external. First, before the loop changes, so that a refused name leaves the IR as it was.
std::string add_orig_container(builder::StructuredKRELBuilder& builder,
                               const structured_control_flow::StructuredLoop& loop);

// After the header was rewritten: every use of i in the body names the container instead, which the body
// assigns old_value (an expression of i) first; a loop held by a sequence is followed by i := old_value.
void keep_old_index_values(builder::StructuredKRELBuilder& builder,
                           structured_control_flow::StructuredLoop& loop, const std::string& container,
                           const symbolic::Expression& old_value);

// Makes every read of i in the sequence read value (an expression of i and symbols the sequence does not
// write) instead. The texts take value itself; when a tasklet or library node reads i as data, an access
// node cannot hold an expression, so those reads go to a new orig container that the sequence assigns
// value first. The sequence may not write i.
void replace_index_reads(builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& body,
                         const symbolic::Symbol& i, const symbolic::Expression& value);

}  // namespace krel::transformations
