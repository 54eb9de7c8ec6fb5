// Signs and orderings of expressions shown from what is known about their symbols, and the symbolic
// minimum and maximum. One-sided: true means shown, false only "not shown". Each predicate comes twice:
// over a parameter set and assumptions (a fresh bound analysis per question), or over one long-lived
// analysis whose cache all questions share.
#pragma once

#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/bound_analysis.h"
#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

// Null when no bound is known.
Expression minimum(Expression e, const SymbolSet& parameters, const Assumptions& assumptions, bool tight);
Expression maximum(Expression e, const SymbolSet& parameters, const Assumptions& assumptions, bool tight);

bool is_positive(const Expression& e, const SymbolSet& parameters, const Assumptions& assumptions,
                 bool tight);
bool is_negative(const Expression& e, const SymbolSet& parameters, const Assumptions& assumptions,
                 bool tight);
bool is_nonneg(const Expression& e, const SymbolSet& parameters, const Assumptions& assumptions, bool tight);
bool is_nonpos(const Expression& e, const SymbolSet& parameters, const Assumptions& assumptions, bool tight);
bool is_gt(const Expression& a, const Expression& b, const SymbolSet& parameters,
           const Assumptions& assumptions, bool tight);
bool is_lt(const Expression& a, const Expression& b, const SymbolSet& parameters,
           const Assumptions& assumptions, bool tight);
bool is_ge(const Expression& a, const Expression& b, const SymbolSet& parameters,
           const Assumptions& assumptions, bool tight);
bool is_le(const Expression& a, const Expression& b, const SymbolSet& parameters,
           const Assumptions& assumptions, bool tight);
bool is_eq(const Expression& a, const Expression& b, const SymbolSet& parameters,
           const Assumptions& assumptions, bool tight);

bool is_positive(const Expression& e, BoundAnalysis& analysis);
bool is_negative(const Expression& e, BoundAnalysis& analysis);
bool is_nonneg(const Expression& e, BoundAnalysis& analysis);
bool is_nonpos(const Expression& e, BoundAnalysis& analysis);
bool is_gt(const Expression& a, const Expression& b, BoundAnalysis& analysis);
bool is_lt(const Expression& a, const Expression& b, BoundAnalysis& analysis);
bool is_ge(const Expression& a, const Expression& b, BoundAnalysis& analysis);
bool is_le(const Expression& a, const Expression& b, BoundAnalysis& analysis);
bool is_eq(const Expression& a, const Expression& b, BoundAnalysis& analysis);

}  // namespace krel::symbolic
