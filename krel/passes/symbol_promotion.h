// Moves scalar integer arithmetic out of data-flow graphs into symbol assignments: a block whose graph
// is one integer or boolean tasklet between scalar access nodes, such as t = i + 1, gets the assignment
// t := i + 1 in a new assignment block right before it, and loses the tasklet. Symbol propagation can
// then carry the value into loop headers, conditions and subsets.
//
// The symbolic operations compute with unbounded integers; only tasklets whose symbolic reading gives
// the tasklet's own result are promoted. An arithmetic shift right rounds toward minus infinity while
// the IR's integer division truncates toward zero, so a shift is promoted only when its operand is
// provably not negative. A constant whose text is no base-10 integer ("INT32_MAX", a hexadecimal
// literal) is not read, and its block stays as it is.
#pragma once

#include <cstdint>
#include <string>

#include "krel/passes/pass.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class StructuredKREL;
}
namespace krel::data_flow {
class DataFlowGraph;
class Tasklet;
}  // namespace krel::data_flow
namespace krel::structured_control_flow {
class Block;
class Sequence;
}  // namespace krel::structured_control_flow

namespace krel::helpers {

// "false" 0, "true" 1, otherwise the base-10 number as std::stoull (std::stoll) reads it, with its
// errors: std::invalid_argument when no digit is read, std::out_of_range when the value does not fit.
std::uint64_t parse_number_unsigned(const std::string& text);
std::int64_t parse_number_signed(const std::string& text);

}  // namespace krel::helpers

namespace krel::passes {

class SymbolPromotion : public Pass {
public:
    std::string name() const override { return "SymbolPromotion"; }
    bool run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) override;
    using Pass::run_pass;

    // Whether the block that holds the graph can be promoted. Reads only.
    bool can_be_applied(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                        data_flow::DataFlowGraph& graph);
    // Promotes `block`, a child of `parent`, for which can_be_applied held. InvalidKRELException naming
    // the tasklet when its graph does not have the shape the test accepts.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
               structured_control_flow::Sequence& parent, structured_control_flow::Block& block);

    // An assign that copies an unsigned constant into a signed scalar container, the constant fitting
    // the signed range of the written width.
    bool is_safe_constant_assign(StructuredKREL& function, data_flow::DataFlowGraph& graph,
                                 data_flow::Tasklet& tasklet);
    // The value of the input on `connector`: the constant read as a number, or the container's symbol;
    // null when no memlet arrives there. InvalidKRELException when the input is no access node or its
    // constant text is no number.
    static symbolic::Expression as_symbol(const data_flow::DataFlowGraph& graph,
                                          const data_flow::Tasklet& tasklet, const std::string& connector);

private:
    // apply with the block at `position` of `parent`; -1 looks for it there.
    void apply_at(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                  structured_control_flow::Sequence& parent, int position,
                  structured_control_flow::Block& block);
};

}  // namespace krel::passes
