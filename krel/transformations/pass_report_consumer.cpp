/*
 * Turns the notices transformations give about themselves into reports under their name(), called
 * through the pointer, which must therefore not be null.
 */
#include "krel/transformations/pass_report_consumer.h"

#include "krel/transformations/transformation.h"

namespace krel {

void PassReportConsumer::transform_impossible(const transformations::Transformation* transformation,
                                              const std::string& reason) {
    report_impossible(transformation->name(), reason);
}

void PassReportConsumer::transform_possible(const transformations::Transformation* transformation) {
    report_possible(transformation->name());
}

void PassReportConsumer::transform_applied(const transformations::Transformation* transformation) {
    // Implementations of report_applied must accept null details, since nothing more is known
    // here.
    report_applied(transformation->name(), nlohmann::json());
}

}  // namespace krel
