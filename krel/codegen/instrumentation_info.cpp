#include "krel/codegen/instrumentation_info.h"

#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/element.h"

namespace krel::codegen {

InstrumentationInfo::InstrumentationInfo(unsigned long element_id, std::string_view element_desc,
                                         const StringEnum& target_type, InstrumentationEventType event_type,
                                         const analysis::LoopInfo& loop_info,
                                         const std::unordered_map<std::string, std::string>& metrics)
    : element_id_(element_id), element_desc_(element_desc), target_type_(target_type),
      event_type_(event_type), loop_info_(loop_info), metrics_(metrics) {}

std::string_view element_type_name(ElementType type) {
    return element_type_to_string(type);
}

InstrumentationInfo
library_node_instrumentation_info(const data_flow::LibraryNode& node, const StringEnum& target_type,
                                  InstrumentationEventType event_type,
                                  const std::unordered_map<std::string, std::string>& metrics) {
    const std::string description =
        std::string(element_type_name(node.element_type())) + ":::" + node.code().value();
    return InstrumentationInfo(node.element_id(), description, target_type, event_type, analysis::LoopInfo(),
                               metrics);
}

InstrumentationInfo gpu_library_node_instrumentation_info(const data_flow::LibraryNode& node,
                                                          const StringEnum& target_type) {
    return library_node_instrumentation_info(node, target_type, InstrumentationEventType::CUDA);
}

}  // namespace krel::codegen
