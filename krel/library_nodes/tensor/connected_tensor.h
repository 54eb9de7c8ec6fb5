// What the copy, broadcast, concatenation and mask-selected copy nodes check of each operand before they
// trust it: a memlet at the connector whose base type is a tensor, and shapes compared extent by extent;
// the pointer use of a copy from one source; and the JSON form of their layouts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/types/tensor.h"
#include "krel/ir/types/tensor_layout.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::tensor {

// The memlet into the node's connector; InvalidKRELException "<owner>: No memlet connected at connector:
// <connector>" when there is none.
const data_flow::Memlet& connected_memlet(const data_flow::CodeNode& node, const std::string& connector,
                                          const std::string& owner);
// Its base type as a tensor; InvalidKRELException "<owner>: Expected tensor type at connector '<connector>'
// but got: <type>" for any other type.
const types::Tensor& connected_tensor(const data_flow::CodeNode& node, const std::string& connector,
                                      const std::string& owner);

// The pointer use of a node whose input 0 is the result, wholly written, and input 1 the one source, read.
data_flow::PointerAccessMetaHandle result_then_source_access(int input_index);

nlohmann::json layout_to_json(const TensorLayout& layout);
// The required object member `key` through the checked readers, read as a layout.
TensorLayout layout_member(const nlohmann::json& j, const char* key, const std::string& element);

}  // namespace krel::math::tensor
