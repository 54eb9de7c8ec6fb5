#include "krel/codegen/arg_capture_plan.h"

#include <string>
#include <utility>

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {

CaptureVarPlan::CaptureVarPlan(bool capture_input, bool capture_output, int arg_idx, bool is_external,
                               types::PrimitiveType inner_type, symbolic::Expression size, bool is_scalar)
    : capture_input(capture_input),
      capture_output(capture_output),
      arg_idx(arg_idx),
      is_external(is_external),
      size(std::move(size)),
      is_scalar(is_scalar),
      inner_type(inner_type) {}

ArgCapturePlan::ArgCapturePlan(StructuredKREL& function, NodePlans node_plans)
    : function_(function), node_plans_(std::move(node_plans)) {}

std::unique_ptr<ArgCapturePlan> ArgCapturePlan::none(StructuredKREL& function) {
    return std::make_unique<ArgCapturePlan>(function, NodePlans{});
}

void ArgCapturePlan::begin_instrumentation(const structured_control_flow::ControlFlowNode& node, PrettyPrinter& out,
                                           LanguageExtension& language) const {
    const std::string id = std::to_string(node.element_id());
    out << "const bool __tavio_cap_en_" << id << " = __tavio_capture_enter(__capture_ctx, " << id << ");" << std::endl;
    out << "if (__tavio_cap_en_" << id << ")" << "{" << std::endl;
    emit_arg_captures(out, language, node_plans_.at(&node), false, id);
    out << "}" << std::endl;
}

void ArgCapturePlan::end_instrumentation(const structured_control_flow::ControlFlowNode& node, PrettyPrinter& out,
                                         LanguageExtension& language) const {
    const std::string id = std::to_string(node.element_id());
    out << "if (__tavio_cap_en_" << id << ")" << "{" << std::endl;
    emit_arg_captures(out, language, node_plans_.at(&node), true, id);
    out << "}" << std::endl;
    out << "__tavio_capture_end(__capture_ctx);" << std::endl;
}

void ArgCapturePlan::emit_arg_captures(PrettyPrinter& out, LanguageExtension& language, const ArgumentMap& arguments,
                                       bool after, std::string element_id) const {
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
        out << "\t__tavio_capture_raw(__capture_ctx, " << plan.arg_idx << ", " << address << spelled << ", "
            << language.expression(size) << ", " << static_cast<int>(plan.inner_type) << ", "
            << (after ? "true" : "false") << ", " << element_id << ");" << std::endl;
    }
}

}  // namespace krel::codegen
