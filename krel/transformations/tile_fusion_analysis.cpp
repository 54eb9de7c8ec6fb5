#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/function_builder.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/symbolic/delinearization.h"
#include "krel/symbolic/polynomials.h"
#include "krel/transformations/fusion/local_loop_variables.h"
#include "krel/transformations/tile_fusion.h"
#include "krel/transformations/tile_fusion_windows.h"
#include "symcore/infinity.h"
#include "symcore/linsolve.h"
#include "symcore/nan.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// Every block of the sequence, descending only into the bodies of For, Map and Reduce, in order.
void tile_fusion_blocks(scf::Sequence& sequence, std::vector<scf::Block*>& blocks) {
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        scf::ControlFlowNode& child = sequence.at(k);
        if (child.element_type() == ElementType_Block) {
            blocks.push_back(&static_cast<scf::Block&>(child));
        } else if (child.element_type() == ElementType_For || child.element_type() == ElementType_Map ||
                   child.element_type() == ElementType_Reduce) {
            tile_fusion_blocks(static_cast<scf::StructuredLoop&>(child).root(), blocks);
        }
    }
}

// Only blocks and For, Map and Reduce loops below the sequence: every use lies in a block the searches see.
bool only_blocks_and_loops(scf::Sequence& sequence) {
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        scf::ControlFlowNode& child = sequence.at(k);
        if (child.element_type() == ElementType_Block) {
            continue;
        }
        if (child.element_type() != ElementType_For && child.element_type() != ElementType_Map &&
            child.element_type() != ElementType_Reduce) {
            return false;
        }
        if (!only_blocks_and_loops(static_cast<scf::StructuredLoop&>(child).root())) {
            return false;
        }
    }
    return true;
}

bool is_computational(const data_flow::Memlet& memlet) {
    return memlet.type() == data_flow::MemletType::Computational;
}

// The indices of a one-entry subset that delinearises, else the subset.
std::vector<sym::Expression> per_dimension(const std::vector<sym::Expression>& subset,
                                           const sym::Assumptions& assumptions) {
    if (subset.size() != 1) {
        return subset;
    }
    const sym::DelinearizeResult result = sym::delinearize(subset[0], assumptions);
    return result.success ? result.indices : subset;
}

// The integer value of a constant expression, if it fits an int.
std::optional<long> small_integer(const sym::Expression& e) {
    if (e == nullptr || !symcore::is_a<symcore::Integer>(*e)) {
        return std::nullopt;
    }
    const auto& value = symcore::down_cast<const symcore::Integer&>(*e);
    if (!value.is_small() || value.small() > INT_MAX || value.small() < INT_MIN) {
        return std::nullopt;
    }
    return static_cast<long>(value.small());
}

// The constant c of an index i + c, by name; none for any other form.
std::optional<long> unit_offset(const sym::Expression& index, const sym::Symbol& i) {
    const sym::AffineDecomposition affine = sym::affine_decomposition(index, i);
    if (!affine.success || !sym::eq(affine.coefficient, sym::one())) {
        return std::nullopt;
    }
    return small_integer(affine.offset);
}

// The dimension of the subset whose index uses i and its offset c (index i + c); none when no dimension or
// several use i, or that index is no unit-coefficient offset.
std::optional<std::pair<int, long>> tiled_dimension(const std::vector<sym::Expression>& subset,
                                                    const sym::Symbol& i) {
    std::optional<std::pair<int, long>> found;
    for (std::size_t d = 0; d < subset.size(); ++d) {
        if (!sym::uses(subset[d], i->get_name())) {
            continue;
        }
        const std::optional<long> offset = unit_offset(subset[d], i);
        if (found.has_value() || !offset.has_value()) {
            return std::nullopt;
        }
        found = std::make_pair(static_cast<int>(d), *offset);
    }
    return found;
}

// ---- The steps of analyse_containers; each returns false (or nothing) to refuse ----

// The four loop variables end with other values once fused, so none may be read after the nests; the inner
// bodies must not see the tile variables (the widened producer runs halo iterations of neighbouring tiles,
// and the tile loop variable of the consumer is gone).
bool loop_variables_stay_inside(analysis::AnalysisManager& manager, scf::Map& producer,
                                scf::Map& producer_inner, scf::Map& consumer, scf::Map& consumer_inner) {
    for (scf::StructuredLoop* loop : std::initializer_list<scf::StructuredLoop*>{
             &producer, &producer_inner, &consumer, &consumer_inner}) {
        if (analysis::exit_value_may_be_read(manager, *loop)) {
            return false;
        }
    }
    auto& users = manager.get<analysis::Users>();
    return analysis::UsersView(users, producer_inner.root()).uses(producer.indvar()->get_name()).empty() &&
           analysis::UsersView(users, consumer_inner.root()).uses(consumer.indvar()->get_name()).empty();
}

// The bounds of the producer inner map's condition that do not use the tile variable: its clauses must be
// single literals, and those free of the tile variable upper bounds of the index.
struct KeptBounds {
    std::vector<sym::Condition> literals;
    std::vector<sym::Expression> upper;
    std::vector<bool> inclusive;
};

std::optional<KeptBounds> kept_bounds(const scf::Map& producer_inner, const sym::Symbol& a) {
    const sym::Symbol i = producer_inner.indvar();
    sym::ClauseList clauses;
    try {
        clauses = sym::conjunctive_normal_form(producer_inner.condition());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    KeptBounds kept;
    for (const sym::Clause& clause : clauses) {
        if (clause.size() != 1) {
            return std::nullopt;
        }
        const sym::Condition& literal = clause.front();
        if (sym::uses(literal, a->get_name())) {
            continue;
        }
        const bool strict = symcore::is_a<symcore::StrictLessThan>(*literal);
        if (!strict && !symcore::is_a<symcore::LessThan>(*literal)) {
            return std::nullopt;
        }
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*literal);
        if (!sym::eq(relation.get_arg1(), i) || sym::uses(relation.get_arg2(), i->get_name())) {
            return std::nullopt;
        }
        kept.literals.push_back(literal);
        kept.upper.push_back(relation.get_arg2());
        kept.inclusive.push_back(!strict);
    }
    if (kept.upper.empty()) {
        return std::nullopt;
    }
    return kept;
}

// The containers the producer writes and the consumer reads (shared) and those the consumer writes while
// the producer only reads them (cyclic), in name order; false when both write one.
bool shared_and_cyclic_containers(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                                  scf::Map& producer, scf::Map& consumer, std::vector<std::string>& shared,
                                  std::vector<std::string>& cyclic) {
    auto& arguments = manager.get<analysis::ArgumentsAnalysis>();
    const auto producer_arguments = arguments.arguments(manager, producer);
    const auto consumer_arguments = arguments.arguments(manager, consumer);
    // Loop variables both nests bind and use as nothing else are each nest's own.
    const std::set<std::string> local_indices =
        shared_local_loop_variables(builder.subject(), producer, consumer);
    for (const auto& [container, argument] : consumer_arguments) {
        const auto produced = producer_arguments.find(container);
        if (produced == producer_arguments.end() || local_indices.count(container) > 0) {
            continue;
        }
        if (produced->second.is_output) {
            if (argument.is_output) {
                return false;
            }
            if (argument.is_explicit_input) {
                shared.push_back(container);
            }
        }
        if (argument.is_output && produced->second.is_explicit_input && !produced->second.is_output) {
            cyclic.push_back(container);
        }
    }
    return true;
}

// Calls visit(graph, node) for every access node of the container in the blocks, in order, until it
// answers false; false then.
template <class Visit>
bool each_access(const std::string& container, const std::vector<scf::Block*>& blocks, const Visit& visit) {
    for (scf::Block* block : blocks) {
        auto& graph = block->dataflow();
        for (auto& node : graph.nodes()) {
            const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node);
            if (access != nullptr && access->data() == container && !visit(graph, node)) {
                return false;
            }
        }
    }
    return true;
}

// The subset of the one computational write of the container in the blocks; none when there is no such
// write, more than one, or one of the whole container.
std::optional<std::vector<sym::Expression>> single_write(const std::string& container,
                                                         const std::vector<scf::Block*>& blocks) {
    std::optional<std::vector<sym::Expression>> written;
    const bool single = each_access(container, blocks, [&](data_flow::DataFlowGraph& graph, auto& node) {
        if (graph.in_degree(node) == 0 || graph.out_degree(node) > 0) {
            return true;
        }
        const data_flow::Memlet& memlet = *graph.in_edges(node).begin();
        if (!is_computational(memlet)) {
            return true;
        }
        if (written.has_value()) {
            return false;
        }
        written = memlet.subset();
        return true;
    });
    if (!single || (written.has_value() && written->empty())) {
        return std::nullopt;
    }
    return written;
}

// The distinct subsets of the computational reads of the container in the blocks, in the order met.
std::vector<std::vector<sym::Expression>> distinct_reads(const std::string& container,
                                                         const std::vector<scf::Block*>& blocks) {
    std::vector<std::vector<sym::Expression>> reads;
    each_access(container, blocks, [&](data_flow::DataFlowGraph& graph, auto& node) {
        for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
            if (!is_computational(memlet)) {
                continue;
            }
            const auto same = [&](const std::vector<sym::Expression>& other) {
                return other.size() == memlet.subset().size() &&
                       std::equal(
                           other.begin(), other.end(), memlet.subset().begin(),
                           [](const sym::Expression& x, const sym::Expression& y) { return sym::eq(x, y); });
            };
            if (std::none_of(reads.begin(), reads.end(), same)) {
                reads.push_back(memlet.subset());
            }
        }
        return true;
    });
    return reads;
}

// The producer's reads of a cyclic container, into `info`: each a computational read of one element that
// indexes the tiled dimension as i + c (a read of another element would be redirected into the window at the
// wrong place), all in one dimension. Sets `bounded` from the first read's layout; false to refuse.
bool cyclic_reads(const std::string& container, const std::vector<scf::Block*>& blocks,
                  const analysis::MemoryLayoutAnalysis& layouts, const sym::Symbol& i,
                  TileFusion::CyclicContainerInfo& info, bool& bounded) {
    int reads = 0;
    // The node is renamed to the window: every memlet out of it must be a read of one element.
    const bool readable = each_access(container, blocks, [&](data_flow::DataFlowGraph& graph, auto& node) {
        for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
            if (!is_computational(memlet)) {
                return false;
            }
            const analysis::MemoryAccess* record = layouts.access(memlet);
            if (record == nullptr) {
                return false;
            }
            const auto dimension = tiled_dimension(record->subset, i);
            if (!dimension.has_value() || (info.dim != -1 && info.dim != dimension->first)) {
                return false;
            }
            info.dim = dimension->first;
            info.min_offset = static_cast<int>(std::min<long>(info.min_offset, dimension->second));
            info.max_offset = static_cast<int>(std::max<long>(info.max_offset, dimension->second));
            if (info.shape.empty()) {
                info.shape = record->layout.shape();
                info.strides = record->layout.strides();
                info.offset = record->layout.offset();
                bounded = record->bounded;
            }
            ++reads;
        }
        return true;
    });
    return readable && reads > 0 && info.dim >= 0 && static_cast<std::size_t>(info.dim) < info.shape.size();
}

// The consumer's writes of a cyclic container: at j + d in the window's dimension, and d small enough that
// the window prefetched for the next tile holds no element this tile's predecessors wrote.
bool consumer_writes_fit_the_window(const std::string& container, const std::vector<scf::Block*>& blocks,
                                    const analysis::MemoryLayoutAnalysis& layouts, const sym::Symbol& j,
                                    const TileFusion::CyclicContainerInfo& info, long tile, int radius) {
    return each_access(container, blocks, [&](data_flow::DataFlowGraph& graph, auto& node) {
        for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
            const analysis::MemoryAccess* record = layouts.access(memlet);
            if (record == nullptr) {
                return false;
            }
            const auto dimension = tiled_dimension(record->subset, j);
            if (!dimension.has_value() || dimension->first != info.dim ||
                dimension->second > tile + info.min_offset - radius) {
                return false;
            }
        }
        return true;
    });
}

// The window of one cyclic container, or none when it cannot have one.
std::optional<TileFusion::CyclicContainerInfo>
cyclic_window(const std::string& container, const types::IType& type,
              const std::vector<scf::Block*>& producer_blocks,
              const std::vector<scf::Block*>& consumer_blocks, const analysis::MemoryLayoutAnalysis& layouts,
              const sym::Symbol& i, const sym::Symbol& j, long tile, int radius) {
    if (window_element_type(type) == nullptr) {
        return std::nullopt;
    }
    TileFusion::CyclicContainerInfo info{container, INT_MAX, INT_MIN, -1, 0, {}, {}, sym::zero(), -1};
    bool bounded = true;
    if (!cyclic_reads(container, producer_blocks, layouts, i, info, bounded)) {
        return std::nullopt;
    }
    // The buffer takes every other dimension whole: an unbounded outermost one cannot be.
    if (!bounded && info.dim != 0) {
        return std::nullopt;
    }
    const long extent = tile + 2L * radius + info.max_offset - info.min_offset;
    if (extent > INT_MAX) {
        return std::nullopt;
    }
    info.extent = static_cast<int>(extent);
    if (!consumer_writes_fit_the_window(container, consumer_blocks, layouts, j, info, tile, radius)) {
        return std::nullopt;
    }
    sym::Expression total = sym::integer(info.extent);
    for (std::size_t d = 0; d < info.shape.size(); ++d) {
        if (static_cast<int>(d) != info.dim) {
            total = sym::mul(total, info.shape[d]);
        }
    }
    const std::optional<long> total_value = small_integer(total);
    info.total_size = total_value.has_value() ? *total_value : -1;
    return info;
}

}  // namespace

TileFusion::TileFusion(scf::Map& producer, scf::Map& consumer) : producer_(&producer), consumer_(&consumer) {}

std::string TileFusion::name() const {
    return "TileFusion";
}

int TileFusion::compute_radius(const std::vector<sym::Expression>& producer_subset,
                               const std::vector<std::vector<sym::Expression>>& consumer_subsets,
                               const std::vector<scf::StructuredLoop*>& producer_loops,
                               const std::vector<scf::StructuredLoop*>& consumer_loops,
                               const sym::Assumptions& producer_assumptions,
                               const sym::Assumptions& consumer_assumptions) {
    if (producer_loops.empty() || consumer_loops.empty()) {
        return -1;
    }
    // The producer's index takes a name of its own, which no IR name may have, so that a consumer over the
    // same name (both inner maps over i) is solved as the other variable it is.
    const sym::Symbol p = sym::symbol(std::string(builder::generated_name_prefix) + "producer_index");
    const std::vector<sym::Expression> written = sym::substitute(
        per_dimension(producer_subset, producer_assumptions),
        sym::ExpressionMap{{sym::Expression(producer_loops.back()->indvar()), sym::Expression(p)}});
    const sym::Symbol c = consumer_loops.back()->indvar();
    long radius = 0;
    for (const std::vector<sym::Expression>& subset : consumer_subsets) {
        const std::vector<sym::Expression> read = per_dimension(subset, consumer_assumptions);
        if (read.size() != written.size()) {
            return -1;
        }
        std::vector<sym::Expression> differences;
        for (std::size_t k = 0; k < read.size(); ++k) {
            const sym::Expression e = sym::sub(written[k], read[k]);
            if (sym::uses(e, p->get_name())) {
                differences.push_back(e);
            }
        }
        if (differences.size() != 1) {
            return -1;
        }
        symcore::vec_basic solution;
        try {
            solution = symcore::linsolve({differences[0]}, {p});
        } catch (const std::exception&) {
            return -1;
        }
        if (solution.size() != 1 || symcore::is_a<symcore::Infty>(*solution[0]) ||
            symcore::is_a<symcore::NaN>(*solution[0])) {
            return -1;
        }
        const std::optional<long> offset = small_integer(sym::expand(sym::sub(solution[0], c)));
        if (!offset.has_value()) {
            return -1;
        }
        radius = std::max(radius, std::abs(*offset));
    }
    return static_cast<int>(radius);
}

bool TileFusion::can_be_applied(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
    tested_ = false;
    candidates_.clear();
    radius_ = 0;
    auto& loops = manager.get<analysis::LoopAnalysis>();
    manager.get<analysis::AssumptionsAnalysis>();
    manager.get<analysis::ArgumentsAnalysis>();
    scf::ControlFlowNode* parent = producer_->get_parent();
    if (parent == nullptr || parent != consumer_->get_parent() ||
        parent->element_type() != ElementType_Sequence) {
        return false;
    }
    auto& sequence = static_cast<scf::Sequence&>(*parent);
    const int at = sequence.index(*producer_);
    if (at < 0 || sequence.index(*consumer_) != at + 1) {
        return false;
    }
    // The windows below follow containers by name: a view of one of them is another name for it.
    if (analysis::views_may_meet(builder.subject(), manager, *producer_, *consumer_)) {
        return false;
    }
    const analysis::LoopInfo producer_info = loops.loop_info(producer_);
    const analysis::LoopInfo consumer_info = loops.loop_info(consumer_);
    if (!producer_info.is_perfectly_nested || !consumer_info.is_perfectly_nested ||
        !producer_info.is_perfectly_parallel || !consumer_info.is_perfectly_parallel ||
        producer_info.max_depth < 2 || consumer_info.max_depth < 2) {
        return false;
    }
    for (scf::Map* map : {producer_, consumer_}) {
        if (map->root().size() != 1 || map->root().at(0).element_type() != ElementType_Map) {
            return false;
        }
    }
    if (!sym::eq(producer_->init(), consumer_->init())) {
        return false;
    }
    const auto producer_stride = producer_->stride();
    const auto consumer_stride = consumer_->stride();
    if (producer_stride == nullptr || consumer_stride == nullptr ||
        !sym::eq(producer_stride, consumer_stride) || !small_integer(producer_stride).has_value() ||
        *small_integer(producer_stride) <= 0) {
        return false;
    }
    // The fused loop runs the producer's tiles: a consumer over other tiles would lose or gain some.
    const sym::Condition consumer_condition =
        sym::subs(consumer_->condition(), consumer_->indvar(), producer_->indvar());
    if (!sym::eq(producer_->condition(), consumer_condition)) {
        return false;
    }
    if (!analyse_containers(builder, manager)) {
        return false;
    }
    tested_ = true;
    return true;
}

bool TileFusion::analyse_containers(builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& manager) {
    auto& producer_inner = static_cast<scf::Map&>(producer_->root().at(0));
    auto& consumer_inner = static_cast<scf::Map&>(consumer_->root().at(0));
    const long tile = *small_integer(producer_->stride());
    const sym::Symbol a = producer_->indvar();
    const sym::Symbol i = producer_inner.indvar();
    if (!loop_variables_stay_inside(manager, *producer_, producer_inner, *consumer_, consumer_inner)) {
        return false;
    }

    kept_bounds_.clear();
    upper_bounds_.clear();
    upper_inclusive_.clear();
    std::optional<KeptBounds> kept = kept_bounds(producer_inner, a);
    if (!kept.has_value()) {
        return false;
    }
    kept_bounds_ = std::move(kept->literals);
    upper_bounds_ = std::move(kept->upper);
    upper_inclusive_ = std::move(kept->inclusive);
    first_index_ = sym::subs(producer_inner.init(), a, producer_->init());
    if (sym::uses(first_index_, i->get_name())) {
        return false;
    }

    std::vector<std::string> shared;
    std::vector<std::string> cyclic;
    if (!shared_and_cyclic_containers(builder, manager, *producer_, *consumer_, shared, cyclic) ||
        shared.empty()) {
        return false;
    }
    const std::vector<scf::StructuredLoop*> producer_loops = {producer_, &producer_inner};
    const std::vector<scf::StructuredLoop*> consumer_loops = {consumer_, &consumer_inner};
    std::vector<scf::Block*> producer_blocks;
    std::vector<scf::Block*> consumer_blocks;
    tile_fusion_blocks(producer_inner.root(), producer_blocks);
    tile_fusion_blocks(consumer_inner.root(), consumer_blocks);
    if (producer_blocks.empty() || consumer_blocks.empty()) {
        return false;
    }
    auto& assumptions = manager.get<analysis::AssumptionsAnalysis>();
    const sym::Assumptions& producer_assumptions = assumptions.get(*producer_blocks.front(), false);
    const sym::Assumptions& consumer_assumptions = assumptions.get(*consumer_blocks.front(), false);

    int radius = 0;
    for (const std::string& container : shared) {
        const std::optional<std::vector<sym::Expression>> written = single_write(container, producer_blocks);
        if (!written.has_value()) {
            return false;
        }
        const std::vector<std::vector<sym::Expression>> reads = distinct_reads(container, consumer_blocks);
        if (reads.empty()) {
            return false;
        }
        const int r = compute_radius(*written, reads, producer_loops, consumer_loops, producer_assumptions,
                                     consumer_assumptions);
        if (r < 0 || r >= tile) {
            return false;
        }
        candidates_.push_back({container, r});
        radius = std::max(radius, r);
    }
    radius_ = radius;
    cyclic_.clear();

    // Every cyclic container, whatever the radius: at radius 0 the first element of a tile may still read
    // an element the previous tile's consumer wrote.
    if (!cyclic.empty() &&
        (!only_blocks_and_loops(producer_inner.root()) || !only_blocks_and_loops(consumer_inner.root()))) {
        return false;
    }
    const auto& layouts = manager.get<analysis::MemoryLayoutAnalysis>();
    for (const std::string& container : cyclic) {
        std::optional<CyclicContainerInfo> window =
            cyclic_window(container, builder.subject().type(container), producer_blocks, consumer_blocks,
                          layouts, i, consumer_inner.indvar(), tile, radius_);
        if (!window.has_value()) {
            return false;
        }
        cyclic_.push_back(std::move(*window));
    }
    return true;
}

}  // namespace krel::transformations
