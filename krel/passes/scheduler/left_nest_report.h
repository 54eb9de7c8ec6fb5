// What `schedule` prints in its verbose mode: a line on standard error for every loop nest that the
// map-nest rule of a loop scheduler leaves as the front end gave it, naming the loop at its head and why,
// so that a front end knows which maps it has to schedule itself. Every other report is dropped.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <string_view>

#include "krel/transformations/pass_report_consumer.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::passes::scheduler {

class LeftNestPrinter : public PassReportConsumer {
public:
    // The target names the schedule call in every line.
    LeftNestPrinter(std::ostream& out, std::string target);

    // [INFO] schedule("openmp") leaves the loop nest at For t (element 12) as the front end gave it (a For
    // around at most one map); a front end schedules its maps itself
    void report_impossible(const std::string& transformation_name, const std::string& reason) override;
    void report_possible(const std::string&) override {}
    void report_applied(const std::string&, const nlohmann::json&) override {}

private:
    std::ostream& out_;
    std::string target_;
};

// Passes on, under kMapNestRule, the refusals of a scheduler's transformation of one map that begin with
// `start` (every refusal for ""), naming the map as the rule names the loops it leaves ("Map i (element
// 7): <reason>"): a map the scheduler keeps on the host for such a reason then has its line too. Every
// other report is dropped.
class MapRefusalForwarder : public PassReportConsumer {
public:
    MapRefusalForwarder(PassReportConsumer& report, const structured_control_flow::StructuredLoop& map,
                        std::string_view start);

    void report_impossible(const std::string& transformation_name, const std::string& reason) override;
    void report_possible(const std::string&) override {}
    void report_applied(const std::string&, const nlohmann::json&) override {}
    // Some refusal was passed on.
    bool forwarded() const { return forwarded_; }

private:
    PassReportConsumer& report_;
    const structured_control_flow::StructuredLoop& map_;
    std::string start_;
    bool forwarded_ = false;
};

}  // namespace krel::passes::scheduler
