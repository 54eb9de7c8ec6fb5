// Which control-flow regions dump the data they read before they run and the data they write after, and
// how each argument is dumped. The generator declares the run-time capture context when the plan has at
// least one region; the node dispatchers frame every captured region with the capture calls.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "krel/analysis/arguments_analysis.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class StructuredKREL;
namespace analysis {
class AnalysisManager;
}
namespace structured_control_flow {
class ControlFlowNode;
}
namespace types {
class IType;
}
}  // namespace krel

namespace krel::codegen {

class LanguageExtension;
class PrettyPrinter;

// The metadata "arg_capture_path" (empty when missing), made absolute against the working directory of
// the process that generates the code: the library may run elsewhere, and the files must go where the
// caller of the compile asked. A relative path whose base cannot be known is refused, naming it.
std::string capture_folder(const StructuredKREL& function);

// How one argument of one region is dumped.
struct CaptureVarPlan {
    CaptureVarPlan(bool capture_input, bool capture_output, int arg_idx, bool is_external,
                   types::PrimitiveType inner_type, symbolic::Expression size, bool is_scalar);

    // Dumped when the region is entered, when it has been left.
    bool capture_input;
    bool capture_output;
    // Its number within the region.
    int arg_idx;
    // Spelled with the externals prefix and passed by address.
    bool is_external;
    // Bytes, possibly a run-time expression.
    symbolic::Expression size;
    // Passed by address.
    bool is_scalar;
    types::PrimitiveType inner_type;
};

class ArgCapturePlan {
public:
    using ArgumentMap = std::unordered_map<std::string, CaptureVarPlan>;
    using NodePlans = std::unordered_map<const structured_control_flow::ControlFlowNode*, ArgumentMap>;

    // A node with an entry is captured, even when its argument map is empty.
    ArgCapturePlan(StructuredKREL& function, NodePlans node_plans);

    // Captures nothing: the generated code holds no capture call and no capture context.
    static std::unique_ptr<ArgCapturePlan> none(StructuredKREL& function);
    // The whole body as one region: one entry, the root sequence, also when nothing can be dumped.
    static std::unique_ptr<ArgCapturePlan> root(StructuredKREL& function);
    // One entry per loop that lies inside no other loop, each also when nothing of it can be dumped.
    static std::unique_ptr<ArgCapturePlan> outermost_loops_plan(StructuredKREL& function);

    // The region's arguments numbered in name order (function-typed containers take no number and are
    // left out). All or nothing: a region one of whose arguments has no known type, is not one flat
    // block or cannot be sized gets an empty map, never a partial one or a wrong size, and one line on
    // standard error naming the argument and why. An argument the arguments analysis cannot size (a
    // strided or divided subscript) is dumped up to the highest element its subscripts reach. Prints
    // "Created capture plan for N arguments." when the region was planned.
    static ArgumentMap create_capture_plan(StructuredKREL& function, analysis::AnalysisManager& manager,
                                           structured_control_flow::ControlFlowNode& node);
    // Plans one argument into `plan` (an entry already there stays); returns why it cannot be dumped (no
    // inferred type, no primitive element at the bottom, no known size), or the empty string.
    static std::string add_capture_plan(StructuredKREL& function, analysis::AnalysisManager& manager,
                                        structured_control_flow::ControlFlowNode& node,
                                        const std::string& name, analysis::RegionArgument argument,
                                        int arg_idx, bool is_external, ArgumentMap& plan);

    bool should_instrument(const structured_control_flow::ControlFlowNode& node) const {
        return node_plans_.contains(&node);
    }
    const NodePlans& node_plans() const { return node_plans_; }

    // Entry code of a captured region: the enter call, whose answer is kept in a flag that the exit code
    // reads, and the guarded dumps of what the region reads. Callers ask should_instrument first; for a
    // node without an entry the lookup fails with std::out_of_range.
    void begin_instrumentation(const structured_control_flow::ControlFlowNode& node, PrettyPrinter& out,
                               LanguageExtension& language) const;
    // Exit code: the guarded dumps of what the region wrote, then the end call, which runs on every
    // execution, dumped or not.
    void end_instrumentation(const structured_control_flow::ControlFlowNode& node, PrettyPrinter& out,
                             LanguageExtension& language) const;
    // One dump call per argument captured at entry (after false) or at exit (after true), each naming its
    // container. Byte counts are computed in 64 bits: the integer scalars they mention are first copied
    // into 64-bit locals, so that `8*n` of a 32-bit n cannot overflow for an array over 2 GiB.
    void emit_arg_captures(PrettyPrinter& out, LanguageExtension& language, const ArgumentMap& arguments,
                           bool after, std::string element_id) const;
    StructuredKREL& function() const { return function_; }

private:
    // Bytes of the argument that the region may touch, or why they are not known.
    static std::string argument_size(StructuredKREL& function, analysis::AnalysisManager& manager,
                                     structured_control_flow::ControlFlowNode& node, const std::string& name,
                                     const analysis::RegionArgument& argument, const types::IType& outer,
                                     symbolic::Expression& size);

    StructuredKREL& function_;
    NodePlans node_plans_;
};

}  // namespace krel::codegen
