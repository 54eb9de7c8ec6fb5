/*
 * Holds the bilinear upsampling of an [N, C, H, W] tensor: its checks, symbol handling, JSON form
 * and lowering to loops. The expansion first makes the checks that can refuse the node, then
 * replaces it with four nested sequential maps over the output shape. For each output row and
 * column, axis() derives two source indices and their weights, and the innermost body blends four
 * X elements into one Y element. The arithmetic is done in Double, one block per step, and later
 * steps read earlier temporaries by name, so the order in which blocks are appended is the order
 * of computation.
 */
#include "krel/library_nodes/tensor/upsample_node.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <utility>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::tensor {

namespace {

namespace scf = structured_control_flow;

const char* const upsample_prefix = "UpsampleBilinear2DNode: ";

// Prints N and C only, and needs at least two entries; attribute_fault calls it after both ranks
// are known to be 4.
std::string upsample_pair_text(const std::vector<symbolic::Expression>& shape) {
    return "[" + shape[0]->__str__() + ", " + shape[1]->__str__() + "]";
}

// The literal that the lowering writes for 1 / f: 17 significant digits, which read back as the same
// double.
std::string upsample_reciprocal(double factor) {
    // A factor of 2 gives "0.5" and one of 3 gives "0.33333333333333331". attribute_fault has
    // already refused factors whose reciprocal is not finite.
    std::ostringstream text;
    text << std::setprecision(17) << 1.0 / factor;
    return text.str();
}

nlohmann::json upsample_expression_list(const std::vector<symbolic::Expression>& values) {
    // Made an array explicitly, because a default json value is null and an empty shape would then
    // be written as null rather than [].
    nlohmann::json list = nlohmann::json::array();
    for (const symbolic::Expression& value : values) {
        list.push_back(serializer::JSONSerializer::expression(value));
    }
    return list;
}

// The number of entries is not judged here; attribute_fault checks the rank later. The key and the
// element text are passed down for the error messages.
std::vector<symbolic::Expression> upsample_list_member(const nlohmann::json& j, const char* key,
                                                       const std::string& element) {
    namespace reading = serializer::json_reading;
    std::vector<symbolic::Expression> values;
    for (const nlohmann::json& entry : reading::array_member(j, key, element)) {
        values.push_back(reading::expression_entry(entry, key, element));
    }
    return values;
}

// The tensor type of the memlet on the connector; null when nothing is connected there.
const types::Tensor* upsample_connected_tensor(const UpsampleBilinear2DNode& node, std::size_t input) {
    const data_flow::Memlet* memlet = node.get_parent().in_edge_for_connector(node, node.input(input));
    if (memlet == nullptr) {
        return nullptr;
    }
    // A connected memlet that is no tensor throws instead of returning null, so null keeps the
    // single meaning "not connected".
    const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet->base_type());
    if (tensor == nullptr) {
        throw InvalidKRELException("On libNode #" + std::to_string(node.element_id()) + ": input " +
                                   node.input(input) + " must be a tensor, not " +
                                   memlet->base_type().print());
    }
    return tensor;
}

const types::Scalar upsample_double(types::PrimitiveType::Double);

// Everything the steps share once the replacement is granted. Every step is one block appended to the
// sequence it is given, writing one new Double temporary (unless said otherwise) whose name it returns.
struct UpsampleLowering {
    // Apart from the debug info, the members are references. The lowering goes on reading the node
    // and X's memlet after the node has been replaced, so they must stay valid until the last
    // block is built.
    const UpsampleBilinear2DNode& node;
    passes::LibNodeExpander::AccessNodeExpand& handle;
    builder::StructuredKRELBuilder& builder;
    DebugInfo info;
    const data_flow::Memlet& x_memlet;
    const data_flow::Memlet& y_memlet;

    // The container is registered as soon as its name is found, so that the next request with the
    // same prefix gets another name. Both axes ask for "_src", for example.
    std::string temporary(const std::string& prefix, const types::Scalar& type = upsample_double) const {
        const std::string name = builder.find_new_name(prefix);
        builder.add_container(name, type, false, false);
        return name;
    }

    // A symbol is read from its container (with that container's type), an integer is a Double constant.
    std::string load(scf::Sequence& body, const std::string& prefix,
                     const symbolic::Expression& operand) const {
        // Handles a symbol or an integer and nothing else. Shape extents are held to that by the
        // check in expand; the loop index is a symbol by construction.
        const std::string name = temporary(prefix);
        scf::Block& block = builder.add_block(body, info);
        data_flow::AccessNode& written = builder.add_access(block, name, info);
        auto& assign = static_cast<data_flow::CodeNode&>(
            builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, info));
        // For a symbol the read keeps the container's own type, so a UInt64 loop index becomes a
        // Double in the assignment.
        if (symcore::is_a<symcore::Symbol>(*operand)) {
            const std::string container = operand->__str__();
            data_flow::AccessNode& read = builder.add_access(block, container, info);
            builder.add_computational_memlet(block, read, assign, "_in", {},
                                             builder.subject().type(container), info);
        } else {
            data_flow::ConstantNode& constant =
                builder.add_constant(block, operand->__str__(), upsample_double, info);
            builder.add_computational_memlet(block, constant, assign, "_in", {}, upsample_double, info);
        }
        builder.add_computational_memlet(block, assign, "_out", written, {}, upsample_double, info);
        return name;
    }

    // An input of a step: a temporary's name, or a literal of Double type.
    data_flow::AccessNode& operand_node(scf::Block& block, const std::string& text, bool literal) const {
        // The text alone does not tell the two apart: without the flag, "0.5" would be looked up
        // as a container name.
        return literal ? builder.add_constant(block, text, upsample_double, info)
                       : builder.add_access(block, text, info);
    }

    // code(a, b); a_literal or b_literal make that operand a constant of its text.
    std::string binary(scf::Sequence& body, const std::string& prefix, data_flow::TaskletCode code,
                       const std::string& a, const std::string& b, bool a_literal = false,
                       bool b_literal = false) const {
        // The order of the operands counts for subtraction, division and comparison: `a` goes to
        // "_in1" and `b` to "_in2", so fp_sub yields a - b.
        const std::string name = temporary(prefix);
        scf::Block& block = builder.add_block(body, info);
        data_flow::AccessNode& first = operand_node(block, a, a_literal);
        data_flow::AccessNode& second = operand_node(block, b, b_literal);
        data_flow::AccessNode& written = builder.add_access(block, name, info);
        auto& tasklet = static_cast<data_flow::CodeNode&>(
            builder.add_tasklet(block, code, "_out", {"_in1", "_in2"}, info));
        builder.add_computational_memlet(block, first, tasklet, "_in1", {}, upsample_double, info);
        builder.add_computational_memlet(block, second, tasklet, "_in2", {}, upsample_double, info);
        builder.add_computational_memlet(block, tasklet, "_out", written, {}, upsample_double, info);
        return name;
    }
    // The literal is the right operand here. A literal on the left needs binary with a_literal, as
    // in 1.0 - lambda.
    std::string with_literal(scf::Sequence& body, const std::string& prefix, data_flow::TaskletCode code,
                             const std::string& a, const std::string& literal) const {
        return binary(body, prefix, code, a, literal, false, true);
    }

    // The cast is an assignment whose two memlets have different types. From Double to Int64 it
    // drops the fraction: 2.7 becomes 2.
    std::string convert(scf::Sequence& body, const std::string& prefix, const std::string& source,
                        const types::Scalar& from, const types::Scalar& to) const {
        const std::string name = temporary(prefix, to);
        scf::Block& block = builder.add_block(body, info);
        data_flow::AccessNode& read = builder.add_access(block, source, info);
        data_flow::AccessNode& written = builder.add_access(block, name, info);
        auto& assign = static_cast<data_flow::CodeNode&>(
            builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, info));
        builder.add_computational_memlet(block, read, assign, "_in", {}, from, info);
        builder.add_computational_memlet(block, assign, "_out", written, {}, to, info);
        return name;
    }

    // The subset may name temporaries such as a truncated index, so the blocks writing them must
    // already have been appended. The read keeps X's element type; the conversion to Double
    // happens in the assignment.
    std::string read_x(scf::Sequence& body, const std::string& prefix,
                       const std::vector<symbolic::Expression>& subset) const {
        const std::string name = temporary(prefix);
        scf::Block& block = builder.add_block(body, info);
        data_flow::AccessNode& x = handle.add_indirect_read_access(block, UpsampleBilinear2DNode::input_X);
        data_flow::AccessNode& written = builder.add_access(block, name, info);
        auto& assign = static_cast<data_flow::CodeNode&>(
            builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, info));
        builder.add_computational_memlet(block, x, assign, "_in", subset, x_memlet.base_type(), info);
        builder.add_computational_memlet(block, assign, "_out", written, {}, upsample_double, info);
        return name;
    }

    // The two indices are expressions meant for a memlet subset, while the two strings name Double
    // temporaries. `lambda` weighs the element at i1 and `lambda0`, which is 1 - lambda, the one
    // at i0.
    struct Axis {
        symbolic::Expression i0, i1;
        std::string lambda, lambda0;
    };
    Axis axis(scf::Sequence& body, const symbolic::Symbol& o, std::size_t k) const;
};

// Turns output index o into a source coordinate, then into indices and weights. With in 2, out 4,
// no factors and corners not aligned, o = 1 gives (1 + 0.5) * 0.5 - 0.5 = 0.25, so i0 = 0, i1 = 1
// and lambda = 0.25.
UpsampleLowering::Axis UpsampleLowering::axis(scf::Sequence& body, const symbolic::Symbol& o,
                                              std::size_t k) const {
    using data_flow::TaskletCode;
    // The offset skips N and C: k = 0 is the height and k = 1 the width. The scale factors are
    // indexed by k itself, having entries for these two axes only.
    const symbolic::Expression& in = node.input_shape()[k + 2];
    const symbolic::Expression& out = node.output_shape()[k + 2];
    const std::string o_d = load(body, "_o_d", o);
    std::string source;
    if (!node.align_corners()) {
        const std::string shifted = with_literal(body, "_oplus", TaskletCode::fp_add, o_d, "0.5");
        std::string scaled;
        // Given factors take the place of in / out, and the two may differ: 5 elements upsampled
        // by 1.5 to 7 use 1 / 1.5 = 0.667, not 5 / 7 = 0.714.
        if (node.scale_factors().empty()) {
            const std::string in_d = load(body, "_in_d", in);
            const std::string out_d = load(body, "_out_d", out);
            const std::string ratio = binary(body, "_rscale", TaskletCode::fp_div, in_d, out_d);
            scaled = binary(body, "_scaled", TaskletCode::fp_mul, ratio, shifted);
        } else {
            scaled = with_literal(body, "_scaled", TaskletCode::fp_mul, shifted,
                                  upsample_reciprocal(node.scale_factors()[k]));
        }
        const std::string raw = with_literal(body, "_srcraw", TaskletCode::fp_sub, scaled, "0.5");
        // The comparison yields 1.0 or 0.0, and the product below is then max(raw, 0) without a
        // branch. For in 2, out 4 and o = 0, raw is -0.25; left as it is, it would truncate to
        // index 0 with a weight of -0.25 and extrapolate beyond the border.
        const std::string mask = with_literal(body, "_mask", TaskletCode::fp_ogt, raw, "0.0");
        source = binary(body, "_src", TaskletCode::fp_mul, raw, mask);
    } else if (symbolic::eq(out, symbolic::one())) {
        // With a single output element the ratio below would divide by out - 1 = 0. The coordinate
        // is 0, and the product puts it into a temporary as the other branches do.
        source = with_literal(body, "_src", TaskletCode::fp_mul, o_d, "0.0");
    } else {
        // Aligned corners map the first element to the first and the last to the last: with in 3
        // and out 5 the scale is 2 / 4 = 0.5, and o = 4 lands on 2.
        const std::string in_d = load(body, "_in_d", in);
        const std::string out_d = load(body, "_out_d", out);
        const std::string in_m1 = with_literal(body, "_inm1", TaskletCode::fp_sub, in_d, "1.0");
        const std::string out_m1 = with_literal(body, "_outm1", TaskletCode::fp_sub, out_d, "1.0");
        const std::string scale = binary(body, "_scale", TaskletCode::fp_div, in_m1, out_m1);
        source = binary(body, "_src", TaskletCode::fp_mul, scale, o_d);
    }
    const types::Scalar int64(types::PrimitiveType::Int64);
    // The coordinate is not negative at this point, so dropping the fraction is the same as
    // rounding down. An Int64 container is needed because the value becomes an index.
    const std::string i0 = convert(body, "_i0", source, upsample_double, int64);
    // Brought back to Double, since the subtraction that yields the weight works on Double
    // operands only.
    const std::string i0_d = convert(body, "_i0d", i0, int64, upsample_double);
    Axis result;
    // The weight comes from the index before clamping. With in 2 and a coordinate of 3.25, both
    // indices are clamped to 1 and the weight stays 0.25, so the blend is 0.75 + 0.25 = 1 times
    // the border element.
    result.lambda = binary(body, "_lam", TaskletCode::fp_sub, source, i0_d);
    result.lambda0 = binary(body, "_lam0", TaskletCode::fp_sub, "1.0", result.lambda, /*a_literal=*/true);
    // Clamped into [0, in - 1]: factors that disagree with the shapes read the border, never past X, also
    // when the truncation of a huge coordinate yields no meaningful value.
    const symbolic::Expression last = symbolic::sub(in, symbolic::one());
    result.i0 = symbolic::max(symbolic::zero(), symbolic::min(symbolic::symbol(i0), last));
    result.i1 = symbolic::min(symbolic::add(result.i0, symbolic::one()), last);
    return result;
}

// The extents that the lowering loads into a temporary: in and out of each axis, unless factors replace
// the ratio or aligned corners with out 1 need none.
std::vector<symbolic::Expression> upsample_loaded_operands(const UpsampleBilinear2DNode& node) {
    // The condition below must follow the branches of axis(). An extent loaded there but not
    // listed here would escape expand's check, and a type that load cannot handle would show up
    // only after the node is replaced.
    std::vector<symbolic::Expression> operands;
    for (std::size_t k = 0; k < 2; ++k) {
        const symbolic::Expression& out = node.output_shape()[k + 2];
        const bool loads =
            node.align_corners() ? !symbolic::eq(out, symbolic::one()) : node.scale_factors().empty();
        // With factors and no aligned corners the list stays empty, so an extent like 2*H is
        // accepted; without factors the same extent is listed and refused.
        if (loads) {
            operands.push_back(node.input_shape()[k + 2]);
            operands.push_back(out);
        }
    }
    return operands;
}

// Asks for a whole tensor, that is an empty subset, coming from a named container. For anything
// else expand declines instead of throwing.
bool upsample_operand_addressable(const data_flow::Memlet& memlet) {
    const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
    return memlet.subset().empty() && source != nullptr && !source->is_constant() &&
           dynamic_cast<const types::Tensor*>(&memlet.base_type()) != nullptr;
}

}  // namespace

// There are no output connectors: the target "Y" is an input like "X" and is written through its
// memlet. The attributes are stored unchecked, so a node with a wrong rank can exist until
// validate or expand refuses it.
UpsampleBilinear2DNode::UpsampleBilinear2DNode(std::size_t element_id, const DebugInfo& debug_info,
                                               graph::Vertex vertex, data_flow::DataFlowGraph& parent,
                                               const std::vector<symbolic::Expression>& input_shape,
                                               const std::vector<symbolic::Expression>& output_shape,
                                               bool align_corners, const std::vector<double>& scale_factors,
                                               const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_UpsampleBilinear2D, {}, {"Y", "X"},
                 implementation_type),
      input_shape_(input_shape), output_shape_(output_shape), align_corners_(align_corners),
      scale_factors_(scale_factors) {}

// Returns the first fault as text and leaves the throwing to validate and expand, which share
// these checks. The rank tests come first because the last test indexes both shapes.
std::optional<std::string>
UpsampleBilinear2DNode::attribute_fault(const std::vector<symbolic::Expression>& input_shape,
                                        const std::vector<symbolic::Expression>& output_shape,
                                        const std::vector<double>& scale_factors) {
    // Made a std::string here, since two character pointers cannot be joined with +.
    const std::string prefix = upsample_prefix;
    if (input_shape.size() != 4) {
        return prefix + "input_shape must have rank 4 [N, C, H, W]";
    }
    if (output_shape.size() != 4) {
        return prefix + "output_shape must have rank 4 [N, C, H, W]";
    }
    if (!scale_factors.empty() && scale_factors.size() != 2) {
        return prefix + "scale_factors must be empty or have 2 entries";
    }
    for (const double factor : scale_factors) {
        // The reciprocal is tested too, because the lowering multiplies by it: 1e-310 is finite
        // and positive, yet 1 divided by it overflows to infinity. Zero and negative factors fail
        // the middle test, and NaN the first.
        if (!std::isfinite(factor) || !(factor > 0.0) || !std::isfinite(1.0 / factor)) {
            std::ostringstream text;
            text << prefix << "scale factors must be finite and positive, not " << factor;
            return text.str();
        }
    }
    // Only N and C are compared. H and W are not held against the factors; the clamp in axis()
    // covers a disagreement.
    if (!symbolic::eq(input_shape[0], output_shape[0]) || !symbolic::eq(input_shape[1], output_shape[1])) {
        return prefix + "output_shape must keep N and C of input_shape: " + upsample_pair_text(output_shape) +
               " is not " + upsample_pair_text(input_shape);
    }
    return std::nullopt;
}

void UpsampleBilinear2DNode::validate(const Function& function) const {
    TensorNode::validate(function);
    if (const std::optional<std::string> fault =
            attribute_fault(input_shape_, output_shape_, scale_factors_)) {
        throw InvalidKRELException(*fault);
    }
    // Runs after the attribute checks, since it compares the tensors with the very shapes those
    // have accepted.
    validate_operands();
}

void UpsampleBilinear2DNode::validate_operands() const {
    // Listed in connector order, Y before X; exchanged, each tensor would be compared with the
    // other one's shape.
    const std::vector<symbolic::Expression>* expected[] = {&output_shape_, &input_shape_};
    for (std::size_t input = 0; input < 2; ++input) {
        // An operand without a memlet is skipped here; expand tests for that case on its own.
        if (const types::Tensor* tensor = upsample_connected_tensor(*this, input)) {
            validate_shape_matches(*expected[input], tensor->layout(), this->input(input));
        }
    }
}

// The corner flag and the factors are plain numbers, so the two shapes are the only source of
// symbols. One that occurs in both, like N, is held once.
symbolic::SymbolSet UpsampleBilinear2DNode::symbols() const {
    symbolic::SymbolSet result;
    for (const auto* list : {&input_shape_, &output_shape_}) {
        for (const symbolic::Expression& value : *list) {
            result.merge(symbolic::atoms(value));
        }
    }
    return result;
}

void UpsampleBilinear2DNode::replace(symbolic::Expression old_expression,
                                     symbolic::Expression new_expression) {
    // Both shapes have to change together: if N became 8 in one of them only, attribute_fault
    // would report that N is not kept.
    for (auto* list : {&input_shape_, &output_shape_}) {
        for (symbolic::Expression& value : *list) {
            value = symbolic::subs(value, old_expression, new_expression);
        }
    }
}

void UpsampleBilinear2DNode::replace(const symbolic::ExpressionMap& replacements) {
    input_shape_ = symbolic::substitute(input_shape_, replacements);
    output_shape_ = symbolic::substitute(output_shape_, replacements);
}

// Each attribute is passed on by hand. A new one has to be added here, and to the JSON form, or
// copies and stored nodes lose it.
std::unique_ptr<data_flow::DataFlowNode>
UpsampleBilinear2DNode::clone(std::size_t element_id, graph::Vertex vertex,
                              data_flow::DataFlowGraph& parent) const {
    return std::make_unique<UpsampleBilinear2DNode>(element_id, debug_info(), vertex, parent, input_shape_,
                                                    output_shape_, align_corners_, scale_factors_,
                                                    implementation_type());
}

// Two factors of 2 without aligned corners print as UpsampleBilinear2D(align_corners=false,
// scale_factors=[2, 2]); without factors that part is left out.
std::string UpsampleBilinear2DNode::toStr() const {
    std::ostringstream text;
    text << "UpsampleBilinear2D(align_corners=" << (align_corners_ ? "true" : "false");
    if (!scale_factors_.empty()) {
        text << ", scale_factors=[";
        for (std::size_t k = 0; k < scale_factors_.size(); ++k) {
            text << (k == 0 ? "" : ", ") << scale_factors_[k];
        }
        text << "]";
    }
    text << ")";
    return text.str();
}

symbolic::Expression UpsampleBilinear2DNode::flop() const {
    // The product below needs four extents, and this may be asked of a node that has not been
    // validated. A default-constructed expression is returned then.
    if (output_shape_.size() != 4) {
        return symbolic::Expression();
    }
    // Counts 16 operations per output element whatever the mode: an output of [1, 3, 4, 4] has 48
    // elements and gives 768.
    return symbolic::mul(symbolic::mul(symbolic::mul(output_shape_[0], output_shape_[1]),
                                       symbolic::mul(output_shape_[2], output_shape_[3])),
                         symbolic::integer(16));
}

// Y counts as written in full because the maps of the lowering run over the whole output shape,
// and as never read. Both answers must stay true of what expand builds. An index that is neither
// gets an empty handle.
data_flow::PointerAccessMetaHandle UpsampleBilinear2DNode::pointer_access_type(int input_index) const {
    if (input_index == static_cast<int>(input_Y)) {
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    if (input_index == static_cast<int>(input_X)) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    return data_flow::PointerAccessMetaHandle();
}

bool UpsampleBilinear2DNode::expand(passes::LibNodeExpander::ExpandContext& context,
                                    structured_control_flow::Block& block) {
    const data_flow::Memlet* x_memlet = get_parent().in_edge_for_connector(*this, input(input_X));
    const data_flow::Memlet* y_memlet = get_parent().in_edge_for_connector(*this, input(input_Y));
    // Missing or unsuitable operands make the node impossible to lower here, which is reported as
    // unable; wrong attributes below are an error and throw.
    if (x_memlet == nullptr || y_memlet == nullptr || !upsample_operand_addressable(*x_memlet) ||
        !upsample_operand_addressable(*y_memlet)) {
        return context.unable();
    }
    // What the lowering would find only half-built is found here, before anything changes.
    if (const std::optional<std::string> fault =
            attribute_fault(input_shape_, output_shape_, scale_factors_)) {
        throw InvalidKRELException(*fault);
    }
    // The checks of validate are repeated, so the lowering does not depend on validate having run
    // before it.
    validate_operands();
    for (const symbolic::Expression& operand : upsample_loaded_operands(*this)) {
        // load tells a symbol from everything else and writes the rest as constant text, so a
        // compound extent such as 2*H has to be stopped here.
        if (!symcore::is_a<symcore::Integer>(*operand) && !symcore::is_a<symcore::Symbol>(*operand)) {
            throw InvalidKRELException(std::string(upsample_prefix) +
                                       "unsupported expression type for operand: " + operand->__str__());
        }
    }
    // One entry per connector in their order: Y is written, X is read.
    const std::vector<passes::LibNodeExpander::InputUse> uses{input_use_write, input_use_read};
    // A value means the matter is settled there, and it is returned as the result; an empty one
    // means the lowering goes on below.
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::any_order)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> handle =
        context.replacement_requires_access_nodes(uses);
    // Without a handle the replacement is not granted, and the node is left as it is.
    if (handle == nullptr) {
        return context.unable();
    }

    builder::StructuredKRELBuilder& builder = handle->builder();
    // The node is replaced from here on and no later step backs out, which is why each check
    // stands above this line.
    scf::Sequence& sequence = handle->replace_with_sequence();
    const UpsampleLowering lowering{*this, *handle, builder, block.debug_info(), *x_memlet, *y_memlet};
    // Adds a loop from 0 up to but not including the bound, in steps of 1, and returns its index
    // with its body. The index is returned because its final name may differ from the prefix when
    // that is taken.
    const auto add_map = [&](scf::Sequence& parent, const char* prefix, const symbolic::Expression& bound) {
        const std::string name = builder.find_new_name(prefix);
        builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
        const symbolic::Symbol index = symbolic::symbol(name);
        scf::Sequence& inner = builder
                                   .add_map(parent, index, symbolic::Lt(index, bound), symbolic::zero(),
                                            symbolic::add(index, symbolic::one()),
                                            scf::ScheduleType_Sequential::create(), lowering.info)
                                   .root();
        return std::pair<symbolic::Symbol, scf::Sequence*>(index, &inner);
    };
    const auto [n, batch] = add_map(sequence, "n", output_shape_[0]);
    const auto [c, channel] = add_map(*batch, "c", output_shape_[1]);
    const auto [oh, row] = add_map(*channel, "oh", output_shape_[2]);
    // The height steps run once per (n, c, oh), ahead of the width map in the body of oh.
    const UpsampleLowering::Axis height = lowering.axis(*row, oh, 0);
    // Has to follow the height steps: the width body reads their temporaries, and a map appended
    // earlier would run before they are written.
    const auto [ow, body] = add_map(*row, "ow", output_shape_[3]);
    const UpsampleLowering::Axis width = lowering.axis(*body, ow, 1);
    using data_flow::TaskletCode;
    // In these names the first digit selects the row, i0 or i1 of the height, and the second the
    // column. Near the border two or all four reads may hit the same element.
    const std::string p00 = lowering.read_x(*body, "_p00", {n, c, height.i0, width.i0});
    const std::string p01 = lowering.read_x(*body, "_p01", {n, c, height.i0, width.i1});
    const std::string p10 = lowering.read_x(*body, "_p10", {n, c, height.i1, width.i0});
    const std::string p11 = lowering.read_x(*body, "_p11", {n, c, height.i1, width.i1});
    // Blends along the width first, then along the height. Elements 10, 20 over 30, 40 with a
    // width weight of 0.25 and a height weight of 0.5 give top 12.5, bottom 32.5 and result 22.5.
    const std::string t0 = lowering.binary(*body, "_t0", TaskletCode::fp_mul, p00, width.lambda0);
    const std::string t1 = lowering.binary(*body, "_t1", TaskletCode::fp_mul, p01, width.lambda);
    const std::string top = lowering.binary(*body, "_top", TaskletCode::fp_add, t0, t1);
    const std::string b0 = lowering.binary(*body, "_b0", TaskletCode::fp_mul, p10, width.lambda0);
    const std::string b1 = lowering.binary(*body, "_b1", TaskletCode::fp_mul, p11, width.lambda);
    const std::string bottom = lowering.binary(*body, "_bot", TaskletCode::fp_add, b0, b1);
    const std::string o0 = lowering.binary(*body, "_o0", TaskletCode::fp_mul, top, height.lambda0);
    const std::string o1 = lowering.binary(*body, "_o1", TaskletCode::fp_mul, bottom, height.lambda);
    const std::string result = lowering.binary(*body, "_out", TaskletCode::fp_add, o0, o1);

    // The conversion into Y's element type happens in this assignment.
    scf::Block& store = builder.add_block(*body, lowering.info);
    data_flow::AccessNode& read = builder.add_access(store, result, lowering.info);
    data_flow::AccessNode& y = handle->add_indirect_write_access(store, input_Y);
    auto& assign = static_cast<data_flow::CodeNode&>(
        builder.add_tasklet(store, data_flow::TaskletCode::assign, "_out", {"_in"}, lowering.info));
    builder.add_computational_memlet(store, read, assign, "_in", {}, upsample_double, lowering.info);
    // The loop indices need no clamp: the maps are bounded by the output shape, which
    // validate_operands has compared with Y's layout.
    builder.add_computational_memlet(store, assign, "_out", y, {n, c, oh, ow}, y_memlet->base_type(),
                                     lowering.info);
    return handle->successfully_expanded();
}

nlohmann::json UpsampleBilinear2DNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    // A cast to a reference throws std::bad_cast when the node is of another class.
    const auto& node = dynamic_cast<const UpsampleBilinear2DNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    j["input_shape"] = upsample_expression_list(node.input_shape());
    j["output_shape"] = upsample_expression_list(node.output_shape());
    j["align_corners"] = node.align_corners();
    // Set to an array before the loop, so that a node without factors is written as [] and not as
    // null; reading requires an array under this key.
    j["scale_factors"] = nlohmann::json::array();
    for (const double factor : node.scale_factors()) {
        j["scale_factors"].push_back(factor);
    }
    return j;
}

data_flow::LibraryNode& UpsampleBilinear2DNodeSerializer::deserialize(const nlohmann::json& j,
                                                                      builder::StructuredKRELBuilder& builder,
                                                                      structured_control_flow::Block& block) {
    namespace reading = serializer::json_reading;
    // Taken before anything else is read, as each failure below uses it to name the node.
    const std::string element = serializer::library_node_element(j);
    if (!j.is_object()) {
        reading::fail(element, "an upsampling node must be an object, not " + reading::kind_of(j));
    }
    const std::vector<symbolic::Expression> input_shape = upsample_list_member(j, "input_shape", element);
    const std::vector<symbolic::Expression> output_shape = upsample_list_member(j, "output_shape", element);
    const bool align_corners = reading::bool_member(j, "align_corners", element);
    std::vector<double> scale_factors;
    for (const nlohmann::json& entry : reading::array_member(j, "scale_factors", element)) {
        // Whole numbers pass too, so 2 is read as 2.0, while the text "2" fails. Sign and count of
        // the factors are left to attribute_fault.
        if (!entry.is_number()) {
            reading::fail(element,
                          "\"scale_factors\" entries must be numbers, not " + reading::kind_of(entry));
        }
        scale_factors.push_back(entry.get<double>());
    }
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    // Added only after each key has been read, so a document that fails leaves the block
    // unchanged. The implementation type is not among the keys, and the node starts with none.
    return builder.add_library_node<UpsampleBilinear2DNode>(block, debug_info, input_shape, output_shape,
                                                            align_corners, scale_factors,
                                                            data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
