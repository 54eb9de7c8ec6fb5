/*
 * Fuses a tiled producer loop and a tiled consumer loop into one loop over tiles, and gives the
 * producer private windows of the containers it would otherwise read after the consumer has
 * changed them. In a fused iteration the order is: fill the current window (first tile), prefetch
 * the next tile's window, run the producer, run the consumer, then copy prefetched into current.
 * Apply first collects window types and producer reads, then builds the new loop, moves the bodies
 * into it, redirects the reads and removes the old loops. The JSON functions store and restore the
 * pair of loops.
 */
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/transformations/tile_fusion.h"
#include "krel/transformations/tile_fusion_windows.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

// Peels at most one pointer and then every array level, and returns the type beneath if it is a
// scalar. A pointer to arrays of doubles gives double. A bare scalar, a pointer without a pointee
// type, or a pointer to a pointer gives null, which apply turns into an exception before it
// changes anything.
const types::IType* window_element_type(const types::IType& type) {
    const types::IType* element = &type;
    if (const auto* pointer = dynamic_cast<const types::Pointer*>(element)) {
        if (!pointer->has_pointee_type()) {
            return nullptr;
        }
        element = &pointer->pointee_type();
    } else if (dynamic_cast<const types::Array*>(element) == nullptr) {
        return nullptr;
    }
    while (const auto* array = dynamic_cast<const types::Array*>(element)) {
        element = &array->element_type();
    }
    return dynamic_cast<const types::Scalar*>(element) != nullptr ? element : nullptr;
}

namespace {

// The row-major position of the indices in a buffer of the shape.
sym::Expression window_position(const std::vector<sym::Expression>& indices,
                                const std::vector<sym::Expression>& shape) {
    sym::Expression position = sym::zero();
    sym::Expression stride = sym::one();
    // Walks from the last dimension to the first, so the last index has stride 1. For indices (1,
    // 2, 3) in shape (4, 5, 6) the position is 3 + 2*6 + 1*30 = 45. With no indices the position
    // is zero.
    for (std::size_t k = indices.size(); k-- > 0;) {
        position = sym::add(position, sym::mul(indices[k], stride));
        stride = sym::mul(stride, shape[k]);
    }
    return position;
}

// One cyclic container's windows as apply builds them.
struct Window {
    // Not owned: points into the transformation's own list of cyclic containers.
    const TileFusion::CyclicContainerInfo* info;
    // The container's shape, with the fused dimension cut down to the window's extent; the other
    // dimensions keep their full size.
    std::vector<sym::Expression> shape;
    std::unique_ptr<types::Array> type;
    // The buffer the rewritten producer reads in the running tile.
    std::string current;
    // The buffer that takes the next tile's elements before the consumer runs, and is copied into
    // the current one at the end of the tile.
    std::string prefetched;
    // Each producer read of the container with its per-dimension indices (the layout's), taken before
    // anything changes.
    std::vector<std::pair<data_flow::Memlet*, std::vector<sym::Expression>>> reads;
    // The access nodes of the container in the producer's blocks.
    std::vector<data_flow::AccessNode*> nodes;
};

// Builds the copy nests for one window. Apart from the builder's edits it keeps no state, but it
// holds its arguments by reference, so the window, first index and bounds must outlive it. The two
// bound vectors run in parallel: entry k of the second tells whether bound k itself is still a
// valid index.
class WindowCopies {
public:
    WindowCopies(builder::StructuredKRELBuilder& builder, const Window& window,
                 const sym::Expression& first_index, const std::vector<sym::Expression>& upper_bounds,
                 const std::vector<bool>& upper_inclusive)
        : builder_(builder), window_(window), first_index_(first_index), upper_bounds_(upper_bounds),
          upper_inclusive_(upper_inclusive) {}

    // The copy nest of the mode into the target (before `before` when given). init and pf copy the
    // container's window from `start` on, guarded so that only elements inside the range the producer's
    // reads spanned before the rewrite are read; sw copies the prefetched window into the current one.
    void add(const std::string& mode, scf::Sequence& target, const scf::ControlFlowNode* before,
             const sym::Expression& start) {
        const std::size_t dimensions = window_.shape.size();
        std::vector<sym::Expression> indices;
        scf::Sequence* sequence = &target;
        for (std::size_t k = 0; k < dimensions; ++k) {
            const std::string name = builder_.find_new_name("__tf_" + mode + "_d" + std::to_string(k));
            // Signed: the container index v + start may be negative in the first tile, which the guard
            // must see as such.
            builder_.add_container(name, types::Scalar(types::PrimitiveType::Int64));
            const sym::Symbol v = sym::symbol(name);
            const sym::Condition condition = sym::Lt(v, window_.shape[k]);
            // One sequential map per window dimension, each nested in the one before. The
            // insertion point matters for the outermost map alone, since the inner ones go into
            // bodies that are still empty.
            scf::Map& map =
                k == 0 && before != nullptr
                    ? builder_.add_map_before(*sequence, *before, v, condition, sym::zero(),
                                              sym::add(v, sym::one()), scf::ScheduleType_Sequential::create())
                    : builder_.add_map(*sequence, v, condition, sym::zero(), sym::add(v, sym::one()),
                                       scf::ScheduleType_Sequential::create());
            indices.push_back(v);
            sequence = &map.root();
        }
        const TileFusion::CyclicContainerInfo& info = *window_.info;
        const std::vector<sym::Expression> into = {window_position(indices, window_.shape)};
        // Both buffers have the same shape, so one position serves both sides. No container
        // element is touched, hence no guard, and start is not read in this mode, which is why
        // apply can pass null for it.
        if (mode == "sw") {
            copy(*sequence, window_.prefetched, into, window_.current, into);
            return;
        }
        std::vector<sym::Expression> source = indices;
        const sym::Expression element = sym::add(indices[info.dim], start);
        // In the fused dimension the window index is relative to start; in the other dimensions
        // window and container indices agree.
        source[info.dim] = element;
        // The producer read X[i + c] for i from the first index below every upper bound, c from the
        // smallest offset to the largest: the elements between those reads exist, no others need to.
        sym::Condition guard = sym::Le(sym::add(first_index_, sym::integer(info.min_offset)), element);
        // The bound is tested on the iteration that would read this element with the largest
        // offset. With first index 0, bound 100 (exclusive) and offsets -1 to 1, elements -1 to
        // 100 pass: for 100 the iteration is 99, while for 101 it is 100 and the guard fails.
        const sym::Expression last_read = sym::sub(element, sym::integer(info.max_offset));
        for (std::size_t k = 0; k < upper_bounds_.size(); ++k) {
            guard = sym::And(guard, upper_inclusive_[k] ? sym::Le(last_read, upper_bounds_[k])
                                                        : sym::Lt(last_read, upper_bounds_[k]));
            // Covers a producer that runs no iteration. With first index 0, bound 0 and offsets -1
            // to 1, element -1 would pass the test above (-2 < 0) although nothing was ever read;
            // 0 < 0 is false and blocks the copy.
            guard = sym::And(guard, upper_inclusive_[k] ? sym::Le(first_index_, upper_bounds_[k])
                                                        : sym::Lt(first_index_, upper_bounds_[k]));
        }
        scf::IfElse& inside = builder_.add_if_else(*sequence);
        // There is no other case: where the guard fails, the window slot is left as it was.
        scf::Sequence& guarded = builder_.add_case(inside, guard);
        copy(guarded, info.container, container_subset(source),
             mode == "init" ? window_.current : window_.prefetched, into);
    }

private:
    // The subset of the container for per-dimension indices: one linear offset for a pointer to scalars,
    // an index per dimension otherwise.
    std::vector<sym::Expression> container_subset(const std::vector<sym::Expression>& indices) const {
        const TileFusion::CyclicContainerInfo& info = *window_.info;
        const auto* pointer = dynamic_cast<const types::Pointer*>(&builder_.subject().type(info.container));
        // Anything but a pointer straight to scalars takes one index per dimension, so the indices
        // pass through unchanged.
        if (pointer == nullptr || dynamic_cast<const types::Scalar*>(&pointer->pointee_type()) == nullptr) {
            return indices;
        }
        // Explicit strides win; without them they are derived from the container's full shape, not
        // from the window's shape, because this subset addresses the container itself.
        std::vector<sym::Expression> strides = info.strides;
        if (strides.empty()) {
            strides = math::tensor::TensorLayout::linear_strides(info.shape);
        }
        sym::Expression position = info.offset;
        for (std::size_t k = 0; k < indices.size(); ++k) {
            position = sym::add(position, sym::mul(strides[k], indices[k]));
        }
        return {position};
    }

    // Adds a block of its own that assigns one element: source access node, assign tasklet,
    // destination access node.
    void copy(scf::Sequence& target, const std::string& from, const std::vector<sym::Expression>& from_subset,
              const std::string& to, const std::vector<sym::Expression>& to_subset) {
        scf::Block& block = builder_.add_block(target);
        data_flow::AccessNode& source = builder_.add_access(block, from);
        data_flow::AccessNode& destination = builder_.add_access(block, to);
        data_flow::Tasklet& tasklet =
            builder_.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
        builder_.add_computational_memlet(block, source, tasklet, "_in", from_subset);
        builder_.add_computational_memlet(block, tasklet, "_out", destination, to_subset);
    }

    builder::StructuredKRELBuilder& builder_;
    const Window& window_;
    const sym::Expression& first_index_;
    const std::vector<sym::Expression>& upper_bounds_;
    const std::vector<bool>& upper_inclusive_;
};

// The memlets that leave the container's access nodes in the blocks below the sequence (through loop
// bodies), and those nodes.
void tile_fusion_reads(scf::Sequence& sequence, const std::string& container,
                       std::vector<data_flow::Memlet*>& reads, std::vector<data_flow::AccessNode*>& nodes) {
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        scf::ControlFlowNode& child = sequence.at(k);
        if (child.element_type() == ElementType_Block) {
            auto& graph = static_cast<scf::Block&>(child).dataflow();
            for (data_flow::AccessNode* access : graph.data_nodes()) {
                if (access->data() != container) {
                    continue;
                }
                // The node is recorded even if no memlet leaves it, so nodes that are purely
                // written end up in the list too; apply tells them apart by their incoming edges.
                nodes.push_back(access);
                for (data_flow::Memlet& memlet : graph.out_edges(*access)) {
                    reads.push_back(&memlet);
                }
            }
        } else if (child.element_type() == ElementType_For || child.element_type() == ElementType_Map ||
                   child.element_type() == ElementType_Reduce) {
            tile_fusion_reads(static_cast<scf::StructuredLoop&>(child).root(), container, reads, nodes);
        }
    }
}

}  // namespace

void TileFusion::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
    if (!tested_ || applied_) {
        throw InvalidTransformationException("Transformation " + name() + " cannot be applied.");
    }
    // The casts are unchecked and rely on the tested state required above: each tile loop must
    // have its inner map as first child.
    auto& sequence = static_cast<scf::Sequence&>(*producer_->get_parent());
    auto& producer_inner = static_cast<scf::Map&>(producer_->root().at(0));
    auto& consumer_inner = static_cast<scf::Map&>(consumer_->root().at(0));
    const sym::Symbol a = producer_->indvar();
    const sym::Expression a0 = producer_->init();
    const sym::Expression tile = producer_->stride();
    const sym::Symbol i = producer_inner.indvar();
    const sym::Symbol j = consumer_inner.indvar();
    const sym::Symbol u = consumer_->indvar();
    const sym::Expression r = sym::integer(radius_);

    // Everything that can be decided is decided before the first change: window types and the producer's
    // reads with their per-dimension indices.
    const auto& layouts = manager.get<analysis::MemoryLayoutAnalysis>();
    std::vector<Window> windows;
    for (const CyclicContainerInfo& info : cyclic_) {
        Window window{&info, info.shape, nullptr, "", "", {}, {}};
        // For a 100 x 200 container with the fused dimension 0 and an extent of 36, the window's
        // shape is 36 x 200. It is stored as a flat array of 7200 elements, so every access to it
        // goes through window_position.
        window.shape[info.dim] = sym::integer(info.extent);
        sym::Expression size = sym::one();
        for (const sym::Expression& extent : window.shape) {
            size = sym::mul(size, extent);
        }
        const types::IType* element = window_element_type(builder.subject().type(info.container));
        if (element == nullptr) {
            throw InvalidTransformationException("Transformation " + name() + " cannot be applied.");
        }
        window.type = std::make_unique<types::Array>(*element, size);
        std::vector<data_flow::Memlet*> reads;
        tile_fusion_reads(producer_inner.root(), info.container, reads, window.nodes);
        for (data_flow::Memlet* memlet : reads) {
            const analysis::MemoryAccess* record = layouts.access(*memlet);
            if (record == nullptr) {
                throw InvalidTransformationException("Transformation " + name() + " cannot be applied.");
            }
            // The indices are copied out of the analysis record, as they are needed again once the
            // loops have been rebuilt.
            window.reads.emplace_back(memlet, record->subset);
        }
        windows.push_back(std::move(window));
    }

    const std::string fused_name = builder.find_new_name(a->get_name());
    builder.add_container(fused_name, builder.subject().type(a->get_name()));
    const sym::Symbol t = sym::symbol(fused_name);
    // The fused loop takes over the producer's range and step under a fresh variable, and stands
    // before the producer, which stays in place until its body has been moved out.
    scf::For& fused =
        builder.add_for_before(sequence, *producer_, t, sym::subs(producer_->condition(), a, t), a0,
                               sym::subs(producer_->update(), a, t), producer_->debug_info());

    sym::Expression init = sym::subs(producer_inner.init(), a, t);
    sym::Condition condition = sym::subs(producer_inner.condition(), a, t);
    if (radius_ > 0) {
        // The halo stays inside the iterations the producer's tiles ran: from its first index on, below
        // every bound that is not the tile's.
        init = sym::max(first_index_, sym::sub(init, r));
        // With tile 32 and radius 1, tile t = 32 runs i from 31 to 64 and tile t = 64 starts at
        // 63, so iterations 63 and 64 run in both. The second run comes after a consumer pass,
        // which is why the producer must read from the window and not from the container.
        condition = sym::Lt(i, sym::add(t, sym::add(tile, r)));
        for (const sym::Condition& bound : kept_bounds_) {
            condition = sym::And(condition, bound);
        }
    }
    scf::Map& widened = builder.add_map(fused.root(), i, condition, init, producer_inner.update(),
                                        producer_inner.schedule_type());
    // The body is moved, not rebuilt: the memlets and access nodes gathered in the windows are
    // rewritten further down through their pointers.
    builder.move_children(producer_inner.root(), widened.root());
    // The consumer keeps its own range without a halo; its tile variable is merely replaced by the
    // fused one.
    scf::Map& consumed = builder.add_map(fused.root(), j, sym::subs(consumer_inner.condition(), u, t),
                                         sym::subs(consumer_inner.init(), u, t), consumer_inner.update(),
                                         consumer_inner.schedule_type());
    builder.move_children(consumer_inner.root(), consumed.root());

    for (Window& window : windows) {
        const CyclicContainerInfo& info = *window.info;
        window.current = builder.find_new_name("__tf_buf_cur_" + info.container);
        builder.add_container(window.current, *window.type);
        window.prefetched = builder.find_new_name("__tf_buf_pf_" + info.container);
        builder.add_container(window.prefetched, *window.type);
        WindowCopies copies(builder, window, first_index_, upper_bounds_, upper_inclusive_);
        const sym::Expression min_offset = sym::integer(info.min_offset);

        // Inserted at the very front, while the prefetch is anchored at the widened producer. With
        // several windows all fills and prefetches therefore still come before both bodies, and
        // thus before the consumer can write to a container.
        scf::IfElse& first_tile = builder.add_if_else_before(fused.root(), fused.root().at(0));
        const sym::Condition is_first = sym::Eq(t, a0);
        scf::Sequence& initial = builder.add_case(first_tile, is_first);
        // The empty case for later tiles: their current window was filled by the copy that ended
        // the previous tile.
        builder.add_case(first_tile, sym::Not(is_first));
        copies.add("init", initial, nullptr, sym::sub(sym::add(a0, min_offset), r));
        // The same start as for init, but one tile ahead. With t = 32, tile 32, smallest offset -1
        // and radius 1 it is 62, which equals the start computed below when t is 64. The two
        // formulas must stay in step, or the swapped window would be read at shifted positions.
        copies.add("pf", fused.root(), &widened, sym::sub(sym::add(t, sym::add(tile, min_offset)), r));

        const sym::Expression start = sym::sub(sym::add(t, min_offset), r);
        for (auto& [memlet, indices] : window.reads) {
            std::vector<sym::Expression> shifted = indices;
            // Makes the index relative to the window. For t = 32, smallest offset -1 and radius 1,
            // start is 30, so the lowest read, X[i - 1] at i = 31, lands on index 0.
            shifted[info.dim] = sym::sub(shifted[info.dim], start);
            memlet->set_subset({window_position(shifted, window.shape)});
            memlet->set_base_type(*window.type);
        }
        for (data_flow::AccessNode* access : window.nodes) {
            // Nodes with an incoming edge are written in the producer and keep the container's
            // name; the pure sources switch to the window.
            if (access->get_parent().in_degree(*access) == 0) {
                access->data(window.current);
            }
        }
        // Appended after the consumer, so the current window stays unchanged while the producer
        // reads it.
        copies.add("sw", fused.root(), nullptr, nullptr);
    }

    // Both loops have lost their inner bodies by now. Each index is looked up right before its
    // removal, since inserting the fused loop and removing a sibling shift positions in the
    // sequence.
    builder.remove_child(sequence, static_cast<std::size_t>(sequence.index(*consumer_)));
    builder.remove_child(sequence, static_cast<std::size_t>(sequence.index(*producer_)));
    // Analysis results describe the old loops, so none may be reused after this point.
    manager.invalidate_all();
    fused_loop_ = &fused;
    applied_ = true;
    tested_ = false;
}

scf::For* TileFusion::fused_loop() const {
    if (!applied_) {
        throw InvalidTransformationException("Accessing fused loop before apply.");
    }
    return fused_loop_;
}

// The producer is written first and the consumer second; from_json depends on this order when it
// reads them back under "0" and "1".
void TileFusion::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {producer_, consumer_});
}

TileFusion TileFusion::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t producer_id = read_element_id(j, "0", "TileFusion");
    const std::uint64_t consumer_id = read_element_id(j, "1", "TileFusion");
    Element& producer = find_described_element(builder, producer_id, kDescriptionErrorMap);
    Element& consumer = find_described_element(builder, consumer_id, kDescriptionErrorMap);
    // Both elements must be maps. The pointers are dereferenced at the end without another test,
    // so this relies on the error call not returning.
    auto* producer_map = dynamic_cast<scf::Map*>(&producer);
    if (producer_map == nullptr) {
        throw_description_error(kDescriptionErrorMap.type, kDescriptionErrorMap.prefix + "Element with ID " +
                                                               std::to_string(producer_id) +
                                                               kDescriptionErrorMap.wrong_kind);
    }
    auto* consumer_map = dynamic_cast<scf::Map*>(&consumer);
    if (consumer_map == nullptr) {
        throw_description_error(kDescriptionErrorMap.type, kDescriptionErrorMap.prefix + "Element with ID " +
                                                               std::to_string(consumer_id) +
                                                               kDescriptionErrorMap.wrong_kind);
    }
    return TileFusion(*producer_map, *consumer_map);
}

}  // namespace krel::transformations
