// Counts the loops of a structured IR by kind ("FOR", "WHILE", "MAP", "REDUCE") and by schedule value, and
// its library nodes by code, all in one map: a schedule value or a code equal to a kind word adds to the
// same count. Only reads the IR; a second visit adds the same counts again.
#pragma once

#include <string>
#include <unordered_map>

#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::codegen {

class LoopReport : public visitor::StructuredKRELVisitor {
public:
    LoopReport(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    // Every hook counts and returns false, so the walk covers the whole tree.
    bool accept(structured_control_flow::Block& node) override;
    bool accept(structured_control_flow::For& node) override;
    bool accept(structured_control_flow::While& node) override;
    bool accept(structured_control_flow::Map& node) override;
    bool accept(structured_control_flow::Reduce& node) override;

    // A key is present once it was counted.
    std::unordered_map<std::string, unsigned long> report;

private:
    void count_loop(const char* kind, const structured_control_flow::StructuredLoop& loop);
};

}  // namespace krel::codegen
