/*
 * Merges single access observations into per-container records, and whole records into one
 * another, so that a loop's summary can absorb those of the loops inside it. A record moves one
 * way under these merges: nothing seen, then one subset or block, then inconsistent or multiple.
 * Blocks and subsets advance independently, and the merges report whether either changed. A
 * renaming is applied to an incoming subset during a merge, or later by replace() to what a loop
 * candidate has already recorded.
 */
#include "krel/transformations/fusion/fusion_records.h"

#include "krel/symbolic/isl_text.h"

namespace krel::passes::loop_fusion {

// Two different blocks collapse to `multiple`, after which further observations change nothing.
// Merging b1, b1, b2 into an empty record returns true, false, true and leaves a null block with
// `multiple` set.
bool FusionArgCommonBlock::merge_into(structured_control_flow::Block* other_block, bool other_multiple) {
    if (other_multiple) {
        if (multiple) {
            return false;
        }
        multiple = true;
        return true;
    }
    if (multiple) {
        return false;
    }
    if (block == nullptr) {
        if (other_block == nullptr) {
            return false;
        }
        block = other_block;
        return true;
    }
    if (other_block == nullptr || other_block == block) {
        return false;
    }
    block = nullptr;
    multiple = true;
    return true;
}

bool FusionArgCommonBlock::merge_into(const FusionArgCommonBlock& other) {
    return merge_into(other.block, other.multiple);
}

// A first subset is recorded even when it arrives marked inconsistent, so both fields can be set
// together. A later mismatch raises the flag and keeps the earlier subset.
bool FusionArgCommonAccesses::merge_subset(const std::optional<Subset>& other, bool mark_inconsistent,
                                           const symbolic::ExpressionMap* renaming) {
    const auto mark = [this](bool wanted) {
        if (!wanted || inconsistent) {
            return false;
        }
        inconsistent = true;
        return true;
    };
    if (!other.has_value()) {
        return mark(mark_inconsistent);
    }
    Subset incoming = renaming != nullptr ? symbolic::substitute(*other, *renaming) : *other;
    if (subset.has_value()) {
        if (symbolic::vectors_of_expressions_match(*subset, incoming)) {
            return mark(mark_inconsistent);
        }
        return mark(true);
    }
    if (inconsistent) {
        return false;
    }
    subset = std::move(incoming);
    inconsistent = mark_inconsistent;
    return true;
}

bool FusionArgCommonAccesses::merge_into(structured_control_flow::Block* block,
                                         const std::optional<Subset>& other_subset, bool mark_inconsistent,
                                         bool is_write, const symbolic::ExpressionMap* renaming) {
    // The results go into locals first because a short-circuiting || over the calls would skip the
    // block merge whenever the subset had changed.
    const bool subset_changed = merge_subset(other_subset, mark_inconsistent, renaming);
    const bool block_changed = (is_write ? write_block : read_block).merge_into(block, false);
    return subset_changed || block_changed;
}

bool FusionArgCommonAccesses::merge_into(const FusionArgCommonAccesses& other,
                                         const symbolic::ExpressionMap* renaming) {
    const bool subset_changed = merge_subset(other.subset, other.inconsistent, renaming);
    const bool write_changed = write_block.merge_into(other.write_block);
    const bool read_changed = read_block.merge_into(other.read_block);
    return subset_changed || write_changed || read_changed;
}

bool FusionArgCommonAccesses::subset_conflicts_with(const FusionArgCommonAccesses& other,
                                                    symbolic::ExpressionMap& renaming) const {
    if (inconsistent || other.inconsistent) {
        return true;
    }
    if (subset.has_value() && other.subset.has_value()) {
        return !symbolic::vectors_of_expressions_match(*subset, *other.subset, renaming);
    }
    // A side with neither a subset nor the flag has shown no pattern, so there is nothing to
    // conflict with.
    return false;
}

bool FusionArg::saw_access_locally() const {
    // The flag is tested as well because a record can be inconsistent without holding a subset.
    return local_accesses.inconsistent || local_accesses.subset.has_value();
}

void FusionLoopCandidate::replace(const symbolic::ExpressionMap& renaming) {
    for (auto& [name, arg] : args) {
        for (FusionArgCommonAccesses* accesses : {&arg.local_accesses, &arg.nested_accesses}) {
            if (accesses->subset.has_value()) {
                accesses->subset = updated_subset(*accesses->subset, renaming);
            }
        }
    }
    symbolic::substitute(assumptions, renaming);
}

Subset updated_subset(const Subset& subset, const symbolic::ExpressionMap& renaming) {
    Subset result;
    result.reserve(subset.size());
    for (const symbolic::Expression& element : subset) {
        result.push_back(element->subs(renaming));
    }
    return result;
}

}  // namespace krel::passes::loop_fusion
