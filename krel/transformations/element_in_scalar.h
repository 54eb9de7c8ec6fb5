// Keeps the running value of one element, which a loop reads and writes at one subset only, in a new
// scalar instead: the scalar is set from the element right before the loop and stored to it right after,
// so that the value stays in a register where a load and a store of the element per iteration would stop
// the compiler from vectorising the loop (it cannot prove the element apart from the arrays read).
#pragma once

#include <string>

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::structured_control_flow {
class Sequence;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

// The loop is a child of `around`, the container a pointer to scalars that the loop's blocks reach at one
// subset only. Returns the scalar's name (builder.find_new_name on "<container>_sum"). The caller
// invalidates the analyses.
std::string keep_element_in_scalar(builder::StructuredKRELBuilder& builder,
                                   structured_control_flow::Sequence& around,
                                   structured_control_flow::StructuredLoop& loop,
                                   const std::string& container);

}  // namespace krel::transformations
