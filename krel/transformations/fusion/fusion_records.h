// What loop fusion knows about each loop: per container, the one subset and the one block in which the
// loop reads and writes it through pointers, and whether it leaks an address. The loop-fusion pass fills
// one candidate per loop, merges the summaries of inner loops into their parents, and keeps them current
// while it moves loop bodies; fusion by access and map fusion also share the register candidate here.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"

namespace krel::structured_control_flow {
class Block;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::passes::loop_fusion {

using Subset = std::vector<symbolic::Expression>;

// The single block in which a container is accessed in one direction.
struct FusionArgCommonBlock {
    // Null while no access has been seen; meaningless once `multiple` is set.
    structured_control_flow::Block* block = nullptr;
    // Accesses were seen in two different blocks.
    bool multiple = false;

    // One observation; true when the record changed. A null block is no observation.
    bool merge_into(structured_control_flow::Block* block, bool multiple);
    bool merge_into(const FusionArgCommonBlock& other);
};

// The common access pattern of one container: the one subset of every access so far, and the blocks.
struct FusionArgCommonAccesses {
    // Two different subsets met, or an inconsistent record was merged in; no subset is recorded after.
    bool inconsistent = false;
    std::optional<Subset> subset;
    FusionArgCommonBlock write_block;
    FusionArgCommonBlock read_block;

    // `renaming`, when given, is substituted into the subset before it is compared or recorded.
    bool merge_subset(const std::optional<Subset>& subset, bool mark_inconsistent,
                      const symbolic::ExpressionMap* renaming);
    bool merge_into(structured_control_flow::Block* block, const std::optional<Subset>& subset,
                    bool mark_inconsistent, bool is_write, const symbolic::ExpressionMap* renaming);
    bool merge_into(const FusionArgCommonAccesses& other, const symbolic::ExpressionMap* renaming);
    // Either record is inconsistent, or both hold subsets that differ once `renaming` is applied to this
    // record's subset.
    bool subset_conflicts_with(const FusionArgCommonAccesses& other, symbolic::ExpressionMap& renaming) const;
};

// What one loop does with one container of its region. Fusion by access reads the region's first three
// flags as "needs the consumer-into-producer direction" (is_explicit_input: the loop reads the container),
// "read" (is_input) and "written" (is_output), its first summary as `local_accesses` and its second as
// `nested_accesses`.
struct FusionArg {
    analysis::RegionArgument region{};
    // Accesses made directly in the loop's body, subsets as the memlets state them.
    FusionArgCommonAccesses local_accesses;
    // Accesses of this loop and of every loop inside it, induction variables replaced by canonical symbols.
    FusionArgCommonAccesses nested_accesses;

    bool saw_access_locally() const;
};

// One loop of the program as loop fusion sees it. Owned by the fusion state, keyed by the loop's id.
struct FusionLoopCandidate {
    structured_control_flow::StructuredLoop* loop = nullptr;
    // The induction variable's record in the assumptions analysis' table of the loop body; null for none.
    const symbolic::Assumption* indvar_assumption = nullptr;
    // A private copy of that table, rewritten by replace().
    symbolic::Assumptions assumptions;
    bool is_map = false;
    // indvar_assumption has tight bounds and an update.
    bool has_bounds = false;
    std::unordered_map<std::string, FusionArg> args;
    // The loop itself leaks an address, or writes through something that is no induction variable.
    bool hazard = false;
    // Some loop inside it has a hazard.
    bool nested_hazard = false;
    // The names it reaches each container by, views included; a loop fused into it adds its own.
    analysis::AliasFootprint footprint;

    void non_indvar_writes() { hazard = true; }
    void aliasing_encountered() { hazard = true; }
    // After `renaming` was applied to the loop body: the recorded subsets and the private table follow.
    void replace(const symbolic::ExpressionMap& renaming);
};

// Every element of `subset` with all keys of `renaming` replaced at once.
Subset updated_subset(const Subset& subset, const symbolic::ExpressionMap& renaming);

// One container and one distinct subset with which a consumer reads it. The two fusions name the
// fields apart: map fusion's consumer_subset is `subset`, its indvar_mapping `replacements` and its
// use_register `use_temporary`.
struct FusionRegCandidate {
    std::string container;
    Subset subset;
    // Each index of the copied nest and the expression over the other nest's indices that replaces it.
    std::vector<std::pair<symbolic::Symbol, symbolic::Expression>> replacements;
    // Reads with `subset` are redirected to a scalar register, which the copy writes instead.
    bool use_temporary = false;
};

}  // namespace krel::passes::loop_fusion
