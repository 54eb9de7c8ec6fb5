// How the tensor nodes join the process-wide registries. Each tensor item adds its rows to
// register_tensor_serializers at their place in the order of the "ml::" codes (the broadcast node, the
// element-wise codes, the spatial and normalisation codes, then the reductions); the order does not
// affect lookup. The tensor nodes have no dispatchers: they are lowered by their own expansion.
#pragma once

namespace krel::math::tensor {

void register_tensor_serializers();

}  // namespace krel::math::tensor
