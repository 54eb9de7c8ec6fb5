#include "krel/passes/scheduler/left_nest_report.h"

#include <utility>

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
    const std::string loop = reason.substr(0, colon);
    const std::string why = colon == std::string::npos ? "" : reason.substr(colon + 2);
    out_ << "[INFO] schedule(\"" << target_ << "\") leaves the loop nest at " << loop
         << " as the front end gave it (" << why << "); a front end schedules its maps itself" << std::endl;
}

}  // namespace krel::passes::scheduler
