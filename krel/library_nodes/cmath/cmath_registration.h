// Files the C-math node into the registries: its host dispatcher under "CMath" with the empty
// implementation type, and its serializer under "CMath" and under the older code "Intrinsic". Called
// from the default registrations only.
#pragma once

namespace krel::math::cmath {

void register_cmath_dispatchers();
void register_cmath_serializers();

}  // namespace krel::math::cmath
