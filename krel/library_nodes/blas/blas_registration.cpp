/*
 * Ties the node codes of the dot and matrix products to the classes that print them as CBLAS calls
 * and to those that serialize them. Dispatchers are filed under the node code together with the
 * implementation type, serializers under the node code alone, so one serializer serves a node
 * whatever its implementation type.
 */
#include "krel/library_nodes/blas/blas_registration.h"

#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/dot_dispatcher.h"
#include "krel/library_nodes/blas/dot_serializer.h"
#include "krel/library_nodes/blas/gemm_dispatcher.h"
#include "krel/library_nodes/blas/gemm_serializer.h"
#include "krel/library_nodes/registration.h"

namespace krel::math::blas {

void register_blas_dispatchers() {
    codegen::register_library_node_dispatcher<DotNode, DotNodeDispatcher_BLAS>(LibraryNodeType_DOT,
                                                                               ImplementationType_BLAS);
    codegen::register_library_node_dispatcher<GEMMNode, GEMMNodeDispatcher_BLAS>(LibraryNodeType_GEMM,
                                                                                 ImplementationType_BLAS);
}

void register_blas_serializers() {
    serializer::register_library_node_serializer<DotNodeSerializer>(LibraryNodeType_DOT);
    serializer::register_library_node_serializer<GEMMNodeSerializer>(LibraryNodeType_GEMM);
    serializer::register_library_node_serializer<BatchedGEMMNodeSerializer>(LibraryNodeType_BatchedGEMM);
}

}  // namespace krel::math::blas
