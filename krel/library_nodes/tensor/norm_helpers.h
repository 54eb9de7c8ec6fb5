// What the normalisation lowerings (layer_norm_node.h, batch_norm_node.h) build their loop code with: a
// nest of "SEQUENTIAL" maps over a symbolic shape whose Int64 index containers are named by
// find_new_name from "i<axis>" (i00, i10, i20 in a fresh function; a second nest gets i01, i11, ...),
// uniquely named scalar temporaries, and the access node that feeds an input connector. None of them
// checks its arguments: a builder refusal propagates and what was added before stays.
#pragma once

#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::tensor {

// One map of a nest made by create_maps; the pointers refer into the IR, which owns the map and its body.
struct MapDimension {
    symbolic::Symbol indvar;
    structured_control_flow::Sequence* body = nullptr;
    structured_control_flow::Map* map = nullptr;
};

// The access node (a constant node counts as one) at the source of the memlet into a connector.
struct InputAccessInfo {
    std::string data;  // the container's name, or the constant's literal text
    bool is_constant = false;
    data_flow::Memlet* memlet = nullptr;
    data_flow::AccessNode* access_node = nullptr;
};

// One map per entry of `shape`, each in the body of the one before, the first appended to `parent`; the
// records outermost first, none for an empty shape. The maps carry an empty debug information.
std::vector<MapDimension> create_maps(builder::StructuredKRELBuilder& builder,
                                      const std::vector<symbolic::Expression>& shape,
                                      structured_control_flow::Sequence& parent);

// A new container of `type` named find_new_name(prefix + "_" + index) ("_ln_rstd_tmp_00"); its name.
std::string create_temp_var(builder::StructuredKRELBuilder& builder, const std::string& prefix, int index,
                            const types::IType& type);

// InvalidKRELException "<node.toStr()> requires input on <connector>" when nothing enters the connector,
// with " to be an access node" appended when something other than an access node feeds it.
InputAccessInfo find_usable_input_access_node(data_flow::DataFlowGraph& graph, data_flow::LibraryNode& node,
                                              const std::string& connector);

}  // namespace krel::math::tensor
