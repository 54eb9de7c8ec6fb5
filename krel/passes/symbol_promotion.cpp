/*
 * Replaces a block whose single tasklet computes an integer or boolean scalar with an assignment
 * of the same value as a symbolic expression, placed directly in front of the block, which stays
 * behind without its tasklet. The pass walks the sequences and asks can_be_applied about each
 * child block; apply_at then builds the expression from the tasklet's operands through as_symbol.
 * apply_at relies on the type, range and sign tests having passed and repeats just the structural
 * ones it needs, so the two switches over tasklet codes must be kept in step. The helpers in
 * promotion_detail hold the conditions under which bounded machine arithmetic and symbolic
 * arithmetic are taken to agree.
 */
#include "krel/passes/symbol_promotion.h"

#include <optional>
#include <stdexcept>
#include <string_view>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/primitive_width.h"
#include "krel/passes/structural_walk.h"
#include "krel/passes/symbolic_facts.h"
#include "krel/symbolic/simplification.h"

namespace krel::helpers {

// The truth values are matched first because std::stoull would throw std::invalid_argument on
// them. It also stops at the first non-digit ("12abc" gives 12) and wraps a negative number
// around, so text of unknown shape goes through read_unsigned instead.
std::uint64_t parse_number_unsigned(const std::string& text) {
    if (text == "false") {
        return 0;
    }
    if (text == "true") {
        return 1;
    }
    return std::stoull(text);
}

// Reads like the unsigned version but accepts a minus sign. A number outside the 64-bit signed
// range throws std::out_of_range, which read_signed turns into an empty result.
std::int64_t parse_number_signed(const std::string& text) {
    if (text == "false") {
        return 0;
    }
    if (text == "true") {
        return 1;
    }
    return std::stoll(text);
}

}  // namespace krel::helpers

namespace krel::passes {

namespace scf = structured_control_flow;

namespace promotion_detail {

using data_flow::Memlet;
using data_flow::TaskletCode;
using types::PrimitiveType;

// A sign and base-10 digits and nothing else, or a truth value: the texts the number readers read
// whole. Other valid integer literals ("INT32_MAX") would be misread or rejected by them.
bool is_plain_number(const std::string& text) {
    if (text == "true" || text == "false") {
        return true;
    }
    // The view refers to the caller's string, so dropping the sign copies nothing and leaves the
    // text intact for the number readers.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        digits.remove_prefix(1);
    }
    // Catches both the empty text and a lone sign: "-" has become empty here and would make
    // std::stoll throw std::invalid_argument, which the callers do not catch.
    if (digits.empty()) {
        return false;
    }
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Empty for text that is not a plain number and for one too large for 64 bits:
// "9223372036854775807" is read, "9223372036854775808" is not. Catching out_of_range is enough
// because the check before it leaves no text without digits.
std::optional<std::int64_t> read_signed(const std::string& text) {
    if (!is_plain_number(text)) {
        return std::nullopt;
    }
    try {
        return helpers::parse_number_signed(text);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

std::optional<std::uint64_t> read_unsigned(const std::string& text) {
    // A minus sign is refused here because std::stoull accepts it and wraps: "-1" would come back
    // as 18446744073709551615. Looking at front() is fine for empty text, since is_plain_number
    // has already said no to it.
    if (!is_plain_number(text) || text.front() == '-') {
        return std::nullopt;
    }
    try {
        return helpers::parse_number_unsigned(text);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

// The first incoming memlet in the graph's own order, or null when there is none. With several
// inputs this says nothing about which operand it is; input_memlet finds one by its position.
const Memlet* first_in(const data_flow::DataFlowGraph& graph, const data_flow::DataFlowNode& node) {
    for (const Memlet& memlet : graph.in_edges(node)) {
        return &memlet;
    }
    return nullptr;
}

// Null when the node writes nothing. After stands_alone has held, the tasklet has exactly one
// outgoing memlet, so the result may then be dereferenced without a test.
const Memlet* first_out(const data_flow::DataFlowGraph& graph, const data_flow::DataFlowNode& node) {
    for (const Memlet& memlet : graph.out_edges(node)) {
        return &memlet;
    }
    return nullptr;
}

// The type id is tested first, so the predicate sees the primitive type of scalars alone and a
// pointer or array type yields false.
bool is_scalar_of(const types::IType& type, bool (*kind)(PrimitiveType)) {
    return type.type_id() == types::TypeID::Scalar && kind(type.primitive_type());
}

// Null when the memlet starts at anything but a constant, including an ordinary container, so
// callers use it to tell literals from variables.
const data_flow::ConstantNode* constant_source(const Memlet& memlet) {
    return dynamic_cast<const data_flow::ConstantNode*>(&memlet.src());
}

// The type an access node holds: a constant's own, a container's by name.
const types::IType& node_type(const Function& function, const data_flow::AccessNode& node) {
    // A constant's data is its literal text, not a container name, so it has to be handled before
    // the lookup by name.
    if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&node)) {
        return constant->type();
    }
    return function.type(node.data());
}

// Every input of the tasklet arrives from a scalar access node nothing in the graph writes, and its one
// result goes to a scalar symbol container nothing in the graph reads: the tasklet can run anywhere
// before the block. With `signed_sides`, every memlet also carries a signed or boolean type that its
// access node has too.
bool stands_alone(const Function& function, const data_flow::DataFlowGraph& graph,
                  const data_flow::Tasklet& tasklet, bool signed_sides) {
    // An input connector without a memlet would leave an operand undefined; as_symbol returns a
    // null expression for it.
    for (const std::string& connector : tasklet.inputs()) {
        if (graph.in_edge_for_connector(tasklet, connector) == nullptr) {
            return false;
        }
    }
    for (const Memlet& in : graph.in_edges(tasklet)) {
        const auto* source = dynamic_cast<const data_flow::AccessNode*>(&in.src());
        // A non-empty subset addresses an element inside a container, which a plain symbol cannot
        // name. A source with an incoming edge gets its value within this block, so an assignment
        // placed in front of the block would read the older value.
        if (source == nullptr || !in.subset().empty() || graph.in_degree(*source) != 0) {
            return false;
        }
        // as_symbol has to turn the literal into an integer later and throws when it cannot read
        // it, so a text such as "INT32_MAX" is refused already here.
        if (const auto* constant = constant_source(in);
            constant != nullptr && !is_plain_number(constant->data())) {
            return false;
        }
        // Requiring the memlet's type to equal the node's type rules out a hidden conversion on
        // the edge, which the symbolic expression would not reproduce.
        if (signed_sides && (!is_scalar_of(in.base_type(), is_signed_or_bool) ||
                             !(node_type(function, *source) == in.base_type()))) {
            return false;
        }
    }
    if (graph.out_degree(tasklet) != 1) {
        return false;
    }
    const Memlet& out = *first_out(graph, tasklet);
    const auto* destination = dynamic_cast<const data_flow::AccessNode*>(&out.dst());
    // The destination becomes the left side of the assignment, so it must be a variable of a kind
    // that symbols can have. A reader of it inside the graph would also depend on the tasklet that
    // apply_at removes.
    if (destination == nullptr || destination->is_constant() || !out.subset().empty() ||
        graph.out_degree(*destination) != 0 ||
        !is_scalar_of(function.type(destination->data()), is_symbol_kind)) {
        return false;
    }
    return !signed_sides || (is_scalar_of(out.base_type(), is_signed_or_bool) &&
                             function.type(destination->data()) == out.base_type());
}

// Tells logical and, or and xor from their bitwise forms, which share the same tasklet codes: 6 &
// 3 is 2, a result no truth value can express. The outgoing memlet is dereferenced untested, so
// call this only once it is known to exist.
bool all_boolean(const Function& function, const data_flow::DataFlowGraph& graph,
                 const data_flow::Tasklet& tasklet) {
    for (const Memlet& in : graph.in_edges(tasklet)) {
        if (in.result_type(function)->primitive_type() != PrimitiveType::Bool) {
            return false;
        }
    }
    return first_out(graph, tasklet)->base_type().primitive_type() == PrimitiveType::Bool;
}

// Goes through the connector name because the order of the graph's edges need not match the order
// of the operands, which matters for subtraction, division and shifts.
const Memlet* input_memlet(const data_flow::DataFlowGraph& graph, const data_flow::Tasklet& tasklet,
                           std::size_t index) {
    return graph.in_edge_for_connector(tasklet, tasklet.input(index));
}

// The shift amount is a constant within the written width, so that 2**b is an integer and the shift
// is defined.
bool has_valid_shift_amount(const data_flow::DataFlowGraph& graph, const data_flow::Tasklet& tasklet) {
    const Memlet* amount = input_memlet(graph, tasklet, 1);
    const data_flow::ConstantNode* constant = amount == nullptr ? nullptr : constant_source(*amount);
    if (constant == nullptr) {
        return false;
    }
    // A literal that cannot be read leaves b empty and fails the test below. For a 32-bit result
    // the amounts 0 to 31 pass, while 32 and -1 do not.
    const std::optional<std::int64_t> b = read_signed(constant->data());
    const unsigned width = primitive_bit_width(first_out(graph, tasklet)->base_type().primitive_type());
    return b.has_value() && *b >= 0 && static_cast<std::uint64_t>(*b) < width;
}

// A block of the sequence holds a shift right. Its test asks the assumptions analysis, which must not be
// built while a sweep holds some of the sequence's children aside: it would miss them.
bool holds_shift_right(const scf::Sequence& sequence) {
    // Looks at direct child blocks alone, the same ones that run_pass tries to promote in this
    // sequence.
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        const scf::ControlFlowNode& child = sequence.at(i);
        if (child.element_type() != ElementType_Block) {
            continue;
        }
        for (const data_flow::DataFlowNode& node : static_cast<const scf::Block&>(child).dataflow().nodes()) {
            if (node.element_type() == ElementType_Tasklet &&
                static_cast<const data_flow::Tasklet&>(node).code() == data_flow::TaskletCode::int_ashr) {
                return true;
            }
        }
    }
    return false;
}

// The operand of a shift right, where the block runs.
bool provably_non_negative_at(analysis::AnalysisManager& manager, const Function& function,
                              const data_flow::DataFlowGraph& graph, const symbolic::Expression& value) {
    // The facts that hold for the operand's symbols depend on the place in the program, so the
    // graph's enclosing block is needed. Without one nothing can be proved and the answer is no.
    const auto* block = dynamic_cast<const scf::ControlFlowNode*>(graph.get_parent());
    if (block == nullptr) {
        return false;
    }
    return provably_non_negative(value, facts_at(manager, function, *block, symbolic::atoms(value)));
}

}  // namespace promotion_detail

// Accepts a literal stored through unsigned types when it lies in the lower half of the written
// type's range. There the signed and the unsigned reading of the bits are the same number, so the
// symbol's value does not depend on which one is meant.
bool SymbolPromotion::is_safe_constant_assign(StructuredKREL& function, data_flow::DataFlowGraph& graph,
                                              data_flow::Tasklet& tasklet) {
    namespace pd = promotion_detail;
    if (tasklet.code() != data_flow::TaskletCode::assign) {
        return false;
    }
    const data_flow::Memlet* in = pd::first_in(graph, tasklet);
    const data_flow::Memlet* out = pd::first_out(graph, tasklet);
    if (in == nullptr || out == nullptr || !pd::is_scalar_of(in->base_type(), is_unsigned_integer)) {
        return false;
    }
    const data_flow::ConstantNode* constant = pd::constant_source(*in);
    if (constant == nullptr || !pd::is_scalar_of(out->base_type(), is_unsigned_integer)) {
        return false;
    }
    const auto* destination = dynamic_cast<const data_flow::AccessNode*>(&out->dst());
    if (destination == nullptr || destination->is_constant() || !function.exists(destination->data())) {
        return false;
    }
    const types::IType& target = function.type(destination->data());
    const auto kind = static_cast<std::uint32_t>(target.primitive_type());
    if (target.type_id() != types::TypeID::Scalar || kind < 2 || kind > 6) {
        return false;
    }
    // The limit is the largest signed value of the written width. For 32 bits it is 2147483647, so
    // 7 passes and 4294967295 does not, since the same bits read as signed are -1. For 64 bits it
    // is also the largest value that as_symbol can read.
    const std::optional<std::uint64_t> value = pd::read_unsigned(constant->data());
    const unsigned width = primitive_bit_width(out->base_type().primitive_type());
    const std::uint64_t limit =
        width >= 64 ? (std::uint64_t{1} << 63) - 1 : (std::uint64_t{1} << (width - 1)) - 1;
    return value.has_value() && *value <= limit;
}

// Decides without changing anything whether apply_at may replace the block's tasklet. Cheap
// structural tests come first; the proof about a shift's operand, which needs the assumptions
// analysis, comes last.
bool SymbolPromotion::can_be_applied(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& manager, data_flow::DataFlowGraph& graph) {
    namespace pd = promotion_detail;
    using data_flow::TaskletCode;
    for (const data_flow::Memlet& memlet : graph.edges()) {
        if (memlet.type() != data_flow::MemletType::Computational) {
            return false;
        }
    }
    auto tasklets = graph.tasklets();
    if (tasklets.size() != 1) {
        return false;
    }
    data_flow::Tasklet& tasklet = **tasklets.begin();
    const TaskletCode code = tasklet.code();
    if (data_flow::is_floating_code(code) || data_flow::is_unsigned_code(code)) {
        return false;
    }
    const StructuredKREL& function = builder.subject();
    // Assignments get a first try without the signed-type condition, for unsigned literals and for
    // conversions between 32 and 64 unsigned bits. An assign that fits neither is not refused yet:
    // it falls through to the signed test below, where a plain signed copy is accepted.
    if (code == TaskletCode::assign && pd::stands_alone(function, graph, tasklet, false)) {
        if (is_safe_constant_assign(builder.subject(), graph, tasklet)) {
            return true;
        }
        const auto in = pd::first_in(graph, tasklet)->base_type().primitive_type();
        const auto out = pd::first_out(graph, tasklet)->base_type().primitive_type();
        if ((tasklet.is_trunc(function) && in == types::PrimitiveType::UInt64 &&
             out == types::PrimitiveType::UInt32) ||
            (tasklet.is_zext(function) && in == types::PrimitiveType::UInt32 &&
             out == types::PrimitiveType::UInt64)) {
            return true;
        }
    }
    if (!pd::stands_alone(function, graph, tasklet, true)) {
        return false;
    }
    switch (code) {
    case TaskletCode::assign:
    case TaskletCode::int_add:
    case TaskletCode::int_sub:
    case TaskletCode::int_mul:
    case TaskletCode::int_sdiv:
    case TaskletCode::int_srem:
    case TaskletCode::int_smin:
    case TaskletCode::int_smax:
    case TaskletCode::int_abs:
        return true;
    // Accepted for truth values alone, because apply_at builds a logical condition from them and
    // not a bitwise result.
    case TaskletCode::int_and:
    case TaskletCode::int_or:
        return pd::all_boolean(function, graph, tasklet);
    case TaskletCode::int_xor: {
        if (pd::all_boolean(function, graph, tasklet)) {
            return true;
        }
        // A bitwise not: one operand the constant -1, the other a container.
        bool minus_one = false;
        // Both flags are needed: the literal -1 may be on either side, and apply_at looks for the
        // operand that is not a constant and throws if there is none.
        bool container = false;
        for (const data_flow::Memlet& in : graph.in_edges(tasklet)) {
            const data_flow::ConstantNode* constant = pd::constant_source(in);
            if (constant == nullptr) {
                container = true;
            } else if (pd::read_signed(constant->data()) == std::optional<std::int64_t>(-1)) {
                minus_one = true;
            }
        }
        return minus_one && container;
    }
    case TaskletCode::int_shl:
        return pd::has_valid_shift_amount(graph, tasklet);
    case TaskletCode::int_ashr:
        // An arithmetic shift rounds down while signed division rounds towards zero: -7 >> 1 is -4
        // but -7 / 2 is -3. For non-negative operands both give the same result, as 7 gives 3,
        // hence the proof. The amount is tested first, so a bad one costs no analysis.
        return pd::has_valid_shift_amount(graph, tasklet) &&
               pd::provably_non_negative_at(manager, function, graph,
                                            as_symbol(graph, tasklet, tasklet.input(0)));
    default:
        return false;
    }
}

// Turns the operand at a connector into an expression: an integer for a literal, with "true" as 1
// and "false" as 0, otherwise a symbol named after the container. A connector without a memlet
// gives a null expression; a source that is no access node, or a literal that cannot be read as a
// signed 64-bit number, throws.
symbolic::Expression SymbolPromotion::as_symbol(const data_flow::DataFlowGraph& graph,
                                                const data_flow::Tasklet& tasklet,
                                                const std::string& connector) {
    const data_flow::Memlet* memlet = graph.in_edge_for_connector(tasklet, connector);
    if (memlet == nullptr) {
        return symbolic::Expression();
    }
    const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet->src());
    if (source == nullptr) {
        throw InvalidKRELException("SymbolPromotion: input " + connector + " of tasklet #" +
                                   std::to_string(tasklet.element_id()) + " comes from no access node");
    }
    if (source->is_constant()) {
        const std::optional<std::int64_t> value = promotion_detail::read_signed(source->data());
        if (!value) {
            throw InvalidKRELException("SymbolPromotion: constant " + source->data() + " of tasklet #" +
                                       std::to_string(tasklet.element_id()) + " is no base-10 integer");
        }
        return symbolic::integer(*value);
    }
    return symbolic::symbol(source->data());
}

void SymbolPromotion::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                            scf::Sequence& parent, scf::Block& block) {
    // The position -1 stands for "not known" and makes the builder place the assignment relative
    // to the block itself.
    apply_at(builder, manager, parent, -1, block);
}

// Call this only after can_be_applied has accepted the block's graph. A position of zero or more
// is the index at which the assignment goes into the parent, and the caller answers for it being
// directly in front of the block; a negative one leaves that to the builder.
void SymbolPromotion::apply_at(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&,
                               scf::Sequence& parent, int position, scf::Block& block) {
    namespace pd = promotion_detail;
    using data_flow::TaskletCode;
    data_flow::DataFlowGraph& graph = block.dataflow();
    auto tasklets = graph.tasklets();
    if (tasklets.size() != 1) {
        throw InvalidKRELException("SymbolPromotion: block #" + std::to_string(block.element_id()) +
                                   " does not hold exactly one tasklet");
    }
    data_flow::Tasklet& tasklet = **tasklets.begin();
    const data_flow::Memlet* out = pd::first_out(graph, tasklet);
    const auto* destination =
        out == nullptr ? nullptr : dynamic_cast<const data_flow::AccessNode*>(&out->dst());
    if (destination == nullptr) {
        throw InvalidKRELException("SymbolPromotion: tasklet #" + std::to_string(tasklet.element_id()) +
                                   " writes no access node");
    }
    const StructuredKREL& function = builder.subject();
    const symbolic::Expression a = as_symbol(graph, tasklet, tasklet.input(0));
    // A tasklet with one input gets its operand a second time as b, so b is not null for it; the
    // unary cases below do not read it.
    const symbolic::Expression b =
        tasklet.inputs().size() > 1 ? as_symbol(graph, tasklet, tasklet.input(1)) : a;
    // Compares an operand with true to make it a condition, the form that the logical And, Or and
    // Not are built from.
    const auto truth = [](const symbolic::Expression& e) {
        return symbolic::Eq(e, symbolic::__true__());
    };
    symbolic::Expression value;
    switch (tasklet.code()) {
    case TaskletCode::assign:
        // Width changes have to stay visible in the expression. Truncating 4294967301 to 32 bits
        // leaves 5, so passing the operand on unchanged would give the symbol a different value.
        value = tasklet.is_zext(function)    ? symbolic::zext_i64(a)
                : tasklet.is_trunc(function) ? symbolic::trunc_i32(a)
                                             : a;
        break;
    case TaskletCode::int_add:
        value = symbolic::add(a, b);
        break;
    case TaskletCode::int_sub:
        value = symbolic::sub(a, b);
        break;
    case TaskletCode::int_mul:
        value = symbolic::mul(a, b);
        break;
    case TaskletCode::int_sdiv:
        value = symbolic::div(a, b);
        break;
    case TaskletCode::int_srem:
        value = symbolic::mod(a, b);
        break;
    case TaskletCode::int_smin:
        value = symbolic::min(a, b);
        break;
    case TaskletCode::int_smax:
        value = symbolic::max(a, b);
        break;
    case TaskletCode::int_abs:
        value = symbolic::abs(a);
        break;
    case TaskletCode::int_and:
        value = symbolic::And(truth(a), truth(b));
        break;
    case TaskletCode::int_or:
        value = symbolic::Or(truth(a), truth(b));
        break;
    case TaskletCode::int_xor:
        if (pd::all_boolean(function, graph, tasklet)) {
            const symbolic::Condition x = truth(a);
            const symbolic::Condition y = truth(b);
            // Exclusive or in terms of the other connectives: at least one holds, but not both.
            // With x and y both true the first part is true and the second false, so the result is
            // false.
            value = symbolic::And(symbolic::Or(x, y), symbolic::Not(symbolic::And(x, y)));
        } else {
            symbolic::Expression operand;
            // The container may be on either connector, so the operand is the input that is not a
            // constant, not simply a or b.
            for (const data_flow::Memlet& in : graph.in_edges(tasklet)) {
                if (pd::constant_source(in) == nullptr) {
                    operand = as_symbol(graph, tasklet, in.dst_conn());
                }
            }
            if (operand == nullptr) {
                throw InvalidKRELException("SymbolPromotion: tasklet #" +
                                           std::to_string(tasklet.element_id()) + " negates no container");
            }
            // In two's complement, flipping all bits of x gives -x - 1: for 5 this is 5 * -1 + -1
            // = -6.
            value = symbolic::add(symbolic::mul(operand, symbolic::integer(-1)), symbolic::integer(-1));
        }
        break;
    case TaskletCode::int_shl:
        // A left shift by b multiplies by 2**b, so 3 << 4 becomes 3 * 16 = 48. The amount was
        // checked to be a literal from 0 up to the width less one, which keeps the power an
        // integer.
        value = symbolic::mul(a, symbolic::pow(symbolic::integer(2), b));
        break;
    case TaskletCode::int_ashr:
        // The reverse of the left shift, 48 >> 4 being 48 / 16 = 3. It matches the shift because
        // can_be_applied has proved the operand non-negative.
        value = symbolic::div(a, symbolic::pow(symbolic::integer(2), b));
        break;
    default:
        throw InvalidKRELException("SymbolPromotion: Invalid tasklet code");
    }
    const scf::Assignments assignment{{symbolic::symbol(destination->data()), symbolic::simplify(value)}};
    // Position 0 is a real index, the front of the sequence, so only negative values select
    // placement relative to the block.
    if (position < 0) {
        builder.add_assignments_before(parent, block, assignment, block.debug_info());
    } else {
        builder.add_assignments_at(parent, position, assignment, block.debug_info());
    }
    // Comes last because the operands, the destination's name and the tasklet's code are all read
    // from the graph that this call clears. Leaving it out would compute the value twice, once as
    // an assignment and once in the block.
    builder.clear_code_node_legacy(block, tasklet);
}

// Handles one sequence per callback, in one of two ways with the same outcome: insertion by index,
// or one batch edit for long sequences. The callback's result tells the sweep whether that
// sequence changed.
bool SymbolPromotion::run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
    using ChildEdit = builder::StructuredKRELBuilder::ChildEdit;
    return sweep_sequences(builder.subject().root(), [&](scf::Sequence& sequence) {
        bool changed = false;
        // Below some length the insertions cost less than the sweep's own bookkeeping.
        constexpr std::size_t sweep_from = 256;
        // Long sequences with a shift right also take the indexed path, because the proof for its
        // operand needs an analysis that sees all children in their places.
        if (sequence.size() < sweep_from || promotion_detail::holds_shift_right(sequence)) {
            // The size is read again on each turn because every promotion makes the sequence one
            // longer. From blocks A and B, promoting A at index 0 gives assignment, A, B, and
            // stepping by two continues at B.
            for (std::size_t i = 0; i < sequence.size();) {
                auto& child = sequence.at(i);
                if (child.element_type() == ElementType_Block &&
                    can_be_applied(builder, manager, static_cast<scf::Block&>(child).dataflow())) {
                    // Where the block stands is known: a search would rescan the sequence.
                    apply_at(builder, manager, sequence, static_cast<int>(i),
                             static_cast<scf::Block&>(child));
                    changed = true;
                    // The new assignment block stands at i, the emptied block at i + 1.
                    i += 2;
                } else {
                    ++i;
                }
            }
            return changed;
        }
        // One sweep: each insertion in front of a block would shift every later child. An assignment
        // block appended while the sweep looks at a block lands in front of it.
        builder.edit_children(sequence, [&](scf::ControlFlowNode& child) {
            if (child.element_type() == ElementType_Block &&
                can_be_applied(builder, manager, static_cast<scf::Block&>(child).dataflow())) {
                // The current size as position means appending, and being non-negative it keeps
                // apply_at from having the builder place the assignment relative to a block that
                // the sweep is holding aside.
                apply_at(builder, manager, sequence, static_cast<int>(sequence.size()),
                         static_cast<scf::Block&>(child));
                changed = true;
            }
            // The block is kept even when it was just emptied, so both paths leave the same
            // children in the same order.
            return ChildEdit::keep();
        });
        return changed;
    });
}

}  // namespace krel::passes
