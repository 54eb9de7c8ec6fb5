// The base of the renderers that turn a function into text for people (the DOT drawing is the one in
// the system). It picks the form of the IR and the handler of each structured node by its kind, and
// makes the one-line texts every drawing shares: loop headers, memlet access paths, tasklet operations.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/function.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/type.h"
#include "krel/ir/unstructured/krel.h"
#include "krel/symbolic/symbolic.h"
#include "krel/text/pretty_printer.h"

namespace krel::visualizer {

class Visualizer {
public:
    // Draws `function` (which must outlive the visualizer) into a printer of its own.
    explicit Visualizer(const Function& function);
    Visualizer(const Visualizer&) = delete;
    Visualizer& operator=(const Visualizer&) = delete;

    // Every expression text (and induction-variable name) the drawing shows passes through here, with
    // the replacements applied in order; a renderer overrides it to change all of them at once.
    virtual std::string expression(std::string text);

    virtual void visualizeKREL(const KREL& ir) = 0;
    virtual void visualizeStructuredKREL(const StructuredKREL& ir) = 0;
    // Calls the handler of the node's kind; std::runtime_error "Unsupported control flow node" for
    // another kind, before anything is written.
    virtual void visualizeNode(const StructuredKREL& ir,
                               const structured_control_flow::ControlFlowNode& node);
    virtual void visualizeBlock(const StructuredKREL& ir, const structured_control_flow::Block& node) = 0;
    virtual void visualizeAssignmentBlock(const StructuredKREL& ir,
                                          const structured_control_flow::AssignmentBlock& node) = 0;
    virtual void visualizeSequence(const StructuredKREL& ir,
                                   const structured_control_flow::Sequence& node) = 0;
    virtual void visualizeIfElse(const StructuredKREL& ir, const structured_control_flow::IfElse& node) = 0;
    virtual void visualizeWhile(const StructuredKREL& ir, const structured_control_flow::While& node) = 0;
    virtual void visualizeFor(const StructuredKREL& ir, const structured_control_flow::For& node) = 0;
    virtual void visualizeReturn(const StructuredKREL& ir, const structured_control_flow::Return& node) = 0;
    virtual void visualizeBreak(const StructuredKREL& ir, const structured_control_flow::Break& node) = 0;
    virtual void visualizeContinue(const StructuredKREL& ir,
                                   const structured_control_flow::Continue& node) = 0;
    virtual void visualizeMap(const StructuredKREL& ir, const structured_control_flow::Map& node) = 0;
    virtual void visualizeReduce(const StructuredKREL& ir, const structured_control_flow::Reduce& node) = 0;
    virtual void visualizeDataFlowGraph(const std::string& id, const data_flow::DataFlowGraph& graph) = 0;

    // The right-hand side of the tasklet's operation: "+(_in1, _in2)", "a * b + c" for a fused
    // multiply-add (std::runtime_error "FMA requires 3 arguments" otherwise, before writing), the
    // first input alone for an assign (std::out_of_range without inputs), "?(...)" for codes without a
    // symbol of their own.
    virtual void visualizeTasklet(const data_flow::Tasklet& tasklet);
    // "i = <init>; <condition>; i = <update>".
    virtual void visualizeForBounds(const symbolic::Symbol& indvar, const symbolic::Expression& init,
                                    const symbolic::Condition& condition, const symbolic::Expression& update);
    // Draws the function by its form; InvalidKRELException "Visualizer: Invalid KREL type" for a
    // function that is neither form.
    virtual void visualize();
    // The access path that the subset selects in a value of `type`, from position `sub_index` on:
    // "[i]" per array or pointer level, "[i:N]" per tensor axis, ".member_1" or ".member[k]" for a
    // structure, "(rogue)" for positions past a scalar or an unknown type, "#illgl" after a non-zero
    // index of an opaque pointer. Nothing for an empty rest.
    virtual void visualizeSubset(const std::vector<symbolic::Expression>& subset, const types::IType* type,
                                 int sub_index);

    // The text of one subset element (not a range); std::out_of_range outside the subset.
    std::string subsetRangeString(const std::vector<symbolic::Expression>& subset, int index);

    // What has been drawn so far.
    const codegen::PrettyPrinter& stream() const { return stream_; }

protected:
    // Visualizers are made and destroyed as their own class, never through this base.
    ~Visualizer() = default;

    codegen::PrettyPrinter stream_;
    const Function& function_;
    // (search, replacement) pairs; pairs with an empty search text are skipped.
    std::vector<std::pair<std::string, std::string>> replacements_;
};

// The standard text of an expression; "(null)" for a missing one, which only invalid IR has.
std::string expression_text(const symbolic::Expression& expression);

}  // namespace krel::visualizer
