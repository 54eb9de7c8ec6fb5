/*
 * Supplies what sum, max and min each add to a reduction: the literal an accumulator starts from
 * and the block that folds one input element into it. The output element itself is the
 * accumulator, so each step reads it, combines it with an input element and writes it back. The
 * starting literal and the combiner must match, because the first step already combines the
 * literal with real data. Both expand_reduction methods choose a combiner by element type and
 * leave the connections to wire_reduction_step.
 */
#include "krel/library_nodes/tensor/sum_max_min.h"

#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/cmath/cmath_node.h"

namespace krel::math::tensor {

namespace {

// Y[out] = combiner(X[in], Y[out]) through the combiner's "_in1", "_in2" and "_out". X and Y in one
// container are read through one access node, as a block allows one read node per container.
void wire_reduction_step(const ReduceNode& node, passes::LibNodeExpander::AccessNodeExpand& expansion,
                         builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                         data_flow::CodeNode& combiner, const types::Tensor& input_type,
                         const types::Tensor& output_type,
                         const std::vector<symbolic::Expression>& input_subset,
                         const std::vector<symbolic::Expression>& output_subset,
                         const DebugInfo& debug_info) {
    // Index 0 stands for the output on both the read and the write side, index 1 for the input.
    // The accumulator's read node is created first so that it can also serve as the input's.
    data_flow::AccessNode& current = expansion.add_indirect_read_access(block, 0);
    data_flow::AccessNode& input =
        node.reads_output_container() ? current : expansion.add_indirect_read_access(block, 1);
    // A second access node for the output, apart from the one read, keeps the block's graph free
    // of a cycle: read, combine, write.
    data_flow::AccessNode& result = expansion.add_indirect_write_access(block, 0);
    // Even when one access node serves both reads, the two memlets carry their own subset and
    // type, so X[in] and Y[out] remain different elements.
    builder.add_computational_memlet(block, input, combiner, "_in1", input_subset, input_type, debug_info);
    // Uses the same subset and type as the write below, which makes the step an update in place:
    // for a sum, Y[out] = 5 and X[in] = 3 leave 8.
    builder.add_computational_memlet(block, current, combiner, "_in2", output_subset, output_type,
                                     debug_info);
    builder.add_computational_memlet(block, combiner, "_out", result, output_subset, output_type, debug_info);
}

// Gives the start value that cannot beat an element: the lowest value of the type for max, the
// highest for min. Returns null for a type outside the list, which the caller has to test.
const char* integer_extreme_macro(types::PrimitiveType type, bool is_max) {
    using types::PrimitiveType;
    switch (type) {
    case PrimitiveType::Bool:
        return is_max ? "false" : "true";
    case PrimitiveType::Int8:
        return is_max ? "INT8_MIN" : "INT8_MAX";
    case PrimitiveType::Int16:
        return is_max ? "INT16_MIN" : "INT16_MAX";
    case PrimitiveType::Int32:
        return is_max ? "INT32_MIN" : "INT32_MAX";
    case PrimitiveType::Int64:
        return is_max ? "INT64_MIN" : "INT64_MAX";
    case PrimitiveType::UInt8:
        // The lowest unsigned value is 0, so the unsigned cases need a macro only for min.
        return is_max ? "0" : "UINT8_MAX";
    case PrimitiveType::UInt16:
        return is_max ? "0" : "UINT16_MAX";
    case PrimitiveType::UInt32:
        return is_max ? "0" : "UINT32_MAX";
    case PrimitiveType::UInt64:
        return is_max ? "0" : "UINT64_MAX";
    case PrimitiveType::Int128:
        return is_max ? "INT128_MIN" : "INT128_MAX";
    case PrimitiveType::UInt128:
        return is_max ? "0" : "UINT128_MAX";
    default:
        return nullptr;
    }
}

}  // namespace

std::string SumNode::identity(types::PrimitiveType type) const {
    return is_integer_type(type) ? "0" : "0.0";
}

bool SumNode::expand_reduction(passes::LibNodeExpander::AccessNodeExpand& expansion,
                               builder::StructuredKRELBuilder& builder,
                               structured_control_flow::Sequence& body, const types::Tensor& input_type,
                               const types::Tensor& output_type,
                               const std::vector<symbolic::Expression>& input_subset,
                               const std::vector<symbolic::Expression>& output_subset) {
    structured_control_flow::Block& block = builder.add_block(body, debug_info());
    // The literal from identity follows the same split between integer and other types, so the
    // accumulator starts in the arithmetic that the tasklet uses.
    const data_flow::TaskletCode code = is_integer_type(output_type.primitive_type())
                                            ? data_flow::TaskletCode::int_add
                                            : data_flow::TaskletCode::fp_add;
    data_flow::Tasklet& add = builder.add_tasklet(block, code, "_out", {"_in1", "_in2"}, debug_info());
    wire_reduction_step(*this, expansion, builder, block, add, input_type, output_type, input_subset,
                        output_subset, debug_info());
    return true;
}

std::string ExtremumReduceNode::identity(types::PrimitiveType type) const {
    // Infinities are handled before the macro lookup, which has no floating cases and would return
    // null for them.
    if (!is_integer_type(type)) {
        return is_max() ? "-INFINITY" : "INFINITY";
    }
    // A start of 0 would be wrong here: the Int32 max of -7 and -3 must run from INT32_MIN to -7
    // to -3, whereas 0 would survive as the result.
    const char* macro = integer_extreme_macro(type, is_max());
    // Has to come before the return, since building a std::string from a null pointer is
    // undefined.
    if (macro == nullptr) {
        throw InvalidKRELException("On libNode #" + std::to_string(element_id()) + ": " + code().value() +
                                   " has no literal for the extremes of " +
                                   types::primitive_type_to_string(type));
    }
    return macro;
}

bool ExtremumReduceNode::expand_reduction(passes::LibNodeExpander::AccessNodeExpand& expansion,
                                          builder::StructuredKRELBuilder& builder,
                                          structured_control_flow::Sequence& body,
                                          const types::Tensor& input_type, const types::Tensor& output_type,
                                          const std::vector<symbolic::Expression>& input_subset,
                                          const std::vector<symbolic::Expression>& output_subset) {
    structured_control_flow::Block& block = builder.add_block(body, debug_info());
    const types::PrimitiveType type = input_type.primitive_type();
    // A tasklet and a C-math node are both code nodes, so one pointer lets the two branches share
    // the wiring. Either one must offer the connectors "_in1", "_in2" and "_out".
    data_flow::CodeNode* combiner = nullptr;
    if (is_integer_type(type)) {
        combiner = &builder.add_tasklet(block, get_integer_minmax_tasklet(type, is_max()), "_out",
                                        {"_in1", "_in2"}, DebugInfo());
    } else {
        // Since fmax returns its other argument when one is NaN, a max over NaN and 2 runs from
        // -INFINITY to -INFINITY to 2; a slice holding only NaN ends as -INFINITY.
        combiner = &builder.add_library_node<cmath::CMathNode>(
            block, debug_info(), is_max() ? cmath::CMathFunction::fmax : cmath::CMathFunction::fmin, type);
    }
    wire_reduction_step(*this, expansion, builder, block, *combiner, input_type, output_type, input_subset,
                        output_subset, debug_info());
    return true;
}

}  // namespace krel::math::tensor
