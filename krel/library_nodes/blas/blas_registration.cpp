#include "krel/library_nodes/blas/blas_registration.h"

#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/registration.h"

namespace krel::math::blas {

void register_blas_dispatchers() {}

void register_blas_serializers() {
    serializer::register_library_node_serializer<BatchedGEMMNodeSerializer>(LibraryNodeType_BatchedGEMM);
}

}  // namespace krel::math::blas
