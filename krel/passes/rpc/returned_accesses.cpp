#include "krel/passes/rpc/returned_accesses.h"

#include <cstddef>
#include <functional>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/tensor.h"
#include "krel/ir/types/type.h"
#include "krel/remote/http_transport.h"
#include "krel/symbolic/bound_analysis.h"
#include "krel/symbolic/simplification.h"

namespace krel::transformations {

namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using analysis::MemoryLayoutAnalysis;
using analysis::MemoryTile;

// Lowest and highest index per dimension, or, where the two programs index a container differently,
// the one dimension of its linear element offsets.
struct Span {
    std::vector<sym::Expression> low;
    std::vector<sym::Expression> high;
};

bool same_index_space(const MemoryTile& a, const MemoryTile& b) {
    const auto& first = a.layout.shape();
    const auto& second = b.layout.shape();
    if (first.size() != second.size() || a.min_subset.size() != b.min_subset.size()) {
        return false;
    }
    for (std::size_t i = 1; i < first.size(); ++i) {
        if (first[i].is_null() || second[i].is_null() || !sym::eq(first[i], second[i])) {
            return false;
        }
    }
    return true;
}

// The linear offsets of the tile's first and last element; null sides where a bound is unknown.
Span linear_span(const MemoryTile& tile) {
    const math::tensor::TensorLayout& layout = tile.layout;
    const std::vector<sym::Expression> strides =
        layout.strides().empty() ? layout.linear_strides() : layout.strides();
    sym::Expression low = layout.offset();
    sym::Expression high = layout.offset();
    for (std::size_t d = 0; d < tile.min_subset.size() && !low.is_null(); ++d) {
        if (d >= strides.size() || strides[d].is_null() || tile.min_subset[d].is_null() ||
            tile.max_subset[d].is_null() || MemoryTile::is_unbounded(strides[d])) {
            return {{sym::Expression()}, {sym::Expression()}};
        }
        low = sym::add(low, sym::mul(strides[d], tile.min_subset[d]));
        high = sym::add(high, sym::mul(strides[d], tile.max_subset[d]));
    }
    if (low.is_null()) {
        return {{sym::Expression()}, {sym::Expression()}};
    }
    return {{sym::simplify(sym::expand(low))}, {sym::simplify(sym::expand(high))}};
}

// Past this many steps of lifting the extrema of one expression, the rest is taken as it is.
constexpr int lift_budget = 256;

bool is_extremum(const sym::Expression& e) {
    return symcore::is_a<symcore::Min>(*e) || symcore::is_a<symcore::Max>(*e);
}

// The expression with its minima and maxima lifted above sums and integer multiples (x + min(a, b) is
// min(x + a, x + b); -min(a, b) is max(-a, -b)), so that a comparison can take them term by term. Each call
// spends from `budget`; once it is spent the rest stays as it is (a comparison then proves less).
sym::Expression lift_extrema(const sym::Expression& e, int& budget) {
    if (--budget < 0) {
        return e;
    }
    const auto rebuild = [&](const sym::Expression& extremum, bool flip, const auto& each) {
        const bool is_min = symcore::is_a<symcore::Min>(*extremum) != flip;
        sym::Expression folded;
        for (const sym::Expression& term : extremum->get_args()) {
            const sym::Expression lifted = lift_extrema(each(term), budget);
            folded = folded.is_null() ? lifted : is_min ? sym::min(folded, lifted) : sym::max(folded, lifted);
        }
        return folded;
    };
    if (symcore::is_a<symcore::Add>(*e)) {
        for (const sym::Expression& term : e->get_args()) {
            const sym::Expression lifted = lift_extrema(term, budget);
            if (is_extremum(lifted)) {
                const sym::Expression rest = sym::sub(e, term);
                return rebuild(lifted, false, [&](const sym::Expression& t) { return sym::add(rest, t); });
            }
        }
    } else if (symcore::is_a<symcore::Mul>(*e)) {
        const auto& product = symcore::down_cast<const symcore::Mul&>(*e);
        const symcore::vec_basic factors = e->get_args();
        if (factors.size() == 2 && symcore::is_a<symcore::Integer>(*product.get_coef())) {
            const sym::Expression coefficient = product.get_coef();
            const sym::Expression other = sym::eq(factors[0], coefficient) ? factors[1] : factors[0];
            const sym::Expression lifted = lift_extrema(other, budget);
            if (is_extremum(lifted)) {
                const bool negative = symcore::down_cast<const symcore::Integer&>(*coefficient).is_negative();
                return rebuild(lifted, negative,
                               [&](const sym::Expression& t) { return sym::mul(coefficient, t); });
            }
        }
    }
    return e;
}

// What holds wherever an access happens: its indices lie in its tile, so every dimension's lowest index is
// at most its highest. Each such inequality that splits into affine pieces (a maximum on the left, a
// minimum on the right) becomes a constraint of every symbol it names: an access inside a loop over n
// happens only where n >= 1.
void add_lifted_fact(const sym::Expression& low, const sym::Expression& high, sym::Assumptions& table) {
    if (symcore::is_a<symcore::Max>(*low)) {
        for (const sym::Expression& term : low->get_args()) {
            add_lifted_fact(term, high, table);
        }
        return;
    }
    if (symcore::is_a<symcore::Min>(*high)) {
        for (const sym::Expression& term : high->get_args()) {
            add_lifted_fact(low, term, table);
        }
        return;
    }
    if (symcore::is_a<symcore::Min>(*low) || symcore::is_a<symcore::Max>(*high)) {
        return;  // one of several terms holds: no constraint of its own
    }
    const sym::Expression constraint = sym::simplify(sym::expand(sym::sub(low, high)));
    if (symcore::is_a_Number(*constraint)) {
        return;
    }
    for (const sym::Symbol& s : sym::atoms(constraint)) {
        auto entry = table.try_emplace(s, sym::Assumption(s)).first;
        entry->second.add_constraint(constraint);
    }
}

void add_nonempty_fact(const sym::Expression& low, const sym::Expression& high, sym::Assumptions& table) {
    if (low.is_null() || high.is_null() || MemoryTile::is_unbounded(low) || MemoryTile::is_unbounded(high)) {
        return;
    }
    int budget = lift_budget;
    add_lifted_fact(lift_extrema(low, budget), lift_extrema(high, budget), table);
}

sym::Assumptions facts_of_tile(sym::Assumptions table, const MemoryTile& returned) {
    for (std::size_t d = 0; d < returned.min_subset.size() && d < returned.max_subset.size(); ++d) {
        add_nonempty_fact(returned.min_subset[d], returned.max_subset[d], table);
    }
    return table;
}

class HullCheck {
public:
    // Compares over the table, every symbol bounded by its facts.
    explicit HullCheck(sym::Assumptions table) : table_(std::move(table)), analysis_(none_, table_, false) {}

    // a <= b for every value of the function's parameters the assumptions allow. A minimum is at most b
    // where one of its terms is, a maximum where all are, and the other way round on the right.
    bool at_most(const sym::Expression& a, const sym::Expression& b) {
        if (a.is_null() || b.is_null() || MemoryTile::is_unbounded(a) || MemoryTile::is_unbounded(b)) {
            return false;
        }
        int budget = lift_budget;
        return lifted_at_most(lift_extrema(a, budget), lift_extrema(b, budget));
    }

    // Every side of `returned` is shown inside `own`: per dimension where both index the container
    // alike, else in linear offsets.
    bool within(const MemoryTile& returned, const MemoryTile& own) {
        Span theirs{returned.min_subset, returned.max_subset};
        Span ours{own.min_subset, own.max_subset};
        if (!same_index_space(returned, own)) {
            theirs = linear_span(returned);
            ours = linear_span(own);
        }
        for (std::size_t d = 0; d < theirs.low.size(); ++d) {
            if (!at_most(ours.low[d], theirs.low[d]) || !at_most(theirs.high[d], ours.high[d])) {
                return false;
            }
        }
        return true;
    }

private:
    bool lifted_at_most(const sym::Expression& a, const sym::Expression& b) {
        const sym::Expression difference = sym::simplify(sym::expand(sym::sub(b, a)));
        if (symcore::is_a<symcore::Integer>(*difference)) {
            return !symcore::down_cast<const symcore::Integer&>(*difference).is_negative();
        }
        if (symcore::is_a<symcore::Min>(*a) || symcore::is_a<symcore::Max>(*a)) {
            const bool any = symcore::is_a<symcore::Min>(*a);
            for (const sym::Expression& term : a->get_args()) {
                if (lifted_at_most(term, b) == any) {
                    return any;
                }
            }
            return !any;
        }
        if (symcore::is_a<symcore::Min>(*b) || symcore::is_a<symcore::Max>(*b)) {
            const bool any = symcore::is_a<symcore::Max>(*b);
            for (const sym::Expression& term : b->get_args()) {
                if (lifted_at_most(a, term) == any) {
                    return any;
                }
            }
            return !any;
        }
        const sym::Expression lower = analysis_.lower_bound(difference);
        return !lower.is_null() && symcore::is_a<symcore::Integer>(*lower) &&
               !symcore::down_cast<const symcore::Integer&>(*lower).is_negative();
    }

    const sym::SymbolSet none_;
    const sym::Assumptions table_;
    sym::BoundAnalysis analysis_;
};

// The memlets of the program that select elements of the container through an access node, in program
// order. One without a subset hands the whole container on (to a library node, say): what reads it there
// is sized by the node's own parameters, which this check does not judge.
using Accesses = std::vector<std::pair<const scf::Block*, const data_flow::Memlet*>>;

Accesses memlets_of(scf::ControlFlowNode& node, const std::string& container) {
    Accesses found;
    std::function<void(scf::ControlFlowNode&)> walk = [&](scf::ControlFlowNode& current) {
        if (current.element_type() == ElementType_Block) {
            for (const data_flow::Memlet& memlet : static_cast<scf::Block&>(current).dataflow().edges()) {
                if (memlet.subset().empty()) {
                    continue;
                }
                const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
                const auto* destination = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
                if ((source != nullptr && source->data() == container) ||
                    (destination != nullptr && destination->data() == container)) {
                    found.emplace_back(static_cast<const scf::Block*>(&current), &memlet);
                }
            }
        }
        analysis::for_each_child(current, walk);
    };
    walk(node);
    return found;
}

std::string expression_text(const sym::Expression& e) {
    return e.is_null() ? std::string("?") : e->__str__();
}

std::string access_text(const std::string& container, const data_flow::Memlet& memlet) {
    std::string text = container + "[";
    for (std::size_t d = 0; d < memlet.subset().size(); ++d) {
        text += (d == 0 ? "" : ", ") + expression_text(memlet.subset()[d]);
    }
    return text + "] (memlet #" + std::to_string(memlet.element_id()) + ")";
}

// The linear element offset the memlet selects, from its subset and base type (an array's extents, a
// pointer's pointee, a tensor's layout); null for a type whose elements cannot be counted.
sym::Expression linear_offset(const data_flow::Memlet& memlet) {
    const std::vector<sym::Expression>& subset = memlet.subset();
    const types::IType* type = &memlet.base_type();
    std::vector<sym::Expression> shape;
    if (type->type_id() == types::TypeID::Tensor) {
        const auto& tensor = static_cast<const types::Tensor&>(*type);
        const math::tensor::TensorLayout layout(tensor.shape(), tensor.strides(), tensor.offset());
        const std::vector<sym::Expression> strides =
            layout.strides().empty() ? layout.linear_strides() : layout.strides();
        if (strides.size() != subset.size() || layout.offset().is_null()) {
            return {};
        }
        sym::Expression offset = layout.offset();
        for (std::size_t d = 0; d < subset.size(); ++d) {
            offset = sym::add(offset, sym::mul(strides[d], subset[d]));
        }
        return sym::simplify(sym::expand(offset));
    }
    if (type->type_id() == types::TypeID::Pointer) {
        const auto& pointer = static_cast<const types::Pointer&>(*type);
        if (!pointer.has_pointee_type()) {
            return {};
        }
        shape.push_back(sym::Expression());
        type = &pointer.pointee_type();
    }
    while (type->type_id() == types::TypeID::Array) {
        const auto& array = static_cast<const types::Array&>(*type);
        shape.push_back(array.num_elements());
        type = &array.element_type();
    }
    if (type->type_id() != types::TypeID::Scalar || shape.size() != subset.size()) {
        return {};
    }
    sym::Expression offset = sym::zero();
    sym::Expression stride = sym::one();
    for (std::size_t d = subset.size(); d-- > 0;) {
        offset = sym::add(offset, sym::mul(stride, subset[d]));
        if (d > 0) {
            if (shape[d].is_null()) {
                return {};
            }
            stride = sym::mul(stride, shape[d]);
        }
    }
    return sym::simplify(sym::expand(offset));
}

// The lowest and highest index one access selects over the whole run, in the function's parameters, per
// dimension of `indices`, with the table the bounds came from and the facts that hold where the access
// happens: every loop around it runs, so each loop's lowest index is at most its highest.
struct AccessRange {
    Span span;
    sym::Assumptions table;
};

AccessRange access_range(const analysis::AssumptionsAnalysis& assumptions, const scf::Block& block,
                         const std::vector<sym::Expression>& indices) {
    AccessRange range;
    sym::SymbolSet mentioned;
    for (const sym::Expression& index : indices) {
        if (index.is_null()) {
            return {{{sym::Expression()}, {sym::Expression()}}, {}};
        }
        const sym::SymbolSet atoms = sym::atoms(index);
        mentioned.insert(atoms.begin(), atoms.end());
    }
    range.table = assumptions.reachable_full_table(block, mentioned);
    {
        sym::BoundAnalysis tight(assumptions.parameters(), range.table, true);
        sym::BoundAnalysis loose(assumptions.parameters(), range.table, false);
        for (const sym::Expression& index : indices) {
            const sym::Expression low = tight.lower_bound(index);
            const sym::Expression high = tight.upper_bound(index);
            range.span.low.push_back(low.is_null() ? loose.lower_bound(index) : low);
            range.span.high.push_back(high.is_null() ? loose.upper_bound(index) : high);
        }
    }
    for (const scf::ControlFlowNode* node = block.get_parent(); node != nullptr; node = node->get_parent()) {
        if ((node->element_type() & (ElementType_For | ElementType_Map | ElementType_Reduce)) == 0) {
            continue;
        }
        const auto found = range.table.find(static_cast<const scf::StructuredLoop&>(*node).indvar());
        if (found != range.table.end()) {
            add_nonempty_fact(found->second.tight_lower_bound(), found->second.tight_upper_bound(),
                              range.table);
        }
    }
    return range;
}

// What the edited program selects of one container: its whole-run tile, else the lowest and highest
// linear offset folded over its accesses (null sides where one cannot be bounded).
struct Hull {
    const MemoryTile* tile;
    Span linear;
};

Hull own_hull(const MemoryTile* own, const analysis::AssumptionsAnalysis& assumptions, StructuredKREL& edited,
              const std::string& container) {
    if (own != nullptr) {
        return {own, linear_span(*own)};
    }
    sym::Expression low;
    sym::Expression high;
    for (const auto& [block, memlet] : memlets_of(edited.root(), container)) {
        const Span range = access_range(assumptions, *block, {linear_offset(*memlet)}).span;
        if (range.low.front().is_null() || range.high.front().is_null()) {
            return {nullptr, {{sym::Expression()}, {sym::Expression()}}};
        }
        low = low.is_null() ? range.low.front() : sym::min(low, range.low.front());
        high = high.is_null() ? range.high.front() : sym::max(high, range.high.front());
    }
    return {nullptr, {{low}, {high}}};
}

std::string span_text(const Span& span) {
    std::string text;
    for (std::size_t d = 0; d < span.low.size() && d < span.high.size(); ++d) {
        text += "[" + expression_text(span.low[d]) + ", " + expression_text(span.high[d]) + "]";
    }
    return text;
}

// The linear offset split into the tile's dimensions where every inner extent is one symbol and the
// offset is affine in each (offset = q * e + r, r free of e, from the innermost out); nothing otherwise.
// The split is the container's own only where each inner index lies in [0, e - 1], which the caller checks.
std::optional<std::vector<sym::Expression>> split_offset(const sym::Expression& offset,
                                                         const MemoryTile& tile) {
    const std::vector<sym::Expression>& shape = tile.layout.shape();
    if (offset.is_null() || shape.size() != tile.min_subset.size()) {
        return std::nullopt;
    }
    std::vector<sym::Expression> indices(shape.size());
    sym::Expression rest = offset;
    for (std::size_t d = shape.size(); d-- > 1;) {
        if (shape[d].is_null() || !symcore::is_a<symcore::Symbol>(*shape[d])) {
            return std::nullopt;
        }
        const sym::Symbol extent = symcore::rcp_static_cast<const symcore::Symbol>(shape[d]);
        const sym::Expression remainder = sym::simplify(sym::expand(sym::subs(rest, extent, sym::zero())));
        const sym::Expression quotient =
            sym::simplify(sym::expand(sym::sub(sym::subs(rest, extent, sym::one()), remainder)));
        if (sym::uses(quotient, extent->get_name()) ||
            !sym::eq(sym::expand(sym::sub(sym::add(sym::mul(quotient, extent), remainder), rest)),
                     sym::zero())) {
            return std::nullopt;
        }
        indices[d] = remainder;
        rest = quotient;
    }
    indices[0] = rest;
    return indices;
}

// Why one access of the returned program is not shown inside the hull: compared per dimension where its
// index splits as the edited program's accesses do (each inner index then within its extent too), else in
// linear offsets.
std::optional<std::string> access_refusal(const MemoryLayoutAnalysis& layouts,
                                          const analysis::AssumptionsAnalysis& assumptions,
                                          const scf::Block& block, const data_flow::Memlet& memlet,
                                          const Hull& hull) {
    const analysis::MemoryAccess* record = layouts.access(memlet);
    std::optional<std::vector<sym::Expression>> indices;
    bool within_extents = false;
    if (hull.tile != nullptr) {
        if (record != nullptr && same_index_space(MemoryTile{record->container, record->subset,
                                                             record->subset, record->layout, record->bounded},
                                                  *hull.tile)) {
            indices = record->subset;
        } else {
            indices = split_offset(linear_offset(memlet), *hull.tile);
            within_extents = indices.has_value();
        }
    }
    Span own = hull.linear;
    if (indices) {
        own = Span{hull.tile->min_subset, hull.tile->max_subset};
    }
    AccessRange range =
        access_range(assumptions, block, indices ? *indices : std::vector{linear_offset(memlet)});
    HullCheck check(std::move(range.table));
    for (std::size_t d = 0; d < own.low.size() && d < range.span.low.size(); ++d) {
        bool inside =
            check.at_most(own.low[d], range.span.low[d]) && check.at_most(range.span.high[d], own.high[d]);
        if (inside && within_extents && d > 0) {
            const sym::Expression& extent = hull.tile->layout.shape()[d];
            inside = check.at_most(sym::zero(), range.span.low[d]) &&
                     check.at_most(range.span.high[d], sym::sub(extent, sym::one()));
        }
        if (!inside) {
            return (indices ? "indices " : "elements ") + span_text(own) + "; the access may reach " +
                   span_text(range.span);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> access_hull_refusal(StructuredKREL& edited, StructuredKREL& returned,
                                               const std::vector<std::string>& secrets) {
    analysis::AnalysisManager edited_manager(edited);
    analysis::AnalysisManager returned_manager(returned);
    const auto& own_layouts = edited_manager.get<MemoryLayoutAnalysis>();
    const auto& returned_layouts = returned_manager.get<MemoryLayoutAnalysis>();
    const auto& own_assumptions = edited_manager.get<analysis::AssumptionsAnalysis>();
    const auto& returned_assumptions = returned_manager.get<analysis::AssumptionsAnalysis>();
    const sym::Assumptions& root_table = own_assumptions.get(edited.root(), true);

    std::vector<std::string> shared = edited.arguments();
    shared.insert(shared.end(), edited.externals().begin(), edited.externals().end());
    for (const std::string& container : shared) {
        if (!returned.exists(container) || returned.type(container).type_id() == types::TypeID::Scalar) {
            continue;
        }
        // The whole-run tiles first: where they compare, every access lies inside.
        const MemoryTile* own = own_layouts.tile(edited.root(), container);
        const MemoryTile* theirs = returned_layouts.tile(returned.root(), container);
        if (own != nullptr && theirs != nullptr &&
            HullCheck(facts_of_tile(root_table, *theirs)).within(*theirs, *own)) {
            continue;
        }
        // Else access by access.
        const Hull hull = own_hull(own, own_assumptions, edited, container);
        for (const auto& [block, memlet] : memlets_of(returned.root(), container)) {
            if (const std::optional<std::string> reason =
                    access_refusal(returned_layouts, returned_assumptions, *block, *memlet, hull)) {
                return "its access " +
                       passes::rpc::shown_reply_text(access_text(container, *memlet), secrets) +
                       " is not shown to stay within what the program accesses of " + container + " (" +
                       passes::rpc::shown_reply_text(*reason, secrets) + ")";
            }
        }
    }
    return std::nullopt;
}

}  // namespace krel::transformations
