// The names by which library nodes are known outside their own classes: the code of each operation (it
// selects the serializer, and with the implementation type the dispatcher) and the implementation types
// that select a target's dispatchers. They are compared by text, so JSON documents, registry keys and the
// node classes all meet here. Each name lives in the namespace of the family that owns the node; a family
// adds its classes and registrations, never a second constant of the same text.
//
// The empty implementation type, krel::data_flow::ImplementationType_NONE, stays beside LibraryNode.
#pragma once

#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/function.h"

namespace krel::data_flow {

inline const StringEnum LibraryNodeType_BarrierLocal{"barrier_local"};
inline const StringEnum LibraryNodeType_Call{"Call"};
inline const StringEnum LibraryNodeType_Invoke{"Invoke"};
inline const StringEnum LibraryNodeType_LoadConst{"LoadConst"};
inline const StringEnum LibraryNodeType_Metadata{"Metadata"};

}  // namespace krel::data_flow

namespace krel::stdlib {

inline const StringEnum LibraryNodeType_Alloca{"Alloca"};
inline const StringEnum LibraryNodeType_Assert{"Assert"};
inline const StringEnum LibraryNodeType_Calloc{"Calloc"};
inline const StringEnum LibraryNodeType_Free{"Free"};
inline const StringEnum LibraryNodeType_Malloc{"Malloc"};
inline const StringEnum LibraryNodeType_Memcpy{"Memcpy"};
inline const StringEnum LibraryNodeType_Memmove{"Memmove"};
inline const StringEnum LibraryNodeType_Memset{"Memset"};
inline const StringEnum LibraryNodeType_Trap{"Trap"};
inline const StringEnum LibraryNodeType_Unreachable{"Unreachable"};

}  // namespace krel::stdlib

namespace krel::math::blas {

inline const StringEnum LibraryNodeType_DOT{"DOT"};
inline const StringEnum LibraryNodeType_GEMM{"GEMM"};
inline const StringEnum LibraryNodeType_BatchedGEMM{"BatchedGEMM"};

// DOT and GEMM printed as CBLAS calls.
inline const StringEnum ImplementationType_BLAS{"BLAS"};

}  // namespace krel::math::blas

namespace krel::math::cmath {

inline const StringEnum LibraryNodeType_CMath{"CMath"};
// Read as a CMath node; it has no dispatcher of its own.
inline const StringEnum LibraryNodeType_Intrinsic{"Intrinsic"};

}  // namespace krel::math::cmath

// The tensor operations ("ml::"): element-wise arithmetic, activations and math, cast and fill, the range
// node, the reductions, the convolution, batch and layer normalisation, matrix products, gathers and
// slices, copies between views, broadcasts, concatenations and mask-selected copies. The codes of further
// tensor nodes (spatial) join this namespace when their nodes are added.
namespace krel::math::tensor {

inline const StringEnum LibraryNodeType_Abs{"ml::Abs"};
inline const StringEnum LibraryNodeType_Add{"ml::Add"};
inline const StringEnum LibraryNodeType_Arange{"ml::Arange"};
inline const StringEnum LibraryNodeType_BatchNorm{"ml::BatchNorm"};
inline const StringEnum LibraryNodeType_Broadcast{"ml::Broadcast"};
inline const StringEnum LibraryNodeType_Cast{"ml::Cast"};
inline const StringEnum LibraryNodeType_CMath{"ml::CMath"};
inline const StringEnum LibraryNodeType_Concat{"ml::Concat"};
inline const StringEnum LibraryNodeType_ConditionalCopy{"ml::ConditionalCopy"};
inline const StringEnum LibraryNodeType_Conv{"ml::Conv"};
inline const StringEnum LibraryNodeType_Copy{"ml::Copy"};
inline const StringEnum LibraryNodeType_Div{"ml::Div"};
inline const StringEnum LibraryNodeType_Elu{"ml::Elu"};
inline const StringEnum LibraryNodeType_Erf{"ml::Erf"};
inline const StringEnum LibraryNodeType_Exp{"ml::Exp"};
inline const StringEnum LibraryNodeType_Fill{"ml::Fill"};
inline const StringEnum LibraryNodeType_GELU{"ml::GELU"};
inline const StringEnum LibraryNodeType_HardSigmoid{"ml::HardSigmoid"};
inline const StringEnum LibraryNodeType_Index{"ml::Index"};
inline const StringEnum LibraryNodeType_LayerNorm{"ml::LayerNorm"};
inline const StringEnum LibraryNodeType_LeakyReLU{"ml::LeakyReLU"};
inline const StringEnum LibraryNodeType_LogicalNot{"ml::LogicalNot"};
inline const StringEnum LibraryNodeType_MatMul{"ml::MatMul"};
inline const StringEnum LibraryNodeType_Max{"ml::Max"};
inline const StringEnum LibraryNodeType_Maximum{"ml::Maximum"};
inline const StringEnum LibraryNodeType_Mean{"ml::Mean"};
inline const StringEnum LibraryNodeType_Min{"ml::Min"};
inline const StringEnum LibraryNodeType_Minimum{"ml::Minimum"};
inline const StringEnum LibraryNodeType_Mul{"ml::Mul"};
inline const StringEnum LibraryNodeType_Pooling{"ml::Pooling"};
inline const StringEnum LibraryNodeType_Pow{"ml::Pow"};
inline const StringEnum LibraryNodeType_ReLU{"ml::ReLU"};
inline const StringEnum LibraryNodeType_Rsqrt{"ml::Rsqrt"};
inline const StringEnum LibraryNodeType_Sigmoid{"ml::Sigmoid"};
inline const StringEnum LibraryNodeType_Slice{"ml::Slice"};
inline const StringEnum LibraryNodeType_Softmax{"ml::Softmax"};
inline const StringEnum LibraryNodeType_Sqrt{"ml::Sqrt"};
inline const StringEnum LibraryNodeType_Std{"ml::Std"};
inline const StringEnum LibraryNodeType_Sub{"ml::Sub"};
inline const StringEnum LibraryNodeType_Sum{"ml::Sum"};
inline const StringEnum LibraryNodeType_Tanh{"ml::Tanh"};
inline const StringEnum LibraryNodeType_Tasklet{"ml::Tasklet"};
inline const StringEnum LibraryNodeType_UpsampleBilinear2D{"ml::UpsampleBilinear2D"};
// The contraction node, lowered by the einsum passes rather than the generic expansion.
inline const StringEnum LibraryNodeType_Einsum{"Einsum"};

}  // namespace krel::math::tensor

// Host/device transfers: one code per device family, all nodes derived from the data-offloading base.
namespace krel::offloading {

inline const StringEnum LibraryNodeType_External_Offloading{"ExternalOffloading"};

}  // namespace krel::offloading

// The device targets: dispatchers that copy their operands to and from the device themselves
// ("WithTransfers"), or that work on operands already there ("WithoutTransfers").
namespace krel::cuda {

inline const StringEnum ImplementationType_CUDAWithTransfers{"CUDAWithTransfers"};
inline const StringEnum ImplementationType_CUDAWithoutTransfers{"CUDAWithoutTransfers"};
inline const StringEnum LibraryNodeType_CUDA_Offloading{"CUDAOffloading"};

}  // namespace krel::cuda

namespace krel::rocm {

inline const StringEnum ImplementationType_ROCMWithTransfers{"ROCMWithTransfers"};
inline const StringEnum ImplementationType_ROCMWithoutTransfers{"ROCMWithoutTransfers"};
inline const StringEnum LibraryNodeType_ROCM_Offloading{"ROCMOffloading"};

}  // namespace krel::rocm

// Exported from the module like the rest of the Tenstorrent vocabulary, so that other code loaded into
// the process meets the one instance (the bindings, built with hidden symbols, would hide them).
namespace krel::tenstorrent {

inline const StringEnum ImplementationType_Tenstorrent_WithTransfers
    [[gnu::visibility("default")]]{"TENSTORRENT_WithTransfers"};
// The offloading expansion's mark on a DOT whose inputs it moved into device buffers; the DOT dispatcher
// is filed under it as well.
inline const StringEnum ImplementationType_Tenstorrent_WithoutTransfers
    [[gnu::visibility("default")]]{"TENSTORRENT_WithoutTransfers"};
inline const StringEnum LibraryNodeType_Tenstorrent_Offloading [[gnu::visibility("default")]]{"TTOffloading"};
inline const StringEnum LibraryNodeType_Tenstorrent_CreateDevice
    [[gnu::visibility("default")]]{"TTCreateDevice"};

}  // namespace krel::tenstorrent
