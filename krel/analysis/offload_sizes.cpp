#include "krel/analysis/offload_sizes.h"

#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/integer_values.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/analysis/offload_exact_reach.h"
#include "krel/analysis/type_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/type.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/bound_analysis.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/symbolic/polynomials.h"
#include "krel/symbolic/simplification.h"

namespace krel::analysis {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// The loops from the offloaded one (first) down to the node being walked.
using LoopPath = std::vector<scf::StructuredLoop*>;
// The conditions of the branches between the offloaded loop and the node, all of which hold where it runs.
using Guards = std::vector<sym::Condition>;

// One access: 1 where it runs for the sizes given, 0 where it cannot (a product of min(1, trips)), and
// one past the highest element offset it reaches where it runs.
struct Reach {
    sym::Expression runs;
    sym::Expression end;
};

bool is_small_integer(const sym::Expression& e) {
    const std::optional<std::int64_t> value = sym::int64_constant(e);
    return value.has_value() && (*value == 0 || *value == 1);
}

// Drops the bounds that only an integer type's range gives (0 and 1 excepted: an unsigned or Boolean
// value is that at least). An index bounded by nothing else has no bound here, where the type's limits
// would size a copy of 2^63 elements.
void drop_type_ranges(const StructuredKREL& function, sym::Assumptions& table) {
    for (auto& [s, facts] : table) {
        const std::string& name = s->get_name();
        if (!function.exists(name)) {
            continue;
        }
        sym::Assumption range;
        try {
            range = sym::Assumption::create(s, function.type(name));
        } catch (const std::runtime_error&) {
            continue;  // a kind without an integer range adds none
        }
        for (const sym::Expression& bound : range.lower_bounds()) {
            if (!is_small_integer(bound)) {
                facts.remove_lower_bound(bound);
            }
        }
        for (const sym::Expression& bound : range.upper_bounds()) {
            if (!is_small_integer(bound)) {
                facts.remove_upper_bound(bound);
            }
        }
    }
}

// The assumptions analysis bounds only loops that count upwards. Where the body of a loop that counts
// down runs, its index lies between the last value its steps reach above the exclusive lower bound and
// its start.
void bound_downward_loops(const LoopPath& path, sym::Assumptions& table) {
    for (scf::StructuredLoop* loop : path) {
        const auto stride = loop->stride();
        const sym::Expression lower = loop->canonical_bound_lower();
        const sym::Symbol& index = loop->indvar();
        if (stride.is_null() || !stride->is_negative() || lower.is_null() ||
            sym::atoms(loop->init()).count(index) != 0) {
            continue;
        }
        sym::Assumption& facts = table.try_emplace(index, sym::Assumption(index)).first->second;
        facts.add_upper_bound(loop->init());
        facts.tight_upper_bound(loop->init());
        const symcore::vec_basic exclusive =
            symcore::is_a<symcore::Max>(*lower) ? lower->get_args() : symcore::vec_basic{lower};
        sym::Expression least;
        for (const sym::Expression& argument : exclusive) {
            const sym::Expression inclusive = sym::add(argument, sym::one());
            facts.add_lower_bound(inclusive);
            least = least.is_null() ? inclusive : sym::max(least, inclusive);
        }
        const sym::Expression step = sym::mul(stride, sym::integer(-1));
        // init - least >= 0 wherever the body runs, so the truncating division is the floor.
        facts.tight_lower_bound(
            sym::eq(step, sym::one())
                ? least
                : sym::sub(loop->init(), sym::mul(sym::div(sym::sub(loop->init(), least), step), step)));
    }
}

class RegionReach {
public:
    // `wanted` gives the bytes of one element of each container to size.
    RegionReach(StructuredKREL& function, AnalysisManager& manager, scf::StructuredLoop& loop,
                std::map<std::string, sym::Expression> wanted)
        : function_(function), layout_(manager.get<MemoryLayoutAnalysis>()), users_(manager.get<Users>()),
          conditions_(function, true), wanted_(std::move(wanted)) {
        conditions_.run(manager);
        for (const User* user : UsersView(users_, loop).uses()) {
            if (user->use() != Use::READ) {
                written_.insert(sym::symbol(user->container()));
            }
        }
        LoopPath path;
        Guards guards;
        walk(loop, path, guards);
    }

    const std::map<std::string, std::vector<Reach>>& reaches() const { return reaches_; }
    const std::set<std::string>& unbounded() const { return unbounded_; }
    // Why an unbounded container has no bound, where a branch is the cause.
    const std::map<std::string, std::string>& reasons() const { return reasons_; }

private:
    void walk(scf::ControlFlowNode& node, LoopPath& path, Guards& guards) {
        if (node.element_type() == ElementType_IfElse) {
            // The cases are tried in order: a case runs where its condition holds and no earlier one's.
            auto& branches = static_cast<scf::IfElse&>(node);
            const std::size_t outer = guards.size();
            for (std::size_t k = 0; k < branches.size(); ++k) {
                auto [branch, condition] = branches.at(k);
                guards.resize(outer);
                for (std::size_t earlier = 0; earlier < k; ++earlier) {
                    guards.push_back(sym::Not(branches.at(earlier).second));
                }
                guards.push_back(condition);
                walk(branch, path, guards);
            }
            guards.resize(outer);
            return;
        }
        const bool is_loop =
            (node.element_type() & (ElementType_For | ElementType_Map | ElementType_Reduce)) != 0;
        if (is_loop) {
            path.push_back(&static_cast<scf::StructuredLoop&>(node));
        }
        if (node.element_type() == ElementType_Block) {
            visit_block(static_cast<scf::Block&>(node), path, guards);
        }
        for_each_child(node, [&](scf::ControlFlowNode& child) { walk(child, path, guards); });
        if (is_loop) {
            path.pop_back();
        }
    }

    void visit_block(scf::Block& block, const LoopPath& path, const Guards& guards);
    // The access of a memlet into a wanted container that the layout analysis has no record of, read
    // as the linear index it is; null, with the container unbounded and the reason, where that index
    // does not give its highest element (see linear_access).
    const MemoryAccess* unrecorded_access(const data_flow::Memlet& memlet, const std::string& container,
                                          const LoopPath& path);
    // The end of an access over the iterations where the guards hold, stated exactly (see
    // offload_exact_reach.h); null where it cannot be.
    sym::Expression exact_end(const MemoryAccess& access, const LoopPath& path, const Guards& guards,
                              const sym::SymbolSet& varying) const;
    // 0 or 1 at run time: whether the branches' conditions on the caller's values hold.
    sym::Expression arguments_allow(const Guards& guards) const;

    StructuredKREL& function_;
    MemoryLayoutAnalysis& layout_;
    Users& users_;
    AssumptionsAnalysis conditions_;
    std::map<std::string, sym::Expression> wanted_;
    // The records made for unrecorded accesses; a deque keeps their addresses.
    std::deque<MemoryAccess> linear_accesses_;
    // Those whose interval bound may lie past every element the loop touches, with the reason: only
    // their exact end sizes the copy.
    std::map<const MemoryAccess*, std::string> exact_only_;
    // Every container the loop writes, loop indices included: none is fixed while it runs.
    sym::SymbolSet written_;
    std::map<std::string, std::vector<Reach>> reaches_;
    std::set<std::string> unbounded_;
    std::map<std::string, std::string> reasons_;
};

// Bounds over the loops of one block's path, through the facts that hold in the block.
class PathBounds {
public:
    PathBounds(sym::Assumptions table, const sym::SymbolSet& symbols, const sym::SymbolSet& varying)
        : table_(std::move(table)), varying_(varying), parameters_(parameters_of(table_, symbols, varying)),
          primary_(parameters_, table_, true), fallback_(parameters_, table_, false) {}
    PathBounds(const PathBounds&) = delete;
    PathBounds& operator=(const PathBounds&) = delete;

    // Null unless the bound is finite and reads only what stays fixed while the offloaded loop runs.
    sym::Expression upper(const sym::Expression& e) { return fixed(side(e, true)); }
    sym::Expression lower(const sym::Expression& e) { return fixed(side(e, false)); }

private:
    static sym::SymbolSet parameters_of(const sym::Assumptions& table, const sym::SymbolSet& symbols,
                                        const sym::SymbolSet& varying) {
        sym::SymbolSet parameters;
        for (const auto& [s, facts] : table) {
            if (varying.count(s) == 0) {
                parameters.insert(s);
            }
        }
        for (const sym::Symbol& s : symbols) {
            if (varying.count(s) == 0) {
                parameters.insert(s);
            }
        }
        return parameters;
    }

    sym::Expression side(const sym::Expression& e, bool upper) {
        const sym::Expression tight = upper ? primary_.upper_bound(e) : primary_.lower_bound(e);
        if (!tight.is_null()) {
            return tight;
        }
        return upper ? fallback_.upper_bound(e) : fallback_.lower_bound(e);
    }

    sym::Expression fixed(const sym::Expression& bound) const {
        if (bound.is_null() || sym::has_non_finite_value(bound) || MemoryTile::is_unbounded(bound)) {
            return sym::Expression();
        }
        for (const sym::Symbol& s : sym::atoms(bound)) {
            if (varying_.count(s) != 0) {
                return sym::Expression();
            }
        }
        return bound;
    }

    sym::Assumptions table_;
    const sym::SymbolSet& varying_;
    sym::SymbolSet parameters_;
    sym::BoundAnalysis primary_;
    sym::BoundAnalysis fallback_;
};

void insert_atoms(sym::SymbolSet& into, const sym::Expression& e) {
    if (!e.is_null()) {
        const sym::SymbolSet atoms = sym::atoms(e);
        into.insert(atoms.begin(), atoms.end());
    }
}

// One past the highest element offset of an access: strides are taken as the layout gives them, the
// highest index along a stride that is a negative number being its lowest.
sym::Expression access_end(const MemoryAccess& access, PathBounds& bounds) {
    const std::vector<sym::Expression>& strides = access.layout.strides();
    if (access.layout.offset().is_null() || strides.size() != access.subset.size()) {
        return sym::Expression();
    }
    sym::Expression end = sym::add(access.layout.offset(), sym::one());
    for (std::size_t d = 0; d < strides.size(); ++d) {
        const std::optional<std::int64_t> constant = sym::int64_constant(strides[d]);
        const sym::Expression index = constant.has_value() && *constant < 0 ? bounds.lower(access.subset[d])
                                                                            : bounds.upper(access.subset[d]);
        if (index.is_null() || strides[d].is_null()) {
            return sym::Expression();
        }
        end = sym::add(end, sym::mul(strides[d], index));
    }
    return end;
}

// "k" or "[i, j]".
std::string subset_text(const std::vector<sym::Expression>& subset) {
    if (subset.size() == 1) {
        return subset.front()->__str__();
    }
    std::string text = "[";
    for (std::size_t d = 0; d < subset.size(); ++d) {
        text += (d == 0 ? "" : ", ") + subset[d]->__str__();
    }
    return text + "]";
}

// One bound that a branch puts on a loop index: index <= bound (upper) or index >= bound, the bound reading
// only what stays fixed while the offloaded loop runs.
struct IndexBound {
    sym::Symbol index;
    // coefficient * index <= limit (upper) or >= limit, the coefficient at least 1.
    std::int64_t coefficient;
    sym::Expression limit;
    bool upper;
};
// A conjunction of index bounds on top of the loops' own ranges. The iterations where a block runs are the
// union of its boxes: the highest element an access reaches there is the highest over the boxes.
using Box = std::vector<IndexBound>;

// Past this many boxes a block's branches are not followed: its accesses stay unbounded.
constexpr std::size_t kMaxBoxes = 16;

// The boxes of the branches above one block. A literal that reads no loop index says nothing about
// which iterations run the block, and one that reads what the loop writes (a value it computed) or a value
// that need not be an integer cannot be followed: all are taken to hold in every iteration, as the loop's
// own range is what the caller's arrays cover there. A literal that bounds a loop index by fixed values must
// be followed exactly, since the copy must end where the branch stops the accesses; where it cannot be, the
// block has no boxes.
class GuardBoxes {
public:
    GuardBoxes(const StructuredKREL& function, const LoopPath& path, const sym::SymbolSet& varying)
        : function_(function), varying_(varying) {
        for (const scf::StructuredLoop* loop : path) {
            indices_.insert(loop->indvar());
        }
    }

    // Empty when the boxes were made; otherwise why not.
    std::string build(const Guards& guards, std::vector<Box>& boxes) const {
        boxes.assign(1, Box{});
        for (const sym::Condition& guard : guards) {
            if (!reads_index(sym::atoms(guard))) {
                continue;
            }
            sym::ClauseList clauses;
            try {
                clauses = sym::conjunctive_normal_form(guard);
            } catch (const sym::CNFException&) {
                return unfollowed(guard);
            } catch (const std::runtime_error&) {
                return unfollowed(guard);
            }
            for (const sym::Clause& clause : clauses) {
                std::vector<Box> alternatives;
                bool free = false;
                for (const sym::Condition& literal : clause) {
                    if (kind(sym::atoms(literal)) == Kind::free) {
                        free = true;
                        break;
                    }
                }
                for (const sym::Condition& literal : clause) {
                    if (free) {
                        break;
                    }
                    // A comparison with a double bounds the index as C rounds it (i < x runs i = 2 for
                    // x = 2.5); one the copy cannot round refuses, as taking it to hold would size the
                    // copy past what the branch lets the accesses reach.
                    const std::optional<sym::Condition> integral = integer_comparison(function_, literal);
                    if (!integral.has_value()) {
                        return "a branch on " + guard->__str__() +
                               " compares a loop index with a value that need not be an integer";
                    }
                    if (sym::is_true(*integral)) {
                        free = true;
                    } else if (!sym::is_false(*integral) && !literal_boxes(*integral, alternatives)) {
                        return unfollowed(guard);
                    }
                }
                if (free) {
                    continue;
                }
                std::vector<Box> joined;
                for (const Box& box : boxes) {
                    for (const Box& alternative : alternatives) {
                        joined.push_back(box);
                        joined.back().insert(joined.back().end(), alternative.begin(), alternative.end());
                    }
                }
                if (joined.size() > kMaxBoxes) {
                    return "the branches on " + guard->__str__() + " split its iterations into more than " +
                           std::to_string(kMaxBoxes) + " ranges";
                }
                boxes = std::move(joined);
            }
        }
        return "";
    }

private:
    enum class Kind { free, bounding };

    bool reads_index(const sym::SymbolSet& atoms) const {
        for (const sym::Symbol& s : atoms) {
            if (indices_.count(s) != 0) {
                return true;
            }
        }
        return false;
    }

    // Of one literal: free where it reads no loop index or reads a value the loop writes.
    Kind kind(const sym::SymbolSet& atoms) const {
        bool index = false;
        for (const sym::Symbol& s : atoms) {
            if (indices_.count(s) != 0) {
                index = true;
            } else if (varying_.count(s) != 0) {
                return Kind::free;
            }
        }
        return index ? Kind::bounding : Kind::free;
    }

    static std::string unfollowed(const sym::Condition& guard) {
        return "a branch on " + guard->__str__() + " bounds a loop index in a way the copy cannot follow";
    }

    // coefficient * index <= limit (at_most) or >= limit, with a positive coefficient.
    static IndexBound solved(const sym::Symbol& index, std::int64_t coefficient, const sym::Expression& limit,
                             bool at_most) {
        if (coefficient > 0) {
            return {index, coefficient, limit, at_most};
        }
        return {index, -coefficient, sym::mul(sym::integer(-1), limit), !at_most};
    }

    // Adds the boxes of one literal that reads a loop index and otherwise only fixed values: one for a
    // comparison, two for an inequality (below or above). False for any other literal.
    bool literal_boxes(const sym::Condition& literal, std::vector<Box>& alternatives) const {
        sym::RelOp op = sym::RelOp::EQ;
        sym::Expression difference;
        if (!sym::extract_relational(literal, op, difference)) {
            return false;
        }
        sym::Symbol index;
        for (const sym::Symbol& s : sym::atoms(difference)) {
            if (indices_.count(s) != 0) {
                if (!index.is_null()) {
                    return false;
                }
                index = s;
            }
        }
        if (index.is_null()) {
            return false;
        }
        const sym::AffineDecomposition affine = sym::affine_decomposition(difference, index);
        const std::optional<std::int64_t> coefficient =
            affine.success ? sym::int64_constant(affine.coefficient) : std::nullopt;
        // A coefficient past 32 bits is left alone: its products with the loop's ends could overflow.
        if (!coefficient.has_value() || *coefficient == 0 || *coefficient > (std::int64_t{1} << 31) ||
            *coefficient < -(std::int64_t{1} << 31)) {
            return false;
        }
        // difference = coefficient * index + offset: the literal compares coefficient * index with -offset.
        const sym::Expression limit = sym::mul(sym::integer(-1), affine.offset);
        const sym::Expression below = sym::sub(limit, sym::one());
        const sym::Expression above = sym::add(limit, sym::one());
        switch (op) {
        case sym::RelOp::LT:
            alternatives.push_back({solved(index, *coefficient, below, true)});
            return true;
        case sym::RelOp::LE:
            alternatives.push_back({solved(index, *coefficient, limit, true)});
            return true;
        case sym::RelOp::GT:
            alternatives.push_back({solved(index, *coefficient, above, false)});
            return true;
        case sym::RelOp::GE:
            alternatives.push_back({solved(index, *coefficient, limit, false)});
            return true;
        case sym::RelOp::EQ:
            alternatives.push_back(
                {solved(index, *coefficient, limit, true), solved(index, *coefficient, limit, false)});
            return true;
        case sym::RelOp::NE:
            alternatives.push_back({solved(index, *coefficient, below, true)});
            alternatives.push_back({solved(index, *coefficient, above, false)});
            return true;
        }
        return false;
    }

    const StructuredKREL& function_;
    sym::SymbolSet indices_;
    const sym::SymbolSet& varying_;
};

// Narrows the range of every index the box bounds to the box, in the facts that size the accesses: the
// loop's exact first and last value (its tight bounds) become the tightest of those and the box's
// bounds. `ranges` receives the narrowed first and last value of each. Only a loop that steps by 1 or -1
// runs every index of the narrowed range; any other, or one without exact ends, gives the reason.
std::string narrow_to_box(const Box& box, const LoopPath& path, sym::Assumptions& table,
                          std::vector<std::pair<sym::Expression, sym::Expression>>& ranges) {
    sym::SymbolSet narrowed;
    for (const IndexBound& first : box) {
        if (!narrowed.insert(first.index).second) {
            continue;
        }
        const std::string& name = first.index->get_name();
        const auto stride = [&]() -> symcore::RCP<const symcore::Integer> {
            for (const scf::StructuredLoop* loop : path) {
                if (sym::eq(loop->indvar(), first.index)) {
                    return loop->stride();
                }
            }
            return symcore::RCP<const symcore::Integer>();
        }();
        if (stride.is_null() || (!stride->is_one() && !stride->is_minus_one())) {
            return "a branch bounds " + name + ", whose loop does not step by 1 or -1";
        }
        const auto found = table.find(first.index);
        if (found == table.end() || found->second.tight_lower_bound().is_null() ||
            found->second.tight_upper_bound().is_null()) {
            return "a branch bounds " + name + ", whose loop has no exact first and last value";
        }
        sym::Assumption& facts = found->second;
        const sym::Expression first_value = facts.tight_lower_bound();
        const sym::Expression last_value = facts.tight_upper_bound();
        sym::Expression lower = first_value;
        sym::Expression upper = last_value;
        for (const IndexBound& bound : box) {
            if (!sym::eq(bound.index, first.index)) {
                continue;
            }
            const sym::Expression c = sym::integer(bound.coefficient);
            // c * index <= t: index <= floor(t / c). The division truncates, so it is taken over what
            // lies above the first value, c - 1 added: exact where an index meets the bound, and below
            // the first value (an empty range) where none does. Likewise from above for index >= ceil(t / c).
            const sym::Expression value =
                bound.coefficient == 1 ? bound.limit
                : bound.upper
                    ? sym::add(sym::sub(first_value, sym::one()),
                               sym::div(sym::add(sym::sub(bound.limit, sym::mul(c, first_value)), c), c))
                    : sym::sub(sym::add(last_value, sym::one()),
                               sym::div(sym::add(sym::sub(sym::mul(c, last_value), bound.limit), c), c));
            if (bound.upper) {
                upper = sym::min(upper, value);
                facts.add_upper_bound(value);
            } else {
                lower = sym::max(lower, value);
                facts.add_lower_bound(value);
            }
        }
        facts.tight_lower_bound(lower);
        facts.tight_upper_bound(upper);
        ranges.emplace_back(lower, upper);
    }
    return "";
}

// The container of the access node at either end of the memlet, "" where neither end is one.
std::string accessed_container(const data_flow::Memlet& memlet) {
    if (const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src())) {
        return source->data();
    }
    if (const auto* destination = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst())) {
        return destination->data();
    }
    return "";
}

// Whether the highest value of a linear index over the loops of the path is the sum of its summands'
// highest values: each summand is a fixed factor times at most one loop index, no two summands read the
// same index, and the range of every index it reads reads no other loop's index, so that the iterations
// form a box and every summand reaches its highest value at once. Interval bounds of any other form may
// lie above every element the loop touches, and a copy that long would run past the caller's array.
std::string summands_refusal(const sym::Expression& index, const LoopPath& path,
                             const sym::SymbolSet& written) {
    sym::SymbolSet indices;
    for (const scf::StructuredLoop* loop : path) {
        indices.insert(loop->indvar());
    }
    const symcore::vec_basic summands =
        symcore::is_a<symcore::Add>(*index) ? index->get_args() : symcore::vec_basic{index};
    sym::SymbolSet read;
    for (const sym::Expression& summand : summands) {
        sym::Symbol one;
        for (const sym::Symbol& s : sym::atoms(summand)) {
            if (indices.count(s) != 0) {
                if (!one.is_null()) {
                    return "reads two loop indices in one term";
                }
                one = s;
            } else if (written.count(s) != 0) {
                return "reads " + s->get_name() + ", which the loop writes";
            }
        }
        if (one.is_null()) {
            continue;
        }
        const sym::Polynomial polynomial = sym::polynomial(summand, {one});
        const sym::AffineCoefficients coefficients =
            polynomial.is_null() ? sym::AffineCoefficients() : sym::affine_coefficients(polynomial);
        const auto factor = coefficients.find(one);
        const auto constant = coefficients.find(sym::affine_constant_key());
        if (factor == coefficients.end() || sym::atoms(factor->second).count(one) != 0 ||
            (constant != coefficients.end() && !sym::eq(constant->second, sym::zero()))) {
            return "is not affine in " + one->get_name();
        }
        if (!read.insert(one).second) {
            return "reads " + one->get_name() + " in more than one term";
        }
    }
    for (const scf::StructuredLoop* loop : path) {
        if (read.count(loop->indvar()) == 0) {
            continue;
        }
        sym::SymbolSet header = sym::atoms(loop->init());
        const sym::SymbolSet condition = sym::atoms(loop->condition());
        header.insert(condition.begin(), condition.end());
        for (const sym::Symbol& s : header) {
            if (!sym::eq(s, loop->indvar()) && indices.count(s) != 0) {
                return "reads " + loop->indvar()->get_name() + ", whose range depends on " + s->get_name();
            }
        }
    }
    return "";
}

// The index is read as written first: a factor the simplifier put in place of a container
// (4*i*(1 + n/2)) is one fixed factor there, two terms of i once expanded.
std::string linear_index_refusal(const sym::Expression& index, const LoopPath& path,
                                 const sym::SymbolSet& written) {
    if (summands_refusal(index, path, written).empty()) {
        return "";
    }
    return summands_refusal(sym::expand(index), path, written);
}

// Why the interval bound of a recorded access may lie past every element it touches, so that only its
// exact end may size the copy: a loop of the path whose range reads another one's index (a triangle: the
// highest row and the longest row need not meet), or an element offset whose terms do not reach their
// highest values at once. Empty where the interval bound is exact: each summand of the offset reads at
// most one index, the loops form a box. An offset of strides the layout does not state is taken as given.
std::string interval_refusal(const std::string& container, const MemoryAccess& access, const LoopPath& path) {
    sym::SymbolSet indices;
    for (const scf::StructuredLoop* loop : path) {
        indices.insert(loop->indvar());
    }
    for (const scf::StructuredLoop* loop : path) {
        sym::SymbolSet header = sym::atoms(loop->init());
        const sym::SymbolSet condition = sym::atoms(loop->condition());
        header.insert(condition.begin(), condition.end());
        for (const sym::Symbol& s : header) {
            if (!sym::eq(s, loop->indvar()) && indices.count(s) != 0) {
                return container + " is accessed inside loop " + loop->indvar()->get_name() +
                       ", whose range depends on " + s->get_name();
            }
        }
    }
    const std::vector<sym::Expression>& strides = access.layout.strides();
    if (access.layout.offset().is_null() || strides.size() != access.subset.size()) {
        return "";
    }
    sym::Expression offset = access.layout.offset();
    for (std::size_t d = 0; d < strides.size(); ++d) {
        if (strides[d].is_null() || MemoryTile::is_unbounded(strides[d])) {
            return "";
        }
        offset = sym::add(offset, sym::mul(strides[d], access.subset[d]));
    }
    // What the loop writes is the interval bounds' to judge (they bound it by facts the loop keeps fixed,
    // or not at all).
    const std::string why = linear_index_refusal(offset, path, sym::SymbolSet());
    return why.empty() ? "" : container + " is accessed at element " + offset->__str__() + ", which " + why;
}

const MemoryAccess* RegionReach::unrecorded_access(const data_flow::Memlet& memlet,
                                                   const std::string& container, const LoopPath& path) {
    const auto unbounded = [&](const std::string& why) -> const MemoryAccess* {
        unbounded_.insert(container);
        reasons_.try_emplace(container, container + " is accessed " + why);
        return nullptr;
    };
    const types::IType& base = memlet.base_type();
    const auto* pointer = dynamic_cast<const types::Pointer*>(&base);
    if (pointer == nullptr || !pointer->has_pointee_type() ||
        pointer->pointee_type().type_id() != types::TypeID::Scalar || memlet.subset().size() != 1) {
        return unbounded("through a view whose extent the copy cannot follow");
    }
    const sym::Expression element = types::get_contiguous_element_size(pointer->pointee_type(), true);
    if (element.is_null() || !sym::eq(element, wanted_.at(container))) {
        return unbounded("as elements of another size than its own");
    }
    const sym::Expression& index = memlet.subset().front();
    const std::string why = linear_index_refusal(index, path, written_);
    linear_accesses_.push_back(MemoryAccess{
        container, {index}, math::tensor::TensorLayout({MemoryTile::unbounded()}, {}, sym::zero()), false});
    if (!why.empty()) {
        exact_only_.emplace(&linear_accesses_.back(),
                            container + " is accessed at " + index->__str__() + ", which " + why);
    }
    return &linear_accesses_.back();
}

sym::Expression RegionReach::exact_end(const MemoryAccess& access, const LoopPath& path, const Guards& guards,
                                       const sym::SymbolSet& varying) const {
    if (exact_only_.count(&access) != 0) {
        return exact_linear_end(function_, path, guards, varying, access.subset.front());
    }
    // The element offset of a recorded access, which isl reads where its strides are numbers; rows of
    // a length fixed while the loop runs by their highest index tuple.
    const std::vector<sym::Expression>& strides = access.layout.strides();
    if (access.layout.offset().is_null() || strides.size() != access.subset.size()) {
        return sym::Expression();
    }
    sym::Expression offset = access.layout.offset();
    bool numbers = true;
    for (std::size_t d = 0; d < strides.size(); ++d) {
        if (strides[d].is_null() || MemoryTile::is_unbounded(strides[d])) {
            return sym::Expression();
        }
        numbers = numbers && sym::int64_constant(strides[d]).has_value();
        offset = sym::add(offset, sym::mul(strides[d], access.subset[d]));
    }
    if (!numbers) {
        const sym::Expression rows = exact_rows_end(function_, path, guards, varying, access.subset,
                                                    access.layout.shape(), strides, access.layout.offset());
        if (!rows.is_null()) {
            return rows;
        }
    }
    return exact_linear_end(function_, path, guards, varying, offset);
}

// 1 where the integers satisfy `difference op 0`, 0 where they do not.
sym::Expression comparison_holds(sym::RelOp op, const sym::Expression& difference) {
    // 1 where the integer e is at least 1.
    const auto positive = [](const sym::Expression& e) {
        return sym::min(sym::one(), sym::max(sym::zero(), e));
    };
    const sym::Expression negated = sym::mul(sym::integer(-1), difference);
    const sym::Expression nonzero = sym::min(sym::one(), sym::max(difference, negated));
    switch (op) {
    case sym::RelOp::LT:
        return positive(negated);
    case sym::RelOp::LE:
        return positive(sym::add(negated, sym::one()));
    case sym::RelOp::GT:
        return positive(difference);
    case sym::RelOp::GE:
        return positive(sym::add(difference, sym::one()));
    case sym::RelOp::EQ:
        return sym::sub(sym::one(), nonzero);
    case sym::RelOp::NE:
        return nonzero;
    }
    return sym::Expression();
}

// A branch whose condition reads only the caller's values decides for the whole loop whether the accesses
// under it run: where it fails the caller's arrays may hold none of the elements they would reach (`if
// (m > 0)` around A[i*m] with A empty for m = 0), so the accesses count only where it holds. Each clause
// of the conditions made only of integer comparisons of arguments the program never assigns gives its
// factor; any other clause is taken to hold (the loop's own range is then what the caller's arrays
// cover). Arguments only: a value the program assigns could change between the copies a host loop keeps
// around its kernels and the kernels themselves.
sym::Expression RegionReach::arguments_allow(const Guards& guards) const {
    const auto literal_holds = [&](const sym::Condition& literal) -> sym::Expression {
        for (const sym::Symbol& s : sym::atoms(literal)) {
            if (!function_.is_argument(s->get_name()) || users_.num_writes(s->get_name()) != 0) {
                return sym::Expression();
            }
        }
        const std::optional<sym::Condition> integral = integer_comparison(function_, literal);
        if (!integral.has_value()) {
            return sym::Expression();
        }
        if (sym::is_true(*integral)) {
            return sym::one();
        }
        if (sym::is_false(*integral)) {
            return sym::zero();
        }
        sym::RelOp op = sym::RelOp::EQ;
        sym::Expression difference;
        return sym::extract_relational(*integral, op, difference) ? comparison_holds(op, difference)
                                                                  : sym::Expression();
    };
    sym::Expression allow = sym::one();
    for (const sym::Condition& guard : guards) {
        sym::ClauseList clauses;
        try {
            clauses = sym::conjunctive_normal_form(guard);
        } catch (const sym::CNFException&) {
            continue;
        } catch (const std::runtime_error&) {
            continue;
        }
        for (const sym::Clause& clause : clauses) {
            sym::Expression any;
            for (const sym::Condition& literal : clause) {
                const sym::Expression holds = literal_holds(literal);
                if (holds.is_null()) {
                    any = sym::Expression();
                    break;
                }
                any = any.is_null() ? holds : sym::max(any, holds);
            }
            if (!any.is_null()) {
                allow = sym::mul(allow, any);
            }
        }
    }
    return allow;
}

void RegionReach::visit_block(scf::Block& block, const LoopPath& path, const Guards& guards) {
    std::vector<const MemoryAccess*> accesses;
    sym::SymbolSet symbols;
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        const MemoryAccess* access = layout_.access(memlet);
        if (access == nullptr) {
            // A linear index the layout could not split into dimensions (i*m where m may be 0 outside
            // the inner loops, j - 1 under a branch on j) still gives its highest element.
            const std::string container = accessed_container(memlet);
            if (wanted_.count(container) == 0 || unbounded_.count(container) != 0) {
                continue;
            }
            access = unrecorded_access(memlet, container, path);
        }
        if (access == nullptr || wanted_.count(access->container) == 0) {
            continue;
        }
        accesses.push_back(access);
        for (const sym::Expression& index : access->subset) {
            insert_atoms(symbols, index);
        }
        insert_atoms(symbols, access->layout.offset());
        for (const sym::Expression& stride : access->layout.strides()) {
            insert_atoms(symbols, stride);
        }
    }
    if (accesses.empty()) {
        return;
    }
    const sym::Expression allow = arguments_allow(guards);
    sym::SymbolSet varying = written_;
    for (scf::StructuredLoop* loop : path) {
        symbols.insert(loop->indvar());
        varying.insert(loop->indvar());
        insert_atoms(symbols, loop->num_iterations());
    }
    // An access that interval bounds cannot size, or under branches the boxes cannot follow, counts by its
    // exact end, which holds 0 where it does not run; one without is unbounded, with the reason.
    std::map<const MemoryAccess*, sym::Expression> exact;
    const auto exactly = [&](const MemoryAccess* access, const std::string& why) {
        auto found = exact.find(access);
        if (found == exact.end()) {
            found = exact.emplace(access, exact_end(*access, path, guards, varying)).first;
        }
        if (found->second.is_null()) {
            unbounded_.insert(access->container);
            reasons_.try_emplace(access->container, why);
        } else {
            reaches_[access->container].push_back({allow, found->second});
        }
    };
    std::vector<Box> boxes;
    if (const std::string why = GuardBoxes(function_, path, varying).build(guards, boxes); !why.empty()) {
        for (const MemoryAccess* access : accesses) {
            exactly(access, access->container + " is accessed where " + why);
        }
        return;
    }
    if (boxes.empty()) {
        // No iteration takes the branches (i == 2.5): the accesses reach nothing.
        for (const MemoryAccess* access : accesses) {
            reaches_[access->container].push_back({sym::zero(), sym::zero()});
        }
        return;
    }
    for (const Box& box : boxes) {
        for (const IndexBound& bound : box) {
            insert_atoms(symbols, bound.limit);
        }
    }
    sym::Assumptions table = conditions_.reachable_full_table(block, symbols);
    drop_type_ranges(function_, table);
    bound_downward_loops(path, table);

    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const Box& box = boxes[b];
        // The last box takes the table itself: most blocks have one box, and the copy is not free.
        sym::Assumptions narrowed = b + 1 == boxes.size() ? std::move(table) : table;
        std::vector<std::pair<sym::Expression, sym::Expression>> ranges;
        if (const std::string why = narrow_to_box(box, path, narrowed, ranges); !why.empty()) {
            for (const MemoryAccess* access : accesses) {
                exactly(access, access->container + " is accessed where " + why);
            }
            return;
        }
        PathBounds bounds(std::move(narrowed), symbols, varying);

        // The offloaded loop's own factor applies to every access; the inner loops' only below them. A
        // trip count that varies with an outer index counts by its largest value, and one without a bound
        // as 1. A range a branch narrowed counts the same way: the box may hold no iteration at all.
        sym::Expression runs = allow;
        for (std::size_t k = 1; k < path.size(); ++k) {
            const sym::Expression trips = path[k]->num_iterations();
            const sym::Expression most = trips.is_null() ? sym::Expression() : bounds.upper(trips);
            if (!most.is_null()) {
                runs = sym::mul(runs, sym::min(sym::one(), most));
            }
        }
        for (const auto& [first, last] : ranges) {
            const sym::Expression most = bounds.upper(sym::add(sym::sub(last, first), sym::one()));
            if (most.is_null()) {
                for (const MemoryAccess* access : accesses) {
                    exactly(access, access->container +
                                        " is accessed where a branch narrows a loop's range to one whose "
                                        "length has no bound");
                }
                return;
            }
            runs = sym::mul(runs, sym::min(sym::one(), sym::max(sym::zero(), most)));
        }
        for (const MemoryAccess* access : accesses) {
            const auto interval_only = exact_only_.find(access);
            const std::string why = interval_only != exact_only_.end()
                                        ? interval_only->second
                                        : interval_refusal(access->container, *access, path);
            if (!why.empty()) {
                exactly(access, why);
                continue;
            }
            const sym::Expression end = access_end(*access, bounds);
            if (end.is_null()) {
                exactly(access, access->container + " is accessed at " + subset_text(access->subset) +
                                    ", which has no bound the loop keeps fixed");
            } else {
                reaches_[access->container].push_back({runs, end});
            }
        }
    }
}

// max over the reaches of runs · end, those that run under one factor folded first.
sym::Expression furthest(const std::vector<Reach>& reaches) {
    std::vector<Reach> by_factor;
    for (const Reach& reach : reaches) {
        bool folded = false;
        for (Reach& known : by_factor) {
            if (sym::eq(known.runs, reach.runs)) {
                known.end = sym::max(known.end, reach.end);
                folded = true;
                break;
            }
        }
        if (!folded) {
            by_factor.push_back(reach);
        }
    }
    sym::Expression result;
    for (const Reach& reach : by_factor) {
        const sym::Expression term =
            sym::eq(reach.runs, sym::one()) ? reach.end : sym::mul(reach.runs, reach.end);
        result = result.is_null() ? term : sym::max(result, term);
    }
    return result;
}

}  // namespace

OffloadSizes offload_sizes(AnalysisManager& manager, scf::StructuredLoop& loop,
                           const std::map<std::string, RegionArgument>& arguments) {
    StructuredKREL& function = manager.function();
    auto& arguments_analysis = manager.get<ArgumentsAnalysis>();
    const TypeAnalysis types(function, &loop, manager);

    OffloadSizes result;
    // The containers sized by their accesses, with the bytes of one element.
    std::map<std::string, sym::Expression> tiled;
    for (const auto& [name, argument] : arguments) {
        if (!argument.is_ptr) {
            continue;
        }
        sym::Expression allocated;
        if (arguments_analysis.allocation_size(manager, name, allocated) ==
            ArgumentsAnalysis::Allocation::sized) {
            result.bytes.emplace(name, allocated);
            continue;
        }
        const types::IType* type = types.get_outer_type(name);
        const sym::Expression element =
            type == nullptr ? sym::Expression() : types::get_contiguous_element_size(*type, true);
        if (element.is_null()) {
            result.unbounded = name;
            result.reason = "the elements of " + name + " have no known size";
            return result;
        }
        tiled.emplace(name, element);
    }
    if (tiled.empty()) {
        return result;
    }
    const RegionReach reach(function, manager, loop, tiled);
    const sym::Expression trips = sym::simplify(loop.num_iterations());
    const sym::Expression runs = sym::min(sym::one(), trips);
    for (const auto& [name, element] : tiled) {
        const auto found = reach.reaches().find(name);
        if (reach.unbounded().count(name) != 0 || found == reach.reaches().end()) {
            result.unbounded = name;
            const auto reason = reach.reasons().find(name);
            if (reason != reach.reasons().end()) {
                result.reason = reason->second;
            }
            return result;
        }
        // A map that touches one element per iteration from the first on needs no factor of its own:
        // its count is 0 when it does not run.
        const sym::Expression reached = sym::simplify(sym::max(sym::zero(), furthest(found->second)));
        const sym::Expression elements_touched = sym::eq(reached, trips) ? reached : sym::mul(runs, reached);
        result.bytes.emplace(name, sym::simplify(sym::mul(element, elements_touched)));
    }
    return result;
}

}  // namespace krel::analysis
