#include "krel/codegen/dispatchers/block_dispatchers.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/reduction_update.h"
#include "krel/codegen/dataflow_dispatcher.h"
#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/symbolic/symbolic.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {

std::string loop_header(LanguageExtension& language_extension,
                        const structured_control_flow::StructuredLoop& loop) {
    const std::string& indvar = loop.indvar()->get_name();
    return "for(" + indvar + " = " + language_extension.expression(loop.init()) + ";" +
           language_extension.expression(loop.condition()) + ";" + indvar + " = " +
           language_extension.expression(loop.update()) + ")";
}

bool unrolls_fully(const structured_control_flow::StructuredLoop& loop) {
    const auto& properties = loop.schedule_type().properties();
    const auto it = properties.find("unroll");
    return it != properties.end() && it->second == "full";
}

void print_loop_pragma(PrettyPrinter& main, LanguageExtension& language_extension, bool scalar,
                       bool unroll_full) {
    const std::string pragma = language_extension.loop_pragma(scalar, unroll_full);
    if (!pragma.empty()) {
        main << pragma << std::endl;
    }
}

namespace {

namespace scf = structured_control_flow;

bool mentions(const std::vector<symbolic::Expression>& subset, const symbolic::Symbol& variable) {
    for (const symbolic::Expression& index : subset) {
        if (symbolic::uses(index, variable)) {
            return true;
        }
    }
    return false;
}

// The block updates a floating-point element by a sum or product of itself (reduction_update.h) at an
// index that does not move with the loop's variable: a value the loop carries.
bool carries_floating_point(const scf::Block& block, const symbolic::Symbol& variable) {
    const data_flow::DataFlowGraph& graph = block.dataflow();
    for (const data_flow::DataFlowNode& each : graph.nodes()) {
        const data_flow::DataFlowNode* node = &each;
        const std::optional<analysis::ReductionUpdate> update = analysis::reduction_update_of(*node);
        const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(node);
        if (!update || (tasklet != nullptr && !data_flow::is_floating_code(tasklet->code()))) {
            continue;
        }
        for (const data_flow::Memlet& written : graph.out_edges(*node)) {
            const auto* target = dynamic_cast<const data_flow::AccessNode*>(&written.dst());
            const data_flow::Memlet* read =
                target == nullptr ? nullptr : analysis::reduction_read(graph, *node, target->data(), *update);
            if (read != nullptr && !mentions(written.subset(), variable) &&
                !mentions(read->subset(), variable)) {
                return true;
            }
        }
    }
    return false;
}

// A Reduce, or a For whose own blocks (through sequences and branches, not nested loops) carry a
// floating-point sum or product.
bool accumulates_floating_point(const scf::StructuredLoop& loop, const scf::ControlFlowNode& node) {
    if (const auto* block = dynamic_cast<const scf::Block*>(&node)) {
        return carries_floating_point(*block, loop.indvar());
    }
    if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            if (accumulates_floating_point(loop, sequence->at(k))) {
                return true;
            }
        }
        return false;
    }
    if (const auto* branch = dynamic_cast<const scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branch->size(); ++k) {
            if (accumulates_floating_point(loop, branch->at(k).first)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void NodeDispatcher::dispatch_loop(structured_control_flow::StructuredLoop& loop, PrettyPrinter& main,
                                   PrettyPrinter& globals, CodeSnippetFactory& factory) {
    main << loop_header(language_extension_, loop) << std::endl;
    const bool carries =
        (loop.element_type() == ElementType_For || loop.element_type() == ElementType_Reduce) &&
        accumulates_floating_point(loop, loop.root());
    dispatch_body(loop.root(), main, globals, factory,
                  carries ? language_extension_.reassociation_pragma() : "");
}

BlockDispatcher::BlockDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                                 analysis::AnalysisManager& analysis_manager,
                                 structured_control_flow::Block& node,
                                 InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      block_(node) {}

void BlockDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter& globals,
                                    CodeSnippetFactory& factory) {
    if (block_.dataflow().nodes().empty()) {
        return;
    }
    DataFlowDispatcher(language_extension_, function_, block_.dataflow(), instrumentation_plan_)
        .dispatch(main, globals, factory);
}

AssignmentDispatcher::AssignmentDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                                           analysis::AnalysisManager& analysis_manager,
                                           structured_control_flow::AssignmentBlock& node,
                                           InstrumentationPlan& instrumentation_plan,
                                           ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      assignments_(node) {}

void AssignmentDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter&, CodeSnippetFactory&) {
    if (assignments_.empty()) {
        return;
    }
    std::vector<std::pair<symbolic::Symbol, symbolic::Expression>> ordered(assignments_.assignments().begin(),
                                                                           assignments_.assignments().end());
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first->get_name() < b.first->get_name(); });

    // Written one after the other, a line would see what an earlier line of the block wrote.
    bool reads_another_target = false;
    for (const auto& [target, value] : ordered) {
        for (const symbolic::Symbol& read : symbolic::atoms(value)) {
            const bool other_target =
                read->get_name() != target->get_name() && assignments_.assignments().count(read) > 0;
            reads_another_target = reads_another_target || other_target;
        }
    }

    main << "{" << std::endl;
    main.changeIndent(4);
    if (reads_another_target) {
        for (const auto& [target, value] : ordered) {
            const std::string temporary = "__tavio_assign_" + target->get_name();
            main << language_extension_.declaration(temporary, function_.type(target->get_name()), false,
                                                    false)
                 << " = " << language_extension_.expression(value) << ";" << std::endl;
        }
    }
    for (const auto& [target, value] : ordered) {
        main << language_extension_.expression(target) << " = "
             << (reads_another_target ? "__tavio_assign_" + target->get_name()
                                      : language_extension_.expression(value))
             << ";" << std::endl;
    }
    main.changeIndent(-4);
    main << "}" << std::endl;
}

ForDispatcher::ForDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                             analysis::AnalysisManager& analysis_manager, structured_control_flow::For& node,
                             InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      loop_(node) {}

InstrumentationInfo ForDispatcher::instrumentation_info() const {
    return loop_instrumentation_info(TargetType_SEQUENTIAL, true);
}

void ForDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) {
    print_loop_pragma(main, language_extension_, false, unrolls_fully(loop_));
    dispatch_loop(loop_, main, globals, factory);
}

IfElseDispatcher::IfElseDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                                   analysis::AnalysisManager& analysis_manager,
                                   structured_control_flow::IfElse& node,
                                   InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      if_else_(node) {}

void IfElseDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter& globals,
                                     CodeSnippetFactory& factory) {
    for (std::size_t i = 0; i < if_else_.size(); ++i) {
        auto [branch, condition] = if_else_.at(i);
        main << (i == 0 ? "if" : "else if") << "("
             << without_enclosing_parentheses(language_extension_.expression(condition)) << ")" << std::endl;
        dispatch_body(branch, main, globals, factory);
    }
}

}  // namespace krel::codegen
