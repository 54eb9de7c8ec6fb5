#include "krel/codegen/arg_capture_plan.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/type_analysis.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {

CaptureVarPlan::CaptureVarPlan(bool capture_input, bool capture_output, int arg_idx, bool is_external,
                               types::PrimitiveType inner_type, symbolic::Expression size, bool is_scalar)
    : capture_input(capture_input), capture_output(capture_output), arg_idx(arg_idx),
      is_external(is_external), size(std::move(size)), is_scalar(is_scalar), inner_type(inner_type) {}

ArgCapturePlan::ArgCapturePlan(StructuredKREL& function, NodePlans node_plans)
    : function_(function), node_plans_(std::move(node_plans)) {}

std::unique_ptr<ArgCapturePlan> ArgCapturePlan::none(StructuredKREL& function) {
    return std::make_unique<ArgCapturePlan>(function, NodePlans{});
}

std::unique_ptr<ArgCapturePlan> ArgCapturePlan::root(StructuredKREL& function) {
    analysis::AnalysisManager manager(function);
    NodePlans plans;
    plans.emplace(&function.root(), create_capture_plan(function, manager, function.root()));
    return std::make_unique<ArgCapturePlan>(function, std::move(plans));
}

std::unique_ptr<ArgCapturePlan> ArgCapturePlan::outermost_loops_plan(StructuredKREL& function) {
    analysis::AnalysisManager manager(function);
    NodePlans plans;
    for (structured_control_flow::ControlFlowNode* loop :
         manager.get<analysis::LoopAnalysis>().outermost_loops()) {
        plans.emplace(loop, create_capture_plan(function, manager, *loop));
    }
    return std::make_unique<ArgCapturePlan>(function, std::move(plans));
}

ArgCapturePlan::ArgumentMap
ArgCapturePlan::create_capture_plan(StructuredKREL& function, analysis::AnalysisManager& manager,
                                    structured_control_flow::ControlFlowNode& node) {
    auto& arguments_analysis = manager.get<analysis::ArgumentsAnalysis>();
    if (!arguments_analysis.inferred_types(manager, node) ||
        !arguments_analysis.argument_size_known(manager, node, true)) {
        return {};
    }
    const auto& arguments = arguments_analysis.arguments(manager, node);
    const analysis::TypeAnalysis types(function, &node, manager);
    std::vector<std::string> names;
    for (const auto& [name, argument] : arguments) {
        const types::IType* outer = types.get_outer_type(name);
        if (outer == nullptr || !types::is_contiguous_type(*outer, function)) {
            return {};
        }
        names.push_back(name);
    }
    // Dumps are told apart by their number only, so the numbering must not depend on how the arguments
    // were found.
    std::sort(names.begin(), names.end());

    ArgumentMap plan;
    int arg_idx = 0;
    bool all_planned = true;
    for (const std::string& name : names) {
        if (function.type(name).type_id() == types::TypeID::Function) {
            continue;
        }
        if (!add_capture_plan(function, manager, node, name, arguments.at(name), arg_idx,
                              function.is_external(name), plan)) {
            all_planned = false;
        }
        ++arg_idx;
    }
    if (!all_planned) {
        return {};
    }
    std::cout << "Created capture plan for " << plan.size() << " arguments." << std::endl;
    return plan;
}

bool ArgCapturePlan::add_capture_plan(StructuredKREL& function, analysis::AnalysisManager& manager,
                                      structured_control_flow::ControlFlowNode& node, const std::string& name,
                                      analysis::RegionArgument argument, int arg_idx, bool is_external,
                                      ArgumentMap& plan) {
    const analysis::TypeAnalysis types(function, &node, manager);
    const types::IType* outer = types.get_outer_type(name);
    if (outer == nullptr) {
        return false;
    }
    const types::PrimitiveType inner = types::peel_to_innermost_element(*outer, -100).primitive_type();
    if (inner == types::PrimitiveType::Void) {
        return false;
    }
    const auto& sizes = manager.get<analysis::ArgumentsAnalysis>().argument_sizes(manager, node, true);
    const auto size = sizes.find(name);
    if (size == sizes.end()) {
        if (!argument.is_scalar) {
            return false;
        }
        throw Traced<std::out_of_range>("No size of the scalar argument " + name);
    }
    plan.emplace(name, CaptureVarPlan(argument.is_input, argument.is_output, arg_idx, is_external, inner,
                                      size->second, argument.is_scalar));
    return true;
}

void ArgCapturePlan::begin_instrumentation(const structured_control_flow::ControlFlowNode& node,
                                           PrettyPrinter& out, LanguageExtension& language) const {
    const std::string id = std::to_string(node.element_id());
    out << "const bool __tavio_cap_en_" << id << " = __tavio_capture_enter(__tavio_capture_ctx, " << id
        << ");" << std::endl;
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
    emit_arg_captures(out, language, node_plans_.at(&node), true, id);
    out << "}" << std::endl;
    out << "__tavio_capture_end(__tavio_capture_ctx);" << std::endl;
}

void ArgCapturePlan::emit_arg_captures(PrettyPrinter& out, LanguageExtension& language,
                                       const ArgumentMap& arguments, bool after,
                                       std::string element_id) const {
    for (const auto& [name, plan] : arguments) {
        if (!(after ? plan.capture_output : plan.capture_input)) {
            continue;
        }
        std::string spelled = name;
        symbolic::Expression size = plan.size;
        if (plan.is_external) {
            spelled = language.externals_prefix() + name;
            size = symbolic::subs(size, symbolic::symbol(name), symbolic::symbol(spelled));
        }
        const char* address = plan.is_scalar || plan.is_external ? "&" : "";
        out << "\t__tavio_capture_raw(__tavio_capture_ctx, " << plan.arg_idx << ", " << address << spelled
            << ", " << language.expression(size) << ", " << static_cast<int>(plan.inner_type) << ", "
            << (after ? "true" : "false") << ", " << element_id << ");" << std::endl;
    }
}

}  // namespace krel::codegen
