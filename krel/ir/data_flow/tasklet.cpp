/*
 * Implements the rules of a tasklet, a code node that applies one operation to its inputs and
 * yields one output. Validation compares the operation code with the number of inputs, the element
 * types arriving on the input memlets and the number of connected edges. The conversion queries
 * look at an assign instead: its first input and first output memlet give a source and a target
 * kind, and each query is a test on that pair. Both parts classify codes and primitive types by
 * enum ranges, so they depend on the order of the enumerators.
 */
#include "krel/ir/data_flow/tasklet.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"

namespace krel::data_flow {

namespace {

using types::PrimitiveType;

// Upper bound for valid codes, used by is_integer_code() and arity(). An enumerator placed after
// int_abs would be rejected by arity() until this constant is moved.
constexpr auto last_code = static_cast<std::uint32_t>(TaskletCode::int_abs);

std::uint32_t value_of(TaskletCode code) {
    return static_cast<std::uint32_t>(code);
}

bool is_integer_code(TaskletCode code) {
    return value_of(code) >= value_of(TaskletCode::int_add) && value_of(code) <= last_code;
}

std::uint32_t value_of(PrimitiveType type) {
    return static_cast<std::uint32_t>(type);
}

// The range starts at Bool, so Bool is accepted as an operand of integer operations although it is
// neither signed nor unsigned by the two tests below.
bool is_integer(PrimitiveType type) {
    return value_of(type) >= value_of(PrimitiveType::Bool) &&
           value_of(type) <= value_of(PrimitiveType::UInt128);
}

bool is_signed(PrimitiveType type) {
    return value_of(type) >= value_of(PrimitiveType::Int8) &&
           value_of(type) <= value_of(PrimitiveType::Int128);
}

bool is_unsigned(PrimitiveType type) {
    return value_of(type) >= value_of(PrimitiveType::UInt8) &&
           value_of(type) <= value_of(PrimitiveType::UInt128);
}

bool is_floating(PrimitiveType type) {
    return value_of(type) >= value_of(PrimitiveType::Half) &&
           value_of(type) <= value_of(PrimitiveType::PPC_FP128);
}

// Widths are value bits, not storage: Bool counts as 1 and X86_FP80 as 80. Equal widths do not
// mean equal formats, since Half and BFloat both give 16.
unsigned bit_width(PrimitiveType type) {
    switch (type) {
    case PrimitiveType::Void:
        return 0;
    case PrimitiveType::Bool:
        return 1;
    case PrimitiveType::Int8:
    case PrimitiveType::UInt8:
        return 8;
    case PrimitiveType::Int16:
    case PrimitiveType::UInt16:
    case PrimitiveType::Half:
    case PrimitiveType::BFloat:
        return 16;
    case PrimitiveType::Int32:
    case PrimitiveType::UInt32:
    case PrimitiveType::Float:
        return 32;
    case PrimitiveType::Int64:
    case PrimitiveType::UInt64:
    case PrimitiveType::Double:
        return 64;
    case PrimitiveType::X86_FP80:
        return 80;
    case PrimitiveType::Int128:
    case PrimitiveType::UInt128:
    case PrimitiveType::FP128:
    case PrimitiveType::PPC_FP128:
        return 128;
    }
    // Reached only by a value that matches none of the cases, for example a number cast to the
    // enum.
    throw Traced<std::invalid_argument>("Invalid primitive type");
}

// The kinds an assign converts between: what its first input memlet delivers and its first output
// memlet receives. None for other codes and for an assign missing either memlet.
std::optional<std::pair<PrimitiveType, PrimitiveType>> conversion(const Tasklet& tasklet,
                                                                  const Function& function) {
    if (!tasklet.is_assign()) {
        return std::nullopt;
    }
    const DataFlowGraph& graph = tasklet.get_parent();
    const auto inputs = graph.in_edges(tasklet);
    const auto outputs = graph.out_edges(tasklet);
    // Must come before the dereferences of begin() below, which need at least one edge on each
    // side.
    if (inputs.empty() || outputs.empty()) {
        return std::nullopt;
    }
    // The kinds are worked out from the memlets' subsets and base types, so a failure to infer a
    // type leaves every conversion query as an exception.
    const auto in = (*inputs.begin()).result_type(function);
    const auto out = (*outputs.begin()).result_type(function);
    return std::make_pair(in->primitive_type(), out->primitive_type());
}

// The predicate receives the source kind first and the target kind second. Without a pair the
// answer is false, so a false is_trivial() does not by itself mean that a cast takes place.
template <class Predicate>
bool converts(const Tasklet& tasklet, const Function& function, Predicate predicate) {
    const auto kinds = conversion(tasklet, function);
    return kinds.has_value() && predicate(kinds->first, kinds->second);
}

std::string code_prefix(TaskletCode code) {
    return "Tasklet (Code: " + std::to_string(value_of(code)) + "): ";
}

}  // namespace

bool is_floating_code(TaskletCode code) {
    return value_of(code) >= value_of(TaskletCode::fp_neg) && value_of(code) <= value_of(TaskletCode::fp_uno);
}

// Signedness belongs to the operation here, not to its operands: validate() asks only for integer
// inputs, so int_udiv is accepted on Int32 elements as well as on UInt32 ones.
bool is_unsigned_code(TaskletCode code) {
    switch (code) {
    case TaskletCode::int_udiv:
    case TaskletCode::int_urem:
    case TaskletCode::int_lshr:
    case TaskletCode::int_umin:
    case TaskletCode::int_umax:
    case TaskletCode::int_ucmp:
    case TaskletCode::int_uge:
    case TaskletCode::int_ugt:
    case TaskletCode::int_ule:
    case TaskletCode::int_ult:
        return true;
    default:
        return false;
    }
}

std::size_t arity(TaskletCode code) {
    // Checked before the switch, whose default would otherwise give an out-of-range code an arity
    // of 2.
    if (value_of(code) > last_code) {
        throw InvalidKRELException("Invalid tasklet code");
    }
    switch (code) {
    case TaskletCode::assign:
    case TaskletCode::fp_neg:
    case TaskletCode::int_abs:
        return 1;
    case TaskletCode::fp_fma:
        return 3;
    // Codes not named above take two operands, so a new code with another arity needs its own
    // case.
    default:
        return 2;
    }
}

// The single output name becomes a list of one, which is why validate() ends up requiring exactly
// one outgoing edge. The number of inputs is not compared with the code until validate() runs.
Tasklet::Tasklet(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                 DataFlowGraph& parent, TaskletCode code, const std::string& output,
                 const std::vector<std::string>& inputs)
    : CodeNode(element_id, debug_info, vertex, parent, {output}, inputs), code_(code) {}

// Checks the connector count first, then the input types, then the edge counts, and throws at the
// first mismatch. An fp_fma with two inputs stops at once with "Expected 3, got 2", whatever its
// edges look like.
void Tasklet::validate(const Function& function) const {
    const std::size_t expected = arity(code_);
    if (inputs().size() != expected) {
        throw InvalidKRELException(code_prefix(code_) + "Invalid number of inputs. Expected " +
                                   std::to_string(expected) + ", got " + std::to_string(inputs().size()));
    }
    const DataFlowGraph& graph = get_parent();
    for (const Memlet& memlet : graph.in_edges(*this)) {
        const auto type = memlet.result_type(function);
        // A code in neither the integer nor the floating range passes both type tests with any
        // element type.
        if (is_integer_code(code_) && !is_integer(type->primitive_type())) {
            throw InvalidKRELException(code_prefix(code_) +
                                       "Integer operation with non-integer input type: " + type->print());
        }
        if (is_floating_code(code_) && !is_floating(type->primitive_type())) {
            throw InvalidKRELException(code_prefix(code_) +
                                       "Floating point operation with integer input type: " + type->print());
        }
    }
    // Every input has to be fed by an edge; a constant operand also arrives through a memlet and
    // is counted here.
    if (graph.in_degree(*this) != inputs().size()) {
        throw InvalidKRELException(code_prefix(code_) +
                                   "Number of input edges does not match number of inputs.");
    }
    if (graph.out_degree(*this) != outputs().size()) {
        throw InvalidKRELException(code_prefix(code_) +
                                   "Number of output edges does not match number of outputs.");
    }
}

// Copies the code and connector names into a node of the given graph. Edges are not copied, so the
// clone fails validate() until memlets are attached to it.
std::unique_ptr<DataFlowNode> Tasklet::clone(std::size_t element_id, graph::Vertex vertex,
                                             DataFlowGraph& graph) const {
    return std::make_unique<Tasklet>(element_id, debug_info(), vertex, graph, code_, output(), inputs());
}

// When the edge is the last one at its connector, the result would have no consumer left, so the
// node may go with it. With two edges at the connector only the given one may go. The memlet must
// not be null.
EdgeRemovalVerdict Tasklet::can_remove_out_edge(const DataFlowGraph& graph, const Memlet* memlet) const {
    return graph.out_edges_for_connector(*this, memlet->src_conn()).size() <= 1 ? remove_edge_and_node
                                                                                : remove_edge;
}

// The operation needs all its operands: dropping one edge would leave fewer edges than inputs,
// which validate() rejects.
EdgeRemovalVerdict Tasklet::can_remove_in_edge(const DataFlowGraph&, const Memlet*) const {
    return keep_edge;
}

// Source and target kinds are equal, so the assign merely copies. For an assign with both memlets,
// exactly one of this and is_cast() holds.
bool Tasklet::is_trivial(const Function& function) const {
    return converts(*this, function, [](PrimitiveType in, PrimitiveType out) { return in == out; });
}

bool Tasklet::is_cast(const Function& function) const {
    return converts(*this, function, [](PrimitiveType in, PrimitiveType out) { return in != out; });
}

// Both sides must be unsigned and the target strictly wider: UInt8 to UInt32 qualifies, UInt8 to
// Int32 does not.
bool Tasklet::is_zext(const Function& function) const {
    return converts(*this, function, [](PrimitiveType in, PrimitiveType out) {
        return is_unsigned(in) && is_unsigned(out) && bit_width(out) > bit_width(in);
    });
}

bool Tasklet::is_sext(const Function& function) const {
    return converts(*this, function, [](PrimitiveType in, PrimitiveType out) {
        return !is_unsigned(in) && !is_unsigned(out) && bit_width(out) > bit_width(in);
    });
}

// Signedness must agree on both sides: Int64 to Int32 qualifies, Int64 to UInt32 does not. Equal
// widths never qualify, so Int32 to UInt32 is only a cast.
bool Tasklet::is_trunc(const Function& function) const {
    return converts(*this, function, [](PrimitiveType in, PrimitiveType out) {
        return is_integer(in) && is_integer(out) && is_unsigned(in) == is_unsigned(out) &&
               bit_width(out) < bit_width(in);
    });
}

// Bool is not in the unsigned range, so Float to Bool is neither this nor is_fptosi(), though
// is_cast() still reports it.
bool Tasklet::is_fptoui(const Function& function) const {
    return converts(*this, function,
                    [](PrimitiveType in, PrimitiveType out) { return is_floating(in) && is_unsigned(out); });
}

bool Tasklet::is_fptosi(const Function& function) const {
    return converts(*this, function,
                    [](PrimitiveType in, PrimitiveType out) { return is_floating(in) && is_signed(out); });
}

bool Tasklet::is_uitofp(const Function& function) const {
    return converts(*this, function,
                    [](PrimitiveType in, PrimitiveType out) { return is_unsigned(in) && is_floating(out); });
}

bool Tasklet::is_sitofp(const Function& function) const {
    return converts(*this, function,
                    [](PrimitiveType in, PrimitiveType out) { return is_signed(in) && is_floating(out); });
}

// Compares widths alone: Float to Double is 32 to 64 and qualifies. Half to BFloat is 16 to 16, so
// it is neither an extension nor a truncation here, only a cast.
bool Tasklet::is_fpext(const Function& function) const {
    return converts(*this, function, [](PrimitiveType in, PrimitiveType out) {
        return is_floating(in) && is_floating(out) && bit_width(out) > bit_width(in);
    });
}

bool Tasklet::is_fptrunc(const Function& function) const {
    return converts(*this, function, [](PrimitiveType in, PrimitiveType out) {
        return is_floating(in) && is_floating(out) && bit_width(out) < bit_width(in);
    });
}

}  // namespace krel::data_flow
