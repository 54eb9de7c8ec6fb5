// Fills the access summaries of the loop-fusion candidates in one walk of the program. Every access made
// through a pointer is charged to the innermost enclosing For, Map or Reduce (a While is transparent); when
// a loop has been walked, its summaries are merged into its parent's with both loops' induction variables
// replaced by canonical "indvar"(lower, upper, 1, depth) symbols, so that two sibling nests over the same
// domain summarise an element they share to the same subset, whatever they call their variables.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "krel/analysis/base_user_visitor.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/transformations/fusion/fusion_records.h"

namespace krel::passes::loop_fusion {

// The candidates of one fusion run, keyed by the loop's element id.
using FusionCandidates = std::unordered_map<std::uint64_t, std::unique_ptr<FusionLoopCandidate>>;

// The unit-stride test of the finder: the record exists and its update is its symbol plus one.
bool has_unit_stride(const symbolic::Assumption* assumption);

// "indvar"(tight lower, tight upper, 1, depth): the same symbol for every unit-stride loop over the same
// bounds at the same depth among candidate loops.
symbolic::Expression canonical_indvar_symbol(const symbolic::Assumption& assumption, std::size_t depth);

class LoopIndirectAccessFinder : public analysis::BaseUserVisitor {
public:
    struct LoopEntry {
        structured_control_flow::StructuredLoop* loop;
        analysis::LocalLoopInfo::LoopType type;
        FusionLoopCandidate* candidate;
        // Null for a loop whose stride is not one.
        symbolic::Expression canonical_indvar;
        std::unordered_set<std::string> names;
    };

    // Nothing is walked yet: let the function's root accept the finder.
    LoopIndirectAccessFinder(StructuredKREL& function, FusionCandidates& candidates);

    using analysis::BaseUserVisitor::visit;
    bool handleStructuredLoop(structured_control_flow::StructuredLoop& loop) override;
    // Pushes nothing: its accesses belong to the nearest enclosing counted loop.
    bool visit(structured_control_flow::While& node) override;

    void use_as_symbol_read(const std::string& symbol, const structured_control_flow::ControlFlowNode* node,
                            const Element* element, SymbolReadLocation location, int index,
                            symbolic::Expression expression) override;
    void use_as_symbol_write(const symbolic::Symbol& symbol,
                             const structured_control_flow::ControlFlowNode* node, const Element* element,
                             SymbolWriteLocation location) override;
    void use_as_src_node(const std::string& container, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override;
    void use_as_dst_node(const std::string& container, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override;
    void use_as_return_src(const std::string& container,
                           const structured_control_flow::Return& node) override;

    // Records one pointer access on the entry's candidate: as written in its local summary, with the
    // entry's own variable made canonical in its nested one. Containers outside the loop's region are
    // passed over.
    void found_indirect_arg_access(const std::string& container, const data_flow::Memlet& memlet,
                                   const structured_control_flow::Block& block, LoopEntry* entry,
                                   bool is_write);
    // Folds the inner loop's summaries into the outer loop's, both variables canonical, and its hazards
    // into the outer loop's nested hazard.
    void propagate_indirect_accesses_up(LoopEntry& inner, LoopEntry& outer);

    bool walking() const { return !stack_.empty(); }

private:
    StructuredKREL& function_;
    FusionCandidates& candidates_;
    std::deque<LoopEntry> stack_;
};

}  // namespace krel::passes::loop_fusion
