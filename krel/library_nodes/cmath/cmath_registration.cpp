/*
 * Ties the C-math node to the dispatcher that prints it and the serializer that stores it, through
 * two functions that do not depend on each other.
 */
#include "krel/library_nodes/cmath/cmath_registration.h"

#include "krel/library_nodes/cmath/cmath_dispatcher.h"
#include "krel/library_nodes/cmath/cmath_serializer.h"
#include "krel/library_nodes/registration.h"

namespace krel::math::cmath {

void register_cmath_dispatchers() {
    codegen::register_library_node_dispatcher<CMathNode, CMathNodeDispatcher>(
        LibraryNodeType_CMath, data_flow::ImplementationType_NONE);
}

void register_cmath_serializers() {
    serializer::register_library_node_serializer<CMathNodeSerializer>(LibraryNodeType_CMath);
    // The same class serves both codes, as its deserialize accepts either.
    serializer::register_library_node_serializer<CMathNodeSerializer>(LibraryNodeType_Intrinsic);
}

}  // namespace krel::math::cmath
