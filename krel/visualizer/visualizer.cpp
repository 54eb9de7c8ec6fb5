/*
 * Turns pieces of the IR into text on stream_, the printer that the handlers here write to in call
 * order. visualize() picks the overload for the function's form; visualizeNode() then sends one
 * structured node to the handler of its kind, which a derived class supplies. The handlers share
 * the text helpers below: expression_text() gives the raw text of an expression, and expression()
 * applies replacements_ to it before it is written. visualizeSubset() walks a type and a subset
 * side by side, recursing one level at a time.
 */
#include "krel/visualizer/visualizer.h"

#include <stdexcept>

#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"

namespace krel::visualizer {

namespace cf = structured_control_flow;

namespace {

// The symbol a tasklet code is shown with; codes without one of their own share "?".
const char* operator_text(data_flow::TaskletCode code) {
    using data_flow::TaskletCode;
    // Signed, unsigned and floating-point variants share a symbol, so the drawn text does not tell
    // them apart. assign and fp_fma never get here from visualizeTasklet, which returns or throws
    // for them first.
    switch (code) {
    case TaskletCode::fp_add:
    case TaskletCode::int_add:
        return "+";
    case TaskletCode::fp_sub:
    case TaskletCode::int_sub:
        return "-";
    case TaskletCode::fp_mul:
    case TaskletCode::int_mul:
        return "*";
    case TaskletCode::fp_div:
    case TaskletCode::int_sdiv:
    case TaskletCode::int_udiv:
        return "/";
    case TaskletCode::fp_rem:
    case TaskletCode::int_srem:
    case TaskletCode::int_urem:
        return "%";
    case TaskletCode::fp_one:
        return "of!=";
    case TaskletCode::int_smin:
        return "smin";
    case TaskletCode::int_smax:
        return "smax";
    case TaskletCode::int_umin:
        return "umin";
    case TaskletCode::int_umax:
        return "umax";
    default:
        return "?";
    }
}

}  // namespace

// A null expression gives the word "null" instead of being dereferenced, so callers can pass
// subset elements and loop bounds unchecked.
std::string expression_text(const symbolic::Expression& expression) {
    return expression.is_null() ? "null" : expression->__str__();
}

Visualizer::Visualizer(const Function& function) : stream_(0, false), function_(function) {}

// Each pair works on the result of the pair before it, so the order of replacements_ matters: with
// (a, b) then (b, c), "a" becomes "c".
std::string Visualizer::expression(std::string text) {
    for (const auto& [search, replacement] : replacements_) {
        // find() matches an empty text at once and `from` would not advance, so the loop below
        // would never end.
        if (search.empty()) {
            continue;
        }
        std::string result;
        std::size_t from = 0;
        for (std::size_t at = text.find(search); at != std::string::npos; at = text.find(search, from)) {
            result.append(text, from, at - from);
            result += replacement;
            // Scanning resumes behind the match in the old text, so a replacement that contains
            // its own search text is not expanded again: (a, aa) turns "aba" into "aabaa".
            from = at + search.size();
        }
        result.append(text, from, std::string::npos);
        text = std::move(result);
    }
    return text;
}

void Visualizer::visualize() {
    if (const auto* unstructured = dynamic_cast<const KREL*>(&function_)) {
        visualizeKREL(*unstructured);
    } else if (const auto* structured = dynamic_cast<const StructuredKREL*>(&function_)) {
        visualizeStructuredKREL(*structured);
    } else {
        throw InvalidKRELException("Visualizer: Invalid KREL type");
    }
}

// The static_casts rely on element_type() naming the node's real class; a new kind needs a case
// here as well as a handler.
void Visualizer::visualizeNode(const StructuredKREL& ir, const cf::ControlFlowNode& node) {
    // By kind, not by class: a map or a reduce is a counted loop too, but has its own handler.
    switch (node.element_type()) {
    case ElementType_Block:
        return visualizeBlock(ir, static_cast<const cf::Block&>(node));
    case ElementType_AssignmentBlock:
        return visualizeAssignmentBlock(ir, static_cast<const cf::AssignmentBlock&>(node));
    case ElementType_Sequence:
        return visualizeSequence(ir, static_cast<const cf::Sequence&>(node));
    case ElementType_IfElse:
        return visualizeIfElse(ir, static_cast<const cf::IfElse&>(node));
    case ElementType_While:
        return visualizeWhile(ir, static_cast<const cf::While&>(node));
    case ElementType_For:
        return visualizeFor(ir, static_cast<const cf::For&>(node));
    case ElementType_Return:
        return visualizeReturn(ir, static_cast<const cf::Return&>(node));
    case ElementType_Break:
        return visualizeBreak(ir, static_cast<const cf::Break&>(node));
    case ElementType_Continue:
        return visualizeContinue(ir, static_cast<const cf::Continue&>(node));
    case ElementType_Reduce:
        return visualizeReduce(ir, static_cast<const cf::Reduce&>(node));
    case ElementType_Map:
        return visualizeMap(ir, static_cast<const cf::Map&>(node));
    default:
        throw Traced<std::runtime_error>("Unsupported control flow node");
    }
}

void Visualizer::visualizeForBounds(const symbolic::Symbol& indvar, const symbolic::Expression& init,
                                    const symbolic::Condition& condition,
                                    const symbolic::Expression& update) {
    // The variable's name passes through expression() once and is written twice, so both places
    // show the same text.
    const std::string name = expression(expression_text(indvar));
    stream_ << name << " = " << expression(expression_text(init)) << "; "
            << expression(expression_text(condition)) << "; " << name << " = "
            << expression(expression_text(update));
}

// Also used for the axis lengths of a tensor's shape, so the error's "subset" may be a shape. The
// sign is tested before the cast to an unsigned type.
std::string Visualizer::subsetRangeString(const std::vector<symbolic::Expression>& subset, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= subset.size()) {
        throw Traced<std::out_of_range>("Visualizer: subset position " + std::to_string(index) +
                                        " outside a subset of " + std::to_string(subset.size()));
    }
    return expression(expression_text(subset[static_cast<std::size_t>(index)]));
}

// Each call writes the part for position sub_index and recurses with the type one level further
// in; a null type means that nothing more is known. For an array of structures, the subset {i, 1}
// gives "[i].member_1".
void Visualizer::visualizeSubset(const std::vector<symbolic::Expression>& subset, const types::IType* type,
                                 int sub_index) {
    const int length = static_cast<int>(subset.size());
    if (sub_index >= length) {
        return;
    }
    // Fetched before anything is written, so a negative sub_index throws with the stream unchanged
    // by this call.
    const std::string element = subsetRangeString(subset, sub_index);
    const int next = sub_index + 1;

    if (type == nullptr) {
        stream_ << "(rogue)"
                << "[" << element << "]";
        return visualizeSubset(subset, nullptr, next);
    }
    if (const auto* structure = dynamic_cast<const types::Structure*>(type)) {
        const types::StructureDefinition& definition = function_.structure(structure->name());
        const symbolic::Expression& index = subset[static_cast<std::size_t>(sub_index)];
        // Members can differ in type, so only a literal integer index tells which type comes next.
        // With a symbolic index k the walk goes on without a type: {k, j} gives
        // ".member[k](rogue)[j]".
        if (!index.is_null() && symcore::is_a<symcore::Integer>(*index)) {
            stream_ << ".member_" << element;
            return visualizeSubset(
                subset, &definition.member_type(symcore::rcp_static_cast<const symcore::Integer>(index)),
                next);
        }
        stream_ << ".member[" << element << "]";
        return visualizeSubset(subset, nullptr, next);
    }
    // A tensor takes one position per axis in a single call, unlike the other types. With shape
    // {N, M}, the subset {i, j, k} writes "[i:N][j:M]" and leaves k to the element type.
    if (const auto* tensor = dynamic_cast<const types::Tensor*>(type)) {
        const std::vector<symbolic::Expression>& shape = tensor->shape();
        const int rank = static_cast<int>(shape.size());
        for (int d = 0; d < rank; ++d) {
            const int position = sub_index + d;
            // A subset shorter than the rank ends the path early: {i} on shape {N, M} gives just
            // "[i:N]".
            if (position >= length) {
                return;
            }
            stream_ << "[" << subsetRangeString(subset, position) << ":" << subsetRangeString(shape, d)
                    << "]";
        }
        if (sub_index + rank < length) {
            visualizeSubset(subset, &tensor->element_type(), sub_index + rank);
        }
        return;
    }
    if (const auto* array = dynamic_cast<const types::Array*>(type)) {
        stream_ << "[" << element << "]";
        return visualizeSubset(subset, &array->element_type(), next);
    }
    if (const auto* pointer = dynamic_cast<const types::Pointer*>(type)) {
        stream_ << "[" << element << "]";
        if (pointer->has_pointee_type()) {
            return visualizeSubset(subset, &pointer->pointee_type(), next);
        }
        const symbolic::Expression& index = subset[static_cast<std::size_t>(sub_index)];
        // The null test comes first so that symbolic::eq only sees a real expression; a missing
        // index is marked like a non-zero one.
        if (index.is_null() || !symbolic::eq(index, symbolic::zero())) {
            stream_ << "#illgl";
        }
        return visualizeSubset(subset, nullptr, next);
    }
    // Any other type, such as a scalar, still takes one position in plain brackets; "(rogue)"
    // starts with the position after it.
    stream_ << "[" << element << "]";
    visualizeSubset(subset, nullptr, next);
}

void Visualizer::visualizeTasklet(const data_flow::Tasklet& tasklet) {
    std::vector<std::string> arguments;
    arguments.reserve(tasklet.inputs().size());
    for (const std::string& input : tasklet.inputs()) {
        // Input names go through expression() too, so replacements reach tasklet operands as well
        // as symbolic expressions.
        arguments.push_back(expression(input));
    }
    switch (tasklet.code()) {
    case data_flow::TaskletCode::assign:
        if (arguments.empty()) {
            throw Traced<std::out_of_range>("Visualizer: assign tasklet without an input");
        }
        // Only the first input is shown, even if there are more.
        stream_ << arguments[0];
        return;
    case data_flow::TaskletCode::fp_fma:
        if (arguments.size() != 3) {
            throw Traced<std::runtime_error>("FMA requires 3 arguments");
        }
        stream_ << arguments[0] << " * " << arguments[1] << " + " << arguments[2];
        return;
    default:
        break;
    }
    stream_ << operator_text(tasklet.code()) << "(";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            stream_ << ", ";
        }
        stream_ << arguments[i];
    }
    stream_ << ")";
}

}  // namespace krel::visualizer
