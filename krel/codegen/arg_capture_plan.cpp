/*
 * Decides for each captured region how its arguments are dumped, then writes the run-time calls
 * that do the dumping. The factories build a map from region node to argument plans: every
 * argument is checked for type and layout, numbered in name order and given a byte count, and a
 * single failure empties the region's map. The instrumentation methods look the node up again by
 * address, so they must get the same node objects that were planned. Entry code declares a flag
 * that exit code tests, so the two must be emitted in that order, with the flag still in scope at
 * the exit.
 */
#include "krel/codegen/arg_capture_plan.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/type_analysis.h"
#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/capture_extent.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {

// An absent or empty path gives the empty string before the file system is asked. The overload
// with an error code is used so that a failure can be rethrown with the path in its message.
std::string capture_folder(const StructuredKREL& function) {
    const std::string* path = function.metadata_if_exists("arg_capture_path");
    if (path == nullptr || path->empty()) {
        return "";
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(*path, error);
    if (error) {
        throw Traced<std::runtime_error>("The capture path \"" + *path +
                                         "\" cannot be made absolute: " + error.message());
    }
    return absolute.string();
}

// The initializers follow the order in which the members are declared, not that of the parameters:
// the inner type comes third from last as a parameter but last as a member.
CaptureVarPlan::CaptureVarPlan(bool capture_input, bool capture_output, int arg_idx, bool is_external,
                               types::PrimitiveType inner_type, symbolic::Expression size, bool is_scalar)
    : capture_input(capture_input), capture_output(capture_output), arg_idx(arg_idx),
      is_external(is_external), size(std::move(size)), is_scalar(is_scalar), inner_type(inner_type) {}

// Holds the function by reference and the regions by address, so the function and its planned
// nodes must outlive the plan and stay where they are.
ArgCapturePlan::ArgCapturePlan(StructuredKREL& function, NodePlans node_plans)
    : function_(function), node_plans_(std::move(node_plans)) {}

// With no entry in the map, should_instrument answers false for every node.
std::unique_ptr<ArgCapturePlan> ArgCapturePlan::none(StructuredKREL& function) {
    return std::make_unique<ArgCapturePlan>(function, NodePlans{});
}

std::unique_ptr<ArgCapturePlan> ArgCapturePlan::root(StructuredKREL& function) {
    analysis::AnalysisManager manager(function);
    NodePlans plans;
    // The key is the address of the root sequence itself, so the plan is found only when the
    // dispatcher passes that same node.
    plans.emplace(&function.root(), create_capture_plan(function, manager, function.root()));
    return std::make_unique<ArgCapturePlan>(function, std::move(plans));
}

std::unique_ptr<ArgCapturePlan> ArgCapturePlan::outermost_loops_plan(StructuredKREL& function) {
    analysis::AnalysisManager manager(function);
    NodePlans plans;
    for (structured_control_flow::ControlFlowNode* loop :
         manager.get<analysis::LoopAnalysis>().outermost_loops()) {
        // Each loop is planned on its own: a refused loop gets an empty map and the others keep
        // theirs, and argument numbers start again at 0 in each.
        plans.emplace(loop, create_capture_plan(function, manager, *loop));
    }
    return std::make_unique<ArgCapturePlan>(function, std::move(plans));
}

ArgCapturePlan::ArgumentMap
ArgCapturePlan::create_capture_plan(StructuredKREL& function, analysis::AnalysisManager& manager,
                                    structured_control_flow::ControlFlowNode& node) {
    const auto& arguments = manager.get<analysis::ArgumentsAnalysis>().arguments(manager, node);
    const analysis::TypeAnalysis types(function, &node, manager);
    // A region is dumped whole or not at all: a replay needs every argument. What stands in the way is
    // said, since the run would otherwise open and close the region without a word.
    const auto refuse = [&](const std::string& name, const std::string& why) {
        std::cerr << "Argument capture leaves out region " << node.element_id() << " of " << function.name()
                  << ": argument " << name << " cannot be dumped, " << why << "." << std::endl;
        // A fresh empty map is returned, so whatever was already planned for this region is
        // dropped with the local plan.
        return ArgumentMap{};
    };
    // Types and layout are checked for all arguments before any is sized, so the sizing below runs
    // only on a region whose arguments are all typed and contiguous.
    std::vector<std::string> names;
    for (const auto& [name, argument] : arguments) {
        const types::IType* outer = types.get_outer_type(name);
        if (outer == nullptr) {
            return refuse(name, "its type is not known");
        }
        if (!types::is_contiguous_type(*outer, function)) {
            return refuse(name, "its data is not one block of memory");
        }
        names.push_back(name);
    }
    // Dumps are told apart by their number, so the numbering must not depend on how the arguments were
    // found.
    std::sort(names.begin(), names.end());

    ArgumentMap plan;
    int arg_idx = 0;
    for (const std::string& name : names) {
        // Skipped before the number is raised, so the numbers have no gap: for a, f and x with f a
        // function, a gets 0 and x gets 1.
        if (function.type(name).type_id() == types::TypeID::Function) {
            continue;
        }
        const std::string why = add_capture_plan(function, manager, node, name, arguments.at(name), arg_idx,
                                                 function.is_external(name), plan);
        if (!why.empty()) {
            return refuse(name, why);
        }
        ++arg_idx;
    }
    std::cout << "Created capture plan for " << plan.size() << " arguments." << std::endl;
    return plan;
}

// Writes to the plan only as its last step, so a returned reason means that the plan is unchanged.
// It looks up the type itself and does not rely on the caller having done so.
std::string ArgCapturePlan::add_capture_plan(StructuredKREL& function, analysis::AnalysisManager& manager,
                                             structured_control_flow::ControlFlowNode& node,
                                             const std::string& name, analysis::RegionArgument argument,
                                             int arg_idx, bool is_external, ArgumentMap& plan) {
    const analysis::TypeAnalysis types(function, &node, manager);
    const types::IType* outer = types.get_outer_type(name);
    if (outer == nullptr) {
        return "its type is not known";
    }
    const types::PrimitiveType inner = types::peel_to_innermost_element(*outer, -100).primitive_type();
    if (inner == types::PrimitiveType::Void) {
        return "its elements are of no primitive type";
    }
    symbolic::Expression size;
    const std::string why = argument_size(function, manager, node, name, argument, *outer, size);
    if (!why.empty()) {
        return why;
    }
    plan.emplace(name, CaptureVarPlan(argument.is_input, argument.is_output, arg_idx, is_external, inner,
                                      size, argument.is_scalar));
    return "";
}

// Tries the sources in turn: the size from the arguments analysis, one element for a scalar, the
// size of the allocation, and last the extent of the accesses. The result is meaningful only when
// the returned reason is empty, because the size may have been assigned before a later step fails.
std::string ArgCapturePlan::argument_size(StructuredKREL& function, analysis::AnalysisManager& manager,
                                          structured_control_flow::ControlFlowNode& node,
                                          const std::string& name, const analysis::RegionArgument& argument,
                                          const types::IType& outer, symbolic::Expression& size) {
    auto& arguments = manager.get<analysis::ArgumentsAnalysis>();
    // A count is evaluated at the entry and again at the exit: one that mentions what the region
    // changes (a subscript read inside it, say) would size the dump by a stale or a later value.
    const auto fixed = [&](const symbolic::Expression& count) {
        const auto& region = arguments.arguments(manager, node);
        const auto& locals = arguments.locals(manager, node);
        // With a count of 8*n, an n that the region only reads passes, while an n that it writes
        // or that is local to it fails. A constant count has no symbols and passes.
        for (const symbolic::Symbol& atom : symbolic::atoms(count)) {
            const auto found = region.find(atom->get_name());
            if ((found != region.end() && found->second.is_output) || locals.contains(atom->get_name())) {
                return false;
            }
        }
        return true;
    };
    if (arguments.argument_size_known(manager, node, true)) {
        const auto& sizes = arguments.argument_sizes(manager, node, true);
        const auto found = sizes.find(name);
        // Once the analysis reports its sizes as known, a scalar must be among them, so a missing
        // one is an error. A missing array goes on to the other sources.
        if (found == sizes.end() && argument.is_scalar) {
            throw Traced<std::out_of_range>("No size of the scalar argument " + name);
        }
        if (found != sizes.end() && fixed(found->second)) {
            size = found->second;
            return "";
        }
    }
    // Sized on its own, from the highest element its subscripts reach when the analysis gave no size
    // or one that moves while the region runs.
    const symbolic::Expression element = types::get_contiguous_element_size(outer, true);
    if (element.is_null()) {
        return "the size of its elements is not known";
    }
    if (argument.is_scalar) {
        size = element;
        return "";
    }
    // An allocation size that is not fixed is treated like no allocation at all and is overwritten
    // by the extent below. Disagreeing allocations end the search, since no one size can be
    // picked.
    switch (arguments.allocation_size(manager, name, size)) {
    case analysis::ArgumentsAnalysis::Allocation::sized:
        if (fixed(size)) {
            return "";
        }
        break;
    case analysis::ArgumentsAnalysis::Allocation::disagreeing:
        return "the allocations that make it disagree on its size";
    case analysis::ArgumentsAnalysis::Allocation::none:
        break;
    }
    const CaptureExtent extent = accessed_extent(function, manager, node, name, element);
    size = extent.bytes;
    return extent.why;
}

// For element 7 this writes a flag named __tavio_cap_en_7, set from the enter call. The flag is
// declared outside the braces so that the exit code can still read it; the element id keeps the
// flags of different regions apart.
void ArgCapturePlan::begin_instrumentation(const structured_control_flow::ControlFlowNode& node,
                                           PrettyPrinter& out, LanguageExtension& language) const {
    const std::string id = std::to_string(node.element_id());
    out << "const bool __tavio_cap_en_" << id << " = __tavio_capture_enter(__tavio_capture_ctx, " << id
        << ");" << std::endl;
    // The braces also give the 64-bit locals a scope of their own, so the entry and exit code of
    // one region can declare the same names.
    out << "if (__tavio_cap_en_" << id << ")"
        << "{" << std::endl;
    emit_arg_captures(out, language, node_plans_.at(&node), false, id);
    out << "}" << std::endl;
}

void ArgCapturePlan::end_instrumentation(const structured_control_flow::ControlFlowNode& node,
                                         PrettyPrinter& out, LanguageExtension& language) const {
    const std::string id = std::to_string(node.element_id());
    out << "if (__tavio_cap_en_" << id << ")"
        << "{" << std::endl;
    // The 64-bit locals are copied again here, as those of the entry block are out of scope.
    emit_arg_captures(out, language, node_plans_.at(&node), true, id);
    out << "}" << std::endl;
    out << "__tavio_capture_end(__tavio_capture_ctx);" << std::endl;
}

namespace {

// Relies on the enumerators from Int8 to Int64, and from UInt8 to UInt64, standing next to each
// other; a type inserted inside either range would count as an integer.
bool is_integer(types::PrimitiveType type) {
    return (type >= types::PrimitiveType::Int8 && type <= types::PrimitiveType::Int64) ||
           (type >= types::PrimitiveType::UInt8 && type <= types::PrimitiveType::UInt64);
}

// The 64-bit local that stands for an integer scalar in byte counts.
std::string wide_name(const std::string& name) {
    return "__tavio_cap_" + name;
}

}  // namespace

void ArgCapturePlan::emit_arg_captures(PrettyPrinter& out, LanguageExtension& language,
                                       const ArgumentMap& arguments, bool after,
                                       std::string element_id) const {
    // Keyed by symbol name, so an n used by several sizes is declared once, and ordered, so the
    // declarations come out in the same order each time.
    std::map<std::string, std::string> wide;
    // Points into the argument map, which is not changed while this runs; sorting the pointers
    // avoids copying the plans.
    std::vector<std::pair<const std::string*, const CaptureVarPlan*>> dumped;
    for (const auto& [name, plan] : arguments) {
        if (!(after ? plan.capture_output : plan.capture_input)) {
            continue;
        }
        dumped.emplace_back(&name, &plan);
        for (const symbolic::Symbol& atom : symbolic::atoms(plan.size)) {
            const std::string& used = atom->get_name();
            // Symbols that are not integer scalars of the function get no local and stay in the
            // size as they are.
            if (function_.exists(used) && function_.type(used).type_id() == types::TypeID::Scalar &&
                is_integer(function_.type(used).primitive_type())) {
                wide.emplace(used, function_.is_external(used) ? language.externals_prefix() + used
                                                               : language.expression(atom));
            }
        }
    }
    // Sorted by name, so that the same plan always gives the same text.
    std::sort(dumped.begin(), dumped.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [name, value] : wide) {
        out << "\tconst long long " << wide_name(name) << " = " << value << ";" << std::endl;
    }
    for (const auto& [name, plan] : dumped) {
        std::string spelled = *name;
        symbolic::Expression size = plan->size;
        // Turns 8*n into 8*__tavio_cap_n, which makes the product a 64-bit one: with n = 300000000
        // it is 2400000000, above the 32-bit limit of 2147483647.
        for (const auto& [used, value] : wide) {
            size = symbolic::subs(size, symbolic::symbol(used), symbolic::symbol(wide_name(used)));
        }
        // Runs after the replacement above, so an external integer scalar in its own size already
        // stands as its 64-bit local, and only a name still left there takes the prefix.
        if (plan->is_external) {
            spelled = language.externals_prefix() + *name;
            size = symbolic::subs(size, symbolic::symbol(*name), symbolic::symbol(spelled));
        }
        // A container that is neither scalar nor external is passed as it is spelled, without the
        // address operator.
        const char* address = plan->is_scalar || plan->is_external ? "&" : "";
        // The dump is labelled with the container's plain name, even where the address uses the
        // prefixed one. The element type goes out as its enumerator's number, so renumbering the
        // enumeration changes what the run-time side receives.
        out << "\t__tavio_capture_arg(__tavio_capture_ctx, " << c_string_literal(*name) << ", "
            << plan->arg_idx << ", " << address << spelled << ", " << language.expression(size) << ", "
            << static_cast<int>(plan->inner_type) << ", " << (after ? "true" : "false") << ", " << element_id
            << ");" << std::endl;
    }
}

}  // namespace krel::codegen
