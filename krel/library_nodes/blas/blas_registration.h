// Files the BLAS nodes into the registries: their CBLAS dispatchers (implementation type "BLAS") and
// their serializers. Called from the default registrations only.
#pragma once

namespace krel::math::blas {

void register_blas_dispatchers();
void register_blas_serializers();

}  // namespace krel::math::blas
