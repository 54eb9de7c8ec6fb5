/*
 * Fills the library node serializer registry with one row per tensor node code, pairing the code
 * with the serializer type that writes and reads such nodes. Two small templates cover the
 * families whose members share a serializer template, the element-wise nodes and the reductions;
 * the remaining nodes name their serializer and code directly. The function keeps no state of its
 * own and hands each row to the registry in the serializer namespace.
 */
#include "krel/library_nodes/tensor/tensor_registration.h"

#include "krel/library_nodes/registration.h"
#include "krel/library_nodes/tensor/arange_node.h"
#include "krel/library_nodes/tensor/batch_norm_node.h"
#include "krel/library_nodes/tensor/binary_ops.h"
#include "krel/library_nodes/tensor/broadcast_node.h"
#include "krel/library_nodes/tensor/cast_fill.h"
#include "krel/library_nodes/tensor/concat_node.h"
#include "krel/library_nodes/tensor/conditional_copy_node.h"
#include "krel/library_nodes/tensor/conv_node.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/library_nodes/tensor/index_node.h"
#include "krel/library_nodes/tensor/layer_norm_node.h"
#include "krel/library_nodes/tensor/matmul_node.h"
#include "krel/library_nodes/tensor/mean_std.h"
#include "krel/library_nodes/tensor/pooling_node.h"
#include "krel/library_nodes/tensor/reduce_serializer.h"
#include "krel/library_nodes/tensor/slice_node.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/tensor/tensor_copy_node.h"
#include "krel/library_nodes/tensor/tensor_serializers.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "krel/library_nodes/tensor/upsample_node.h"

namespace krel::math::tensor {

namespace {

// Takes both the code and the serializer's type argument from Node, so the two cannot be
// mismatched in a row. Node needs a static node_code(), and it suits this row only if its state is
// what the shared element-wise serializer handles; a node with an attribute of its own needs its
// own serializer, as GELUNode does.
template <class Node> void register_simple_elementwise_serializer() {
    serializer::register_library_node_serializer<SimpleElementWiseDataflowTensorNodeSerializer<Node>>(
        Node::node_code());
}

// The same pairing for nodes handled by ReduceNodeSerializer; here too the code comes from the
// static node_code() of the class.
template <class Node> void register_reduce_serializer() {
    serializer::register_library_node_serializer<ReduceNodeSerializer<Node>>(Node::node_code());
}

}  // namespace

// Rows that do not go through a template spell out serializer and code separately, so the pair has
// to be kept right by hand. The GELU, CMath and Tasklet serializers check the code again when they
// read a node, so a wrong pairing of those shows up at load time.
void register_tensor_serializers() {
    serializer::register_library_node_serializer<BroadcastNodeSerializer>(LibraryNodeType_Broadcast);
    register_simple_elementwise_serializer<AbsNode>();
    register_simple_elementwise_serializer<AddNode>();
    register_simple_elementwise_serializer<DivNode>();
    register_simple_elementwise_serializer<EluNode>();
    register_simple_elementwise_serializer<ExpNode>();
    register_simple_elementwise_serializer<ErfNode>();
    register_simple_elementwise_serializer<HardSigmoidNode>();
    register_simple_elementwise_serializer<LeakyReLUNode>();
    register_simple_elementwise_serializer<LogicalNotNode>();
    register_simple_elementwise_serializer<MulNode>();
    register_simple_elementwise_serializer<PowNode>();
    register_simple_elementwise_serializer<ReLUNode>();
    // Not a simple row, because the node carries the tanh_approx flag besides its shape and
    // quantization.
    serializer::register_library_node_serializer<GELUNodeSerializer>(LibraryNodeType_GELU);
    register_simple_elementwise_serializer<SigmoidNode>();
    register_simple_elementwise_serializer<SqrtNode>();
    register_simple_elementwise_serializer<RsqrtNode>();
    register_simple_elementwise_serializer<SubNode>();
    register_simple_elementwise_serializer<TanhNode>();
    register_simple_elementwise_serializer<MinimumNode>();
    register_simple_elementwise_serializer<MaximumNode>();
    register_simple_elementwise_serializer<FillNode>();
    // This node and the CMath node are generic: one code stands for many operations, so their
    // serializers also store the operation and the connector names, which the simple element-wise
    // rows do not supply.
    serializer::register_library_node_serializer<TaskletTensorNodeSerializer>(LibraryNodeType_Tasklet);
    serializer::register_library_node_serializer<CMathTensorNodeSerializer>(LibraryNodeType_CMath);
    register_simple_elementwise_serializer<CastNode>();
    register_reduce_serializer<SumNode>();
    register_reduce_serializer<MaxNode>();
    register_reduce_serializer<MinNode>();
    register_reduce_serializer<MeanNode>();
    register_reduce_serializer<StdNode>();
    // Softmax is registered with the reductions because it shares their serializer, although its
    // class has a header of its own.
    register_reduce_serializer<SoftmaxNode>();
    serializer::register_library_node_serializer<ArangeNodeSerializer>(LibraryNodeType_Arange);
    serializer::register_library_node_serializer<MatMulNodeSerializer>(LibraryNodeType_MatMul);
    serializer::register_library_node_serializer<IndexNodeSerializer>(LibraryNodeType_Index);
    serializer::register_library_node_serializer<SliceNodeSerializer>(LibraryNodeType_Slice);
    serializer::register_library_node_serializer<TensorCopyNodeSerializer>(LibraryNodeType_Copy);
    serializer::register_library_node_serializer<ConditionalTensorCopyNodeSerializer>(
        LibraryNodeType_ConditionalCopy);
    serializer::register_library_node_serializer<ConcatNodeSerializer>(LibraryNodeType_Concat);
    serializer::register_library_node_serializer<EinsumSerializer>(LibraryNodeType_Einsum);
    serializer::register_library_node_serializer<ConvNodeSerializer>(LibraryNodeType_Conv);
    serializer::register_library_node_serializer<BatchNormNodeSerializer>(LibraryNodeType_BatchNorm);
    serializer::register_library_node_serializer<LayerNormNodeSerializer>(LibraryNodeType_LayerNorm);
    serializer::register_library_node_serializer<PoolingNodeSerializer>(LibraryNodeType_Pooling);
    serializer::register_library_node_serializer<UpsampleBilinear2DNodeSerializer>(
        LibraryNodeType_UpsampleBilinear2D);
}

}  // namespace krel::math::tensor
