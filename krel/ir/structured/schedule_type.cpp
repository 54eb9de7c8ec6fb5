/*
 * Stores a schedule's name, category and property texts as given, without checking them, and
 * builds the sequential schedule from its fixed name.
 */
#include "krel/ir/structured/schedule_type.h"

namespace krel::structured_control_flow {

ScheduleType::ScheduleType(const std::string& value, ScheduleTypeCategory category)
    : value_(value), category_(category) {}

void ScheduleType::set_property(const std::string& key, const std::string& text) {
    properties_[key] = text;
}

ScheduleType ScheduleType_Sequential::create() {
    return ScheduleType(value, ScheduleTypeCategory_None);
}

}  // namespace krel::structured_control_flow
