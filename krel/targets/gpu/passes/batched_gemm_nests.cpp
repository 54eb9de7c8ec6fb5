/*
 * Finds maps, possibly nested, that run one GEMM per iteration and puts a single batched GEMM in
 * their place. The work has two halves: fusion_of reads the IR and gathers sizes, operands and
 * scalar sources into a Fusion, then replace_nest builds two blocks from it ahead of the nest and
 * removes the nest. A Fusion holds raw pointers into the nest, so it must be used up before that
 * removal. A failed check yields an empty optional or a null pointer, and the nest then stays as
 * it is. Analyses are dropped after a replacement because they describe the IR before it.
 */
#include "krel/targets/gpu/passes/batched_gemm_nests.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/gemm_node.h"

namespace krel::gpu {

namespace batched_gemm_nest_detail {

namespace scf = structured_control_flow;
namespace sym = symbolic;
namespace blas = math::blas;

// The maps of the nest from the outermost in, and the innermost body.
struct Nest {
    // Borrowed from the IR, not owned. Stride vectors follow this order, so strides[j] belongs to
    // maps[j].
    std::vector<scf::Map*> maps;
    scf::Sequence* body = nullptr;
};

// One operand of the product: the container whose elements it reads or writes, and where batch 0's
// matrix starts in it and how far each next batch's starts.
struct Operand {
    std::string container;
    sym::Expression first;
    // Zero when all batches use the same matrix.
    sym::Expression stride;
};

// Descends while a map's body has exactly one child and that child is a map. One map that fails
// the form check rejects the whole nest, even if the maps around or inside it would pass. On
// success maps holds at least the outer map and body is set.
std::optional<Nest> map_nest(scf::Map& outer) {
    Nest nest;
    scf::ControlFlowNode* current = &outer;
    while (auto* map = dynamic_cast<scf::Map*>(current)) {
        // The bound is later taken as the iteration count, which holds only for a start of 0 and a
        // step of 1: a map from 2 to 10 runs 8 times, not 10.
        if (!sym::eq(map->init(), sym::zero()) ||
            !sym::eq(map->update(), sym::add(map->indvar(), sym::one())) ||
            !sym::eq(map->condition(), sym::Lt(map->indvar(), map->canonical_bound()))) {
            return std::nullopt;
        }
        nest.maps.push_back(map);
        scf::Sequence& root = map->root();
        // A map beside other children is not entered. The mixed sequence becomes the body, and
        // lone_gemm refuses it because a map is not a block.
        if (root.size() == 1 && dynamic_cast<scf::Map*>(&root.at(0)) != nullptr) {
            current = &root.at(0);
        } else {
            nest.body = &root;
            current = nullptr;
        }
    }
    return nest;
}

// The offset as first + Σ stride_j · index_j with no stride using an index; none when it is not affine so.
std::optional<std::vector<sym::Expression>> affine_strides(const sym::Expression& offset, const Nest& nest,
                                                           sym::Expression& first) {
    // Works by substitution instead of taking the expression apart. For 6*i + 2*j + 5, all indices
    // at 0 give first = 5; i = 1 alone gives 11, so its stride is 6; j = 1 alone gives 7, so its
    // stride is 2.
    sym::Expression zeroed = offset;
    for (const scf::Map* map : nest.maps) {
        zeroed = sym::subs(zeroed, map->indvar(), sym::zero());
    }
    first = sym::expand(zeroed);
    std::vector<sym::Expression> strides;
    sym::Expression rebuilt = first;
    for (const scf::Map* chosen : nest.maps) {
        // The chosen index becomes 1 and the others 0, so no index of the nest is left in the
        // stride.
        sym::Expression unit = offset;
        for (const scf::Map* map : nest.maps) {
            unit = sym::subs(unit, map->indvar(), map == chosen ? sym::one() : sym::zero());
        }
        const sym::Expression stride = sym::expand(sym::sub(unit, first));
        strides.push_back(stride);
        rebuilt = sym::add(rebuilt, sym::mul(stride, chosen->indvar()));
    }
    // The samples at 0 and 1 prove nothing by themselves, so the sum is rebuilt and compared with
    // the offset. For i*j both strides and first are 0, the difference stays i*j, and the offset
    // is refused. Expanding lets equal terms cancel.
    if (!sym::eq(sym::expand(sym::sub(offset, rebuilt)), sym::zero())) {
        return std::nullopt;
    }
    return strides;
}

// The stride of the flattened batch index: the innermost index's, when each outer index's is the next
// one's times the next bound (all zero included).
std::optional<sym::Expression> flat_stride(const std::vector<sym::Expression>& strides, const Nest& nest) {
    // With bounds 4 and 3, strides 6 and 2 pass since 6 = 2 * 3, and the flat stride is 2; strides
    // 8 and 2 would leave a gap after each inner run and are refused. The outermost bound plays no
    // part. A single map skips the loop and gives its own stride.
    for (std::size_t j = 0; j + 1 < strides.size(); ++j) {
        const sym::Expression nested = sym::mul(strides[j + 1], nest.maps[j + 1]->canonical_bound());
        if (!sym::eq(sym::expand(sym::sub(strides[j], nested)), sym::zero())) {
            return std::nullopt;
        }
    }
    return strides.back();
}

// Guards expressions that move out of the nest: the indices have no value where the batched node
// stands.
bool uses_index(const sym::Expression& expression, const Nest& nest) {
    for (const scf::Map* map : nest.maps) {
        if (sym::uses(expression, map->indvar())) {
            return true;
        }
    }
    return false;
}

// The operand that the GEMM's pointer `memlet` reaches: through a reference the body makes, or a
// container the nest leaves alone.
std::optional<Operand> operand_of(const data_flow::Memlet& memlet, const Nest& nest, analysis::Users& users,
                                  const analysis::UsersView& inside) {
    // The GEMM must take the pointer itself, hence the empty subset; a constant has no container
    // to point into.
    const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
    if (access == nullptr || access->is_constant() || !memlet.subset().empty()) {
        return std::nullopt;
    }
    const std::string& pointer = access->data();
    const std::vector<analysis::User*> moves = inside.moves(pointer);
    // Without a move in the nest the pointer is the same in each iteration, so batch 0's matrix
    // starts at its first element and the stride is 0.
    if (moves.empty()) {
        if (!inside.writes(pointer).empty()) {
            return std::nullopt;
        }
        return Operand{pointer, sym::zero(), sym::zero()};
    }
    // One reference, used only inside the nest: dropping the nest changes no later read.
    if (moves.size() != 1 || !inside.writes(pointer).empty() ||
        users.num_uses(pointer) != inside.uses(pointer).size()) {
        return std::nullopt;
    }
    // The move's element is the access node that receives the pointer; its single incoming memlet
    // shows the source container and the offset.
    const auto* target = dynamic_cast<const data_flow::AccessNode*>(moves.front()->element());
    if (target == nullptr) {
        return std::nullopt;
    }
    // One subset entry is required because affine_strides handles a single linear offset.
    const data_flow::Memlet* reference = target->get_parent().in_edge_if_single(*target);
    if (reference == nullptr || reference->type() != data_flow::MemletType::Reference ||
        reference->subset().size() != 1) {
        return std::nullopt;
    }
    const auto& source = static_cast<const data_flow::AccessNode&>(reference->src());
    // If the nest wrote or moved the source, the base could differ between iterations, and one
    // start plus one stride would no longer describe the matrices.
    if (source.is_constant() || !inside.writes(source.data()).empty() ||
        !inside.moves(source.data()).empty()) {
        return std::nullopt;
    }
    Operand operand{source.data(), sym::zero(), sym::zero()};
    // Also fills operand.first, which counts only if the strides are found.
    const std::optional<std::vector<sym::Expression>> strides =
        affine_strides(reference->subset().front(), nest, operand.first);
    if (!strides) {
        return std::nullopt;
    }
    const std::optional<sym::Expression> stride = flat_stride(*strides, nest);
    if (!stride || uses_index(*stride, nest)) {
        return std::nullopt;
    }
    operand.stride = *stride;
    return operand;
}

// The GEMM when the body is blocks of references and then the GEMM's block; null otherwise.
const blas::GEMMNode* lone_gemm(const scf::Sequence& body) {
    if (body.size() == 0) {
        return nullptr;
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto* block = dynamic_cast<const scf::Block*>(&body.at(i));
        if (block == nullptr) {
            return nullptr;
        }
        const data_flow::DataFlowGraph& graph = block->dataflow();
        if (i + 1 < body.size()) {
            // Blocks ahead of the last may do nothing but set references. They vanish with the
            // nest, so any computation in them would be lost.
            for (const data_flow::Memlet& memlet : graph.edges()) {
                if (memlet.type() != data_flow::MemletType::Reference) {
                    return nullptr;
                }
            }
            if (!graph.library_nodes().empty() || !graph.tasklets().empty()) {
                return nullptr;
            }
            continue;
        }
        const std::unordered_set<const data_flow::LibraryNode*> nodes = graph.library_nodes();
        if (nodes.size() != 1 || !graph.tasklets().empty()) {
            return nullptr;
        }
        const auto* gemm = dynamic_cast<const blas::GEMMNode*>(*nodes.begin());
        // The GEMM receives C as an input pointer and writes through it, so it has no outgoing
        // memlet.
        if (gemm == nullptr || graph.out_degree(*gemm) != 0) {
            return nullptr;
        }
        // Nothing but the GEMM and one source node per input.
        std::size_t nodes_seen = 0, memlets_seen = 0;
        for ([[maybe_unused]] const data_flow::DataFlowNode& node : graph.nodes()) {
            ++nodes_seen;
        }
        for ([[maybe_unused]] const data_flow::Memlet& memlet : graph.edges()) {
            ++memlets_seen;
        }
        // With five inputs this means 6 nodes and 5 memlets. If A and B share one access node
        // there are only 5 nodes, and the nest is kept.
        if (nodes_seen != graph.in_degree(*gemm) + 1 || memlets_seen != graph.in_degree(*gemm)) {
            return nullptr;
        }
        return gemm;
    }
    return nullptr;
}

}  // namespace batched_gemm_nest_detail

namespace batched_gemm_nest_detail {

// What the batched node is made of, read before anything changes.
struct Fusion {
    // Belongs to the nest, as do the scalar sources below; none of them may be used after the nest
    // is removed.
    const blas::GEMMNode* gemm = nullptr;
    // In the order A, B, C.
    Operand operands[3];
    // Alpha, then beta; replace_nest relies on this order when it fills its connectors.
    const data_flow::AccessNode* scalars[2] = {nullptr, nullptr};
    sym::Expression batch_count;
};

// The elements one matrix of C spans from its first.
sym::Expression c_span(const blas::GEMMNode& gemm) {
    // For m = 2, n = 3 and ldc = 5, row-major C spans (2 - 1) * 5 + 3 = 8 elements and
    // column-major C (3 - 1) * 5 + 2 = 12. The last line counts only its width, not the full
    // leading dimension.
    const bool row_major = gemm.layout() == blas::BLAS_Layout::RowMajor;
    const sym::Expression lines = row_major ? gemm.m() : gemm.n();
    const sym::Expression width = row_major ? gemm.n() : gemm.m();
    return sym::expand(sym::add(sym::mul(sym::sub(lines, sym::one()), gemm.ldc()), width));
}

// Changes nothing in the IR and gives up at the first condition that fails. The checks on the
// nest's shape come before the Users analysis is requested, so a map without a suitable GEMM does
// not ask for it.
std::optional<Fusion> fusion_of(scf::Map& outer, analysis::AnalysisManager& manager) {
    const std::optional<Nest> nest = map_nest(outer);
    if (!nest || nest->body == nullptr) {
        return std::nullopt;
    }
    Fusion fusion;
    fusion.gemm = lone_gemm(*nest->body);
    // A GEMM already given another implementation is left alone.
    if (fusion.gemm == nullptr ||
        !(fusion.gemm->implementation_type() == data_flow::ImplementationType_NONE ||
          fusion.gemm->implementation_type() == blas::ImplementationType_BLAS)) {
        return std::nullopt;
    }
    const blas::GEMMNode& gemm = *fusion.gemm;
    // Products of single elements stay host code (the rewriters keep such a batch off the library).
    if (sym::eq(sym::mul(sym::mul(gemm.m(), gemm.n()), gemm.k()), sym::one())) {
        return std::nullopt;
    }
    for (const sym::Expression& size : {gemm.m(), gemm.n(), gemm.k(), gemm.lda(), gemm.ldb(), gemm.ldc()}) {
        if (uses_index(size, *nest)) {
            return std::nullopt;
        }
    }
    fusion.batch_count = sym::one();
    for (const scf::Map* map : nest->maps) {
        // The batch count is a product, so the bounds must be independent. An inner bound of i
        // under an outer bound of 4 gives 0 + 1 + 2 + 3 = 6 iterations, which is no product of
        // bounds.
        if (uses_index(map->canonical_bound(), *nest)) {
            return std::nullopt;
        }
        // Bounds 4 and 3 give a batch count of 12.
        fusion.batch_count = sym::mul(fusion.batch_count, map->canonical_bound());
    }
    analysis::Users& users = manager.get<analysis::Users>();
    const analysis::UsersView inside(users, outer);
    const std::vector<const data_flow::Memlet*> inputs = gemm.get_parent().in_edges_by_connector(gemm);
    const std::size_t pointers[3] = {blas::GEMMNode::input_A, blas::GEMMNode::input_B,
                                     blas::GEMMNode::input_C};
    for (std::size_t p = 0; p < 3; ++p) {
        // A connector without a memlet shows up as null in this vector.
        if (inputs.at(pointers[p]) == nullptr) {
            return std::nullopt;
        }
        std::optional<Operand> operand = operand_of(*inputs[pointers[p]], *nest, users, inside);
        if (!operand) {
            return std::nullopt;
        }
        fusion.operands[p] = *operand;
    }
    const std::size_t scalars[2] = {blas::GEMMNode::input_alpha, blas::GEMMNode::input_beta};
    for (std::size_t s = 0; s < 2; ++s) {
        const data_flow::Memlet* memlet = inputs.at(scalars[s]);
        const auto* source =
            memlet == nullptr ? nullptr : dynamic_cast<const data_flow::AccessNode*>(&memlet->src());
        // One alpha and one beta serve the whole batch, so a source the nest writes is refused.
        if (source == nullptr || !memlet->subset().empty() ||
            (!source->is_constant() && !inside.writes(source->data()).empty())) {
            return std::nullopt;
        }
        fusion.scalars[s] = source;
    }
    // Each batch writes a matrix of C of its own, which neither factor reads.
    const Operand& c = fusion.operands[2];
    const sym::Expression span = c_span(gemm);
    // Equality is tried first on expanded forms for symbolic sizes: with ldc = n, the span (m - 1)
    // * n + n expands to m * n and matches a packed stride. Otherwise the comparison must come out
    // true, as for a span of 8 and a stride of 10. A C shared by all batches has stride 0 and
    // fails for any positive span.
    if (c.container == fusion.operands[0].container || c.container == fusion.operands[1].container ||
        !(sym::eq(span, sym::expand(c.stride)) || sym::is_true(sym::Le(span, c.stride)))) {
        return std::nullopt;
    }
    return fusion;
}

// The access node of an operand in the new block: the container itself from its first element, or a
// reference to batch 0's matrix in it.
data_flow::AccessNode& operand_access(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                      const Operand& operand, const types::Pointer& pointer,
                                      const DebugInfo& info) {
    data_flow::AccessNode& base = builder.add_access(block, operand.container, info);
    // No reference is needed here, since the container already points at batch 0's matrix.
    if (sym::eq(operand.first, sym::zero())) {
        return base;
    }
    const std::string name = builder.find_new_name(operand.container + "_batch0");
    builder.add_container(name, types::Pointer(types::Scalar(types::PrimitiveType::Void)), false, false);
    data_flow::AccessNode& reference = builder.add_access(block, name, info);
    builder.add_reference_memlet(block, base, reference, {operand.first}, pointer, info);
    return builder.add_access(block, name, info);
}

// Expects a Fusion made from this same outer map, with the IR unchanged since. Both new blocks go
// directly before the nest, so they take its place in the order of execution.
void replace_nest(builder::StructuredKRELBuilder& builder, scf::Sequence& sequence, scf::Map& outer,
                  const Fusion& fusion) {
    const blas::GEMMNode& gemm = *fusion.gemm;
    const DebugInfo& info = gemm.debug_info();
    const DebugInfo& outer_info = outer.debug_info();
    const types::Scalar scalar(gemm.scalar_primitive());
    const types::Pointer pointer(scalar);
    scf::Block& references = builder.add_block_before(sequence, outer, outer_info);
    data_flow::AccessNode* operands[3];
    for (std::size_t p = 0; p < 3; ++p) {
        operands[p] = &operand_access(builder, references, fusion.operands[p], pointer, info);
    }
    // The references' block stands first: the product reads the pointers it sets.
    scf::Block& product = builder.add_block_before(sequence, outer, outer_info);
    data_flow::AccessNode* inputs[5];
    for (std::size_t p = 0; p < 3; ++p) {
        // The blocks are linked by container name: the product gets access nodes of its own that
        // read the pointers set in the first block.
        inputs[p] = &builder.add_access(product, operands[p]->data(), info);
    }
    for (std::size_t s = 0; s < 2; ++s) {
        const data_flow::AccessNode& source = *fusion.scalars[s];
        // Rebuilt in the new block because the old source goes away with the nest; a constant
        // keeps its value and type.
        inputs[3 + s] =
            source.is_constant()
                ? &builder.add_constant(product, source.data(),
                                        static_cast<const data_flow::ConstantNode&>(source).type(), info)
                : &builder.add_access(product, source.data(), info);
    }
    auto& batched = builder.add_library_node<blas::BatchedGEMMNode>(
        product, info, gemm.implementation_type(), gemm.precision(), gemm.layout(), gemm.trans_a(),
        gemm.trans_b(), fusion.batch_count, gemm.m(), gemm.n(), gemm.k(), gemm.lda(), gemm.ldb(), gemm.ldc(),
        fusion.operands[0].stride, fusion.operands[1].stride, fusion.operands[2].stride);
    const auto& names = blas::GEMMNode::input_names();
    const std::size_t connectors[5] = {blas::GEMMNode::input_A, blas::GEMMNode::input_B,
                                       blas::GEMMNode::input_C, blas::GEMMNode::input_alpha,
                                       blas::GEMMNode::input_beta};
    for (std::size_t i = 0; i < 5; ++i) {
        // The first three connectors take pointers, the last two scalar values. The cast gives
        // both branches the base type, so the reference binds to the existing object.
        const types::IType& type = i < 3 ? static_cast<const types::IType&>(pointer) : scalar;
        builder.add_computational_memlet(product, *inputs[i], batched, names[connectors[i]], {}, type, info);
    }
    // Last, because gemm, both debug infos and the scalar sources belong to the nest. The index is
    // looked up now, since the two insertions have shifted the nest by two places.
    builder.remove_child(sequence, static_cast<std::size_t>(sequence.index(outer)));
}

}  // namespace batched_gemm_nest_detail

bool fuse_batched_gemm_nests(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                             structured_control_flow::Sequence& sequence) {
    bool fused = false;
    // The size is read anew each time because a replacement adds two blocks and removes one map. A
    // nest at 3 leaves blocks at 3 and 4; the loop goes on to 4, which is no map, and then to the
    // old next child, now at 5.
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        auto* map = dynamic_cast<structured_control_flow::Map*>(&sequence.at(i));
        if (map == nullptr) {
            continue;
        }
        const std::optional<batched_gemm_nest_detail::Fusion> fusion =
            batched_gemm_nest_detail::fusion_of(*map, manager);
        if (fusion) {
            batched_gemm_nest_detail::replace_nest(builder, sequence, *map, *fusion);
            // The next candidate must be judged on fresh Users results, not on ones that still
            // list the removed nest.
            manager.invalidate_all();
            fused = true;
        }
    }
    return fused;
}

}  // namespace krel::gpu
