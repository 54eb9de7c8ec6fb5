/*
 * Answers questions about index vectors with isl: whether the elements of one lie within or apart
 * from those of the other, whether both are equal on their domain, and at which distances two
 * accesses of a loop depend on each other. A query first tries to split single linear offsets into
 * per-dimension indices, then prints the vectors as map texts, reads them into a context made for
 * that query and works on the resulting sets. Handles own the isl objects and must be gone before
 * their context. Text isl cannot read, a failed operation or an exception ends in the weak answer:
 * false, or undetermined deltas.
 */
#include "krel/symbolic/polyhedral.h"

#include <isl/constraint.h>
#include <isl/ctx.h>
#include <isl/local_space.h>
#include <isl/map.h>
#include <isl/options.h>
#include <isl/set.h>
#include <isl/space.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "krel/symbolic/isl_handles.h"
#include "krel/symbolic/isl_text.h"
#include "krel/symbolic/monotonicity.h"

namespace krel::symbolic {

namespace {

using isl_handles::Constraint;
using isl_handles::Map;
using isl_handles::Set;
using isl_handles::Space;
using isl_handles::Text;

// isl returns null for text it cannot parse, so an index the printer could only write as an
// unreadable call arrives here as an empty handle, which the caller has to test.
Map read_map(isl_ctx* ctx, const std::string& text) {
    return Map(isl_map_read_from_str(ctx, text.c_str()));
}

// A context of its own with two maps read into it; the maps go before the context.
struct MapPair {
    MapPair(const std::string& text_a, const std::string& text_b) {
        if (context.ctx != nullptr) {
            first = read_map(context.ctx, text_a);
            second = read_map(context.ctx, text_b);
        }
    }
    bool read() const { return first && second; }

    // Members are destroyed in reverse order of declaration. Declaring the context after the maps
    // would free it while they still refer to it.
    polyhedral::IslCtx context;
    Map first;
    Map second;
};

// The raw pointer carries ownership through the call, which may replace it with null. The map can
// therefore be empty afterwards and has to be tested again.
void canonicalize(Map& map) {
    isl_map* raw = map.release();
    canonicalize_map_dims(raw, "in_", "out_");
    map.reset(raw);
}

maps::DependenceDeltas undetermined() {
    return {};
}

// This claims a proof, and intersects turns it into false. Return it only where a test has
// positively succeeded, never for an isl error.
maps::DependenceDeltas no_dependence() {
    maps::DependenceDeltas result;
    result.empty = true;
    return result;
}

// The vectors a set test compares. A single linearised offset is compared through its per-dimension
// indices only when both offsets split over the same inner dimensions: indices of different shapes name
// different elements by the same tuple, so then both stay as they are.
template <class Split>
std::pair<std::vector<Expression>, std::vector<Expression>> delinearized(const std::vector<Expression>& a,
                                                                         const std::vector<Expression>& b,
                                                                         Split split_a, Split split_b) {
    if (a.size() != 1 || b.size() != 1) {
        return {a, b};
    }
    DelinearizeResult first = split_a(a.front());
    if (!first.success) {
        return {a, b};
    }
    DelinearizeResult second = split_b(b.front());
    // The tuple (2, 5) means offset 25 under an inner dimension of 10 but 45 under one of 20, so
    // comparing tuples across the two shapes would give wrong answers.
    if (!second.success || !vectors_of_expressions_match(first.dimensions, second.dimensions)) {
        return {a, b};
    }
    return {std::move(first.indices), std::move(second.indices)};
}

std::pair<std::vector<Expression>, std::vector<Expression>> delinearized(const std::vector<Expression>& a,
                                                                         const std::vector<Expression>& b,
                                                                         AssumptionsBounds& bounds_a,
                                                                         AssumptionsBounds& bounds_b) {
    using Split = std::function<DelinearizeResult(const Expression&)>;
    // The template takes one type for both splitters, while two lambdas have two types, hence
    // std::function. Naming the template argument also selects the template rather than this
    // overload.
    return delinearized<Split>(
        a, b, [&](const Expression& e) { return delinearize(e, bounds_a); },
        [&](const Expression& e) { return delinearize(e, bounds_b); });
}

enum class Footprints { Subset, Disjoint };

// The footprints (ranges) of both maps in one parameter space. Inclusion keeps the parameters, so it must
// hold for each of their values; disjointness projects them out of each map on its own, so it holds
// whatever values either access sees.
bool footprint_relation(const std::vector<Expression>& a, const std::vector<Expression>& b,
                        const Assumptions& assumptions_a, const Assumptions& assumptions_b, Footprints mode) {
    // Tuples of different lengths never meet as sets, but they index the container in different forms.
    if (a.size() != b.size()) {
        return false;
    }
    MapPair maps(expression_to_map_str(a, assumptions_a), expression_to_map_str(b, assumptions_b));
    if (!maps.read()) {
        return false;
    }
    Map& map_a = maps.first;
    Map& map_b = maps.second;
    Space params_a(isl_space_params(isl_map_get_space(map_a.get())));
    Space params_b(isl_space_params(isl_map_get_space(map_b.get())));
    if (!params_a || !params_b) {
        return false;
    }
    // Both maps are given the same parameter list. If a mentions N and b mentions N and M, each
    // ends up with both, and N is one and the same parameter in the two.
    Space united(isl_space_align_params(isl_space_copy(params_a.get()), isl_space_copy(params_b.get())));
    if (!united) {
        return false;
    }
    map_a.reset(isl_map_align_params(map_a.release(), isl_space_copy(united.get())));
    map_b.reset(isl_map_align_params(map_b.release(), isl_space_copy(united.get())));
    // Take index N in a and N + 1 in b, with N unbounded. For any single N they differ, but once N
    // is projected out both ranges are all integers, so they are not reported as disjoint.
    if (mode == Footprints::Disjoint) {
        for (Map* map : {&map_a, &map_b}) {
            if (!*map) {
                return false;
            }
            // isl_size is negative on error; cast to unsigned it would ask for a huge number of
            // parameters to be removed.
            const isl_size parameters = isl_map_dim(map->get(), isl_dim_param);
            if (parameters < 0) {
                return false;
            }
            map->reset(
                isl_map_project_out(map->release(), isl_dim_param, 0, static_cast<unsigned>(parameters)));
        }
    }
    if (!map_a || !map_b) {
        return false;
    }
    canonicalize(map_a);
    canonicalize(map_b);
    if (!map_a || !map_b) {
        return false;
    }
    Set range_a(isl_map_range(map_a.release()));
    Set range_b(isl_map_range(map_b.release()));
    if (!range_a || !range_b) {
        return false;
    }
    const isl_bool answer = mode == Footprints::Disjoint ? isl_set_is_disjoint(range_a.get(), range_b.get())
                                                         : isl_set_is_subset(range_a.get(), range_b.get());
    // isl_bool has a third value for errors, which is non-zero and would pass as true in a plain
    // condition. Comparing with isl_bool_true keeps a failed test from becoming a proof.
    return answer == isl_bool_true;
}

bool footprint_test(const std::vector<Expression>& a, const std::vector<Expression>& b,
                    AssumptionsBounds& bounds_a, AssumptionsBounds& bounds_b, Footprints mode) {
    // Building the texts can throw, for example for a dimension without an entry in its table. The
    // result is then false, which claims neither inclusion nor disjointness.
    try {
        const auto [da, db] = delinearized(a, b, bounds_a, bounds_b);
        return footprint_relation(da, db, bounds_a.assumptions, bounds_b.assumptions, mode);
    } catch (const std::exception&) {
        return false;
    }
}

bool footprint_test(const std::vector<Expression>& a, const std::vector<Expression>& b,
                    const Assumptions& assumptions_a, const Assumptions& assumptions_b, Footprints mode) {
    AssumptionsBounds bounds_a(assumptions_a);
    AssumptionsBounds bounds_b(assumptions_b);
    return footprint_test(a, b, bounds_a, bounds_b, mode);
}

// The footprints of a[k] and b[k] never meet, for any value of the parameters.
bool position_never_meets(const Expression& a, const Expression& b, const Symbol& loop_variable,
                          const Assumptions& assumptions_a, const Assumptions& assumptions_b) {
    std::string text_a;
    std::string text_b;
    try {
        // The order relation is dropped, so the ranges cover all pairs of iterations, the same
        // iteration included. That is stricter than a dependence needs, and a failure here only
        // means that the whole relation has to decide.
        std::tie(text_a, text_b, std::ignore) =
            expressions_to_intersection_map_str({a}, {b}, loop_variable, assumptions_a, assumptions_b);
    } catch (const std::exception&) {
        return false;
    }
    MapPair maps(text_a, text_b);
    if (!maps.read()) {
        return false;
    }
    Set range_a(isl_map_range(maps.first.release()));
    Set range_b(isl_map_range(maps.second.release()));
    if (!range_a || !range_b) {
        return false;
    }
    // Parameters stay in place here, unlike in the disjoint mode of footprint_relation: index N
    // against N + 1 has an empty intersection for each N and counts as never meeting.
    Set common(isl_set_intersect(range_a.release(), range_b.release()));
    return common && isl_set_is_empty(common.get()) == isl_bool_true;
}

maps::DependenceDeltas whole_relation(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                      const Symbol& loop_variable, const Assumptions& assumptions_a,
                                      const Assumptions& assumptions_b) {
    // An exception from the text builder is not caught here; compute_deltas_isl turns it into the
    // undetermined result.
    const auto [text_a, text_b, text_order] =
        expressions_to_intersection_map_str(a, b, loop_variable, assumptions_a, assumptions_b);
    MapPair maps(text_a, text_b);
    if (!maps.read()) {
        return undetermined();
    }
    Map order = read_map(maps.context.ctx, text_order);
    if (!order) {
        return undetermined();
    }
    // From an iteration of a to the later iterations of b that address the same element.
    Map relation(isl_map_apply_range(maps.first.release(), isl_map_reverse(maps.second.release())));
    if (!relation) {
        return undetermined();
    }
    // The order text leads from b's iteration to a's earlier ones, so it is reversed to match the
    // relation. For a = [i] and b = [i - 1] the shared element gives i_2 = i_1 + 1, the order i_1
    // < i_2 keeps that pair, and the delta is 1. With b = [i + 1] the pairs have i_2 = i_1 - 1,
    // and nothing is left.
    relation.reset(isl_map_intersect(relation.release(), isl_map_reverse(order.release())));
    if (!relation) {
        return undetermined();
    }
    const isl_bool empty = isl_map_is_empty(relation.get());
    if (empty == isl_bool_true) {
        return no_dependence();
    }
    // Neither true nor false means that isl failed, which must not be taken for a dependence that
    // was actually found.
    if (empty != isl_bool_false) {
        return undetermined();
    }
    const isl_size inputs = isl_map_dim(relation.get(), isl_dim_in);
    const isl_size outputs = isl_map_dim(relation.get(), isl_dim_out);
    // Deltas subtract the input tuple from the output tuple, so both need the same number of
    // dimensions.
    if (inputs < 0 || inputs != outputs) {
        return undetermined();
    }
    Set deltas(isl_map_deltas(relation.release()));
    if (!deltas || isl_set_is_empty(deltas.get()) != isl_bool_false) {
        return undetermined();
    }
    const isl_size count = isl_set_dim(deltas.get(), isl_dim_set);
    if (count < 0) {
        return undetermined();
    }
    maps::DependenceDeltas result;
    for (isl_size k = 0; k < count; ++k) {
        // A dimension without a name becomes "d0", "d1" and so on by position. Otherwise one
        // suffix "_1" is cut, so "i_1" gives "i" and "x_1_1" gives "x_1". Only this copy changes:
        // the set printed below keeps the names it has, so the text and the list correspond by
        // position.
        const char* name = isl_set_get_dim_name(deltas.get(), isl_dim_set, static_cast<unsigned>(k));
        std::string dimension = name != nullptr ? std::string(name) : "d" + std::to_string(k);
        if (dimension.size() > 2 && dimension.compare(dimension.size() - 2, 2, "_1") == 0) {
            dimension.resize(dimension.size() - 2);
        }
        result.dimensions.push_back(std::move(dimension));
    }
    // The string isl returns belongs to the caller; the handle keeps it until it has been assigned
    // to the result.
    Text text(isl_set_to_str(deltas.get()));
    if (!text) {
        return undetermined();
    }
    result.deltas = text.get();
    return result;
}

}  // namespace

// ---- Context ------------------------------------------------------------------------------------------

namespace polyhedral {

IslCtx::IslCtx() : ctx(isl_ctx_alloc()) {
    if (ctx != nullptr) {
        // With this setting isl reports a failure only through its return value, without a warning
        // or an abort. Unreadable text is an expected outcome here, and the callers test each
        // result.
        isl_options_set_on_error(ctx, ISL_ON_ERROR_CONTINUE);
    }
}

// The source is left with null, so the context is freed once. Its address does not change, so
// objects created in it stay valid under the new owner.
IslCtx::IslCtx(IslCtx&& other) noexcept : ctx(std::exchange(other.ctx, nullptr)) {}

IslCtx& IslCtx::operator=(IslCtx&& other) noexcept {
    if (this != &other) {
        // The old context is freed here, so objects that still refer to it must be gone before the
        // assignment.
        if (ctx != nullptr) {
            isl_ctx_free(ctx);
        }
        ctx = std::exchange(other.ctx, nullptr);
    }
    return *this;
}

IslCtx::~IslCtx() {
    if (ctx != nullptr) {
        isl_ctx_free(ctx);
    }
}

// Subtracts the vectors position by position and checks that the differences take no value but
// zero over the domain the table describes. For a = [i] and b = [0], bounds 0 <= i <= 0 give the
// range {0} and true, while 0 <= i <= 1 gives {0, 1} and false. A symbol found in both vectors has
// the same value in each, as they share one map.
bool equal_on_domain(const std::vector<Expression>& a, const std::vector<Expression>& b, Symbol,
                     const Assumptions& assumptions) {
    if (a.size() != b.size()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    try {
        using Split = std::function<DelinearizeResult(const Expression&)>;
        const Split split = [&](const Expression& e) {
            return delinearize(e, assumptions);
        };
        const auto [da, db] = delinearized<Split>(a, b, split, split);
        if (da.size() != db.size()) {
            return false;
        }
        std::vector<Expression> differences;
        differences.reserve(da.size());
        for (std::size_t k = 0; k < da.size(); ++k) {
            differences.push_back(symbolic::sub(da[k], db[k]));
        }
        const std::string text = expression_to_map_str(differences, assumptions);
        // Declared ahead of the isl handles below, so that each return destroys them first and the
        // context last.
        IslCtx context;
        if (context.ctx == nullptr) {
            return false;
        }
        Map map = read_map(context.ctx, text);
        if (!map) {
            return false;
        }
        Set range(isl_map_range(map.release()));
        if (!range) {
            return false;
        }
        const isl_bool empty = isl_set_is_empty(range.get());
        // An empty range means that the bounds admit no iteration, as with 1 <= i <= 0, and the
        // vectors are then equal without any pair to compare.
        if (empty == isl_bool_true) {
            return true;
        }
        if (empty != isl_bool_false) {
            return false;
        }
        Space space(isl_set_get_space(range.get()));
        if (!space) {
            return false;
        }
        // Starts as the whole space, and each round of the loop adds the equation x_k = 0, so two
        // dimensions end as the single point (0, 0). Building it from the space of the range gives
        // both sets the same parameters for the subset test.
        Set zero_set(isl_set_universe(isl_space_copy(space.get())));
        const isl_size count = isl_set_dim(range.get(), isl_dim_set);
        if (!zero_set || count < 0) {
            return false;
        }
        for (isl_size k = 0; k < count; ++k) {
            Constraint c(
                isl_constraint_alloc_equality(isl_local_space_from_space(isl_space_copy(space.get()))));
            // isl passes a null argument on as a null result, so the one check below also covers a
            // failed allocation.
            c.reset(isl_constraint_set_coefficient_si(c.release(), isl_dim_set, static_cast<int>(k), 1));
            if (!c) {
                return false;
            }
            zero_set.reset(isl_set_add_constraint(zero_set.release(), c.release()));
            if (!zero_set) {
                return false;
            }
        }
        return isl_set_is_subset(range.get(), zero_set.get()) == isl_bool_true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace polyhedral

// ---- Footprint tests ----------------------------------------------------------------------------------

bool is_subset(const std::vector<Expression>& a, const std::vector<Expression>& b,
               AssumptionsBounds& bounds_a, AssumptionsBounds& bounds_b) {
    // Two accesses without indices address the same single element, so inclusion holds without
    // asking isl.
    return (a.empty() && b.empty()) || footprint_test(a, b, bounds_a, bounds_b, Footprints::Subset);
}

bool is_subset(const std::vector<Expression>& a, const std::vector<Expression>& b,
               const Assumptions& assumptions_a, const Assumptions& assumptions_b) {
    return (a.empty() && b.empty()) || footprint_test(a, b, assumptions_a, assumptions_b, Footprints::Subset);
}

bool is_disjoint(const std::vector<Expression>& a, const std::vector<Expression>& b,
                 AssumptionsBounds& bounds_a, AssumptionsBounds& bounds_b) {
    // False covers an overlap and a failed or undecided test alike, so it must not be read as
    // proof of a shared element.
    return footprint_test(a, b, bounds_a, bounds_b, Footprints::Disjoint);
}

bool is_disjoint(const std::vector<Expression>& a, const std::vector<Expression>& b,
                 const Assumptions& assumptions_a, const Assumptions& assumptions_b) {
    return footprint_test(a, b, assumptions_a, assumptions_b, Footprints::Disjoint);
}

// ---- Dependence distances -----------------------------------------------------------------------------

namespace maps {

DependenceDeltas compute_deltas_isl(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                    Symbol loop_variable, AssumptionsBounds& bounds_a,
                                    AssumptionsBounds& bounds_b) {
    try {
        const auto [da, db] = delinearized(a, b, bounds_a, bounds_b);
        if (da.size() != db.size()) {
            return undetermined();
        }
        // One position that never meets settles the matter: [i, 0] and [i, 1] stay apart through
        // the second. Testing positions singly also helps where isl cannot read one of them, since
        // the joint text would fail as a whole while another position may still give the proof.
        for (std::size_t k = 0; k < da.size(); ++k) {
            if (position_never_meets(da[k], db[k], loop_variable, bounds_a.assumptions,
                                     bounds_b.assumptions)) {
                return no_dependence();
            }
        }
        return whole_relation(da, db, loop_variable, bounds_a.assumptions, bounds_b.assumptions);
    } catch (const std::exception&) {
        return undetermined();
    }
}

DependenceDeltas dependence_deltas(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                   Symbol loop_variable, AssumptionsBounds& bounds_a,
                                   AssumptionsBounds& bounds_b) {
    // Runs first because it needs no isl context, and on the vectors as given, before any
    // splitting. It has a try block of its own so that an exception here does not prevent the isl
    // computation below.
    try {
        if (is_disjoint_monotonic(a, b, loop_variable, bounds_a.assumptions, bounds_b.assumptions)) {
            return no_dependence();
        }
    } catch (const std::exception&) {
        // Not proven here; isl may still decide.
    }
    return compute_deltas_isl(a, b, loop_variable, bounds_a, bounds_b);
}

DependenceDeltas dependence_deltas(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                   Symbol loop_variable, const Assumptions& assumptions_a,
                                   const Assumptions& assumptions_b) {
    AssumptionsBounds bounds_a(assumptions_a);
    AssumptionsBounds bounds_b(assumptions_b);
    return dependence_deltas(a, b, loop_variable, bounds_a, bounds_b);
}

bool intersects(const std::vector<Expression>& a, const std::vector<Expression>& b, Symbol loop_variable,
                const Assumptions& assumptions_a, const Assumptions& assumptions_b) {
    // An undetermined result also counts as an intersection; only a proof of independence gives
    // false.
    return !dependence_deltas(a, b, loop_variable, assumptions_a, assumptions_b).empty;
}

}  // namespace maps

}  // namespace krel::symbolic
