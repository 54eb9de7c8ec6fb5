// What the range, gather, slice and broadcast lowerings share: the nest of "SEQUENTIAL" maps over an
// output shape, one per axis, whose outermost map takes the node's place and whose Int64 index containers
// are named by find_new_name from "_i<axis>" (so "_i00", "_i10" in a fresh function); the nest of the
// copy lowerings, built into a sequence with UInt64 indices named from "_i" ("_i0", "_i1"); and the JSON
// form of a shape, an array of expression texts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/debug_info.h"
#include "krel/ir/structured/sequence.h"
#include "krel/passes/library_node_expander.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::tensor {

struct MapNest {
    std::vector<symbolic::Expression> indices;
    structured_control_flow::Sequence* body = nullptr;
};

// `shape` must not be empty. The maps below the outermost carry `inner_debug_info`.
MapNest add_map_nest(passes::LibNodeExpander::AccessNodeExpand& expansion,
                     const std::vector<symbolic::Expression>& shape, const DebugInfo& inner_debug_info);

// The maps are appended to `sequence`, outermost first, all with `debug_info`; for an empty shape there
// is no map and the body is `sequence` itself. Each index is fresh and used only below its map.
MapNest add_sequence_map_nest(builder::StructuredKRELBuilder& builder,
                              structured_control_flow::Sequence& sequence,
                              const std::vector<symbolic::Expression>& shape, const DebugInfo& debug_info);

nlohmann::json shape_to_json(const std::vector<symbolic::Expression>& shape);
// The required array `key` of expression texts, through the checked readers.
std::vector<symbolic::Expression> shape_from_json(const nlohmann::json& j, const char* key,
                                                  const std::string& element);

}  // namespace krel::math::tensor
