// Reaching definitions of pointer containers: a pointer is defined where it is made to point somewhere
// (a move) and used where it is read, written through or viewed. For every move the analysis records
// the uses it may reach along the structured control flow of the function, so that a pass may replace a
// pointer by what it was set to where one move alone reaches a use.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/users.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::analysis {

class DominanceAnalysis;
class UseRegions;

class ReferenceAnalysis : public Analysis {
public:
    explicit ReferenceAnalysis(StructuredKREL& krel);

    void run(AnalysisManager& manager) override;
    ~ReferenceAnalysis() override;
    std::string name() const override { return "ReferenceAnalysis"; }

    // Every move of the container with the uses it reaches; empty for a container without moves.
    DefinitionMap definitions(const std::string& container);
    // Each use of the container with the moves that reach it.
    std::unordered_map<User*, UserSet, AddressHash> defined_by(const std::string& container);
    UserSet defined_by(User& use);
    // The uses of one move; empty when its container has none, std::out_of_range ("unordered_map::at")
    // when it has moves but `definition` is none of them.
    UserSet defines(User& definition);

    // ---- The walk, valid only inside run ----
    void visit_sequence(Users& users, structured_control_flow::Sequence& node, UserSet& undefined,
                        DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);
    void visit_block(Users& users, structured_control_flow::Block& node, UserSet& undefined,
                     DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);
    void visit_for(Users& users, structured_control_flow::StructuredLoop& node, UserSet& undefined,
                   DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);
    void visit_while(Users& users, structured_control_flow::While& node, UserSet& undefined,
                     DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);
    void visit_if_else(Users& users, structured_control_flow::IfElse& node, UserSet& undefined,
                       DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);
    void visit_return(Users& users, structured_control_flow::Return& node, UserSet& undefined,
                      DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);

private:
    // Adds the use to every open move of its container; it goes to `undefined` too unless one of them
    // surely ran before it in the same execution of its region.
    void attach(User& use, DefinitionsByContainer& open_definitions, UserSet& undefined);
    // The body of a for or while loop.
    void visit_body(Users& users, structured_control_flow::Sequence& body, UserSet& undefined,
                    DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);

    structured_control_flow::Sequence& node_;
    DefinitionResults results_;
    DominanceAnalysis* dominance_ = nullptr;
    std::unique_ptr<UseRegions> regions_;
};

// The containers whose buffer the uses may reach, added to `origins`: for every move that reaches one of
// them, the container it was made a reference into, and that container's own origins at the move,
// transitively (`seen_moves` keeps each move to one visit). A pointer loaded from memory has no origin
// here: what it may alias is the caller's contract, as for arguments. False where such a move, or one that
// is no reference into a container, reaches the uses: where they point is then not known here.
bool collect_reference_origins(Users& users, ReferenceAnalysis& references, const std::vector<User*>& uses,
                               std::set<std::string>& origins, std::set<const User*>& seen_moves);

}  // namespace krel::analysis

namespace krel::analysis {

// For each container a node reads and writes, the names it reaches it by: its own, and every pointer
// that may point into it. `unknown` where a pointer's target is not known here.
struct AliasFootprint {
    std::map<std::string, std::set<std::string>> reads;
    std::map<std::string, std::set<std::string>> writes;
    bool unknown = false;

    void merge(const AliasFootprint& other);
};

AliasFootprint alias_footprint(StructuredKREL& function, AnalysisManager& manager,
                               structured_control_flow::ControlFlowNode& node);

// True where the two may touch one buffer under two names, one of them writing it, or a pointer whose
// target is not known takes part: only where each shared container is reached by one name alone, on both
// sides, is comparing the two by name sound. Two nodes that use no view never meet here.
bool footprints_meet(const AliasFootprint& first, const AliasFootprint& second);

bool views_may_meet(StructuredKREL& function, AnalysisManager& manager,
                    structured_control_flow::ControlFlowNode& first,
                    structured_control_flow::ControlFlowNode& second);

}  // namespace krel::analysis
