// What the tile fusion's analysis and its rewrite share about the windows of a cyclic container.
#pragma once

namespace krel::types {
class IType;
}

namespace krel::transformations {

// The scalar element a window of the container holds: through the pointer and every array level. Null
// for a container that is no pointer or array of scalars (it cannot be buffered element by element).
const types::IType* window_element_type(const types::IType& type);

}  // namespace krel::transformations
