#include "krel/library_nodes/tensor/map_nest.h"

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::tensor {

MapNest add_map_nest(passes::LibNodeExpander::AccessNodeExpand& expansion,
                     const std::vector<symbolic::Expression>& shape, const DebugInfo& inner_debug_info) {
    builder::StructuredKRELBuilder& builder = expansion.builder();
    MapNest nest;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        const std::string name = builder.find_new_name("_i" + std::to_string(k));
        builder.add_container(name, types::Scalar(types::PrimitiveType::Int64), false, false);
        const symbolic::Symbol index = symbolic::symbol(name);
        const symbolic::Condition condition = symbolic::Lt(index, shape[k]);
        const symbolic::Expression update = symbolic::add(index, symbolic::one());
        const auto schedule = structured_control_flow::ScheduleType_Sequential::create();
        if (k == 0) {
            nest.body =
                &expansion
                     .replace_with_structured_loop(passes::LibNodeExpander::AccessNodeExpand::LoopType_Map,
                                                   index, condition, symbolic::zero(), update, schedule)
                     .root();
        } else {
            nest.body = &builder
                             .add_map(*nest.body, index, condition, symbolic::zero(), update, schedule,
                                      inner_debug_info)
                             .root();
        }
        nest.indices.push_back(index);
    }
    return nest;
}

MapNest add_sequence_map_nest(builder::StructuredKRELBuilder& builder,
                              structured_control_flow::Sequence& sequence,
                              const std::vector<symbolic::Expression>& shape, const DebugInfo& debug_info) {
    MapNest nest;
    nest.body = &sequence;
    for (const symbolic::Expression& extent : shape) {
        const std::string name = builder.find_new_name("_i");
        builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
        const symbolic::Symbol index = symbolic::symbol(name);
        nest.body = &builder
                         .add_map(*nest.body, index, symbolic::Lt(index, extent), symbolic::zero(),
                                  symbolic::add(index, symbolic::one()),
                                  structured_control_flow::ScheduleType_Sequential::create(), debug_info)
                         .root();
        nest.indices.push_back(index);
    }
    return nest;
}

nlohmann::json shape_to_json(const std::vector<symbolic::Expression>& shape) {
    nlohmann::json array = nlohmann::json::array();
    for (const symbolic::Expression& extent : shape) {
        array.push_back(serializer::JSONSerializer::expression(extent));
    }
    return array;
}

std::vector<symbolic::Expression> shape_from_json(const nlohmann::json& j, const char* key,
                                                  const std::string& element) {
    namespace reading = serializer::json_reading;
    std::vector<symbolic::Expression> shape;
    for (const nlohmann::json& entry : reading::array_member(j, key, element)) {
        shape.push_back(reading::expression_entry(entry, key, element));
    }
    return shape;
}

}  // namespace krel::math::tensor
