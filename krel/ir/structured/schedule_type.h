// How a loop is to be executed: a named schedule, the kind of scheduler it belongs to and its
// target-specific settings as text. Only the sequential schedule is fixed here; every target defines
// its own names and keys, and code generation picks a loop dispatcher by the name.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace krel::structured_control_flow {

enum ScheduleTypeCategory : std::int32_t {
    ScheduleTypeCategory_Offloader = 0,
    ScheduleTypeCategory_Parallelizer = 1,
    ScheduleTypeCategory_Vectorizer = 2,
    ScheduleTypeCategory_None = 3,
};

class ScheduleType {
public:
    ScheduleType(const std::string& value, ScheduleTypeCategory category);

    const std::unordered_map<std::string, std::string>& properties() const { return properties_; }
    const std::string& value() const { return value_; }
    ScheduleTypeCategory category() const { return category_; }

    // Inserts the key or overwrites its text.
    void set_property(const std::string& key, const std::string& text);

private:
    std::unordered_map<std::string, std::string> properties_;
    std::string value_;
    ScheduleTypeCategory category_;
};

class ScheduleType_Sequential {
public:
    static inline const std::string value = "SEQUENTIAL";
    // "SEQUENTIAL", category None, no properties.
    static ScheduleType create();
};

}  // namespace krel::structured_control_flow
