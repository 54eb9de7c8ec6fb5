#include "krel/library_nodes/tensor/tensor_registration.h"

#include "krel/library_nodes/registration.h"
#include "krel/library_nodes/tensor/binary_ops.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/library_nodes/tensor/tensor_serializers.h"

namespace krel::math::tensor {

namespace {

template <class Node> void register_simple_elementwise_serializer() {
    serializer::register_library_node_serializer<SimpleElementWiseDataflowTensorNodeSerializer<Node>>(
        Node::node_code());
}

}  // namespace

void register_tensor_serializers() {
    register_simple_elementwise_serializer<AddNode>();
    register_simple_elementwise_serializer<DivNode>();
    register_simple_elementwise_serializer<MulNode>();
    register_simple_elementwise_serializer<PowNode>();
    register_simple_elementwise_serializer<SubNode>();
    register_simple_elementwise_serializer<MinimumNode>();
    register_simple_elementwise_serializer<MaximumNode>();
    serializer::register_library_node_serializer<EinsumSerializer>(LibraryNodeType_Einsum);
}

}  // namespace krel::math::tensor
