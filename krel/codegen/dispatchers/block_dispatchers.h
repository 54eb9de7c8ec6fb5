// The remaining sequential nodes: a block (its data-flow graph), an assignment block (simultaneous symbol
// assignments), a counted for loop and a chain of guarded branches.
#pragma once

#include "krel/codegen/dispatchers/node_dispatcher.h"

namespace krel::structured_control_flow {
class Block;
class AssignmentBlock;
class For;
class IfElse;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::codegen {

// "for(i = init;condition;i = update)", without a line end.
std::string loop_header(LanguageExtension& language_extension,
                        const structured_control_flow::StructuredLoop& loop);
// The schedule asks for the loop to be unrolled completely: its property "unroll" is exactly "full".
bool unrolls_fully(const structured_control_flow::StructuredLoop& loop);
// The extension's loop_pragma on a line of its own, or nothing where it is empty.
void print_loop_pragma(PrettyPrinter& main, LanguageExtension& language_extension, bool scalar,
                       bool unroll_full);

class BlockDispatcher final : public NodeDispatcher {
public:
    BlockDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                    analysis::AnalysisManager& analysis_manager, structured_control_flow::Block& node,
                    InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    // An empty graph prints nothing; a non-empty one is printed by the data-flow dispatcher.
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    structured_control_flow::Block& block_;
};

class AssignmentDispatcher final : public NodeDispatcher {
public:
    AssignmentDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                         analysis::AnalysisManager& analysis_manager,
                         structured_control_flow::AssignmentBlock& node,
                         InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    // In a braced block, in the order of the symbol names. The assignments of one block happen at once:
    // when a right-hand side reads a symbol that another assignment of the block writes, every right-hand
    // side is first evaluated into a temporary.
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    structured_control_flow::AssignmentBlock& assignments_;
};

class ForDispatcher final : public NodeDispatcher {
public:
    ForDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                  analysis::AnalysisManager& analysis_manager, structured_control_flow::For& node,
                  InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    InstrumentationInfo instrumentation_info() const override;
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    structured_control_flow::For& loop_;
};

class IfElseDispatcher final : public NodeDispatcher {
public:
    IfElseDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                     analysis::AnalysisManager& analysis_manager, structured_control_flow::IfElse& node,
                     InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    // "if", then "else if" for every further case; every case keeps its condition.
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    structured_control_flow::IfElse& if_else_;
};

}  // namespace krel::codegen
