// A pass-report consumer that keeps every report as one line, for tests that check what a
// transformation said about itself and in which order.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/transformations/pass_report_consumer.h"

namespace krel::testing {

// Every report as one line: "impossible <name>: <reason>", "possible <name>", "applied <name> <details>".
class RecordingConsumer : public PassReportConsumer {
public:
    std::vector<std::string> reports;
    void report_impossible(const std::string& name, const std::string& reason) override {
        reports.push_back("impossible " + name + ": " + reason);
    }
    void report_possible(const std::string& name) override { reports.push_back("possible " + name); }
    void report_applied(const std::string& name, const nlohmann::json& details) override {
        reports.push_back("applied " + name + " " + details.dump());
    }
};

}  // namespace krel::testing
