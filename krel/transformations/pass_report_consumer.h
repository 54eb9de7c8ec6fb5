// The receiver of what transformations tell about themselves: that one cannot be applied (and why),
// that it can, and that it was applied. Transformations hold it as a non-owning pointer and most never
// call it. A consumer implements the three report_ operations, which take the transformation's name;
// the transform_ operations that transformations call forward name() to them. The loop-scheduling pass
// also tells which loop nest it is at.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace krel {

namespace transformations {
class Transformation;
}

class PassReportConsumer {
public:
    virtual ~PassReportConsumer() = default;

    virtual void report_impossible(const std::string& transformation_name, const std::string& reason) = 0;
    virtual void transform_impossible(const transformations::Transformation* transformation,
                                      const std::string& reason);
    virtual void report_possible(const std::string& transformation_name) = 0;
    virtual void transform_possible(const transformations::Transformation* transformation);
    virtual void report_applied(const std::string& transformation_name, const nlohmann::json& details) = 0;
    // Forwards the name and a null value.
    virtual void transform_applied(const transformations::Transformation* transformation);
    // The loop-scheduling pass is about to examine the outermost loop of nest `loopnest_index` (0 and
    // above, in the order of the outermost loops): the reports that follow concern that nest. Ignored by
    // default.
    virtual void set_loop_nest(int /*loopnest_index*/) {}
};

}  // namespace krel
