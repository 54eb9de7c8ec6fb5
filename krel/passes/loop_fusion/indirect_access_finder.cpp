/*
 * Records which subsets of its arguments a fusion candidate loop reads and writes through
 * pointers, and hands these records up the loop nest. A stack follows the nesting of candidate
 * loops during the walk: a memlet is charged to the top entry, and when a loop is left its records
 * merge into the entry below. Subsets are kept in two forms, local ones in the loop's own
 * variables and nested ones with unit-stride variables replaced by canonical symbols. The results
 * stay in the FusionCandidates given to the constructor.
 */
#include "krel/passes/loop_fusion/indirect_access_finder.h"

#include <optional>
#include <vector>

#include "krel/ir/structured/while.h"

namespace krel::passes::loop_fusion {

namespace scf = structured_control_flow;

// Tests whether the update map minus the variable expands to one: i + 1 gives 1 and passes, i + 2
// gives 2 and fails, 2 * i leaves i and fails. A missing assumption or map counts as no unit
// stride.
bool has_unit_stride(const symbolic::Assumption* assumption) {
    if (assumption == nullptr || assumption->map().is_null()) {
        return false;
    }
    return symbolic::null_safe_eq(symbolic::expand(symbolic::sub(assumption->map(), assumption->symbol())),
                                  symbolic::one());
}

// Names a loop variable by its bounds, stride and depth instead of its own symbol, so loops over i
// and j with equal bounds at equal depth get the same expression and their subsets can be
// compared. The depth keeps two nested loops with equal bounds apart. The stride is written as one
// without a check, so callers must test has_unit_stride first.
symbolic::Expression canonical_indvar_symbol(const symbolic::Assumption& assumption, std::size_t depth) {
    const symbolic::Expression lower = assumption.tight_lower_bound();
    const symbolic::Expression upper = assumption.tight_upper_bound();
    if (lower.is_null() || upper.is_null()) {
        // A function symbol cannot hold an absent bound; such a loop keeps its own variable.
        return {};
    }
    return symcore::function_symbol(
        "indvar",
        symcore::vec_basic{lower, upper, symbolic::one(), symbolic::integer(static_cast<long>(depth))});
}

LoopIndirectAccessFinder::LoopIndirectAccessFinder(StructuredKREL& function, FusionCandidates& candidates)
    : function_(function), candidates_(candidates) {}

bool LoopIndirectAccessFinder::handleStructuredLoop(scf::StructuredLoop& loop) {
    const auto found = candidates_.find(loop.element_id());
    // A loop that is no candidate gets no entry; accesses in its body are charged to the nearest
    // enclosing candidate, if there is one.
    if (found == candidates_.end()) {
        return analysis::BaseUserVisitor::handleStructuredLoop(loop);
    }
    FusionLoopCandidate* candidate = found->second.get();
    symbolic::Expression canonical;
    // The stack size before the push serves as the depth: 0 for an outermost candidate, 1 for a
    // candidate inside it. Loops that are not candidates do not count.
    if (has_unit_stride(candidate->indvar_assumption)) {
        canonical = canonical_indvar_symbol(*candidate->indvar_assumption, stack_.size());
    }
    const auto type =
        loop.element_type() == ElementType_Map ? analysis::LocalLoopInfo::MAP : analysis::LocalLoopInfo::FOR;
    stack_.push_back(LoopEntry{&loop, type, candidate, canonical, {}});
    stack_.back().names.insert(loop.indvar()->get_name());

    const bool result = analysis::BaseUserVisitor::handleStructuredLoop(loop);

    // This must wait until the body has been walked, when the inner records are complete, and must
    // precede the pop, which discards the inner entry.
    if (stack_.size() >= 2) {
        propagate_indirect_accesses_up(stack_[stack_.size() - 1], stack_[stack_.size() - 2]);
    }
    stack_.pop_back();
    return result;
}

// Calls the basic visitor directly, past BaseUserVisitor, and pushes no entry, so accesses found
// inside a while belong to the enclosing candidate.
bool LoopIndirectAccessFinder::visit(scf::While& node) {
    return visitor::ActualStructuredKRELVisitor::visit(node);
}

// Symbol reads, symbol writes and returned values leave no record, since the records hold accesses
// made by memlets.
void LoopIndirectAccessFinder::use_as_symbol_read(const std::string&, const scf::ControlFlowNode*,
                                                  const Element*, SymbolReadLocation, int,
                                                  symbolic::Expression) {}

void LoopIndirectAccessFinder::use_as_symbol_write(const symbolic::Symbol&, const scf::ControlFlowNode*,
                                                   const Element*, SymbolWriteLocation) {}

void LoopIndirectAccessFinder::use_as_return_src(const std::string&, const scf::Return&) {}

void LoopIndirectAccessFinder::use_as_src_node(const std::string& container, const data_flow::AccessNode&,
                                               const data_flow::Memlet& memlet, const scf::Block& block) {
    if (stack_.empty()) {
        return;
    }
    LoopEntry& entry = stack_.back();
    // A constant node is an access node without a container: only its own address could leak.
    if (memlet.is_src_address_leak() ||
        (function_.exists(container) && memlet.is_src_pointed_to_address_leak(function_.type(container)))) {
        // A leaked address is reported to the innermost candidate and not recorded as a read as
        // well.
        entry.candidate->aliasing_encountered();
        return;
    }
    if (memlet.is_src_pointed_to_read()) {
        found_indirect_arg_access(container, memlet, block, &entry, false);
    }
}

void LoopIndirectAccessFinder::use_as_dst_node(const std::string& container, const data_flow::AccessNode&,
                                               const data_flow::Memlet& memlet, const scf::Block& block) {
    if (stack_.empty()) {
        return;
    }
    if (memlet.is_dst_pointed_to_write()) {
        found_indirect_arg_access(container, memlet, block, &stack_.back(), true);
    }
}

void LoopIndirectAccessFinder::found_indirect_arg_access(const std::string& container,
                                                         const data_flow::Memlet& memlet,
                                                         const scf::Block& block, LoopEntry* entry,
                                                         bool is_write) {
    // The lookup is by container name in the innermost candidate, so its args must be filled
    // before the walk; a container missing there is not recorded.
    const auto arg = entry->candidate->args.find(container);
    if (arg == entry->candidate->args.end()) {
        return;
    }
    // The records point at blocks for the fusion to find them again; they never write through them.
    auto* observed = const_cast<scf::Block*>(&block);
    const std::optional<Subset> subset(memlet.subset());
    arg->second.local_accesses.merge_into(observed, subset, false, is_write, nullptr);
    // Without a canonical variable both records get the same subset. Otherwise an access at i + 1
    // stays i + 1 in the local record and becomes the canonical symbol plus 1 in the nested one.
    // Variables of outer loops are still untouched here and are renamed on the way up.
    std::optional<Subset> canonical = subset;
    if (!entry->canonical_indvar.is_null()) {
        symbolic::ExpressionMap renaming;
        renaming.emplace(entry->candidate->indvar_assumption->symbol(), entry->canonical_indvar);
        canonical = symbolic::substitute(*subset, renaming);
    }
    arg->second.nested_accesses.merge_into(observed, canonical, false, is_write, nullptr);
}

// Renames the variables of both loops while merging. The inner local records still hold the inner
// variable, and both inner records may hold the outer one: for a subset (i, j) with j the inner
// variable, the outer loop receives both in canonical form if both have unit stride and known
// bounds.
void LoopIndirectAccessFinder::propagate_indirect_accesses_up(LoopEntry& inner, LoopEntry& outer) {
    std::optional<symbolic::ExpressionMap> renaming;
    for (const LoopEntry* entry : {&inner, &outer}) {
        if (!entry->canonical_indvar.is_null() && has_unit_stride(entry->candidate->indvar_assumption)) {
            if (!renaming.has_value()) {
                renaming.emplace();
            }
            renaming->emplace(entry->candidate->indvar_assumption->symbol(), entry->canonical_indvar);
        }
    }
    const symbolic::ExpressionMap* map = renaming.has_value() ? &*renaming : nullptr;
    FusionLoopCandidate& parent = *outer.candidate;
    for (const auto& [name, arg] : inner.candidate->args) {
        const auto target = parent.args.find(name);
        if (target == parent.args.end()) {
            continue;
        }
        // Both inner records go into the outer nested record, so the outer local record keeps just
        // the accesses charged to that loop directly.
        target->second.nested_accesses.merge_into(arg.nested_accesses, map);
        target->second.nested_accesses.merge_into(arg.local_accesses, map);
    }
    // Hazards add up and are never cleared here, so one deep in the nest reaches the outermost
    // candidate level by level, while the parent's own hazard flag stays as it was.
    parent.nested_hazard = parent.nested_hazard || inner.candidate->hazard || inner.candidate->nested_hazard;
}

}  // namespace krel::passes::loop_fusion
