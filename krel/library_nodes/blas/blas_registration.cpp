#include "krel/library_nodes/blas/blas_registration.h"

#include "krel/library_nodes/blas/dot_dispatcher.h"
#include "krel/library_nodes/blas/dot_serializer.h"
#include "krel/library_nodes/registration.h"

namespace krel::math::blas {

void register_blas_dispatchers() {
    codegen::register_library_node_dispatcher<DotNode, DotNodeDispatcher_BLAS>(LibraryNodeType_DOT,
                                                                              ImplementationType_BLAS);
}

void register_blas_serializers() { serializer::register_library_node_serializer<DotNodeSerializer>(LibraryNodeType_DOT); }

}  // namespace krel::math::blas
