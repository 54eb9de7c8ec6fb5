// What a region of a function (any control-flow node: a loop nest to offload, a region to capture or to
// cut out) exchanges with the code around it: its arguments with how it uses them, its locals, whether
// every container it touches has a known type, and the byte sizes of its arguments. Answers are computed
// per region on the first request and kept until the manager drops the analysis.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "krel/analysis/analysis.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::analysis {

// How a region uses one of its arguments.
struct RegionArgument {
    // Some use inside the region reads the container (anything but a write).
    bool is_explicit_input;
    // Every argument is passed in.
    bool is_input;
    // Some use inside the region writes the container (anything but a read).
    bool is_output;
    bool is_scalar;
    // A pointer or an array, or a container whose type is not known.
    bool is_ptr;
};

class ArgumentsAnalysis : public Analysis {
public:
    explicit ArgumentsAnalysis(StructuredKREL& krel);

    // Computes nothing: every answer is computed for its region when first asked for.
    void run(AnalysisManager& manager) override;
    std::string name() const override { return "ArgumentsAnalysis"; }

    // The containers the region shares with its surroundings (declared arguments and externals, and
    // transients also used outside it), ascending by name; the null-pointer symbol is never one.
    const std::map<std::string, RegionArgument>& arguments(AnalysisManager& manager,
                                                           structured_control_flow::ControlFlowNode& node);
    // The containers used only inside the region.
    const std::unordered_set<std::string>& locals(AnalysisManager& manager,
                                                  structured_control_flow::ControlFlowNode& node);
    // Every container the region uses has a known outer type.
    bool inferred_types(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node);

    // Bytes per argument: a scalar's own size, a heap allocation's size, else the extent of the region's
    // tile times the element size. std::runtime_error naming the first argument, in name order, whose
    // size cannot be known, on every call for such a region. `allow_dynamic_sizes` is accepted for the
    // callers and changes nothing: the first computation for a region serves every later call.
    const std::unordered_map<std::string, symbolic::Expression>&
    argument_sizes(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node,
                   bool allow_dynamic_sizes);
    // Bytes of one contiguous element per argument; fails as argument_sizes does.
    const std::unordered_map<std::string, symbolic::Expression>&
    argument_element_sizes(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node,
                           bool allow_dynamic_sizes);
    // Whether the size of every argument is known; never throws for an unknown size. The sizes of the
    // arguments before the first unknown one stay in the maps.
    bool argument_size_known(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node,
                             bool allow_dynamic_sizes);

    void find_arguments_and_locals(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node);
    // Quiet (no_throw) records an unknown size as argument_size_known false instead of raising.
    void collect_arg_sizes(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node,
                           bool allow_dynamic_sizes, bool no_throw);

    enum class Allocation { none, sized, disagreeing };
    // The size of a non-scalar argument from the heap allocations that write it anywhere in the
    // function (allocations of unknown size are passed over); `size` is set when they agree on one.
    Allocation allocation_size(AnalysisManager& manager, const std::string& container,
                               symbolic::Expression& size);

private:
    using Node = const structured_control_flow::ControlFlowNode*;
    using Sizes = std::unordered_map<std::string, symbolic::Expression>;

    // The cached map of a region whose sizes are all known, computing them (raising) otherwise.
    const Sizes& complete_sizes(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node,
                                bool allow_dynamic_sizes, const std::unordered_map<Node, Sizes>& cache);

    // Every store only inserts: an entry once made is never replaced.
    std::unordered_map<Node, std::map<std::string, RegionArgument>> arguments_;
    std::unordered_map<Node, std::unordered_set<std::string>> locals_;
    std::unordered_map<Node, bool> inferred_types_;
    std::unordered_map<Node, Sizes> argument_sizes_;
    std::unordered_map<Node, Sizes> argument_element_sizes_;
    std::unordered_map<Node, bool> argument_size_known_;
};

}  // namespace krel::analysis
