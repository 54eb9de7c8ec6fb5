/*
 * Answers legality questions about a loop in two ways: by walking its body and by range arithmetic
 * on the values its header would compute. The walks start at the loop's root, so the loop's own
 * header and kind never count as part of the body, and they recurse through for_each_child with
 * blocks as leaves. The write walk gathers names into one set, against which header expressions
 * are then matched symbol by symbol. The range part splits a value into a constant and a symbolic
 * rest, bounds the rest by the function's assumptions and half the index range, and compares the
 * sum with the limits of the induction variable's kind. Nothing is cached between calls, so each
 * answer reflects the tree as it stands.
 */
#include "krel/transformations/loop_legality.h"

#include <exception>
#include <limits>
#include <optional>

#include "krel/analysis/control_flow_children.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/function.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/bound_analysis.h"
#include "krel/symbolic/simplification.h"

namespace krel::transformations {

namespace scf = structured_control_flow;

namespace {

// Unlike is_structured_loop this counts a While, because a Break or Continue inside a While binds
// to that While and not to the loop being judged.
bool is_loop(const scf::ControlFlowNode& node) {
    switch (node.element_type()) {
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
    case ElementType_While:
        return true;
    default:
        return false;
    }
}

// Which jumps an early exit is asked about; a Break always counts.
struct AskedExits {
    bool returns;
    bool continues;
};

// inside_nested_loop: a loop lies between the node and the body being judged, so jumps stay inside it.
bool exits_early(scf::ControlFlowNode& node, bool inside_nested_loop, AskedExits asked) {
    switch (node.element_type()) {
    // Nesting is not consulted here: a Return leaves through all surrounding loops, whereas a
    // Break or Continue ends or advances just the nearest one.
    case ElementType_Return:
        return asked.returns;
    case ElementType_Break:
        return !inside_nested_loop;
    case ElementType_Continue:
        return !inside_nested_loop && asked.continues;
    default:
        break;
    }
    // The node itself is included, so its children see the flag as soon as the walk passes through
    // a loop. The first call gets the body's root with false, which leaves the judged loop's own
    // jumps unshielded.
    const bool nested = inside_nested_loop || is_loop(node);
    bool found = false;
    analysis::for_each_child(
        node, [&](scf::ControlFlowNode& child) { found = found || exits_early(child, nested, asked); });
    return found;
}

void add_block_writes(scf::Block& block, std::set<std::string>& written) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    for (data_flow::AccessNode* node : graph.data_nodes()) {
        // An incoming edge marks a write. A node that is just read has in-degree 0 and stays out,
        // while one that is written and read again in the same block is kept.
        if (graph.in_degree(*node) > 0) {
            written.insert(node->data());
        }
    }
    // A library node with side effects may write through whatever it is given.
    for (data_flow::LibraryNode* node : graph.library_nodes()) {
        if (!node->side_effect()) {
            continue;
        }
        // Containers on the outgoing side already have an incoming edge and were collected above,
        // so only the sources are added here.
        for (const data_flow::Memlet& memlet : graph.in_edges(*node)) {
            if (const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src())) {
                written.insert(source->data());
            }
        }
    }
}

void add_writes(scf::ControlFlowNode& node, std::set<std::string>& written) {
    switch (node.element_type()) {
    case ElementType_Block:
        add_block_writes(static_cast<scf::Block&>(node), written);
        return;
    case ElementType_AssignmentBlock:
        for (const auto& [symbol, value] : static_cast<scf::AssignmentBlock&>(node).assignments()) {
            written.insert(symbol->get_name());
        }
        return;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        // The nested header assigns its variable, so the name counts as written even when the
        // nested body never touches it. The break, not a return, lets the walk go on into that
        // body.
        written.insert(static_cast<scf::StructuredLoop&>(node).indvar()->get_name());
        break;
    default:
        break;
    }
    analysis::for_each_child(node, [&](scf::ControlFlowNode& child) { add_writes(child, written); });
}

}  // namespace

bool is_structured_loop(const scf::ControlFlowNode& node) {
    switch (node.element_type()) {
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        return true;
    default:
        return false;
    }
}

std::optional<std::int64_t> stride_value(const scf::StructuredLoop& loop) {
    const symcore::RCP<const symcore::Integer> stride = loop.stride();
    if (stride == nullptr || !stride->is_small()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(stride->small());
}

bool counts_in_signed_integers(const Function& function, const scf::StructuredLoop& loop) {
    const types::IType* type = function.find_type(loop.indvar()->get_name());
    if (type == nullptr || type->type_id() != types::TypeID::Scalar) {
        return false;
    }
    const types::PrimitiveType kind = type->primitive_type();
    // The range test relies on the enumerators from Int8 to Int128 being contiguous and holding
    // signed kinds only; a new kind placed between them would be accepted here.
    return kind >= types::PrimitiveType::Int8 && kind <= types::PrimitiveType::Int128;
}

bool has_early_exit(scf::StructuredLoop& loop) {
    return exits_early(loop.root(), false, AskedExits{true, true});
}

bool has_break(scf::StructuredLoop& loop) {
    return exits_early(loop.root(), false, AskedExits{false, false});
}

bool has_break_or_return(scf::StructuredLoop& loop) {
    return exits_early(loop.root(), false, AskedExits{true, false});
}

std::set<std::string> written_containers(scf::StructuredLoop& loop) {
    std::set<std::string> written;
    add_writes(loop.root(), written);
    return written;
}

namespace {

bool bounds_above(const symbolic::Condition& literal, const symbolic::Symbol& v) {
    // Every conjunct must qualify, so i < n && flag is refused as a whole. A disjunction falls
    // through to the relation test below and is refused too.
    if (symcore::is_a<symcore::And>(*literal)) {
        for (const symbolic::Condition& conjunct :
             symcore::down_cast<const symcore::BooleanSet&>(*literal).get_container()) {
            if (!bounds_above(conjunct, v)) {
                return false;
            }
        }
        return true;
    }
    if (!symcore::is_a<symcore::StrictLessThan>(*literal) && !symcore::is_a<symcore::LessThan>(*literal)) {
        return false;
    }
    const auto& relation = symcore::down_cast<const symcore::Relational&>(*literal);
    const symbolic::Expression lhs = relation.get_arg1();
    // Subtracting v must cancel it, which demands a coefficient of exactly 1: i + 3 < n leaves 3
    // and passes, while 2*i < n leaves i and -i < n leaves -2*i, so both fail. A lower bound such
    // as 0 <= i fails earlier, since v is then on the right. The expansion is needed for the terms
    // to cancel.
    return symbolic::uses(lhs, v) && !symbolic::uses(relation.get_arg2(), v) &&
           !symbolic::uses(symbolic::expand(symbolic::sub(lhs, v)), v);
}

}  // namespace

bool condition_only_bounds_indvar_above(const scf::StructuredLoop& loop) {
    return bounds_above(loop.condition(), loop.indvar());
}

bool names_container_as_data(scf::ControlFlowNode& node, const std::string& container) {
    if (node.element_type() == ElementType_Block) {
        for (const data_flow::AccessNode* access : static_cast<scf::Block&>(node).dataflow().data_nodes()) {
            // Only access nodes are compared; a use in an assignment, a condition or a loop header
            // does not make this true.
            if (!access->is_constant() && access->data() == container) {
                return true;
            }
        }
        return false;
    }
    bool found = false;
    analysis::for_each_child(node, [&](scf::ControlFlowNode& child) {
        found = found || names_container_as_data(child, container);
    });
    return found;
}

bool has_side_effect_library_node(scf::ControlFlowNode& node) {
    if (node.element_type() == ElementType_Block) {
        for (data_flow::LibraryNode* library : static_cast<scf::Block&>(node).dataflow().library_nodes()) {
            if (library->side_effect()) {
                return true;
            }
        }
        return false;
    }
    bool found = false;
    analysis::for_each_child(
        node, [&](scf::ControlFlowNode& child) { found = found || has_side_effect_library_node(child); });
    return found;
}

bool reads_any(const symbolic::Expression& expression, const std::set<std::string>& names) {
    for (const symbolic::Symbol& symbol : symbolic::atoms(expression)) {
        if (names.count(symbol->get_name()) > 0) {
            return true;
        }
    }
    return false;
}

bool body_writes_indvar_or_inputs(scf::StructuredLoop& loop,
                                  std::initializer_list<symbolic::Expression> expressions) {
    const std::set<std::string> written = written_containers(loop);
    // A nested loop that reuses the same variable name also lands in the set and is reported here.
    if (written.count(loop.indvar()->get_name()) > 0) {
        return true;
    }
    for (const symbolic::Expression& expression : expressions) {
        // Null expressions are skipped, so a caller may pass an optional header part without
        // testing it first.
        if (expression != nullptr && reads_any(expression, written)) {
            return true;
        }
    }
    return false;
}

namespace {

// The lower end is signed and the upper end unsigned; callers widen both before comparing them.
struct IndexRange {
    std::int64_t lowest;
    std::uint64_t highest;
};

// The range an index of the kind holds, clipped to the symbolic layer's signed 64 bits; {0, 0} for a
// kind that is no integer.
IndexRange index_range(types::PrimitiveType type) {
    constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
    constexpr std::uint64_t int64_max = std::numeric_limits<std::int64_t>::max();
    switch (type) {
    case types::PrimitiveType::Bool:
        return {0, 1};
    case types::PrimitiveType::Int8:
        return {std::numeric_limits<std::int8_t>::min(), std::numeric_limits<std::int8_t>::max()};
    case types::PrimitiveType::Int16:
        return {std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()};
    case types::PrimitiveType::Int32:
        return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    case types::PrimitiveType::UInt8:
        return {0, std::numeric_limits<std::uint8_t>::max()};
    case types::PrimitiveType::UInt16:
        return {0, std::numeric_limits<std::uint16_t>::max()};
    case types::PrimitiveType::UInt32:
        return {0, std::numeric_limits<std::uint32_t>::max()};
    case types::PrimitiveType::Int64:
    case types::PrimitiveType::Int128:
        return {int64_min, int64_max};
    case types::PrimitiveType::UInt64:
    case types::PrimitiveType::UInt128:
        // Clipping makes the unsigned 64-bit kinds stop at 2^63 - 1, so a computed value of 2^63
        // is refused for them even though the C type could hold it.
        return {0, int64_max};
    default:
        return {0, 0};
    }
}

}  // namespace

std::uint64_t largest_integer_value(types::PrimitiveType type) {
    return index_range(type).highest;
}

namespace {

using WideInteger = symcore::integer_class;

struct ComputedRange {
    WideInteger lowest;
    WideInteger highest;
};

std::optional<WideInteger> integer_value(const symbolic::Expression& value) {
    // A null, infinite or symbolic interval end yields none, which computed_range reads as "no
    // bound known on this side".
    if (value.is_null() || !symcore::is_a<symcore::Integer>(*value)) {
        return std::nullopt;
    }
    return symcore::down_cast<const symcore::Integer&>(*value).as_integer_class();
}

// The range of `value` under the rule of computed_value_fits, in the index range `kind` limits; none when
// the value is no finite integer expression.
std::optional<ComputedRange> computed_range(const Function& function, const IndexRange& kind,
                                            const symbolic::Expression& value) {
    if (!symbolic::is_finite_integer_expression(value)) {
        return std::nullopt;
    }
    const symbolic::Expression expanded = symbolic::expand(value);
    // Expanding first lets symbols cancel: (n + 5) - n becomes 5 and is judged exactly, without
    // the half-range assumption.
    if (const std::optional<WideInteger> exact = integer_value(expanded)) {
        return ComputedRange{*exact, *exact};
    }
    WideInteger constant(0L);
    symbolic::Expression rest = expanded;
    if (symcore::is_a<symcore::Add>(*expanded)) {
        const auto& sum = symcore::down_cast<const symcore::Add&>(*expanded);
        if (const std::optional<WideInteger> term = integer_value(sum.get_coef())) {
            constant = *term;
            rest = symbolic::sub(expanded, sum.get_coef());
        }
    }
    // Division truncates toward zero: Int8 gives -64 to 63, and an unsigned kind starts at 0.
    const WideInteger half_lowest = WideInteger(static_cast<long>(kind.lowest)) / 2;
    const WideInteger half_highest = WideInteger(static_cast<unsigned long>(kind.highest)) / 2;
    std::optional<WideInteger> lower;
    std::optional<WideInteger> upper;
    try {
        const symbolic::SymbolSet no_parameters;
        symbolic::BoundAnalysis bounds(no_parameters, function.assumptions(), false);
        const symbolic::Interval interval = bounds.bound(rest);
        lower = integer_value(interval.lower);
        upper = integer_value(interval.upper);
    } catch (const std::exception&) {
        // What the assumptions cannot bound stays within the half range.
    }
    // Known bounds can only narrow the half range here. For an Int8 variable and n + 70 with n
    // otherwise unbounded, the rest is -64 to 63 and the result 6 to 133, which does not fit; n +
    // 64 gives 0 to 127 and does.
    ComputedRange range{half_lowest, half_highest};
    if (lower && *lower > range.lowest) {
        range.lowest = *lower;
    }
    if (upper && *upper < range.highest) {
        range.highest = *upper;
    }
    // For Int8 and a rest assumed to lie in 100 to 120, narrowing gives 100 to 63, which is empty,
    // so the assumed 100 to 120 is used instead. A side without a bound falls back to the kind's
    // full limit.
    if (range.lowest > range.highest) {
        // The assumptions place the value outside the half range: they are all that is known.
        range = ComputedRange{lower ? *lower : WideInteger(static_cast<long>(kind.lowest)),
                              upper ? *upper : WideInteger(static_cast<unsigned long>(kind.highest))};
    }
    // The constant is added last and is not halved, so a large offset counts in full against the
    // kind's limits.
    range.lowest += constant;
    range.highest += constant;
    return range;
}

}  // namespace

bool computed_value_fits(const Function& function, const scf::StructuredLoop& loop,
                         const symbolic::Expression& value, ValueSide side) {
    const std::string& name = loop.indvar()->get_name();
    if (!function.exists(name)) {
        return true;
    }
    const types::IType& type = function.type(name);
    const IndexRange kind = index_range(type.primitive_type());
    // index_range gives a highest value of 0 only for kinds that are no integer, which makes it a
    // usable marker here.
    if (type.type_id() != types::TypeID::Scalar || kind.highest == 0) {
        return true;
    }
    const std::optional<ComputedRange> range = computed_range(function, kind, value);
    // A value that is no finite integer expression cannot be bounded, so it counts as not fitting.
    if (!range) {
        return false;
    }
    // Each side's test is waived when the caller asks about the other side only. For a UInt32
    // variable and n - 4 with n at least 0, the lowest value is -4: refused for both and lowest,
    // accepted for highest.
    return (side == ValueSide::highest || range->lowest >= WideInteger(static_cast<long>(kind.lowest))) &&
           (side == ValueSide::lowest ||
            range->highest <= WideInteger(static_cast<unsigned long>(kind.highest)));
}

}  // namespace krel::transformations
