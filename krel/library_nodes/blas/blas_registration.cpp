#include "krel/library_nodes/blas/blas_registration.h"

#include "krel/library_nodes/registration.h"

namespace krel::math::blas {

void register_blas_dispatchers() {}

void register_blas_serializers() {}

}  // namespace krel::math::blas
