// The element types behind containers whose declaration does not say them: an opaque pointer, or a
// pointer-like structure such as a shared pointer, is accessed through memlets whose base types tell what
// the program actually reads and writes through it. The analysis collects those types over the whole
// function (the manager's instance) or over one region (built directly), and answers with the declared
// type when it is informative, else with the one type all uses agree on.
#pragma once

#include <set>
#include <string>
#include <unordered_map>

#include "krel/analysis/analysis.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/types/type.h"

namespace krel::analysis {

class TypeAnalysis : public Analysis {
public:
    // The whole function; the manager runs it.
    explicit TypeAnalysis(StructuredKREL& krel);
    // Only the uses inside `scope` (the whole function when null); runs at once with the manager's
    // analyses. Owned by the caller, not cached.
    TypeAnalysis(StructuredKREL& krel, const structured_control_flow::ControlFlowNode* scope,
                 AnalysisManager& manager);

    // Records the types met at the access nodes of the candidate containers; run once per object.
    void run(AnalysisManager& manager) override;
    std::string name() const override { return "TypeAnalysis"; }

    // The declared type, unless it is an opaque pointer or a pointer-like structure: then the type all
    // recorded uses agree on, or null when there is none or they disagree. The type of an unknown name
    // fails as Function::type does. The pointer stays valid while the function is unchanged.
    const types::IType* get_outer_type(const std::string& container) const;

private:
    // Adds t unless an equal type is already recorded for the container.
    void record(const std::string& container, const types::IType& t);

    // Distinct types per container, ordered by address; they are owned by memlets of the function.
    std::unordered_map<std::string, std::set<const types::IType*>> outer_types_;
    const structured_control_flow::ControlFlowNode* scope_;
};

}  // namespace krel::analysis
