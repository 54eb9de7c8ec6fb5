#include "krel/targets/gpu/schedulers/gpu_thread_shape.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/type.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/polynomials.h"
#include "krel/symbolic/symbolic.h"
#include "symcore/integer.h"

namespace krel::passes::scheduler {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

constexpr std::int64_t kOneAxisThreads = 128;
constexpr std::int64_t kBlockThreads = 256;
// The x extent of a block that other dimensions share: a multiple of both warp widths.
constexpr std::int64_t kSharedX = 64;
// A dimension of fewer iterations than this keeps its place: a warp along it would idle most of its lanes
// and read less than half a segment of doubles, where lanes a short row apart still share segments. From
// 8 on, one segment per row beats one per lane (the 14 interior points of a 16-wide stencil row lie in one).
constexpr std::int64_t kNarrow = 8;
// A kernel map of at least this many iterations (a one-dimensional kernel's block) gives the threads their
// work without spreading a sum inside it.
constexpr std::int64_t kBusyThreads = 128;
// How often an access runs per iteration of a loop whose count is no constant.
constexpr double kUnknownCount = 16;

std::optional<std::int64_t> constant_count(const scf::StructuredLoop& loop) {
    const sym::Expression count = loop.num_iterations();
    if (count.is_null()) {
        return std::nullopt;
    }
    return sym::int64_constant(count);
}

struct ThreadLoop {
    scf::StructuredLoop* loop;
    std::size_t dimension;
};

// One access of device memory: its innermost subscript, the others, and how often it runs per thread.
struct Access {
    sym::Expression innermost;
    std::vector<sym::Expression> outer;
    double weight;
};

struct KernelNest {
    std::vector<ThreadLoop> loops;
    std::vector<Access> accesses;
    // A loop names a dimension outside 0..2: the kernel is left alone.
    bool unknown_dimension = false;
};

class NestWalk {
public:
    NestWalk(const Function& function, const char* value) : function_(function), value_(value) {}

    KernelNest walk(scf::Map& kernel) {
        visit(kernel, 1.0, {});
        return std::move(nest_);
    }

    // The accesses of the reduction's body, its accumulators left out.
    KernelNest walk_body(scf::Reduce& reduce) {
        std::set<std::string> registers;
        for (const scf::ReductionInfo& reduction : reduce.reductions()) {
            registers.insert(reduction.container);
        }
        visit(reduce.root(), 1.0, registers);
        return std::move(nest_);
    }

private:
    void visit(scf::ControlFlowNode& node, double weight, const std::set<std::string>& registers) {
        if (auto* block = dynamic_cast<scf::Block*>(&node)) {
            record(*block, weight, registers);
        } else if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
            for (std::size_t k = 0; k < sequence->size(); ++k) {
                visit(sequence->at(k), weight, registers);
            }
        } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
            visit_loop(*loop, weight, registers);
        } else if (auto* branch = dynamic_cast<scf::IfElse*>(&node)) {
            for (std::size_t k = 0; k < branch->size(); ++k) {
                visit(branch->at(k).first, weight, registers);
            }
        } else if (auto* loop = dynamic_cast<scf::While*>(&node)) {
            visit(loop->root(), weight * kUnknownCount, registers);
        }
    }

    void visit_loop(scf::StructuredLoop& loop, double weight, std::set<std::string> registers) {
        const scf::ScheduleType& schedule = loop.schedule_type();
        if (schedule.value() != value_) {
            const std::optional<std::int64_t> count = constant_count(loop);
            const double runs =
                count ? static_cast<double>(std::max<std::int64_t>(*count, 1)) : kUnknownCount;
            visit(loop.root(), weight * runs, registers);
            return;
        }
        const bool has_dimension = schedule.properties().count("dimension") != 0;
        const int dimension = has_dimension ? static_cast<int>(gpu::gpu_dimension(schedule)) : -1;
        if (dimension < 0 || dimension > 2) {
            nest_.unknown_dimension = true;
            return;
        }
        nest_.loops.push_back({&loop, static_cast<std::size_t>(dimension)});
        if (auto* reduce = dynamic_cast<scf::Reduce*>(&loop)) {
            for (const scf::ReductionInfo& reduction : reduce->reductions()) {
                registers.insert(reduction.container);
            }
        }
        visit(loop.root(), weight, registers);
    }

    void record(scf::Block& block, double weight, const std::set<std::string>& registers) {
        for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
            const auto* node = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
            if (node == nullptr) {
                node = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
            }
            if (node == nullptr || node->is_constant() || memlet.subset().empty() ||
                registers.count(node->data()) != 0 || !function_.exists(node->data()) ||
                function_.type(node->data()).type_id() == types::TypeID::Scalar) {
                continue;
            }
            const std::vector<sym::Expression>& subset = memlet.subset();
            nest_.accesses.push_back({subset.back(), {subset.begin(), subset.end() - 1}, weight});
        }
    }

    const Function& function_;
    std::string value_;
    KernelNest nest_;
};

// The loop's variable steps the subscript by one element from lane to lane.
bool walks_contiguously(const scf::StructuredLoop& loop, const Access& access) {
    const auto stride = loop.stride();
    if (stride.is_null()) {
        return false;
    }
    for (const sym::Expression& outer : access.outer) {
        if (sym::uses(outer, loop.indvar())) {
            return false;
        }
    }
    const sym::AffineDecomposition affine = sym::affine_decomposition(access.innermost, loop.indvar());
    if (!affine.success || !symcore::is_a<symcore::Integer>(*affine.coefficient)) {
        return false;
    }
    const std::optional<std::int64_t> coefficient = sym::int64_constant(affine.coefficient);
    const std::int64_t step = stride->as_int();
    return coefficient && (*coefficient * step == 1 || *coefficient * step == -1);
}

// No loop of the dimension moves the access: the lanes along it read one address, a single segment.
bool invariant_along(const KernelNest& nest, std::size_t dimension, const Access& access) {
    return std::none_of(nest.loops.begin(), nest.loops.end(), [&](const ThreadLoop& entry) {
        if (entry.dimension != dimension) {
            return false;
        }
        const sym::Symbol var = entry.loop->indvar();
        return sym::uses(access.innermost, var) ||
               std::any_of(access.outer.begin(), access.outer.end(),
                           [&](const sym::Expression& outer) { return sym::uses(outer, var); });
    });
}

// The largest constant count of the dimension's loops; none when one of them has no constant count.
std::optional<std::int64_t> dimension_count(const KernelNest& nest, std::size_t dimension) {
    std::optional<std::int64_t> largest = 1;
    for (const ThreadLoop& entry : nest.loops) {
        if (entry.dimension != dimension) {
            continue;
        }
        const std::optional<std::int64_t> count = constant_count(*entry.loop);
        if (!count) {
            return std::nullopt;
        }
        largest = std::max(*largest, *count);
    }
    return largest;
}

// The dimension that goes on x: the current one unless another's coalesced accesses outweigh it. An access
// is coalesced along a dimension that walks it contiguously or leaves it in place (a row's mean beside the
// row's elements): only the others take a segment per lane.
std::size_t contiguous_dimension(const KernelNest& nest, const std::array<bool, 3>& present) {
    std::array<double, 3> weights{};
    for (const Access& access : nest.accesses) {
        for (std::size_t d = 0; d < 3; ++d) {
            const bool contiguous =
                std::any_of(nest.loops.begin(), nest.loops.end(), [&](const ThreadLoop& entry) {
                    return entry.dimension == d && walks_contiguously(*entry.loop, access);
                });
            const bool coalesced = present[d] && (contiguous || invariant_along(nest, d, access));
            weights[d] += coalesced ? access.weight : 0.0;
        }
    }
    std::size_t chosen = 0;
    for (std::size_t d = 1; d < 3; ++d) {
        const std::optional<std::int64_t> count = dimension_count(nest, d);
        if (present[d] && (!count || *count >= kNarrow) && weights[d] > weights[chosen]) {
            chosen = d;
        }
    }
    return chosen;
}

std::int64_t round_up(std::int64_t value, std::int64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// The threads per block along each dimension for the dimensions' counts (none: not constant).
std::array<std::int64_t, 3> block_shape(const std::array<bool, 3>& present,
                                        const std::array<std::optional<std::int64_t>, 3>& counts,
                                        const KernelThreadTarget& target) {
    const bool shared = present[1] || present[2];
    const std::int64_t budget = shared ? kBlockThreads : kOneAxisThreads;
    const auto wanted = [&](std::size_t d, std::int64_t most) {
        return counts[d] ? std::clamp<std::int64_t>(*counts[d], 1, most) : most;
    };
    std::array<std::int64_t, 3> block{1, 1, 1};
    const std::int64_t x_most = shared ? std::max(kSharedX, target.warp) : budget;
    block[0] = round_up(wanted(0, x_most), target.warp);
    std::int64_t left = std::max<std::int64_t>(budget / block[0], 1);
    if (present[2]) {
        block[2] = std::min(wanted(2, 4), target.limits->block[2]);
        block[1] = present[1] ? wanted(1, std::max<std::int64_t>(left / block[2], 1)) : 1;
        block[2] = std::min(wanted(2, std::max<std::int64_t>(left / block[1], 1)), target.limits->block[2]);
    } else if (present[1]) {
        block[1] = wanted(1, left);
    }
    // What short dimensions leave goes to x, as far as its count takes it.
    const std::int64_t room = budget / (block[1] * block[2]) / target.warp * target.warp;
    if (room > block[0]) {
        block[0] = std::max(block[0], round_up(wanted(0, room), target.warp));
        block[0] = std::min(block[0], room);
    }
    return block;
}

void shape_kernel(builder::StructuredKRELBuilder& builder, KernelNest& nest,
                  const KernelThreadTarget& target) {
    std::array<bool, 3> present{};
    for (const ThreadLoop& entry : nest.loops) {
        present[entry.dimension] = true;
    }
    const std::size_t x = contiguous_dimension(nest, present);
    for (ThreadLoop& entry : nest.loops) {
        if (entry.dimension == x) {
            entry.dimension = 0;
        } else if (entry.dimension == 0) {
            entry.dimension = x;
        }
    }
    std::swap(present[0], present[x]);
    std::array<std::optional<std::int64_t>, 3> counts;
    for (std::size_t d = 0; d < 3; ++d) {
        counts[d] = dimension_count(nest, d);
    }
    const std::array<std::int64_t, 3> block = block_shape(present, counts, target);
    for (const ThreadLoop& entry : nest.loops) {
        scf::ScheduleType schedule = entry.loop->schedule_type();
        schedule.set_property("dimension", std::to_string(entry.dimension));
        schedule.set_property("block_size",
                              serializer::JSONSerializer::expression(sym::integer(block[entry.dimension])));
        builder.update_schedule_type(*entry.loop, schedule);
    }
}

}  // namespace

bool reduce_stays_in_its_thread(scf::StructuredLoop& loop, const scf::StructuredLoop* parent,
                                const char* schedule_value, const Function& function) {
    auto* reduce = dynamic_cast<scf::Reduce*>(&loop);
    const auto* map = dynamic_cast<const scf::Map*>(parent);
    if (reduce == nullptr || map == nullptr || map->schedule_type().value() != schedule_value ||
        map->schedule_type().properties().count("dimension") == 0 ||
        gpu::gpu_dimension(map->schedule_type()) != gpu::GPUDimension::X) {
        return false;
    }
    const std::optional<std::int64_t> count = constant_count(*map);
    if (count && *count < kBusyThreads) {
        return false;
    }
    double along_map = 0;
    double along_reduce = 0;
    for (const Access& access : NestWalk(function, schedule_value).walk_body(*reduce).accesses) {
        along_map += walks_contiguously(*map, access) ? access.weight : 0.0;
        along_reduce += walks_contiguously(*reduce, access) ? access.weight : 0.0;
    }
    return along_map > 0 && along_map >= along_reduce;
}

std::int64_t one_dimension_block(const scf::StructuredLoop& loop, const KernelThreadTarget& target) {
    std::array<std::optional<std::int64_t>, 3> counts;
    counts[0] = constant_count(loop);
    return block_shape({true, false, false}, counts, target)[0];
}

void shape_kernel_threads(builder::StructuredKRELBuilder& builder,
                          analysis::AnalysisManager& analysis_manager, const std::vector<scf::Map*>& maps,
                          const KernelThreadTarget& target) {
    bool changed = false;
    for (scf::Map* map : maps) {
        if (map->schedule_type().value() != target.schedule_value) {
            continue;
        }
        KernelNest nest = NestWalk(builder.subject(), target.schedule_value).walk(*map);
        if (nest.unknown_dimension || nest.loops.empty()) {
            continue;
        }
        shape_kernel(builder, nest, target);
        changed = true;
    }
    if (changed) {
        analysis_manager.invalidate_all();
    }
}

}  // namespace krel::passes::scheduler
