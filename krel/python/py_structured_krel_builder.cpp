/*
 * Builds a structured IR step by step from names, expression texts and types. A stack of open
 * scopes decides where a statement goes: the begin_ methods add a loop or an if and push its body,
 * the end_ methods pop it, and plain statements are appended to the sequence on top. Texts are
 * parsed into symbolic expressions and checked against the program's containers before the nodes
 * that use them are added. The IR is reached through one gate that refuses a builder whose program
 * has been moved out or is in use. move() ends the work: it hands the finished IR, together with
 * the watch that guards views into it, to a PyStructuredKREL and leaves this object empty.
 */
#include "krel/python/py_structured_krel_builder.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/data_flow/literal.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/integer_expression_rule.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/passes/debug_info_propagation.h"
#include "krel/passes/primitive_width.h"
#include "krel/python/assignment_value.h"
#include "krel/symbolic/integer_expressions.h"
#include "krel/symbolic/simplification.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/targets/gpu/transformations/gpu_offload_transform.h"
#include "symcore/integer.h"

namespace krel::python {

namespace scf = structured_control_flow;
namespace df = data_flow;

namespace {

// Names that reach generated code as identifiers (the program, loop variables, connectors, reduction
// containers) are refused as the IR builder refuses container names; the message says which kind of
// name was refused.
const std::string& checked_name(const std::string& name, const char* kind) {
    // The argument itself comes back, so the check can stand inside an argument list, as
    // add_memlet does with its connector. A refused name leaves as the exception of check_name,
    // before the surrounding call runs.
    builder::check_name(name, kind);
    return name;
}

// Runs inside the constructor's initialiser list, so a refused program name throws before an IR or
// a watch exists.
const std::string& checked_program_name(const std::string& name) {
    builder::check_function_name(name, "Program");
    return name;
}

// ---- Loop headers ----

// A step counts as negative only when it is a constant below zero; a symbolic step counts as
// non-negative whatever its value at run time.
bool is_negative_step(const symbolic::Expression& step) {
    // The type test has to come first, because the cast is only valid on an Integer. A step of
    // "-2" is negative; "-n" is no Integer, so it counts as non-negative and loop_header compares
    // with less-than.
    return symcore::is_a<symcore::Integer>(*step) &&
           symcore::down_cast<const symcore::Integer&>(*step).is_negative();
}

// What a For, a Map and a Reduce have in common. The three begin_ methods fill it through
// loop_header, so they agree on direction, bounds and refusals.
struct LoopHeader {
    symbolic::Symbol indvar;
    symbolic::Condition condition;
    symbolic::Expression init;
    symbolic::Expression update;
};

// Turns the four texts of a Python-like range into a loop whose end is exclusive in both
// directions. Start 0, end 10, step 2 gives i < 10 with update i + 2, so i takes 0, 2, 4, 6, 8.
// Start 9, end -1, step -1 gives i > -1 with update i + -1, so i runs from 9 down to 0. It touches
// no node of the IR, so a refusal here costs the caller nothing.
LoopHeader loop_header(const Function& function, const std::string& var, const std::string& start,
                       const std::string& end, const std::string& step) {
    LoopHeader header;
    header.indvar = symbolic::symbol(var);
    checked_name(var, "Induction variable");
    header.init =
        PyStructuredKRELBuilder::parse_program_expression(function, start, symbolic::IntegerPlace::value);
    const symbolic::Expression bound =
        PyStructuredKRELBuilder::parse_program_expression(function, end, symbolic::IntegerPlace::value);
    const symbolic::Expression stride =
        PyStructuredKRELBuilder::parse_program_expression(function, step, symbolic::IntegerPlace::value);
    // The stride is already simplified here, so a text such as "2 - 2" is caught as well as "0". A
    // symbolic step such as "n" differs from the constant zero and passes, whatever n holds at run
    // time.
    if (symbolic::eq(stride, symbolic::zero())) {
        throw Traced<std::invalid_argument>("Stride \"" + step + "\" of the loop over " + var +
                                            " is 0: the loop would never end");
    }
    // The sign of the stride picks the comparison: with a negative constant step the variable
    // falls towards the bound, and a less-than test would end the loop before its first iteration.
    header.condition =
        is_negative_step(stride) ? symbolic::Gt(header.indvar, bound) : symbolic::Lt(header.indvar, bound);
    header.update = symbolic::add(header.indvar, stride);
    return header;
}

// A null pointer means that the caller named no schedule, and the loop is then sequential.
scf::ScheduleType schedule_or_sequential(const scf::ScheduleType* schedule_type) {
    return schedule_type != nullptr ? *schedule_type : scf::ScheduleType_Sequential::create();
}

// ---- Texts of memlet subsets and assignments ----

// The pieces of the text between the commas outside parentheses, as in "idiv(i, 2), j".
std::vector<std::string> split_at_outer_commas(std::string_view text) {
    // The list starts with one empty piece, so back() is valid from the first character on and the
    // result is never an empty list. The empty text therefore gives one empty piece, which
    // parse_subset removes.
    std::vector<std::string> pieces{""};
    int depth = 0;
    for (const char c : text) {
        // The depth is updated before the comma test. In "idiv(i, 2), j" the first comma is met at
        // depth 1 and stays in the piece, the second at depth 0 and splits, which leaves "idiv(i,
        // 2)" and " j" with its blank.
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (c == ',' && depth == 0) {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

// Comma-separated index expressions; a trailing comma adds nothing, an empty string is the empty subset.
std::vector<symbolic::Expression> parse_subset(const Function& function, const std::string& text) {
    std::vector<std::string> pieces = split_at_outer_commas(text);
    // One empty piece at the end is dropped, which covers both "i," and the empty text. An empty
    // piece elsewhere, as in "i,,j", is kept and goes to the expression parser like any other.
    if (pieces.back().empty()) {
        pieces.pop_back();
    }
    std::vector<symbolic::Expression> subset;
    for (const std::string& piece : pieces) {
        // Each piece becomes one dimension, in the order written. The names in it are looked up
        // among the program's containers, so the function passed in must be the one the memlet
        // belongs to.
        subset.push_back(PyStructuredKRELBuilder::parse_program_expression(function, piece,
                                                                           symbolic::IntegerPlace::value));
    }
    return subset;
}

// "A(i)" as the name A and the index text i; text after the matching parenthesis is not read.
struct IndexedName {
    std::string name;
    // Tells "A()" from "A": the first has an index, though an empty one, the second has none.
    // Testing whether the index text is empty would mix the two up.
    bool has_index = false;
    // False when the first opening parenthesis is never closed. The name is filled in then too,
    // but the index is not, so callers look at this flag before they use the rest.
    bool balanced = true;
    std::string index;
};

// Finds the parenthesis that matches the first one by counting depth. For "A(f(i))" the opening
// one is at position 1, the depth reaches 2 at position 3, falls to 1 at 5 and to 0 at 6, and the
// index is the 4 characters from position 2, "f(i)".
IndexedName split_indexed_name(const std::string& text) {
    IndexedName result;
    const std::size_t open = text.find('(');
    // Without a parenthesis find gives npos, and substr then takes the whole text as the name.
    result.name = text.substr(0, open);
    if (open == std::string::npos) {
        return result;
    }
    int depth = 0;
    for (std::size_t position = open; position < text.size(); ++position) {
        if (text[position] == '(') {
            // The decrement sits behind the character test, so only a closing parenthesis lowers
            // the depth.
            ++depth;
        } else if (text[position] == ')' && --depth == 0) {
            result.has_index = true;
            result.index = text.substr(open + 1, position - open - 1);
            return result;
        }
    }
    // Reached when the text ends while the depth is still above zero, as in "A(i".
    result.balanced = false;
    return result;
}

}  // namespace

// ---- Construction and move ----

PyStructuredKRELBuilder::PyStructuredKRELBuilder(const std::string& name)
    : PyStructuredKRELBuilder(name, types::Scalar(types::PrimitiveType::Void)) {}

// The watch is created from the IR that builder_ holds, so builder_ has to be declared before
// watch_ in the class: members are initialised in declaration order, whatever the order of this
// list. The root scope is pushed last, as it too reads the IR.
PyStructuredKRELBuilder::PyStructuredKRELBuilder(const std::string& name, const types::IType& return_type)
    : builder_(std::make_unique<builder::StructuredKRELBuilder>(checked_program_name(name), FunctionType_CPU,
                                                                return_type)),
      owning_(true), watch_(std::make_shared<ProgramWatch>(builder_->subject())) {
    // Pending: the process-wide plugin context, handed on by move.
    push_root_scope();
}

// Works on the IR of an existing program object, which stays its owner and has to stay alive while
// this builder is used. unclaimed() refuses a program that is in use before a builder is made for
// it. The watch is shared rather than new, so views taken through the program and through this
// builder are governed by the same one.
PyStructuredKRELBuilder::PyStructuredKRELBuilder(PyStructuredKREL& krel)
    : builder_(std::make_unique<builder::StructuredKRELBuilder>(krel.unclaimed().krel())), owning_(false),
      watch_(krel.watch()) {
    push_root_scope();
}

// Closes the watch only when the IR dies with this object. A borrowed IR lives on in its program,
// and after move() builder_ is null while the watch serves the new owner; closing it in either
// case would make views of a living IR raise.
PyStructuredKRELBuilder::~PyStructuredKRELBuilder() {
    if (owning_ && builder_) {
        watch_->close();
    }
}

// The bottom entry has a sequence but no node and no valid case index. The missing node is what
// keeps it on the stack: the end_ methods refuse a scope without one, so the root can't be popped.
void PyStructuredKRELBuilder::push_root_scope() {
    scopes_.push_back({&builder_->subject().root(), nullptr, -1});
}

// Hands the IR over once. A second call fails in ir_builder(), and a builder that borrowed its IR
// is refused, since the program object still owns it. Scopes that are still open are no obstacle:
// the stack is simply dropped.
std::unique_ptr<PyStructuredKREL> PyStructuredKRELBuilder::move() {
    builder::StructuredKRELBuilder& builder = ir_builder();
    if (!owning_) {
        throw InvalidKRELException("StructuredKRELBuilder: Cannot move a non-owned KREL");
    }
    {
        // Every node's location comes to cover what is inside it, so reports can name a range for any node.
        analysis::AnalysisManager manager(builder.subject());
        // The analysis manager refers to the IR, so it lives in a block of its own and is gone
        // before the IR is moved out below.
        passes::DebugInfoPropagation().run(builder, manager, false);
    }
    auto program = std::make_unique<PyStructuredKREL>(builder.move());
    // Replaces the watch the program object was built with by the one that views taken during the
    // building already consult. Without this line those views would follow a watch that nobody
    // updates any more.
    program->watch_ = watch_;
    // The stack points into the moved IR: nothing may reach it through this builder any more.
    scopes_.clear();
    // The null pointer marks the moved state: ir_builder() fails from here on, and the destructor
    // leaves the watch open for the new owner. The local reference into the old builder must not
    // be used after this line.
    builder_.reset();
    return program;
}

// The gate to the IR: it refuses when the IR was moved out and, through the watch, while the
// program is in use. The dereference at the end relies on fail not returning. Methods that need
// the checks but not the result call it and drop the reference.
builder::StructuredKRELBuilder& PyStructuredKRELBuilder::ir_builder() {
    if (!builder_) {
        fail("StructuredKRELBuilder: the KREL has been moved out of this builder");
    }
    watch_->refuse_while_in_use();
    return *builder_;
}

namespace {

// The scope's sequence is still the body (or case) of its node.
bool scope_sequence_is_held(const PyStructuredKRELBuilder::Scope& scope) {
    // Reads through scope.node, so the caller must already know that the node still exists. The
    // comparison is by address: a body that was replaced by an equal one does not count as held.
    switch (scope.node->element_type()) {
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        return &static_cast<scf::StructuredLoop*>(scope.node)->root() == scope.sequence;
    case ElementType_While:
        return &static_cast<scf::While*>(scope.node)->root() == scope.sequence;
    case ElementType_IfElse: {
        auto& if_else = static_cast<scf::IfElse&>(*scope.node);
        // The index is checked before at(), because a pass may have removed cases. With an open
        // else (index 1) and one case left, 1 < 1 is false and the scope counts as lost, without
        // reading past the end.
        return scope.case_index >= 0 && static_cast<std::size_t>(scope.case_index) < if_else.size() &&
               &if_else.at(static_cast<std::size_t>(scope.case_index)).first == scope.sequence;
    }
    // Only loops and if-else nodes are pushed as scopes, so any other kind means that the entry
    // can't be trusted to name a body.
    default:
        return false;
    }
}

}  // namespace

// Gives the scope that takes the next statement, after checking the whole stack and not just its
// top: when a pass removes an outer loop, the bodies inside it are gone too. The result refers
// into scopes_, so it is invalid after a push or a pop; a caller that changes the stack works on a
// copy or changes it last.
const PyStructuredKRELBuilder::Scope& PyStructuredKRELBuilder::innermost_scope() {
    // Called for its checks alone. After move() the stack is empty as well, and this call makes
    // the message speak of the move and not of an empty stack.
    ir_builder();
    if (scopes_.empty()) {
        fail("Scope stack is empty!");
    }
    for (const Scope& scope : scopes_) {
        // The root entry has no node and is exempt. The record has to be asked first, because
        // scope_sequence_is_held reads the node and may do so only while it exists.
        if (scope.node != nullptr && (!scope.record.is_valid() || !scope_sequence_is_held(scope))) {
            fail("StructuredKRELBuilder: the open scope of " + scope.record.stale_message() +
                 " (a transformation, a replay or a pass removed it); no statement can go there");
        }
    }
    return scopes_.back();
}

// The stack is checked again at each call, so a caller fetches the sequence anew for each
// statement and does not keep it across a transformation.
scf::Sequence& PyStructuredKRELBuilder::current_sequence() {
    return *innermost_scope().sequence;
}

// Parses without a view of the program's containers, unlike parse_program_expression; sizes,
// leading dimensions and counts take this way. Expanding after simplifying brings equal
// expressions to a common shape: "2*(n + 1)" becomes 2*n + 2.
symbolic::Expression PyStructuredKRELBuilder::parse_symbolic_expression(const std::string& text) {
    return symbolic::expand(symbolic::simplify(symbolic::parse_integer_expression(text)));
}

// The parser gets the containers of `function` as its names, and `place` tells it whether the text
// stands for a value or for a condition; begin_if is the caller that asks for a condition. The
// names object is handed over by address and lives until the parse is done.
symbolic::Expression PyStructuredKRELBuilder::parse_program_expression(const Function& function,
                                                                       const std::string& text,
                                                                       symbolic::IntegerPlace place) {
    const ContainerNames names(function, symbolic::IntegerNames::Kind::integer);
    return symbolic::expand(symbolic::simplify(symbolic::parse_integer_expression(text, &names, place)));
}

// Keeps the order of the texts, one expression for each. Unlike parse_subset it drops nothing, so
// an empty text in the list goes to the parser.
std::vector<symbolic::Expression>
PyStructuredKRELBuilder::parse_symbolic_expressions(const std::vector<std::string>& texts) {
    std::vector<symbolic::Expression> expressions;
    expressions.reserve(texts.size());
    for (const auto& text : texts) {
        expressions.push_back(parse_symbolic_expression(text));
    }
    return expressions;
}

// Gives the begin_ methods the place for a new node, provided that the stack has room for one more
// level. They call it before they add anything, so a refused nesting leaves no loop without an
// open scope. With a limit of 3, the root and two open loops fill the stack and a third loop is
// refused. begin_else needs no such test, as it replaces the top entry and adds no level.
scf::Sequence& PyStructuredKRELBuilder::sequence_to_open(const char* what) {
    scf::Sequence& sequence = current_sequence();
    // The document reader's bound, counted as it counts (the root is one level, each body or case one
    // more): a program nested deeper could not be read back, nor walked by the passes that recurse.
    if (scopes_.size() >= static_cast<std::size_t>(symcore::nesting_limit)) {
        fail(std::string("Cannot ") + what + ": the program would nest more than " +
             std::to_string(symcore::nesting_limit) + " levels of sequences (the body of each loop and " +
             "each case of an if is one level)");
    }
    return sequence;
}

// The record ties the entry to the watch and the node, which lets innermost_scope notice later
// that the node is gone. The case index has a meaning for an if-else only; the loops pass 0.
void PyStructuredKRELBuilder::push(scf::Sequence& sequence, scf::ControlFlowNode& node,
                                   std::int32_t case_index) {
    scopes_.push_back({&sequence, &node, case_index, ViewRecord(watch_, node)});
}

// Closes the innermost scope if it is of the expected kind. Scopes must be closed from the inside
// out: end_for with an if still open inside the loop fails and leaves the stack as it was. The pop
// comes last, because `innermost` refers to the entry it removes.
void PyStructuredKRELBuilder::end_scope(ElementType kind, const char* message) {
    const Scope& innermost = innermost_scope();
    if (innermost.node == nullptr || innermost.node->element_type() != kind) {
        fail(message);
    }
    scopes_.pop_back();
}

// ---- Declarations ----

void PyStructuredKRELBuilder::add_metadata(const std::string& key, const std::string& value) {
    subject().add_metadata(key, value);
}

void PyStructuredKRELBuilder::remove_metadata(const std::string& key) {
    subject().remove_metadata(key);
}

// Tests for a null pointer and not for an empty text.
bool PyStructuredKRELBuilder::has_metadata(const std::string& key) {
    return subject().metadata_if_exists(key) != nullptr;
}

std::string PyStructuredKRELBuilder::get_metadata(const std::string& key) {
    return subject().metadata(key);
}

std::unordered_map<std::string, std::string> PyStructuredKRELBuilder::metadata() {
    return subject().metadata();
}

void PyStructuredKRELBuilder::add_container(const std::string& name, const types::IType& type,
                                            bool is_argument) {
    ir_builder().add_container(name, type, is_argument, false);
}

bool PyStructuredKRELBuilder::exists(const std::string& name) {
    return subject().exists(name);
}

void PyStructuredKRELBuilder::set_return_type(const types::IType& type) {
    ir_builder().set_return_type(type);
    // The old return type is gone, and no element with it: views of it must look again.
    watch_->note_change();
}

std::string PyStructuredKRELBuilder::find_new_name(const std::string& prefix) {
    return ir_builder().find_new_name(prefix);
}

// The bound is parsed before the assumption is fetched, so a text the parser refuses leaves the
// assumptions as they were. It is stored as parsed, without the simplification and expansion that
// loop bounds go through.
void PyStructuredKRELBuilder::add_assumption_lb(const std::string& symbol, const std::string& bound) {
    const symbolic::Symbol variable = symbolic::symbol(symbol);
    const symbolic::Expression parsed = symbolic::parse_integer_expression(bound);
    subject().assumption(variable).add_lower_bound(parsed);
}

// Same order as for the lower bound: parse first, then touch the assumption.
void PyStructuredKRELBuilder::add_assumption_ub(const std::string& symbol, const std::string& bound) {
    const symbolic::Symbol variable = symbolic::symbol(symbol);
    const symbolic::Expression parsed = symbolic::parse_integer_expression(bound);
    subject().assumption(variable).add_upper_bound(parsed);
}

void PyStructuredKRELBuilder::add_assumption_const(const std::string& symbol, bool constant) {
    const symbolic::Symbol variable = symbolic::symbol(symbol);
    subject().assumption(variable).constant(constant);
}

// Adds a structure once per name. A name that exists already is left alone and the given members
// are not compared with it, so repeating a definition is harmless but can't change one. The member
// pointers are dereferenced and must not be null.
void PyStructuredKRELBuilder::add_structure(const std::string& name,
                                            const std::vector<const types::IType*>& member_types) {
    StructuredKREL& function = subject();
    for (const auto& [existing, definition] : function.structures()) {
        if (existing == name) {
            return;
        }
    }
    types::StructureDefinition& definition = ir_builder().add_structure(name, false);
    // Members are appended in the order given, so the order of the list is the order in the
    // definition.
    for (const types::IType* member : member_types) {
        definition.add_member(*member);
    }
}

// ---- Control flow ----

void PyStructuredKRELBuilder::add_return(const std::string& data, const DebugInfo& debug_info) {
    // A return closes no scope. The bodies around it stay open, still need their end_ calls, and
    // take any statement added afterwards.
    ir_builder().add_return(current_sequence(), data, debug_info);
}

void PyStructuredKRELBuilder::add_constant_return(const std::string& value, const types::IType& type,
                                                  const DebugInfo& debug_info) {
    ir_builder().add_constant_return(current_sequence(), value, type, debug_info);
}

// Adds an if-else node with a single case and opens that case as index 0. The depth, the text and
// the kind of the condition are all judged before the node is added, so a refused condition leaves
// no if without a case.
scf::IfElse& PyStructuredKRELBuilder::begin_if(const std::string& condition, const DebugInfo& debug_info) {
    scf::Sequence& sequence = sequence_to_open("begin_if");
    const symbolic::Expression parsed = PyStructuredKRELBuilder::parse_program_expression(
        subject(), condition, symbolic::IntegerPlace::condition);
    // This test is what permits the static cast to Boolean further down, which checks nothing
    // itself.
    if (!symcore::is_a_Boolean(*parsed)) {
        fail("Condition must be a boolean expression: " + condition);
    }
    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::IfElse& if_else = builder.add_if_else(sequence, debug_info);
    scf::Sequence& branch =
        builder.add_case(if_else, symcore::rcp_static_cast<const symcore::Boolean>(parsed), debug_info);
    push(branch, if_else, 0);
    return if_else;
}

// Turns the open if branch into the else branch of the same node. The IR has no implicit else, so
// the second case gets the negation of the first condition. Case index 0 is required: after one
// begin_else it is 1, and a second call is refused. The scope is copied here, as its stack entry
// is overwritten at the end.
void PyStructuredKRELBuilder::begin_else(const DebugInfo& debug_info) {
    const Scope innermost = innermost_scope();
    if (innermost.node == nullptr || innermost.node->element_type() != ElementType_IfElse ||
        innermost.case_index != 0) {
        fail("Cannot begin_else: not in an if block or already in else");
    }
    auto& if_else = static_cast<scf::IfElse&>(*innermost.node);
    const symbolic::Condition negated = symbolic::negation(if_else.at(0).second, ContainerNames(subject()));
    scf::Sequence& branch = ir_builder().add_case(if_else, negated, debug_info);
    // The top entry is replaced and nothing is pushed, so the depth stays the same and one end_if
    // closes the whole statement, with or without an else.
    scopes_.back() = {&branch, &if_else, 1, ViewRecord(watch_, if_else)};
}

// Serves both branches, since the entries of an if and of its else carry the same IfElse node.
void PyStructuredKRELBuilder::end_if() {
    end_scope(ElementType_IfElse, "Cannot end_if: not in an if/else block");
}

// The loop takes no condition. A conditional exit is built in its body, as an if that holds
// add_break.
scf::While& PyStructuredKRELBuilder::begin_while(const DebugInfo& debug_info) {
    scf::While& loop = ir_builder().add_while(sequence_to_open("begin_while"), debug_info);
    push(loop.root(), loop, 0);
    return loop;
}

void PyStructuredKRELBuilder::add_break(const DebugInfo& debug_info) {
    ir_builder().add_break(current_sequence(), debug_info);
}

void PyStructuredKRELBuilder::add_continue(const DebugInfo& debug_info) {
    ir_builder().add_continue(current_sequence(), debug_info);
}

void PyStructuredKRELBuilder::end_while() {
    end_scope(ElementType_While, "Cannot end_while: not in a while loop");
}

// Opens a loop over the half-open range that loop_header describes. The header is complete before
// add_for runs, so a bad name, bound or step is refused while the IR is still unchanged.
scf::For& PyStructuredKRELBuilder::begin_for(const std::string& var, const std::string& start,
                                             const std::string& end, const std::string& step,
                                             const DebugInfo& debug_info) {
    scf::Sequence& sequence = sequence_to_open("begin_for");
    const LoopHeader header = loop_header(subject(), var, start, end, step);
    scf::For& loop = ir_builder().add_for(sequence, header.indvar, header.condition, header.init,
                                          header.update, debug_info);
    push(loop.root(), loop, 0);
    return loop;
}

void PyStructuredKRELBuilder::end_for() {
    end_scope(ElementType_For, "Cannot end_for: not in a for loop");
}

// Goes the way of begin_for, with a schedule in addition; null stands for the sequential one.
scf::Map& PyStructuredKRELBuilder::begin_map(const std::string& var, const std::string& start,
                                             const std::string& end, const std::string& step,
                                             const scf::ScheduleType* schedule_type,
                                             const DebugInfo& debug_info) {
    scf::Sequence& sequence = sequence_to_open("begin_map");
    const LoopHeader header = loop_header(subject(), var, start, end, step);
    const scf::ScheduleType schedule = schedule_or_sequential(schedule_type);
    scf::Map& loop = ir_builder().add_map(sequence, header.indvar, header.condition, header.init,
                                          header.update, schedule, debug_info);
    push(loop.root(), loop, 0);
    return loop;
}

void PyStructuredKRELBuilder::end_map() {
    end_scope(ElementType_Map, "Cannot end_map: not in a map");
}

// Goes the way of begin_map, with a list of reductions that pairs an operation's name with the
// container it reduces into, in this order.
scf::Reduce&
PyStructuredKRELBuilder::begin_reduce(const std::string& var, const std::string& start,
                                      const std::string& end, const std::string& step,
                                      const std::vector<std::pair<std::string, std::string>>& reductions,
                                      const scf::ScheduleType* schedule_type, const DebugInfo& debug_info) {
    scf::Sequence& sequence = sequence_to_open("begin_reduce");
    const LoopHeader header = loop_header(subject(), var, start, end, step);
    std::vector<scf::ReductionInfo> infos;
    infos.reserve(reductions.size());
    // All pairs are translated before the loop is added, so an unknown operation or a bad
    // container name in the last pair still leaves the IR as it was. The name's form is what is
    // checked here, not whether such a container exists.
    for (const auto& [operation, container] : reductions) {
        infos.push_back({scf::reduction_operation_from_string(operation),
                         checked_name(container, "Reduction container")});
    }
    const scf::ScheduleType schedule = schedule_or_sequential(schedule_type);
    scf::Reduce& loop = ir_builder().add_reduce(sequence, header.indvar, header.condition, header.init,
                                                header.update, infos, schedule, debug_info);
    push(loop.root(), loop, 0);
    return loop;
}

void PyStructuredKRELBuilder::end_reduce() {
    const Scope& innermost = innermost_scope();
    // A type test: the one scope kind that is judged by its class.
    if (innermost.node == nullptr || dynamic_cast<const scf::Reduce*>(innermost.node) == nullptr) {
        fail("Cannot end_reduce: not in a reduce");
    }
    scopes_.pop_back();
}

namespace {

// A narrower or unsigned container would hold what C truncates or wraps the constant into, not the number
// written.
void refuse_constant_out_of_range(const Function& function, const symbolic::Symbol& target,
                                  const symbolic::Expression& value, const std::string& text) {
    // The target is null when the left side was no plain symbol, and the type is null for a name
    // that is no container. There is no range to compare with in either case, so the function
    // returns and leaves the matter to the IR builder.
    const types::IType* type = target == nullptr ? nullptr : function.find_type(target->get_name());
    // Only a constant written to an integer scalar is judged. "i + 300" is no Integer after
    // simplification and passes, as do Bool targets and types that is_symbol_kind turns down.
    if (type == nullptr || type->type_id() != types::TypeID::Scalar ||
        !symcore::is_a<symcore::Integer>(*value) || type->primitive_type() == types::PrimitiveType::Bool ||
        !passes::is_symbol_kind(type->primitive_type())) {
        return;
    }
    const auto& number = static_cast<const symcore::Integer&>(*value);
    // The size test comes first, because small() is meaningful only for a number that is small; a
    // larger one is refused outright. So 300 is refused for an 8-bit integer and accepted for a
    // 32-bit one, and -1 is refused for an unsigned one.
    if (!number.is_small() || !passes::holds_integer(type->primitive_type(), number.small())) {
        throw Traced<std::invalid_argument>("Integer expression \"" + text + "\" holds the integer " +
                                            number.__str__() + ", which is outside the range of " +
                                            type->print() + ", the type of " + target->get_name());
    }
}

}  // namespace

// The left side is read as a symbol, the right side as an expression over the program's
// containers. Both are parsed and the range is checked before the node is added, so a refused
// assignment leaves nothing in the sequence.
void PyStructuredKRELBuilder::add_assignments(const std::string& lhs, const std::string& rhs,
                                              const DebugInfo& debug_info) {
    scf::Sequence& sequence = current_sequence();
    const symbolic::Symbol target =
        symcore::rcp_dynamic_cast<const symcore::Symbol>(parse_symbolic_expression(lhs));
    const symbolic::Expression value =
        PyStructuredKRELBuilder::parse_program_expression(subject(), rhs, symbolic::IntegerPlace::value);
    refuse_constant_out_of_range(subject(), target, value, rhs);
    ir_builder().add_assignments(sequence, {{target, value}}, debug_info);
}

void PyStructuredKRELBuilder::add_empty_assignments(const DebugInfo& debug_info) {
    ir_builder().add_assignments(current_sequence(), {}, debug_info);
}

// ---- Data flow ----

void PyStructuredKRELBuilder::require_own_block(const scf::Block& block) {
    // Climbs to the topmost ancestor and compares its address with this IR's root. A block of
    // another program ends at a different root and is refused, which keeps this builder from
    // wiring nodes into an IR it does not hold.
    const scf::ControlFlowNode* node = &block;
    while (node->get_parent() != nullptr) {
        node = node->get_parent();
    }
    if (node != &subject().root()) {
        fail("Block #" + std::to_string(block.element_id()) + " does not belong to this builder's KREL");
    }
}

// The constant has to be asked first: a ConstantNode is an AccessNode too, but its data is the
// literal's text, which names no container and would fail the lookup below.
const types::IType& PyStructuredKRELBuilder::endpoint_type(const df::AccessNode& node) {
    if (const auto* constant = dynamic_cast<const df::ConstantNode*>(&node)) {
        return constant->type();
    }
    return subject().type(node.data());
}

scf::Block& PyStructuredKRELBuilder::add_block(const DebugInfo& debug_info) {
    return ir_builder().add_block(current_sequence(), debug_info);
}

void PyStructuredKRELBuilder::add_barrier_local_block(const DebugInfo& debug_info) {
    scf::Block& block = ir_builder().add_block(current_sequence(), debug_info);
    ir_builder().add_library_node<df::BarrierLocalNode>(block, debug_info);
}

// The block comes from the caller and not from the scope stack, so its membership is checked here
// and in the methods like this one. The block need not lie in the open scope.
df::AccessNode& PyStructuredKRELBuilder::add_access(scf::Block& block, const std::string& name,
                                                    const DebugInfo& debug_info) {
    require_own_block(block);
    return ir_builder().add_access(block, name, debug_info);
}

df::ConstantNode& PyStructuredKRELBuilder::add_constant(scf::Block& block, const std::string& value,
                                                        const types::IType& type,
                                                        const DebugInfo& debug_info) {
    require_own_block(block);
    return ir_builder().add_constant(block, value, type, debug_info);
}

df::Tasklet& PyStructuredKRELBuilder::add_tasklet(scf::Block& block, df::TaskletCode code,
                                                  const std::vector<std::string>& inputs,
                                                  const std::vector<std::string>& outputs,
                                                  const DebugInfo& debug_info) {
    require_own_block(block);
    // Must stand before front(), which is undefined on an empty list. The names are checked before
    // the tasklet is added, so a bad input name leaves the block unchanged.
    if (outputs.empty()) {
        fail("Tasklet must have at least one output");
    }
    checked_name(outputs.front(), "Connector");
    for (const auto& input : inputs) {
        checked_name(input, "Connector");
    }
    return ir_builder().add_tasklet(block, code, outputs.front(), inputs, debug_info);
}

df::LibraryNode& PyStructuredKRELBuilder::add_cmath(scf::Block& block, math::cmath::CMathFunction func,
                                                    types::PrimitiveType primitive_type,
                                                    const DebugInfo& debug_info) {
    require_own_block(block);
    return ir_builder().add_library_node<math::cmath::CMathNode>(block, debug_info, func, primitive_type);
}

// Joins an access node and a code node, in either direction, and finds the direction from the
// classes of the two ends. Only the connector on the code node's side is checked and used; the
// access node has none. The base type is the one given, otherwise that of the source's data,
// otherwise that of the destination's.
void PyStructuredKRELBuilder::add_memlet(scf::Block& block, df::DataFlowNode& src,
                                         const std::string& src_conn, df::DataFlowNode& dst,
                                         const std::string& dst_conn, const std::string& subset,
                                         const types::IType* type, const DebugInfo& debug_info) {
    require_own_block(block);
    const std::vector<symbolic::Expression> indices = parse_subset(subject(), subset);
    auto* src_access = dynamic_cast<df::AccessNode*>(&src);
    auto* dst_access = dynamic_cast<df::AccessNode*>(&dst);
    const types::IType* base_type = type;
    if (base_type == nullptr) {
        if (src_access != nullptr) {
            base_type = &endpoint_type(*src_access);
        } else if (dst_access != nullptr) {
            base_type = &subject().type(dst_access->data());
        } else {
            // Two code nodes without an explicit type end here. The dereference of base_type
            // further down relies on fail not returning.
            fail("Could not determine type for memlet (neither src nor dst is AccessNode/ConstantNode)");
        }
    }
    builder::StructuredKRELBuilder& builder = ir_builder();
    auto* src_code = dynamic_cast<df::CodeNode*>(&src);
    auto* dst_code = dynamic_cast<df::CodeNode*>(&dst);
    if (src_code != nullptr && dst_access != nullptr) {
        builder.add_computational_memlet(block, *src_code, checked_name(src_conn, "Connector"), *dst_access,
                                         indices, *base_type, debug_info);
    } else if (src_access != nullptr && dst_code != nullptr) {
        builder.add_computational_memlet(block, *src_access, *dst_code, checked_name(dst_conn, "Connector"),
                                         indices, *base_type, debug_info);
    } else {
        // Reached by two access nodes, and by two code nodes with an explicit type. A connection
        // between two access nodes is the work of add_reference_memlet and add_dereference_memlet.
        fail("Unsupported memlet connection (must be Access<->Tasklet/LibraryNode)");
    }
}

void PyStructuredKRELBuilder::add_reference_memlet(scf::Block& block, df::AccessNode& src,
                                                   df::AccessNode& dst, const std::string& subset,
                                                   const types::IType* type, const DebugInfo& debug_info) {
    require_own_block(block);
    // The subset is taken relative to the base type, which is the source's own type when none is
    // given.
    const std::vector<symbolic::Expression> indices = parse_subset(subject(), subset);
    const types::IType& base_type = type != nullptr ? *type : endpoint_type(src);
    ir_builder().add_reference_memlet(block, src, dst, indices, base_type, debug_info);
}

void PyStructuredKRELBuilder::add_dereference_memlet(scf::Block& block, df::AccessNode& src,
                                                     df::AccessNode& dst, bool derefs_src,
                                                     const types::IType* type, const DebugInfo& debug_info) {
    require_own_block(block);
    // Without a given type, the type comes from the side whose pointer is followed: the source
    // when derefs_src is set, the destination otherwise.
    const types::IType& base_type = type != nullptr ? *type : endpoint_type(derefs_src ? src : dst);
    ir_builder().add_dereference_memlet(block, src, dst, derefs_src, base_type, debug_info);
}

void PyStructuredKRELBuilder::add_assignment(const std::string& target, const std::string& value,
                                             const DebugInfo& debug_info) {
    // Everything that can be refused is decided before the block exists.
    scf::Sequence& sequence = current_sequence();
    StructuredKREL& function = subject();
    // The value goes through three steps in a fixed order: it is read here, planned once the
    // target's element type is known, and turned into nodes by add_to at the end.
    AssignmentValue computed(function, value);
    const IndexedName written = split_indexed_name(target);
    if (!written.balanced) {
        fail("Invalid target format: unbalanced parentheses");
    }
    std::vector<symbolic::Expression> target_subset;
    // The text between the outer parentheses is parsed as one expression and gives one index; it
    // is not split at commas as a memlet's subset is. "A(i*n + j)" thus yields the single index
    // i*n + j.
    if (written.has_index) {
        target_subset.push_back(PyStructuredKRELBuilder::parse_program_expression(
            function, written.index, symbolic::IntegerPlace::value));
    }
    checked_name(written.name, "Container");
    if (!function.exists(written.name)) {
        // The lookup of the type below needs an existing container, and the explicit test lets the
        // message say that it was the target that was missing.
        fail("Target container not found: " + written.name);
    }
    const types::IType& declared = function.type(written.name);
    if (written.has_index && declared.type_id() == types::TypeID::Scalar) {
        fail("Target container " + written.name + " is a scalar and takes no subscript");
    }
    // The last step that can refuse the statement, since the plan needs the element type of the
    // target. It has to stay above the creation of the block: a refusal below would leave a
    // half-filled block in the program.
    computed.plan(element_type_of(written.name, declared));

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& target_node = builder.add_access(block, written.name, debug_info);
    computed.add_to(builder, block, target_node, target_subset, declared, written.has_index, debug_info);
}

// ---- Memory ----

df::LibraryNode& PyStructuredKRELBuilder::add_malloc(scf::Block& block, const std::string& size,
                                                     const DebugInfo& debug_info) {
    // Adds the bare library node. Its memlets are left to the caller, whereas add_malloc_block
    // creates the block, the node and its connections in one call.
    require_own_block(block);
    const symbolic::Expression bytes = parse_symbolic_expression(size);
    return ir_builder().add_library_node<stdlib::MallocNode>(block, debug_info, bytes);
}

df::LibraryNode& PyStructuredKRELBuilder::add_memset(scf::Block& block, const std::string& value,
                                                     const std::string& num, const DebugInfo& debug_info) {
    require_own_block(block);
    const symbolic::Expression fill = parse_symbolic_expression(value);
    const symbolic::Expression bytes = parse_symbolic_expression(num);
    return ir_builder().add_library_node<stdlib::MemsetNode>(block, debug_info, fill, bytes);
}

df::LibraryNode& PyStructuredKRELBuilder::add_memcpy(scf::Block& block, const std::string& count,
                                                     const DebugInfo& debug_info) {
    require_own_block(block);
    const symbolic::Expression bytes = parse_symbolic_expression(count);
    return ir_builder().add_library_node<stdlib::MemcpyNode>(block, debug_info, bytes);
}

df::LibraryNode& PyStructuredKRELBuilder::add_free(scf::Block& block, const DebugInfo& debug_info) {
    require_own_block(block);
    return ir_builder().add_library_node<stdlib::FreeNode>(block, debug_info);
}

void PyStructuredKRELBuilder::add_malloc_block(const std::string& container, const std::string& size,
                                               const DebugInfo& debug_info) {
    // The place, the container's type and the size are settled before the block is added. An
    // unknown container or a bad size thus leaves no empty block behind.
    scf::Sequence& sequence = current_sequence();
    const types::IType& type = subject().type(container);
    const symbolic::Expression bytes = parse_symbolic_expression(size);
    scf::Block& block = ir_builder().add_block(sequence, debug_info);
    stdlib::add_malloc_node(ir_builder(), block, container, bytes, type, debug_info);
}

void PyStructuredKRELBuilder::add_memcpy_block(const std::string& src_container,
                                               const std::string& dst_container, const std::string& count,
                                               const DebugInfo& debug_info) {
    // Both types and the byte count are looked up first, for the same reason as in
    // add_malloc_block. After that the method only wires nodes: one access for each container,
    // each feeding its connector of the copy.
    scf::Sequence& sequence = current_sequence();
    const types::IType& src_type = subject().type(src_container);
    const types::IType& dst_type = subject().type(dst_container);
    const symbolic::Expression bytes = parse_symbolic_expression(count);
    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& source = builder.add_access(block, src_container);
    df::AccessNode& destination = builder.add_access(block, dst_container);
    auto& node = builder.add_library_node<stdlib::MemcpyNode>(block, debug_info, bytes);
    // The destination pointer is read as a value like the source; the write through it is the call's.
    builder.add_computational_memlet(block, source, node, "_src", {}, src_type);
    builder.add_computational_memlet(block, destination, node, "_dst", {}, dst_type);
}

void PyStructuredKRELBuilder::add_free_block(const std::string& container, const DebugInfo& debug_info) {
    scf::Sequence& sequence = current_sequence();
    const types::IType& type = subject().type(container);
    scf::Block& block = ir_builder().add_block(sequence, debug_info);
    stdlib::add_free_node(ir_builder(), block, container, type, debug_info);
}

// The common body of the CUDA and the ROCm variant, which differ in the node class alone. Being a
// template defined in a source file, it can be used only with the classes it is instantiated for
// here, so another platform needs its own forwarding method in this file.
template <class Node>
void PyStructuredKRELBuilder::add_offloading_block(const std::string& host_container,
                                                   const std::string& dev_container,
                                                   offloading::DataTransferDirection direction,
                                                   offloading::BufferLifecycle lifecycle,
                                                   const types::IType& data_type, const std::string& size,
                                                   const std::string& device_id,
                                                   const DebugInfo& debug_info) {
    // Size and device are parsed before the block is added, so a bad text leaves the program
    // unchanged. The device expression is moved into the last call and must not be read after it.
    const symbolic::Expression bytes = parse_symbolic_expression(size);
    symbolic::Expression device = parse_symbolic_expression(device_id);
    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(current_sequence(), DebugInfo());
    gpu::add_offloading_node<Node>(builder, block, host_container, dev_container, direction, lifecycle,
                                   data_type, data_type, debug_info, bytes, std::move(device));
}

void PyStructuredKRELBuilder::add_cuda_offloading_block(const std::string& host_container,
                                                        const std::string& dev_container,
                                                        offloading::DataTransferDirection direction,
                                                        offloading::BufferLifecycle lifecycle,
                                                        const types::IType& data_type,
                                                        const std::string& size, const std::string& device_id,
                                                        const DebugInfo& debug_info) {
    add_offloading_block<cuda::CUDADataOffloadingNode>(host_container, dev_container, direction, lifecycle,
                                                       data_type, size, device_id, debug_info);
}

void PyStructuredKRELBuilder::add_rocm_offloading_block(const std::string& host_container,
                                                        const std::string& dev_container,
                                                        offloading::DataTransferDirection direction,
                                                        offloading::BufferLifecycle lifecycle,
                                                        const types::IType& data_type,
                                                        const std::string& size, const std::string& device_id,
                                                        const DebugInfo& debug_info) {
    add_offloading_block<rocm::ROCMDataOffloadingNode>(host_container, dev_container, direction, lifecycle,
                                                       data_type, size, device_id, debug_info);
}

// Tells whether a size depends on nothing but arguments, which are known where the program starts.
// With n an argument, "8*n" gives true; with a loop variable i, "8*i" gives false. A constant such
// as "64" has no symbols, so the loop finds nothing to object to and the answer is true. The text
// is simplified first, so "i - i + 8" counts as a constant.
bool PyStructuredKRELBuilder::is_hoistable_size(const std::string& size_expr) {
    const symbolic::Expression size = parse_symbolic_expression(size_expr);
    const StructuredKREL& function = subject();
    for (const symbolic::Symbol& symbol : symbolic::atoms(size)) {
        if (!function.is_argument(symbol->get_name())) {
            return false;
        }
    }
    return true;
}

// Ignores the open scopes and puts the block in front of the whole program, even from within a
// loop. Each call goes before the earlier ones: inserting X and then Y makes the root begin with
// Y, X.
scf::Block& PyStructuredKRELBuilder::insert_block_at_root_start(const DebugInfo& debug_info) {
    scf::Sequence& root = subject().root();
    // An empty root has no first element to insert before, and at(0) would have nothing to return.
    if (root.size() == 0) {
        return ir_builder().add_block(root, debug_info);
    }
    return ir_builder().add_block_before(root, root.at(0), debug_info);
}

// Returns the text of a symbolic expression, not a number, so it can be put into a size such as
// that of add_malloc. The IR plays no part in the result; the first call is there for its
// refusals.
std::string PyStructuredKRELBuilder::get_sizeof(const types::IType& type) {
    ir_builder();
    return symbolic::size_of_type(type)->__str__();
}

// ---- BLAS ----

namespace {

// The element type of a pointer to a Float or Double scalar, none for every other type.
std::optional<types::PrimitiveType> blas_element_of(const types::IType& type) {
    // Each test guards the next: the cast needs a pointer, and the pointee may be read only if
    // there is one. A pointer to Double gives Double; a pointer to an integer, a pointer to an
    // array and an opaque pointer give nothing.
    if (type.type_id() != types::TypeID::Pointer) {
        return std::nullopt;
    }
    const auto& pointer = static_cast<const types::Pointer&>(type);
    if (!pointer.has_pointee_type() || pointer.pointee_type().type_id() != types::TypeID::Scalar ||
        !math::blas::cblas_precision_of(pointer.pointee_type().primitive_type())) {
        return std::nullopt;
    }
    return pointer.pointee_type().primitive_type();
}

}  // namespace

PyStructuredKRELBuilder::BlasOperand
PyStructuredKRELBuilder::blas_operand(const std::string& container, const std::vector<std::string>& subset,
                                      const std::string& connector) {
    // Collects what make_view_container needs later and refuses bad operands, without changing the
    // IR. The type is kept as a pointer to the container's declared type and not copied, so an
    // operand is meant for use within one call.
    const StructuredKREL& function = subject();
    const types::IType& type = function.type(container);
    if (type.type_id() != types::TypeID::Pointer) {
        fail("BLAS operand " + container + " must be a pointer, not " + type.print());
    }
    BlasOperand operand{container, &type, parse_symbolic_expressions(subset), connector};
    // The inferred type is dropped; the call is made because it refuses a subset that does not fit
    // the type. An empty subset means that the operand is passed whole, and there is nothing to
    // check.
    if (!operand.subset.empty()) {
        // The view's reference memlet must select an element of the operand.
        types::infer_type(function, type, operand.subset);
    }
    return operand;
}

// Connects one pointer operand to the BLAS node and returns the access node in the node's block
// that feeds it. Without a subset this is the container itself. With one, the view block first
// sets a new pointer container to the selected element, and the node's block then reads that
// pointer. The two blocks are needed for the order: the pointer must be set before the call uses
// it.
df::AccessNode& PyStructuredKRELBuilder::make_view_container(const BlasTarget& target,
                                                             const BlasOperand& operand) {
    builder::StructuredKRELBuilder& builder = ir_builder();
    const types::IType& type = *operand.type;
    if (operand.subset.empty()) {
        df::AccessNode& access = builder.add_access(target.node_block, operand.container, target.debug_info);
        builder.add_computational_memlet(target.node_block, access, target.node, operand.connector, {}, type,
                                         target.debug_info);
        return access;
    }
    // find_new_name keeps views apart when the same container is passed twice or used by several
    // calls.
    const std::string view = builder.find_new_name(operand.container + "_view_");
    builder.add_container(view, type);
    df::AccessNode& view_access = builder.add_access(target.view_block, view, target.debug_info);
    df::AccessNode& source = builder.add_access(target.view_block, operand.container, target.debug_info);
    builder.add_reference_memlet(target.view_block, source, view_access, operand.subset, type,
                                 target.debug_info);
    // A second access node for the view: the one above belongs to the view block and can't feed a
    // node in the other block.
    df::AccessNode& passed = builder.add_access(target.node_block, view, target.debug_info);
    builder.add_computational_memlet(target.node_block, passed, target.node, operand.connector, {}, type,
                                     target.debug_info);
    return passed;
}

void PyStructuredKRELBuilder::check_blas_scalar(const std::string& text, const char* role) {
    // Literals are settled first, because a text such as "1.5" is no container name and would be
    // refused by the lookup below.
    if (df::is_decimal_literal(text)) {
        return;
    }
    const StructuredKREL& function = subject();
    if (!function.exists(text)) {
        fail(std::string(role) + " is neither a decimal number nor a container: " + text);
    }
    const types::IType& type = function.type(text);
    if (type.type_id() != types::TypeID::Scalar || !math::blas::cblas_precision_of(type.primitive_type())) {
        fail(std::string(role) + " container " + text + " must be a Float or Double scalar, not " +
             type.print());
    }
}

void PyStructuredKRELBuilder::connect_blas_scalar(const BlasTarget& target, const std::string& text,
                                                  const std::string& connector, const types::Scalar& type) {
    builder::StructuredKRELBuilder& builder = ir_builder();
    // Makes the same distinction as check_blas_scalar, which must have accepted the text before:
    // whatever is no literal is taken as a container name without another test. The given type
    // serves as the type of the literal and as the base type of the memlet.
    df::AccessNode& source = df::is_decimal_literal(text)
                                 ? builder.add_constant(target.node_block, text, type, target.debug_info)
                                 : builder.add_access(target.node_block, text, target.debug_info);
    builder.add_computational_memlet(target.node_block, source, target.node, connector, {}, type,
                                     target.debug_info);
}

void PyStructuredKRELBuilder::add_gemm(const std::string& a, const std::string& b, const std::string& c,
                                       const std::string& alpha, const std::string& beta,
                                       const std::string& m, const std::string& n, const std::string& k,
                                       bool trans_a, bool trans_b, const std::vector<std::string>& a_subset,
                                       const std::vector<std::string>& b_subset,
                                       const std::vector<std::string>& c_subset, const std::string& lda,
                                       const std::string& ldb, const std::string& ldc,
                                       const DebugInfo& debug_info) {
    using math::blas::GEMMNode;
    // Runs in two halves. Down to the checks of alpha and beta everything is parsed and judged and
    // the IR stays as it is; after that the blocks, the node and the connections are added. A new
    // check belongs in the first half, otherwise a refusal leaves part of the call in the program.
    scf::Sequence& sequence = current_sequence();
    const symbolic::Expression rows = parse_symbolic_expression(m);
    const symbolic::Expression cols = parse_symbolic_expression(n);
    const symbolic::Expression depth = parse_symbolic_expression(k);
    // Dense row-major operands: a line of op(A) or op(B) as stored, and a row of C.
    const symbolic::Expression a_ld = lda.empty() ? (trans_a ? rows : depth) : parse_symbolic_expression(lda);
    // With m = 2, n = 3 and k = 4, op(A) is 2 by 4 and op(B) is 4 by 3. A is then stored in rows
    // of 4, or of 2 when transposed; B in rows of 3, or of 4 when transposed; and C in rows of 3.
    const symbolic::Expression b_ld = ldb.empty() ? (trans_b ? depth : cols) : parse_symbolic_expression(ldb);
    const symbolic::Expression c_ld = ldc.empty() ? cols : parse_symbolic_expression(ldc);
    const auto& names = GEMMNode::input_names();
    const BlasOperand operands[] = {blas_operand(a, a_subset, names[GEMMNode::input_A]),
                                    blas_operand(b, b_subset, names[GEMMNode::input_B]),
                                    blas_operand(c, c_subset, names[GEMMNode::input_C])};
    // After this loop each operand has an element type, which is what allows the optional to be
    // dereferenced below for the scalar type and the precision.
    for (const BlasOperand& operand : operands) {
        if (!blas_element_of(*operand.type)) {
            fail("add_gemm: " + operand.container + " must be a pointer to Float or Double, not " +
                 operand.type->print());
        }
    }
    // C sets the element type that the other two are compared with; it is the third entry of the
    // array, so the order A, B, C above matters.
    const std::optional<types::PrimitiveType> element = blas_element_of(*operands[2].type);
    for (const BlasOperand& operand : operands) {
        if (blas_element_of(*operand.type) != element) {
            fail("add_gemm: A, B and C must point to one element type, but " + operand.container + " is " +
                 operand.type->print() + " and " + c + " is " + operands[2].type->print());
        }
    }
    // Checked last but still before the first block is added, since connect_blas_scalar no longer
    // tests the text.
    check_blas_scalar(alpha, "alpha");
    check_blas_scalar(beta, "beta");
    const types::Scalar scalar_type(*element);

    builder::StructuredKRELBuilder& builder = ir_builder();
    // The view block has to be added first, as the sequence runs in this order and the call reads
    // the pointers set there. It is added even when no operand has a subset, and then stays empty.
    scf::Block& view_block = builder.add_block(sequence, debug_info);
    scf::Block& gemm_block = builder.add_block(sequence, debug_info);
    const auto transpose = [](bool flag) {
        return flag ? math::blas::BLAS_Transpose::Trans : math::blas::BLAS_Transpose::NoTrans;
    };
    GEMMNode& node = builder.add_library_node<GEMMNode>(
        gemm_block, debug_info, math::blas::ImplementationType_BLAS,
        *math::blas::cblas_precision_of(*element), math::blas::BLAS_Layout::RowMajor, transpose(trans_a),
        transpose(trans_b), rows, cols, depth, a_ld, b_ld, c_ld);
    const BlasTarget target{view_block, gemm_block, node, debug_info};
    df::AccessNode& a_node = make_view_container(target, operands[0]);
    // A · A: one access node feeds both inputs, as a code node takes each container once.
    if (a == b && a_subset.empty() && b_subset.empty()) {
        builder.add_computational_memlet(gemm_block, a_node, node, operands[1].connector, {},
                                         *operands[1].type, debug_info);
    } else {
        // Here the containers differ, or at least one operand goes through a view with a name of
        // its own. Either way the node sees two different containers.
        make_view_container(target, operands[1]);
    }
    make_view_container(target, operands[2]);
    connect_blas_scalar(target, alpha, names[GEMMNode::input_alpha], scalar_type);
    connect_blas_scalar(target, beta, names[GEMMNode::input_beta], scalar_type);
}

void PyStructuredKRELBuilder::add_dot(const std::string& x, const std::string& y, const std::string& result,
                                      const std::string& n, const std::string& incx, const std::string& incy,
                                      const std::vector<std::string>& x_subset,
                                      const std::vector<std::string>& y_subset, const DebugInfo& debug_info) {
    using math::blas::DotNode;
    // Built like add_gemm: all parsing and checking first, then a block for the views and one for
    // the call.
    scf::Sequence& sequence = current_sequence();
    const symbolic::Expression count = parse_symbolic_expression(n);
    const symbolic::Expression x_step = parse_symbolic_expression(incx);
    const symbolic::Expression y_step = parse_symbolic_expression(incy);
    const BlasOperand operands[] = {blas_operand(x, x_subset, "__x"), blas_operand(y, y_subset, "__y")};
    const types::IType& result_type = subject().type(result);
    // The result's type decides the precision of the whole call, so it is checked before the
    // operands are compared with it.
    if (result_type.type_id() != types::TypeID::Scalar ||
        !math::blas::cblas_precision_of(result_type.primitive_type())) {
        fail("add_dot: result " + result + " must be a Float or Double scalar, not " + result_type.print());
    }
    const types::PrimitiveType element = result_type.primitive_type();
    for (const BlasOperand& operand : operands) {
        // One comparison covers two refusals: an operand that is no pointer to Float or Double
        // gives an empty optional, which differs from any element type, and a Float pointer
        // differs from a Double result.
        if (blas_element_of(*operand.type) != element) {
            fail("add_dot: " + operand.container + " must be a pointer to " +
                 types::primitive_type_to_string(element) + " like the result " + result + ", not " +
                 operand.type->print());
        }
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& view_block = builder.add_block(sequence, debug_info);
    scf::Block& dot_block = builder.add_block(sequence, debug_info);
    DotNode& node =
        builder.add_library_node<DotNode>(dot_block, debug_info, math::blas::ImplementationType_BLAS,
                                          *math::blas::cblas_precision_of(element), count, x_step, y_step);
    const BlasTarget target{view_block, dot_block, node, debug_info};
    df::AccessNode& x_node = make_view_container(target, operands[0]);
    // x · x: one access node feeds both inputs, as a code node takes each container once.
    if (x == y && x_subset.empty() && y_subset.empty()) {
        builder.add_computational_memlet(dot_block, x_node, node, "__y", {}, *operands[1].type, debug_info);
    } else {
        make_view_container(target, operands[1]);
    }
    // The product leaves through an output connector into the scalar container, whereas add_gemm
    // has no outgoing memlet because its result is written through the pointer C.
    builder.add_computational_memlet(dot_block, node, "__out",
                                     builder.add_access(dot_block, result, debug_info), {}, result_type,
                                     debug_info);
}

// ---- Support routines ----

std::string loop_info_repr(const analysis::LoopInfo& info) {
    // The flag is written as True or False, as Python spells it, so the text reads like the repr
    // of a Python object.
    return "<LoopInfo element_id=" + std::to_string(info.element_id) +
           " num_loops=" + std::to_string(info.num_loops) + " max_depth=" + std::to_string(info.max_depth) +
           " is_perfectly_nested=" + (info.is_perfectly_nested ? "True" : "False") + ">";
}

}  // namespace krel::python
