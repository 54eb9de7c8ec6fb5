// Undoes the linearisation that collapsing a map nest leaves behind: inside a normal-form map over i, a
// one-dimensional memlet index that multiplies the old indices back together, the mixed-radix digits
// idiv and imod of i (12*idiv(i, 12) + 4*imod(idiv(i, 4), 3) + imod(i, 4)), becomes i again. Memlets of
// the map's body and of its branches are looked at; nested loops are not (a nested map gets its own
// turn with its own variable). The schedulers run it as VisitorPass<MemletSimplification> after
// collapsing maps; no pipeline of the core calls it.
//
// When the digit with the largest place value D also has a remainder M, the digits give i only below
// D * M; such an index becomes i only where the map's bound provably stays at or under D * M.
#pragma once

#include <cstdint>
#include <optional>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

class MemletSimplification : public visitor::NonStoppingStructuredKRELVisitor {
public:
    MemletSimplification(builder::StructuredKRELBuilder& builder,
                         analysis::AnalysisManager& analysis_manager);

    // True when a memlet of the map's body was changed.
    bool accept(structured_control_flow::Map& map) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;

    // `indvar` when the index is the variable itself or a sum of its mixed-radix digits, nothing
    // otherwise. The value holds for every i >= 0 unless the largest digit has a remainder: then only
    // below its place value times that remainder, which range_limit_of_mixed_radix reports.
    static std::optional<symbolic::Expression> try_simplify_mixed_radix(const symbolic::Expression& index,
                                                                        const symbolic::Symbol& indvar);
    // For an index that try_simplify_mixed_radix accepts: the exclusive limit D * M below which it
    // equals the variable, when its largest digit has a remainder; nothing when it holds for every i >= 0
    // or the index is not accepted.
    static std::optional<std::int64_t> range_limit_of_mixed_radix(const symbolic::Expression& index,
                                                                  const symbolic::Symbol& indvar);
};

}  // namespace krel::passes
