/*
 * Supplies building steps for loop-based lowerings: nested index loops, scalar temporaries and the
 * lookup of the node feeding a connector. The first two change the IR through the builder, while
 * the lookup only reads the graph and hands back pointers into it.
 */
#include "krel/library_nodes/tensor/norm_helpers.h"

#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/scalar.h"

namespace krel::math::tensor {

std::vector<MapDimension> create_maps(builder::StructuredKRELBuilder& builder,
                                      const std::vector<symbolic::Expression>& shape,
                                      structured_control_flow::Sequence& parent) {
    std::vector<MapDimension> maps;
    maps.reserve(shape.size());
    const types::Scalar index_type(types::PrimitiveType::Int64);
    // Tracks where the next map goes. Moving it into each new map's body is what nests the loops:
    // shape [2, 3] puts the second map inside the first, and the last record's body is where the
    // innermost code belongs.
    structured_control_flow::Sequence* current = &parent;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        const std::string name = builder.find_new_name("i" + std::to_string(k));
        builder.add_container(name, index_type, false, false);
        const symbolic::Symbol index = symbolic::symbol(name);
        // The bound is strict and the step is 1, so an extent of 3 visits 0, 1 and 2, and an
        // extent of 0 runs nothing.
        structured_control_flow::Map& map =
            builder.add_map(*current, index, symbolic::Lt(index, shape[k]), symbolic::integer(0),
                            symbolic::add(index, symbolic::one()),
                            structured_control_flow::ScheduleType_Sequential::create(), DebugInfo());
        maps.push_back({index, &map.root(), &map});
        current = &map.root();
    }
    return maps;
}

std::string create_temp_var(builder::StructuredKRELBuilder& builder, const std::string& prefix, int index,
                            const types::IType& type) {
    const std::string name = builder.find_new_name(prefix + "_" + std::to_string(index));
    builder.add_container(name, type, false, false);
    return name;
}

InputAccessInfo find_usable_input_access_node(data_flow::DataFlowGraph& graph, data_flow::LibraryNode& node,
                                              const std::string& connector) {
    const data_flow::Memlet* memlet = graph.in_edge_for_connector(node, connector);
    if (memlet == nullptr) {
        throw InvalidKRELException(node.toStr() + " requires input on " + connector);
    }
    // The const_casts give callers mutable pointers, in keeping with the non-const graph they
    // passed in. The dynamic_cast yields null for a source such as a tasklet, which the check
    // below rejects.
    auto* access = dynamic_cast<data_flow::AccessNode*>(const_cast<data_flow::DataFlowNode*>(&memlet->src()));
    if (access == nullptr) {
        throw InvalidKRELException(node.toStr() + " requires input on " + connector +
                                   " to be an access node");
    }
    return {access->data(), access->is_constant(), const_cast<data_flow::Memlet*>(memlet), access};
}

}  // namespace krel::math::tensor
