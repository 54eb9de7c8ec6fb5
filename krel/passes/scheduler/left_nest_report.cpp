/*
 * Two report consumers that turn a scheduler's refusals into information about loops left
 * unscheduled. MapRefusalForwarder filters the refusals for one map and reports the loop through
 * report_left_loop; LeftNestPrinter writes refusals made under the map-nest rule as text lines.
 */
#include "krel/passes/scheduler/left_nest_report.h"

#include <utility>

#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/scheduler/map_nest_rule.h"

namespace krel::passes::scheduler {

LeftNestPrinter::LeftNestPrinter(std::ostream& out, std::string target)
    : out_(out), target_(std::move(target)) {}

void LeftNestPrinter::report_impossible(const std::string& transformation_name, const std::string& reason) {
    if (transformation_name != kMapNestRule) {
        return;
    }
    // "<loop>: <why>"; a loop's name holds no colon.
    const std::size_t colon = reason.find(": ");
    // Without a separator, the whole reason becomes the loop name and the parentheses in the line
    // stay empty.
    const std::string loop = reason.substr(0, colon);
    const std::string why = colon == std::string::npos ? "" : reason.substr(colon + 2);
    out_ << "[INFO] schedule(\"" << target_ << "\") leaves the loop nest at " << loop
         << " as the front end gave it (" << why << "); a front end schedules its maps itself" << std::endl;
}

MapRefusalForwarder::MapRefusalForwarder(PassReportConsumer& report,
                                         const structured_control_flow::StructuredLoop& map,
                                         std::string_view start)
    : report_(report), map_(map), start_(start) {}

void MapRefusalForwarder::report_impossible(const std::string&, const std::string& reason) {
    // Searching backwards from position 0 tests for a prefix only, and an empty start matches
    // every reason.
    if (reason.rfind(start_, 0) == 0) {
        report_left_loop(report_, map_, reason);
        forwarded_ = true;
    }
}

}  // namespace krel::passes::scheduler
