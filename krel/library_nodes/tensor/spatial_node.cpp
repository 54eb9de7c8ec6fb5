/*
 * Holds the geometry of a sliding window as lists of symbolic expressions, derives output extents
 * from it, and turns it to and from JSON. The constructor accepts lists of any length, and
 * geometry_fault is the one place that compares their lengths. output_spatial_dim calls it before
 * indexing, and output_spatial_volume gets the same check through it. The element type is either
 * fixed on the node or taken from the memlets, with Void marking the second case. Substitution and
 * symbol collection run over the same five lists, so a new list would have to join each of those
 * loops, the printer and both serializer functions.
 */
#include "krel/library_nodes/tensor/spatial_node.h"

#include <cstdint>

#include "krel/ir/exceptions.h"
#include "krel/ir/types/tensor_layout.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::tensor {

namespace {

// "<list> must have <wanted> entries for <n> spatial axes, not <given>" when the list does not fit.
std::optional<std::string> spatial_list_fault(const char* list,
                                              const std::vector<symbolic::Expression>& values,
                                              std::size_t wanted, std::size_t axes, bool may_be_empty) {
    // An empty list passes only where a default exists. Without spatial axes `wanted` is 0, so an
    // empty kernel_shape fits too.
    if (values.size() == wanted || (may_be_empty && values.empty())) {
        return std::nullopt;
    }
    // The wanted count and the axis count are separate because pads needs two entries per axis:
    // three pads for two axes give "pads must be empty or have 4 entries for 2 spatial axes, not
    // 3".
    return std::string(list) + (may_be_empty ? " must be empty or have " : " must have ") +
           std::to_string(wanted) + " entries for " + std::to_string(axes) + " spatial axes, not " +
           std::to_string(values.size());
}

nlohmann::json spatial_expression_list(const std::vector<symbolic::Expression>& values) {
    // Starting from an explicit array makes an empty list come out as [], where a
    // default-constructed json value would be null.
    nlohmann::json list = nlohmann::json::array();
    for (const symbolic::Expression& value : values) {
        list.push_back(serializer::JSONSerializer::expression(value));
    }
    return list;
}

// The parsed entries of an array of expression texts; none when the key is absent and not required.
std::vector<symbolic::Expression> spatial_list_member(const nlohmann::json& j, const char* key,
                                                      const std::string& element, bool required) {
    namespace reading = serializer::json_reading;
    std::vector<symbolic::Expression> values;
    // An absent optional key and an empty array both give an empty list. A required key skips this
    // test, so its absence is left to array_member.
    if (!required && !j.contains(key)) {
        return values;
    }
    for (const nlohmann::json& entry : reading::array_member(j, key, element)) {
        values.push_back(reading::expression_entry(entry, key, element));
    }
    return values;
}

// Starts from 1, so an empty list gives 1 and [3, 3] gives 1·3·3 = 9.
symbolic::Expression spatial_product(const std::vector<symbolic::Expression>& values) {
    symbolic::Expression product = symbolic::one();
    for (const symbolic::Expression& value : values) {
        product = symbolic::mul(product, value);
    }
    return product;
}

void spatial_replace_in(std::vector<symbolic::Expression>& values, const symbolic::Expression& old_expression,
                        const symbolic::Expression& new_expression) {
    for (symbolic::Expression& value : values) {
        value = symbolic::subs(value, old_expression, new_expression);
    }
}

}  // namespace

SpatialTensorNode::SpatialTensorNode(
    std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
    data_flow::DataFlowGraph& parent, const StringEnum& code, const std::vector<std::string>& outputs,
    const std::vector<std::string>& inputs, const StringEnum& implementation_type,
    types::PrimitiveType quantization, const std::vector<symbolic::Expression>& shape,
    const std::vector<symbolic::Expression>& kernel_shape, const std::vector<symbolic::Expression>& strides,
    const std::vector<symbolic::Expression>& pads, const std::vector<symbolic::Expression>& dilations)
    : TensorNode(element_id, debug_info, vertex, parent, code, outputs, inputs, implementation_type),
      fixed_quantization_(quantization), shape_(shape), kernel_shape_(kernel_shape), strides_(strides),
      pads_(pads), dilations_(dilations) {}

// The memlets are consulted only while the fixed type is Void, so a node with a fixed type gets an
// answer whatever its memlets carry.
types::PrimitiveType SpatialTensorNode::quantization(const data_flow::DataFlowGraph& graph) const {
    return fixed_quantization_ != types::PrimitiveType::Void ? fixed_quantization_ : primitive_type(graph);
}

std::optional<types::PrimitiveType>
SpatialTensorNode::uniform_quantization(const data_flow::DataFlowGraph& graph) const {
    // Asked for even when a type is fixed, so any error from primitive_type surfaces here, unlike
    // in quantization(). With Float fixed over memlets of Double the result is empty, while
    // quantization() would return Float.
    const types::PrimitiveType common = primitive_type(graph);
    if (fixed_quantization_ == types::PrimitiveType::Void || fixed_quantization_ == common) {
        return common;
    }
    return std::nullopt;
}

std::size_t SpatialTensorNode::num_spatial_dims() const {
    // The sizes are unsigned: without the guard a shape of one entry would wrap around to a huge
    // axis count instead of 0.
    return shape_.size() < 2 ? 0 : shape_.size() - 2;
}

std::optional<std::string> SpatialTensorNode::geometry_fault() const {
    const std::string prefix = code().value() + ": ";
    // Must come first, because the lengths wanted below are derived from the shape and mean
    // nothing without its batch and channel axes.
    if (shape_.size() < 2) {
        return prefix + "shape must hold the batch and channel axes, not " + std::to_string(shape_.size()) +
               " entries";
    }
    const std::size_t n = num_spatial_dims();
    // The order of this list decides which fault is reported when several lists are wrong. For
    // shape [N, 3, 32, 32], n is 2, so kernel_shape needs 2 entries and pads 4 or none.
    // kernel_shape has no default and may not be empty when n is above 0.
    for (const std::optional<std::string>& fault :
         {spatial_list_fault("kernel_shape", kernel_shape_, n, n, false),
          spatial_list_fault("strides", strides_, n, n, true),
          spatial_list_fault("pads", pads_, 2 * n, n, true),
          spatial_list_fault("dilations", dilations_, n, n, true)}) {
        if (fault) {
            return prefix + *fault;
        }
    }
    return std::nullopt;
}

// Reads no list by index, so it needs no geometry check and multiplies whatever extents are there.
symbolic::Expression SpatialTensorNode::kernel_volume() const {
    return spatial_product(kernel_shape_);
}

symbolic::Expression SpatialTensorNode::output_spatial_dim(std::size_t i) const {
    // Has to precede the indexing below: once it passes, each list is either empty or long enough
    // for every axis under n.
    if (const std::optional<std::string> fault = geometry_fault()) {
        throw InvalidKRELException(*fault);
    }
    const std::size_t n = num_spatial_dims();
    if (i >= n) {
        throw InvalidKRELException(code().value() + ": spatial axis " + std::to_string(i) +
                                   " out of range (" + std::to_string(n) + " axes)");
    }
    // Spatial axis 0 is shape entry 2, after batch and channel; the kernel, stride and dilation
    // lists start at the first spatial axis.
    const symbolic::Expression& in = shape_[i + 2];
    const symbolic::Expression& k = kernel_shape_[i];
    const symbolic::Expression s = strides_.empty() ? symbolic::one() : strides_[i];
    const symbolic::Expression d = dilations_.empty() ? symbolic::one() : dilations_[i];
    const symbolic::Expression pb = pads_.empty() ? symbolic::zero() : pads_[i];
    // Trailing pads follow all leading ones, so with two axes, axis 0 takes pads_[0] and pads_[2],
    // and axis 1 takes pads_[1] and pads_[3].
    const symbolic::Expression pe = pads_.empty() ? symbolic::zero() : pads_[i + n];
    // The extent that a dilated kernel covers: k = 3 with d = 2 spans 2·(3 - 1) + 1 = 5 elements.
    const symbolic::Expression window =
        symbolic::add(symbolic::mul(d, symbolic::sub(k, symbolic::one())), symbolic::one());
    // For in = 32, k = 3, s = 2, d = 1 and pads of 1 on both sides the window is 3, giving (34 -
    // 3) / 2 + 1 = 15 + 1 = 16. The division must drop the remainder, since a last partial stride
    // yields no output element.
    return symbolic::add(symbolic::div(symbolic::sub(symbolic::add(symbolic::add(in, pb), pe), window), s),
                         symbolic::one());
}

symbolic::Expression SpatialTensorNode::output_spatial_volume() const {
    symbolic::Expression volume = symbolic::one();
    // Without spatial axes the loop body never runs, so even a shape too short for batch and
    // channel returns 1 here and does not throw.
    for (std::size_t i = 0; i < num_spatial_dims(); ++i) {
        volume = symbolic::mul(volume, output_spatial_dim(i));
    }
    return volume;
}

symbolic::SymbolSet SpatialTensorNode::symbols() const {
    symbolic::SymbolSet result;
    for (const auto* list : {&shape_, &kernel_shape_, &strides_, &pads_, &dilations_}) {
        for (const symbolic::Expression& value : *list) {
            result.merge(symbolic::atoms(value));
        }
    }
    return result;
}

// Both expressions are taken by value, so a caller may pass an entry of one of these lists: the
// copy keeps its meaning while the entry itself is overwritten.
void SpatialTensorNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (auto* list : {&shape_, &kernel_shape_, &strides_, &pads_, &dilations_}) {
        spatial_replace_in(*list, old_expression, new_expression);
    }
}

void SpatialTensorNode::replace(const symbolic::ExpressionMap& replacements) {
    for (auto* list : {&shape_, &kernel_shape_, &strides_, &pads_, &dilations_}) {
        *list = symbolic::substitute(*list, replacements);
    }
}

std::ostream& SpatialTensorNode::print_geometry(std::ostream& stream) const {
    // Each name after the first also closes the bracket of the list before it, and the final
    // return closes the last one.
    const char* const names[] = {"shape=", "], kernel_shape=", "], strides=", "], pads=", "], dilations="};
    const std::vector<symbolic::Expression>* const lists[] = {&shape_, &kernel_shape_, &strides_, &pads_,
                                                              &dilations_};
    // The name is looked up first, so a bad value throws before anything is written.
    const std::string quantization = types::primitive_type_to_string(fixed_quantization_);
    // The bound must equal the length of both arrays, whose entries pair up by position.
    for (std::size_t k = 0; k < 5; ++k) {
        stream << names[k] << "[";
        for (std::size_t e = 0; e < lists[k]->size(); ++e) {
            stream << (e == 0 ? "" : ", ") << (*lists[k])[e]->__str__();
        }
    }
    return stream << "], quant=" << quantization;
}

std::ostream& operator<<(std::ostream& stream, const SpatialTensorNode& node) {
    return node.print_geometry(stream);
}

void SpatialTensorNodeBaseSerializer::fill_base_values(const SpatialTensorNode& node, nlohmann::json& j) {
    j["code"] = node.code().value();
    j["shape"] = spatial_expression_list(node.shape());
    j["kernel_shape"] = spatial_expression_list(node.kernel_shape());
    j["strides"] = spatial_expression_list(node.strides());
    j["pads"] = spatial_expression_list(node.pads());
    j["dilations"] = spatial_expression_list(node.dilations());
    // Stored as the enumerator's number. For a node without a fixed type this asks the memlets, so
    // the node must already be connected; an exception here leaves the keys above written in j.
    j["result_quant"] = static_cast<std::int64_t>(node.quantization(node.get_parent()));
}

SpatialTensorNodeBaseSerializer::BaseDeser
SpatialTensorNodeBaseSerializer::deserialize_base_values(const nlohmann::json& j) {
    const std::string element = serializer::library_node_element(j);
    // Checked before any key is looked up, since contains() is false on a non-object and an
    // optional list would then pass as absent.
    if (!j.is_object()) {
        serializer::json_reading::fail(element, "a spatial tensor node must be an object, not " +
                                                    serializer::json_reading::kind_of(j));
    }
    BaseDeser values;
    // An absent shape is accepted and stays empty. List lengths are not compared here;
    // geometry_fault reports them on the finished node.
    values.shape = spatial_list_member(j, "shape", element, false);
    values.kernel_shape = spatial_list_member(j, "kernel_shape", element, true);
    values.strides = spatial_list_member(j, "strides", element, false);
    values.pads = spatial_list_member(j, "pads", element, false);
    values.dilations = spatial_list_member(j, "dilations", element, false);
    values.debug_info = serializer::library_node_debug_info(j);
    // Void as the fallback leaves the type open, so quantization() later takes it from the
    // memlets.
    values.quantization = deserialize_quantization(j, "result_quant", types::PrimitiveType::Void);
    return values;
}

}  // namespace krel::math::tensor
