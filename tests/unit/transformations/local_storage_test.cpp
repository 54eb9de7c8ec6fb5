// In-local and out-local storage on a matrix product tiled by LoopTiling and LoopInterchange: the A and B
// tiles staged for reading, the C tile for writing (read and written, written only, written under a
// condition, and a tile with a middle dimension of one element), what the IR then holds, the refusals
// (each leaving the function's JSON as it was), the descriptions, and the "NV_Shared" forms inside GPU
// maps as IR. The end-to-end case compiles one original and one staged library (the outer tile loops
// "CPU_PARALLEL" before the tiles are staged) and runs both on sizes the tiles do not divide, on one and on
// four threads; the staged one is built again with the address sanitizer and run by a sanitized driver.
// Beside the products the library holds a write under a condition in a parallel map whose threads' tiles
// overlap, which must not be staged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/while.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/in_local_storage.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/out_local_storage.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::local_storage {
namespace {

using data_flow::TaskletCode;
using krel::testing::thrown_message;
using nlohmann::json;

// Rows of the matrices: A is M x kK, B kK x kN, each C M x kN (C3 M x 2 x kN). The memory-layout analysis
// keeps a row's subscripts apart only in this form: a flat i*K + k inside a tile is not split again.
constexpr long kN = 13;
constexpr long kK = 11;
const types::Pointer kRowsOfK(types::Array(kReal, sym::integer(kK)));
const types::Pointer kRowsOfN(types::Array(kReal, sym::integer(kN)));
const types::Pointer kPairsOfRows(types::Array(types::Array(kReal, sym::integer(kN)), sym::integer(2)));
const types::Pointer kReals(kReal);

// The loops of one product after tiling: the outer tile loop and the staged loop i.
struct TiledNest {
    scf::StructuredLoop* i_tile = nullptr;
    scf::StructuredLoop* i = nullptr;
};

// products(M, A, B, C0, C1, C2, C3):
//   0: C0[i][j] += A[i][k] * B[k][j]
//   1: s = 0; s += A[i][k] * B[k][j] over k; C1[i][j] = s
//   2: the same, C2[i][j] = s only where i != j
//   3: for c < 2: C3[i][c][j] += A[i][k] * B[k][j]
// and beside them (X, D): D[u] = X[u] * X[u] where (u - uu)^2 < 4, u from uu while u < uu + 4096 and
// u < M, in a map over uu stepping by 2. Each iteration of the map writes its own two elements, but its
// tile reaches over those of the following iterations: when the map runs on threads, a write-back of the
// whole tile would return elements other threads wrote meanwhile to the values it copied in.
struct Products {
    std::unique_ptr<StructuredKREL> function;
    std::vector<scf::StructuredLoop*> nests;  // the map over i of each case
    scf::Map* overlapping_map = nullptr;
    scf::StructuredLoop* overlapping = nullptr;
};

scf::Map& map_over(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& index,
                   const std::string& bound) {
    return b.add_map(parent, sym::symbol(index), cond(index + " < " + bound), e("0"), e(index + " + 1"),
                     scf::ScheduleType_Sequential::create());
}

scf::For& for_over(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& index,
                   const std::string& bound) {
    return b.add_for(parent, sym::symbol(index), cond(index + " < " + bound), e("0"), e(index + " + 1"));
}

void zero_scalar(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& name) {
    scf::Block& block = b.add_block(parent);
    data_flow::Tasklet& tasklet = b.add_tasklet(block, TaskletCode::assign, "out", {"in"});
    b.add_computational_memlet(block, b.add_constant(block, "0.0", kReal), tasklet, "in", {});
    b.add_computational_memlet(block, tasklet, "out", b.add_access(block, name), {});
}

Products build_products(const std::string& name) {
    builder::StructuredKRELBuilder b(name, FunctionType_CPU);
    b.add_container("M", kIndex, true);
    b.add_container("A", kRowsOfK, true);
    b.add_container("B", kRowsOfN, true);
    for (const char* product : {"C0", "C1", "C2"}) {
        b.add_container(product, kRowsOfN, true);
    }
    b.add_container("C3", kPairsOfRows, true);
    b.add_container("X", kReals, true);
    b.add_container("D", kReals, true);
    for (const char* index : {"i", "j", "k", "c", "uu", "u"}) {
        b.add_container(index, kIndex);
    }
    b.add_container("s", kReal);
    Products products;
    scf::Sequence& root = b.subject().root();
    const std::string n = std::to_string(kN), k = std::to_string(kK);
    const std::vector<std::pair<std::string, std::string>> factors{{"A", "i, k"}, {"B", "k, j"}};

    scf::Map& accumulate = map_over(b, root, "i", "M");
    scf::For& k0 = for_over(b, map_over(b, accumulate.root(), "j", n).root(), "k", k);
    statement(b, k0.root(), TaskletCode::fp_fma, "C0", "i, j", {factors[0], factors[1], {"C0", "i, j"}});
    products.nests.push_back(&accumulate);

    for (const char* target : {"C1", "C2"}) {
        scf::Map& written = map_over(b, root, "i", "M");
        scf::Sequence& body = map_over(b, written.root(), "j", n).root();
        zero_scalar(b, body, "s");
        scf::For& sum = for_over(b, body, "k", k);
        statement(b, sum.root(), TaskletCode::fp_fma, "s", "", {factors[0], factors[1], {"s", ""}});
        scf::Sequence* store = &body;
        if (std::string(target) == "C2") {
            store = &b.add_case(b.add_if_else(body), sym::Ne(sym::symbol("i"), sym::symbol("j")));
        }
        statement(b, *store, TaskletCode::assign, target, "i, j", {{"s", ""}});
        products.nests.push_back(&written);
    }

    scf::For& pairs = for_over(b, root, "c", "2");
    scf::Map& batched = map_over(b, pairs.root(), "i", "M");
    scf::For& k3 = for_over(b, map_over(b, batched.root(), "j", n).root(), "k", k);
    statement(b, k3.root(), TaskletCode::fp_fma, "C3", "i, c, j",
              {factors[0], factors[1], {"C3", "i, c, j"}});
    products.nests.push_back(&batched);

    scf::Map& pairs_of = b.add_map(root, sym::symbol("uu"), cond("uu < M"), e("0"), e("uu + 2"),
                                   scf::ScheduleType_Sequential::create());
    scf::For& spread =
        b.add_for(pairs_of.root(), sym::symbol("u"), cond("(u < uu + 4096) & (u < M)"), e("uu"), e("u + 1"));
    statement(b, b.add_case(b.add_if_else(spread.root()), cond("(u - uu) * (u - uu) < 4")),
              TaskletCode::fp_mul, "D", "u", {{"X", "u"}, {"X", "u"}});
    products.overlapping_map = &pairs_of;
    products.overlapping = &spread;

    b.subject().validate();
    products.function = b.move();
    return products;
}

// The loops of the perfect nest below `top`, outermost first.
std::vector<scf::StructuredLoop*> nest_chain(scf::StructuredLoop& top) {
    std::vector<scf::StructuredLoop*> chain{&top};
    while (chain.back()->root().size() == 1) {
        auto* inner = dynamic_cast<scf::StructuredLoop*>(&chain.back()->root().at(0));
        if (inner == nullptr) {
            break;
        }
        chain.push_back(inner);
    }
    return chain;
}

scf::StructuredLoop& loop_of(scf::StructuredLoop& top, const std::string& index) {
    for (scf::StructuredLoop* loop : nest_chain(top)) {
        if (loop->indvar()->get_name() == index) {
            return *loop;
        }
    }
    throw std::logic_error("no loop over " + index);
}

// The first loops of the nest from `top` tiled by the sizes (i by 4, j by 8, k by 8, say), then the tile
// loops moved outwards by interchanges of neighbours: i_tile, j_tile, ..., i, j, ....
TiledNest tile_product(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager,
                       scf::StructuredLoop& top, const std::vector<std::size_t>& sizes) {
    const std::vector<scf::StructuredLoop*> loops = nest_chain(top);
    std::vector<std::string> tile_loops;
    scf::StructuredLoop* head = nullptr;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        LoopTiling tiling(*loops.at(k), sizes[k]);
        EXPECT_TRUE(tiling.try_apply(b, manager)) << loops[k]->indvar()->get_name();
        tile_loops.push_back(tiling.outer_loop()->indvar()->get_name());
        head = head != nullptr ? head : tiling.outer_loop();
    }
    const auto is_tile_loop = [&](const scf::StructuredLoop* loop) {
        return std::find(tile_loops.begin(), tile_loops.end(), loop->indvar()->get_name()) !=
               tile_loops.end();
    };
    for (bool moved = true; moved;) {
        moved = false;
        const std::vector<scf::StructuredLoop*> chain = nest_chain(*head);
        for (std::size_t k = 0; k + 1 < chain.size() && !moved; ++k) {
            if (is_tile_loop(chain[k]) || !is_tile_loop(chain[k + 1])) {
                continue;
            }
            LoopInterchange interchange(*chain[k], *chain[k + 1]);
            EXPECT_TRUE(interchange.try_apply(b, manager)) << chain[k]->indvar()->get_name();
            head = k == 0 ? interchange.new_outer_loop() : head;
            moved = true;
        }
    }
    return {head, &loop_of(*head, "i")};
}

// The first access node of the container below the node, in tree order.
data_flow::AccessNode* find_access(scf::ControlFlowNode& node, const std::string& container) {
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        for (data_flow::AccessNode* access : block->dataflow().data_nodes()) {
            if (access->data() == container) {
                return access;
            }
        }
        return nullptr;
    }
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            if (data_flow::AccessNode* found = find_access(sequence->at(k), container)) {
                return found;
            }
        }
        return nullptr;
    }
    if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        return find_access(loop->root(), container);
    }
    if (auto* branches = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branches->size(); ++k) {
            if (data_flow::AccessNode* found = find_access(branches->at(k).first, container)) {
                return found;
            }
        }
    }
    if (auto* loop = dynamic_cast<scf::While*>(&node)) {
        return find_access(loop->root(), container);
    }
    return nullptr;
}

std::string texts(const std::vector<sym::Expression>& list) {
    std::string result;
    for (const sym::Expression& entry : list) {
        result += (result.empty() ? "" : ", ") + (entry == nullptr ? std::string("null") : entry->__str__());
    }
    return "(" + result + ")";
}

// Every product tiled: i by 4, j by 8, and k by 8 where the nest is perfect down to k.
std::vector<TiledNest> tile_products(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager,
                                     const Products& products) {
    return {tile_product(b, manager, *products.nests[0], {4, 8, 8}),
            tile_product(b, manager, *products.nests[1], {4, 8}),
            tile_product(b, manager, *products.nests[2], {4, 8}),
            tile_product(b, manager, *products.nests[3], {4, 8, 8})};
}

// What each case stages at its loop i: the containers read (in-local), then the one written (out-local),
// and whether the write-back needs a fill first (C0 and C3 are read, C2 is written only where i != j; C1
// is written everywhere and never read).
struct Staging {
    std::vector<std::string> read;
    std::string written;
    bool fills;
};
const std::vector<Staging> kStagings{
    {{"A", "B"}, "C0", true}, {{}, "C1", false}, {{}, "C2", true}, {{"A"}, "C3", true}};

// Stages every case's tiles; the buffers' names in order.
std::vector<std::string> stage_products(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager,
                                        const std::vector<TiledNest>& nests) {
    std::vector<std::string> buffers;
    for (std::size_t k = 0; k < nests.size(); ++k) {
        scf::StructuredLoop& loop = *nests[k].i;
        for (const std::string& read : kStagings[k].read) {
            InLocalStorage in(loop, *find_access(loop, read), types::StorageType::CPU_Stack());
            if (!in.can_be_applied(b, manager)) {
                ADD_FAILURE() << "case " << k << ": " << read << " is not staged";
                continue;
            }
            in.apply(b, manager);
            buffers.push_back(in.local_name());
        }
        OutLocalStorage out(loop, *find_access(loop, kStagings[k].written), types::StorageType::CPU_Stack());
        if (!out.can_be_applied(b, manager)) {
            ADD_FAILURE() << "case " << k << ": " << kStagings[k].written << " is not staged";
            continue;
        }
        EXPECT_EQ(out.fills(), kStagings[k].fills) << "case " << k;
        out.apply(b, manager);
        buffers.push_back(out.local_name());
    }
    return buffers;
}

// Tiled, each outer tile loop and the map over uu made "CPU_PARALLEL", then staged; D's tile, which the
// threads share, is refused and leaves the function as it was.
void stage_for_threads(Products& products) {
    builder::StructuredKRELBuilder b(*products.function);
    analysis::AnalysisManager manager(*products.function);
    const std::vector<TiledNest> nests = tile_products(b, manager, products);
    std::vector<scf::Map*> maps{products.overlapping_map};
    for (const TiledNest& nest : nests) {
        maps.push_back(static_cast<scf::Map*>(nest.i_tile));
    }
    for (scf::Map* map : maps) {
        OMPTransform parallel(*map);
        EXPECT_TRUE(parallel.try_apply(b, manager)) << map->indvar()->get_name();
    }
    stage_products(b, manager, nests);
    const std::string before =
        serializer::JSONSerializer().serialize(*products.function, nullptr, nullptr).dump();
    OutLocalStorage overlapping(*products.overlapping, *find_access(*products.overlapping, "D"),
                                types::StorageType::CPU_Stack());
    EXPECT_FALSE(overlapping.try_apply(b, manager)) << "D's overlapping tiles are staged";
    if (overlapping.local_name().empty()) {
        EXPECT_EQ(serializer::JSONSerializer().serialize(*products.function, nullptr, nullptr).dump(),
                  before);
    }
    products.function->validate();
}

// A child as the name of its loop variable, "block" otherwise.
std::vector<std::string> children_of(const scf::Sequence& sequence) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&sequence.at(k));
        names.push_back(loop != nullptr ? loop->indvar()->get_name() : "block");
    }
    return names;
}

std::string elements_of(const StructuredKREL& function, const std::string& buffer) {
    const auto& array = dynamic_cast<const types::Array&>(function.type(buffer));
    return array.storage_type().value() + " " + array.element_type().print() + "[" +
           array.num_elements()->__str__() + "]";
}

// The subsets by which the node's memlets reach the buffer, as text.
std::vector<std::string> buffer_subsets(scf::ControlFlowNode& node, const std::string& buffer) {
    std::vector<std::string> result;
    if (data_flow::AccessNode* access = find_access(node, buffer)) {
        data_flow::DataFlowGraph& graph = access->get_parent();
        for (const data_flow::Memlet& memlet : graph.out_edges(*access)) {
            result.push_back(texts(memlet.subset()));
        }
        for (const data_flow::Memlet& memlet : graph.in_edges(*access)) {
            result.push_back(texts(memlet.subset()));
        }
    }
    return result;
}

TEST(LocalStorage, TheTilesOfATiledProductAreCopiedAroundTheLoopAndTheBodyAddressesTheBuffers) {
    Products products = build_products("staged");
    builder::StructuredKRELBuilder b(*products.function);
    analysis::AnalysisManager manager(*products.function);
    const std::vector<TiledNest> nests = tile_products(b, manager, products);
    EXPECT_EQ(
        stage_products(b, manager, nests),
        (std::vector<std::string>{"_in_local_storage_A0", "_in_local_storage_B0", "_out_local_storage_C00",
                                  "_out_local_storage_C10", "_out_local_storage_C20", "_in_local_storage_A1",
                                  "_out_local_storage_C30"}));
    const StructuredKREL& function = *products.function;
    ASSERT_NO_THROW(function.validate());
    EXPECT_EQ(elements_of(function, "_in_local_storage_A0"), "CPU_Stack Scalar(Double)[32]");
    EXPECT_EQ(elements_of(function, "_in_local_storage_B0"), "CPU_Stack Scalar(Double)[64]");
    // A tile of extents (4, 1, 8) drops its middle dimension.
    EXPECT_EQ(elements_of(function, "_out_local_storage_C30"), "CPU_Stack Scalar(Double)[32]");

    // Around each loop i: the copies into the buffers, the loop, the write-back; a fill only where needed.
    const std::vector<std::vector<std::string>> around{
        {"_ils_A_d00", "_ils_B_d00", "_ols_init_C0_d00", "i", "_ols_wb_C0_d00"},
        {"i", "_ols_wb_C1_d00"},
        {"_ols_init_C2_d00", "i", "_ols_wb_C2_d00"},
        {"_ils_A_d01", "_ols_init_C3_d00", "i", "_ols_wb_C3_d00"}};
    for (std::size_t k = 0; k < nests.size(); ++k) {
        const auto& parent = static_cast<const scf::Sequence&>(*nests[k].i->get_parent());
        EXPECT_EQ(children_of(parent), around[k]) << "case " << k;
    }
    const auto& write_back = static_cast<const scf::StructuredLoop&>(
        static_cast<const scf::Sequence&>(*nests[3].i->get_parent()).at(3));
    EXPECT_EQ(children_of(write_back.root()), (std::vector<std::string>{"_ols_wb_C3_d20"}));

    // The body reads and writes the buffers at the element's row-major place in the tile, and no longer
    // the containers.
    scf::StructuredLoop& loop = *nests[0].i;
    for (const char* container : {"A", "B", "C0"}) {
        EXPECT_EQ(find_access(loop, container), nullptr) << container;
    }
    EXPECT_EQ(buffer_subsets(loop, "_in_local_storage_A0"),
              (std::vector<std::string>{"(k - k_tile0 + 8*(i - i_tile0))"}));
    EXPECT_EQ(buffer_subsets(loop, "_in_local_storage_B0"),
              (std::vector<std::string>{"(j - j_tile0 + 8*(k - k_tile0))"}));
    EXPECT_EQ(buffer_subsets(*nests[3].i, "_out_local_storage_C30"),
              (std::vector<std::string>{"(j - j_tile3 + 8*(i - i_tile3))"}));
}

// f(N, M) with the doubles P and Q, the double x and the pointer q, and a loop i < bound at the root.
struct Fixture {
    explicit Fixture(const std::string& bound = "4") {
        for (const char* pointer : {"P", "Q", "q"}) {
            program.builder().add_container(pointer, kReals, std::string(pointer) != "q");
        }
        program.builder().add_container("x", kReal);
        loop = &program.add_for("i", "0", "i < " + bound, "i + 1");
    }
    data_flow::AccessNode& node(const std::string& container) { return *find_access(*loop, container); }
    LoopProgram program;
    scf::StructuredLoop* loop = nullptr;
};

scf::ScheduleType gpu_schedule(const std::string& value, const std::string& dimension) {
    scf::ScheduleType schedule(value, scf::ScheduleTypeCategory_Offloader);
    if (!dimension.empty()) {
        schedule.set_property("dimension", dimension);
    }
    return schedule;
}

// GPU maps over bx (x, the given schedule) and ty (y, 8 threads) around a loop i < 4 (or the condition
// given) reading P[4*bx + i] and adding it to Q[4*bx + i]: each x thread owns its tile, the y threads
// share it.
struct KernelFixture {
    explicit KernelFixture(const std::string& value = "CUDA", const std::string& x_dimension = "0",
                           const std::string& index = "4*bx + i", const std::string& condition = "i < 4",
                           const std::string& y_bound = "8") {
        builder::StructuredKRELBuilder& b = program.builder();
        for (const char* pointer : {"P", "Q"}) {
            b.add_container(pointer, kReals, true);
        }
        b.add_container("bx", kIndex);
        b.add_container("ty", kIndex);
        scf::ScheduleType x = gpu_schedule(value, x_dimension);
        if (x_dimension == "3") {
            x.set_property("block_size", "16");
        }
        scf::Map& outer =
            b.add_map(program.root(), sym::symbol("bx"), cond("bx < N"), e("0"), e("bx + 1"), x);
        threads = &b.add_map(outer.root(), sym::symbol("ty"), cond("ty < " + y_bound), e("0"), e("ty + 1"),
                             gpu_schedule("CUDA", "1"));
        loop = &program.add_for("i", "0", condition, "i + 1", &threads->root());
        statement(b, loop->root(), TaskletCode::fp_add, "Q", index, {{"Q", index}, {"P", index}});
    }
    data_flow::AccessNode& node(const std::string& container) { return *find_access(*loop, container); }
    LoopProgram program;
    scf::Map* threads = nullptr;
    scf::StructuredLoop* loop = nullptr;
};

using Make = std::function<std::unique_ptr<Transformation>(Fixture&)>;

std::unique_ptr<Transformation>
in_local(Fixture& f, const std::string& container,
         const types::StorageType& storage = types::StorageType::CPU_Stack()) {
    return std::make_unique<InLocalStorage>(*f.loop, f.node(container), storage);
}
std::unique_ptr<Transformation> out_local(Fixture& f, const std::string& container) {
    return std::make_unique<OutLocalStorage>(*f.loop, f.node(container), types::StorageType::CPU_Stack());
}

// Q[i] = P[i] in the loop.
void q_from_p(Fixture& f) {
    statement(f.program.builder(), f.loop->root(), TaskletCode::assign, "Q", "i", {{"P", "i"}});
}

TEST(LocalStorage, RefusalsLeaveTheFunctionAsItWas) {
    struct Case {
        std::string name;
        std::string bound;  // of the loop i
        std::function<void(Fixture&)> body;
        Make make;
    };
    const auto body = [](Fixture& f) -> scf::Sequence& {
        return f.loop->root();
    };
    const std::vector<Case> cases{
        {"in-local of a container the body writes", "4",
         [&](Fixture& f) {
             statement(f.program.builder(), body(f), TaskletCode::fp_add, "P", "i", {{"P", "i"}, {"Q", "i"}});
         },
         [](Fixture& f) {
             return in_local(f, "P");
         }},
        {"in-local of a scalar", "4",
         [&](Fixture& f) {
             statement(f.program.builder(), body(f), TaskletCode::assign, "Q", "i", {{"x", ""}});
         },
         [](Fixture& f) {
             return in_local(f, "x");
         }},
        {"in-local of a container the body does not use", "4",
         [&](Fixture& f) {
             statement(f.program.builder(), body(f), TaskletCode::assign, "Q", "i", {{"x", ""}});
             statement(f.program.builder(), f.program.root(), TaskletCode::assign, "x", "", {{"P", "0"}});
         },
         [](Fixture& f) {
             return std::make_unique<InLocalStorage>(*f.loop, *find_access(f.program.root().at(1), "P"),
                                                     types::StorageType::CPU_Stack());
         }},
        {"a storage type other than CPU_Stack and NV_Shared", "4", q_from_p,
         [](Fixture& f) {
             return in_local(f, "P", types::StorageType::CPU_Heap());
         }},
        {"a CPU_Stack tile of a symbolic extent", "N", q_from_p,
         [](Fixture& f) {
             return in_local(f, "P");
         }},
        {"a CPU_Stack tile of more than 65536 elements", "65537", q_from_p,
         [](Fixture& f) {
             return in_local(f, "P");
         }},
        {"tile memlets of two element types", "4",
         [&](Fixture& f) {
             scf::Block& block = statement(f.program.builder(), body(f), TaskletCode::fp_add, "Q", "i",
                                           {{"P", "i"}, {"P", "i"}});
             for (data_flow::Memlet& memlet : block.dataflow().edges()) {
                 if (memlet.dst_conn() == "in1") {
                     memlet.set_base_type(types::Pointer(types::Scalar(types::PrimitiveType::Int64)));
                 }
             }
         },
         [](Fixture& f) {
             return in_local(f, "P");
         }},
        {"a view of the container in the body", "4",
         [&](Fixture& f) {
             builder::StructuredKRELBuilder& b = f.program.builder();
             q_from_p(f);
             scf::Block& view = b.add_block(body(f));
             b.add_memlet(view, b.add_access(view, "P"), "void", b.add_access(view, "q"), "ref", {e("i")},
                          kReals);
         },
         [](Fixture& f) {
             return in_local(f, "P");
         }},
        {"NV_Shared on an outermost loop", "4", q_from_p,
         [](Fixture& f) {
             return in_local(f, "P", types::StorageType::NV_Shared());
         }},
        {"out-local of a container the body only reads", "4", q_from_p,
         [](Fixture& f) {
             return out_local(f, "P");
         }},
        {"out-local with a use outside the staged group", "4",
         [&](Fixture& f) {
             statement(f.program.builder(), body(f), TaskletCode::assign, "Q", "i", {{"Q", "i + N"}});
         },
         [](Fixture& f) {
             return out_local(f, "Q");
         }},
        {"out-local with a use inside a While", "4",
         [&](Fixture& f) {
             builder::StructuredKRELBuilder& b = f.program.builder();
             q_from_p(f);
             scf::While& loop = b.add_while(body(f));
             statement(b, loop.root(), TaskletCode::assign, "Q", "i", {{"x", ""}});
             b.add_break(loop.root());
         },
         [](Fixture& f) {
             return out_local(f, "Q");
         }},
        {"out-local with a Return in the body", "4",
         [&](Fixture& f) {
             q_from_p(f);
             f.program.builder().add_return(body(f), "");
         },
         [](Fixture& f) {
             return out_local(f, "Q");
         }},
        // Loops that may touch less than the tile's bounds tell, which no guard of the copies before and
        // after the loop can follow.
        {"in-local in a loop bounded from below", "8 && 1 < M + i", q_from_p,
         [](Fixture& f) {
             return in_local(f, "P");
         }},
        {"out-local in a loop whose flag the body sets", "8 && flag > 0",
         [&](Fixture& f) {
             q_from_p(f);
             f.program.assign(body(f), "flag", "0");
         },
         [](Fixture& f) {
             return out_local(f, "Q");
         }},
        {"in-local over an inner loop with a flag", "8",
         [&](Fixture& f) {
             scf::For& inner = f.program.add_for("j", "0", "j < 2 && M > 0", "j + 1", &body(f));
             statement(f.program.builder(), inner.root(), TaskletCode::assign, "Q", "i", {{"P", "i"}});
         },
         [](Fixture& f) {
             return in_local(f, "P");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.bound);
        c.body(f);
        std::unique_ptr<Transformation> transformation = c.make(f);
        const std::string before = f.program.json();
        EXPECT_FALSE(transformation->can_be_applied(f.program.builder(), f.program.manager()));
        EXPECT_EQ(f.program.json(), before);
    }

    // The largest stack buffer is accepted.
    Fixture largest("65536");
    statement(largest.program.builder(), largest.loop->root(), TaskletCode::assign, "Q", "i", {{"P", "i"}});
    EXPECT_TRUE(in_local(largest, "P")->can_be_applied(largest.program.builder(), largest.program.manager()));
}

// Q[i] = P[i] while i < 8 && M > 0: with M = 0 the loop touches nothing of the tile 0 .. 7, which P and Q
// need not hold, so every copy before and after the loop is guarded by M > 0 as well.
TEST(LocalStorage, CopiesRunOnlyWhereTheLoopsFlagHolds) {
    for (const bool in : {true, false}) {
        SCOPED_TRACE(in ? "in-local P" : "out-local Q");
        Fixture f("8 && M > 0");
        q_from_p(f);
        std::unique_ptr<Transformation> staging = in ? in_local(f, "P") : out_local(f, "Q");
        ASSERT_TRUE(staging->can_be_applied(f.program.builder(), f.program.manager()));
        staging->apply(f.program.builder(), f.program.manager());
        const scf::Sequence& root = f.program.root();
        ASSERT_EQ(root.size(), in ? 2u : 3u);
        for (std::size_t k = 0; k < root.size(); ++k) {
            if (&root.at(k) == f.loop) {
                continue;
            }
            const auto& copy = dynamic_cast<const scf::StructuredLoop&>(root.at(k));
            ASSERT_EQ(copy.root().size(), 1u);
            const auto& guard = dynamic_cast<const scf::IfElse&>(copy.root().at(0));
            EXPECT_TRUE(sym::uses(guard.at(0).second, "M")) << guard.at(0).second->__str__();
        }
    }
}

TEST(LocalStorage, SharedMemoryRefusalsAndUnreadableGPUPropertiesChangeNothing) {
    const types::StorageType shared = types::StorageType::NV_Shared();
    {
        SCOPED_TRACE("every GPU dimension owns its tile: nothing to share");
        KernelFixture f("CUDA", "0", "32*bx + 4*ty + i");
        const std::string before = f.program.json();
        EXPECT_FALSE(InLocalStorage(*f.loop, f.node("P"), shared)
                         .can_be_applied(f.program.builder(), f.program.manager()));
        EXPECT_FALSE(OutLocalStorage(*f.loop, f.node("Q"), shared)
                         .can_be_applied(f.program.builder(), f.program.manager()));
        EXPECT_EQ(f.program.json(), before);
    }
    {
        // P[i] while i < N: the x map's count N would size a buffer of one block of 32 while the loop
        // reads N elements, past the buffer in a kernel of more than one block.
        SCOPED_TRACE("a tile sized by the kernel's symbolic iteration count");
        KernelFixture f("CUDA", "0", "i", "i < N");
        const std::string before = f.program.json();
        EXPECT_FALSE(InLocalStorage(*f.loop, f.node("P"), shared)
                         .can_be_applied(f.program.builder(), f.program.manager()));
        EXPECT_EQ(f.program.json(), before);
    }
    {
        // The copies would index the buffer with the program's values for the thread's.
        SCOPED_TRACE("a container of the program under a thread-index name");
        KernelFixture f("CUDA");
        f.program.builder().add_container("_cuda_thread_idx_y", types::Scalar(types::PrimitiveType::Double));
        const std::string before = f.program.json();
        EXPECT_FALSE(InLocalStorage(*f.loop, f.node("P"), shared)
                         .can_be_applied(f.program.builder(), f.program.manager()));
        EXPECT_FALSE(OutLocalStorage(*f.loop, f.node("Q"), shared)
                         .can_be_applied(f.program.builder(), f.program.manager()));
        EXPECT_EQ(f.program.json(), before);
    }
    {
        SCOPED_TRACE("a GPU dimension that names no thread index");
        KernelFixture f("CUDA", "3");
        const std::string before = f.program.json();
        EXPECT_FALSE(InLocalStorage(*f.loop, f.node("P"), shared)
                         .can_be_applied(f.program.builder(), f.program.manager()));
        EXPECT_FALSE(OutLocalStorage(*f.loop, f.node("Q"), shared)
                         .can_be_applied(f.program.builder(), f.program.manager()));
        EXPECT_EQ(f.program.json(), before);
    }
    {
        SCOPED_TRACE("no dimension property, and one that is no number");
        KernelFixture missing("CUDA", "");
        const std::string before = missing.program.json();
        InLocalStorage in(*missing.loop, missing.node("P"), shared);
        EXPECT_THROW(in.can_be_applied(missing.program.builder(), missing.program.manager()),
                     std::out_of_range);
        OutLocalStorage out(*missing.loop, missing.node("Q"), shared);
        EXPECT_THROW(out.can_be_applied(missing.program.builder(), missing.program.manager()),
                     std::out_of_range);
        EXPECT_EQ(missing.program.json(), before);
        KernelFixture text("CUDA", "x");
        InLocalStorage named(*text.loop, text.node("P"), shared);
        EXPECT_THROW(named.can_be_applied(text.program.builder(), text.program.manager()),
                     std::invalid_argument);
    }
}

// A loop that N may stop before its first iteration need not write all of its tile: its write-back is
// accepted only where the threads that fill a buffer each for themselves stage tiles apart (a thread's
// write-back would otherwise undo what a neighbour wrote); the y threads of an "NV_Shared" buffer share
// one, which they write between barriers, as long as they are the threads of one block: 16 y iterations
// run in two blocks of 8, each of which writes back its own buffer over the other's.
TEST(LocalStorage, AWriteBackOfATileNotWrittenWholeNeedsTheThreadsOwnTilesApart) {
    struct Case {
        bool shared;
        std::string index;
        bool accepted;
        std::string y_bound = "8";
    };
    const std::vector<Case> cases{
        {true, "4*bx + i", true},       {true, "2*bx + i", false},         {true, "4*bx + i", false, "16"},
        {true, "4*bx + i", false, "M"}, {false, "32*bx + 4*ty + i", true}, {false, "32*bx + 2*ty + i", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.shared ? "NV_Shared, Q[" : "CPU_Stack, Q[") + c.index + "], ty < " + c.y_bound);
        KernelFixture f("CUDA", "0", c.index, "i < 4 && N > 0", c.y_bound);
        const std::string before = f.program.json();
        OutLocalStorage out(*f.loop, f.node("Q"),
                            c.shared ? types::StorageType::NV_Shared() : types::StorageType::CPU_Stack());
        EXPECT_EQ(out.can_be_applied(f.program.builder(), f.program.manager()), c.accepted);
        EXPECT_EQ(out.fills(), c.accepted);
        EXPECT_EQ(f.program.json(), before);
    }
}

// The IR element at position k of the sequence, as text: a barrier, the header of a map, or the loop.
std::string kernel_child(const scf::Sequence& sequence, std::size_t k) {
    if (const auto* block = dynamic_cast<const scf::Block*>(&sequence.at(k))) {
        const auto& nodes = block->dataflow().library_nodes();
        return nodes.size() == 1 && (*nodes.begin())->code().value() == "barrier_local" ? "barrier" : "block";
    }
    const auto& loop = dynamic_cast<const scf::StructuredLoop&>(sequence.at(k));
    return loop.indvar()->get_name() + ": " + header(loop);
}

TEST(LocalStorage, SharedMemoryTilesAreCopiedByTheBlocksThreadsTogetherBetweenBarriers) {
    for (const std::string value : {"CUDA", "ROCM"}) {
        SCOPED_TRACE(value);
        KernelFixture f(value);
        builder::StructuredKRELBuilder& b = f.program.builder();
        InLocalStorage in(*f.loop, f.node("P"), types::StorageType::NV_Shared());
        ASSERT_TRUE(in.can_be_applied(b, f.program.manager()));
        in.apply(b, f.program.manager());
        OutLocalStorage out(*f.loop, f.node("Q"), types::StorageType::NV_Shared());
        ASSERT_TRUE(out.can_be_applied(b, f.program.manager()));
        EXPECT_TRUE(out.has_reads());
        out.apply(b, f.program.manager());
        ASSERT_NO_THROW(f.program.function().validate());

        // x is per thread (bx is in the tile's lower bound), y cooperative: thread y copies the elements y,
        // y + 8, ... of its x slice.
        const std::string x = value == "ROCM" ? "_hip_thread_idx_x" : "_cuda_thread_idx_x";
        const std::string y = value == "ROCM" ? "_hip_thread_idx_y" : "_cuda_thread_idx_y";
        const scf::Sequence& body = f.threads->root();
        std::vector<std::string> children;
        for (std::size_t k = 0; k < body.size(); ++k) {
            children.push_back(kernel_child(body, k));
        }
        const auto copy = [&](const std::string& counter) {
            return counter + ": " + y + " | " + counter + " < 4 | 8 + " + counter;
        };
        EXPECT_EQ(children,
                  (std::vector<std::string>{"barrier", copy("_ils_coop_P0"), "barrier", "barrier",
                                            copy("_ols_coop_init_Q0"), "barrier", "i: 0 | i < 4 | 1 + i",
                                            "barrier", copy("_ols_coop_wb_Q0"), "barrier"}));
        const std::string block = value == "ROCM" ? "64" : "32";
        const StructuredKREL& function = f.program.function();
        EXPECT_EQ(elements_of(function, "_in_local_storage_P0"),
                  "NV_Shared Scalar(Double)[" + std::to_string(4 * std::stoi(block)) + "]");
        EXPECT_EQ(elements_of(function, "_out_local_storage_Q0"),
                  "NV_Shared Scalar(Double)[" + std::to_string(4 * std::stoi(block)) + "]");
        for (const std::string& index : {x, y}) {
            EXPECT_EQ(function.type(index).print(), "Scalar(Int32)");
            EXPECT_EQ(function.type(index).storage_type().value(), "NV_Symbol");
        }
        // The body reads and writes its thread's slice of the buffers.
        const std::string slice = "(4*" + x + " + i)";
        EXPECT_EQ(buffer_subsets(*f.loop, "_in_local_storage_P0"), (std::vector<std::string>{slice}));
        EXPECT_EQ(buffer_subsets(*f.loop, "_out_local_storage_Q0"), (std::vector<std::string>{slice}));
        // The fill reads Q at the counter's element of the tile into the slice.
        const auto& fill = static_cast<const scf::StructuredLoop&>(body.at(4));
        EXPECT_EQ(buffer_subsets(const_cast<scf::StructuredLoop&>(fill), "_out_local_storage_Q0"),
                  (std::vector<std::string>{"(4*" + x + " + _ols_coop_init_Q0)"}));
    }
}

TEST(LocalStorage, DescriptionsRoundTripAndBadOnesAreRefusedByName) {
    Fixture f;
    statement(f.program.builder(), f.loop->root(), TaskletCode::fp_add, "Q", "i", {{"Q", "i"}, {"P", "i"}});
    builder::StructuredKRELBuilder& b = f.program.builder();
    const std::uint64_t loop_id = f.loop->element_id();
    const std::uint64_t node_id = f.node("P").element_id();
    json written;
    InLocalStorage(*f.loop, f.node("P"), types::StorageType::NV_Shared()).to_json(written);
    EXPECT_EQ(written["transformation_type"], "InLocalStorage");
    EXPECT_EQ(written["subgraph"]["0"]["element_id"], loop_id);
    EXPECT_EQ(written["subgraph"]["1"], (json{{"element_id", node_id}, {"type", "access_node"}}));
    EXPECT_EQ(written["parameters"]["storage_type"]["value"], "NV_Shared");
    json again;
    InLocalStorage::from_json(b, written).to_json(again);
    EXPECT_EQ(again, written);
    json out;
    OutLocalStorage(*f.loop, f.node("Q"), types::StorageType::CPU_Stack()).to_json(out);
    json out_again;
    OutLocalStorage::from_json(b, out).to_json(out_again);
    EXPECT_EQ(out_again, out);
    EXPECT_EQ(out["transformation_type"], "OutLocalStorage");

    // Without "storage_type" the buffer is a thread's own array.
    json plain = written;
    plain["parameters"] = json::object();
    json plain_again;
    InLocalStorage::from_json(b, plain).to_json(plain_again);
    EXPECT_EQ(plain_again["parameters"]["storage_type"]["value"], "CPU_Stack");

    struct Bad {
        std::string name;
        std::function<void(json&)> change;
        std::string message;
    };
    const std::string id = std::to_string(loop_id), node = std::to_string(node_id);
    const std::vector<Bad> bad{
        {"no access node", [](json& j) { j["subgraph"].erase("1"); },
         "InLocalStorage: description has no member \"1\""},
        {"no parameters", [](json& j) { j.erase("parameters"); },
         "InLocalStorage: description has no member \"parameters\""},
        {"an unknown loop", [](json& j) { j["subgraph"]["0"]["element_id"] = 999999; },
         "Element with ID 999999 not found."},
        {"the access node as the loop", [&](json& j) { j["subgraph"]["0"]["element_id"] = node_id; },
         "Element with ID " + node + " is not a structured loop."},
        {"the loop as the access node", [&](json& j) { j["subgraph"]["1"]["element_id"] = loop_id; },
         "Access node with ID " + id + " not found."},
        {"an unknown access node", [](json& j) { j["subgraph"]["1"]["element_id"] = 999999; },
         "Access node with ID 999999 not found."},
        {"a storage type that is no object", [](json& j) { j["parameters"]["storage_type"] = "NV_Shared"; },
         "InLocalStorage: storage_type is not an object: \"NV_Shared\""},
        {"a storage type of the heap", [](json& j) { j["parameters"]["storage_type"]["value"] = "CPU_Heap"; },
         "InLocalStorage: unsupported storage type: "
         "{\"allocation\":0,\"deallocation\":0,\"value\":\"CPU_Heap\"}"},
        {"a storage type the function allocates",
         [](json& j) { j["parameters"]["storage_type"]["allocation"] = 1; },
         "InLocalStorage: unsupported storage type: "
         "{\"allocation\":1,\"deallocation\":0,\"value\":\"NV_Shared\"}"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        json description = written;
        c.change(description);
        EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(
                      [&] { InLocalStorage::from_json(b, description); }),
                  c.message);
    }
    json not_a_loop = out;
    not_a_loop["subgraph"]["0"]["element_id"] = node_id;
    EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(
                  [&] { OutLocalStorage::from_json(b, not_a_loop); }),
              "Element with ID " + node + " is not a structured loop.");
}

// ---- End to end ----

using Entry = void(std::int64_t, double*, double*, double*, double*, double*, double*, double*, double*);

struct Arrays {
    std::vector<double> a, b, c0, c1, c2, c3, x, d;
};

Arrays arrays_for(std::int64_t m, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    const auto filled = [&](std::size_t count) {
        std::vector<double> result(count);
        for (double& v : result) {
            v = value(generator);
        }
        return result;
    };
    const auto rows = static_cast<std::size_t>(m);
    return {filled(rows * kK), filled(kK * kN),       filled(rows * kN), filled(rows * kN),
            filled(rows * kN), filled(rows * 2 * kN), filled(rows),      filled(rows)};
}

Arrays run(Entry* entry, std::int64_t m, Arrays arrays) {
    entry(m, arrays.a.data(), arrays.b.data(), arrays.c0.data(), arrays.c1.data(), arrays.c2.data(),
          arrays.c3.data(), arrays.x.data(), arrays.d.data());
    return arrays;
}

// Sizes of M below, at and past a tile of four rows; kN = 13 and kK = 11 leave partial tiles of 8 too.
// The largest gives the threads of the map over uu enough to do at once for a shared tile to show.
const std::vector<std::int64_t> kRowCounts{1, 3, 4, 10, 17, 1003};

TEST(LocalStorageEndToEnd, StagedTilesComputeAsTheOriginalProductsOnOneAndFourThreads) {
    KREL_REQUIRE_BACKEND_COMPILER();
    Products original = build_products("products_original");
    Products staged = build_products("products_staged");
    stage_for_threads(staged);
    if (HasFailure()) {
        return;
    }
    vexo::compile::testing::TempDir dir;
    const auto configure = vexo::target::openmp_target.configure_compiler;
    std::filesystem::create_directories(dir.path() / "original");
    std::filesystem::create_directories(dir.path() / "staged");
    krel::testing::LoadedLibrary reference(codegen::testing::build_library(
        *original.function, dir.path() / "original", nullptr, nullptr, {}, configure));
    krel::testing::LoadedLibrary library(codegen::testing::build_library(
        *staged.function, dir.path() / "staged", nullptr, nullptr, {}, configure));
    Entry* expected_entry = reference.entry<Entry>("products_original");
    Entry* entry = library.entry<Entry>("products_staged");
    auto* set_threads = library.entry<void(int)>("omp_set_num_threads");
    for (const int threads : {1, 4}) {
        set_threads(threads);
        for (const std::int64_t m : kRowCounts) {
            SCOPED_TRACE(std::to_string(threads) + " threads, M = " + std::to_string(m));
            const Arrays input = arrays_for(m, static_cast<unsigned>(m * 31 + threads));
            const Arrays expected = run(expected_entry, m, input);
            const Arrays actual = run(entry, m, input);
            EXPECT_EQ(actual.a, input.a);
            EXPECT_EQ(actual.b, input.b);
            EXPECT_EQ(actual.c0, expected.c0);
            EXPECT_EQ(actual.c1, expected.c1);
            // The diagonal keeps what C2 held.
            EXPECT_EQ(actual.c2, expected.c2);
            EXPECT_EQ(actual.c3, expected.c3);
            EXPECT_EQ(actual.x, input.x);
            EXPECT_EQ(actual.d, expected.d);
        }
    }
}

TEST(LocalStorageEndToEnd, TheSanitizedStagedLibraryTouchesNothingOutsideItsArrays) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    Products staged = build_products("products_staged");
    stage_for_threads(staged);
    vexo::compile::testing::TempDir dir;
    const std::filesystem::path library = codegen::testing::build_library(
        *staged.function, dir.path(), nullptr, nullptr, codegen::testing::sanitized_library_options(),
        vexo::target::openmp_target.configure_compiler);
    // Arrays of exactly their size, so that one element past a partial tile is an overflow; the driver
    // repeats the products and exits with a status of its own at the first difference.
    std::ostringstream driver;
    driver
        << "#include <cmath>\n#include <cstdint>\n#include <vector>\n"
           "extern \"C\" void products_staged(int64_t, double*, double*, double*, double*, double*, "
           "double*, double*, double*);\n"
           "constexpr int64_t N = "
        << kN << ", K = " << kK
        << ";\n"
           "static bool near(double a, double b) { return std::fabs(a - b) <= 1e-12 * (1 + std::fabs(b)); }\n"
           "int main() {\n"
           "  for (int64_t m : {1, 3, 10, 17, 1003}) {\n"
           "    std::vector<double> a(m * K), b(K * N), c0(m * N), c1(m * N), c2(m * N), c3(m * 2 * N);\n"
           "    std::vector<double> x(m), d(m, -1.0);\n"
           "    for (int64_t u = 0; u < m; ++u) x[u] = 0.5 * (u % 9) - 2;\n"
           "    for (int64_t x = 0; x < m * K; ++x) a[x] = 0.25 * (x % 7) - 0.5;\n"
           "    for (int64_t x = 0; x < K * N; ++x) b[x] = 0.125 * (x % 5) + 0.25;\n"
           "    for (int64_t x = 0; x < m * N; ++x) c0[x] = c1[x] = c2[x] = 0.5 * (x % 3);\n"
           "    for (int64_t x = 0; x < m * 2 * N; ++x) c3[x] = 0.5 * (x % 3);\n"
           "    std::vector<double> w0 = c0, w2 = c2, w3 = c3;\n"
           "    products_staged(m, a.data(), b.data(), c0.data(), c1.data(), c2.data(), c3.data(), x.data(), "
           "d.data());\n"
           "    for (int64_t u = 0; u < m; ++u) if (d[u] != x[u] * x[u]) return 7;\n"
           "    for (int64_t i = 0; i < m; ++i)\n"
           "      for (int64_t j = 0; j < N; ++j) {\n"
           "        double s = 0;\n"
           "        for (int64_t k = 0; k < K; ++k) s += a[i * K + k] * b[k * N + j];\n"
           "        if (!near(c0[i * N + j], w0[i * N + j] + s)) return 3;\n"
           "        if (!near(c1[i * N + j], s)) return 4;\n"
           "        if (!near(c2[i * N + j], i != j ? s : w2[i * N + j])) return 5;\n"
           "        for (int64_t c = 0; c < 2; ++c)\n"
           "          if (!near(c3[(i * 2 + c) * N + j], w3[(i * 2 + c) * N + j] + s)) return 6;\n"
           "      }\n"
           "  }\n"
           "  return 0;\n"
           "}\n";
    vexo::compile::testing::ScopedEnv threads("OMP_NUM_THREADS", "4");
    codegen::testing::run_sanitized_driver(dir.path(), driver.str(), {library}, {"-fopenmp"});
}

// Loops whose condition holds more than an upper bound of their index: Q[i] = P[i] while i < 8 && M > 0,
// and R[j] = P[j] while j < 8 && 1 < M + j. Both write all of their tile, but only when they run at all,
// which the bound alone does not tell: the staged copies must keep Q as it was when M stops the loop
// before its first iteration. The bound from below of the second one would leave copies guarded by the
// tile's bounds on elements the loop never touches (j = 1 .. 7 for M = 1): it is not staged.
TEST(LocalStorageEndToEnd, AWriteBackAfterALoopThatMayNotRunWritesWhatTheContainerHeld) {
    KREL_REQUIRE_BACKEND_COMPILER();
    builder::StructuredKRELBuilder b("conditional_writes", FunctionType_CPU);
    b.add_container("M", kIndex, true);
    for (const char* pointer : {"P", "Q", "R"}) {
        b.add_container(pointer, kReals, true);
    }
    b.add_container("i", kIndex);
    b.add_container("j", kIndex);
    analysis::AnalysisManager manager(b.subject());
    const std::vector<std::tuple<std::string, std::string, std::string, bool>> loops{
        {"i", "i < 8 && M > 0", "Q", true}, {"j", "j < 8 && 1 < M + j", "R", false}};
    std::vector<scf::StructuredLoop*> staged;
    for (const auto& [index, condition, written, accepted] : loops) {
        scf::For& loop =
            b.add_for(b.subject().root(), sym::symbol(index), cond(condition), e("0"), e(index + " + 1"));
        statement(b, loop.root(), TaskletCode::assign, written, index, {{"P", index}});
        staged.push_back(&loop);
    }
    for (std::size_t k = 0; k < loops.size(); ++k) {
        OutLocalStorage out(*staged[k], *find_access(*staged[k], std::get<2>(loops[k])),
                            types::StorageType::CPU_Stack());
        ASSERT_EQ(out.can_be_applied(b, manager), std::get<3>(loops[k])) << std::get<1>(loops[k]);
        if (std::get<3>(loops[k])) {
            EXPECT_TRUE(out.fills()) << std::get<1>(loops[k]);
            out.apply(b, manager);
        }
    }
    b.subject().validate();
    vexo::compile::testing::TempDir dir;
    krel::testing::LoadedLibrary library(codegen::testing::build_library(
        b.subject(), dir.path(), nullptr, nullptr, {}, vexo::target::openmp_target.configure_compiler));
    auto* entry = library.entry<void(std::int64_t, double*, double*, double*)>("conditional_writes");
    for (const std::int64_t m : {0, 1, 2}) {
        SCOPED_TRACE("M = " + std::to_string(m));
        std::vector<double> p(8), q(8, -1.0), r(8, -2.0);
        for (std::size_t x = 0; x < p.size(); ++x) {
            p[x] = 0.5 + static_cast<double>(x);
        }
        std::vector<double> expected_q = m > 0 ? p : q, expected_r = m > 1 ? p : r;
        entry(m, p.data(), q.data(), r.data());
        EXPECT_EQ(q, expected_q);
        EXPECT_EQ(r, expected_r);
    }
}

// Containers reached under another name as well: q = &P[1], then P[i + 1] = P[i] + P[i] through q over
// i < 4 (in-local storage of P would read copies the writes through q never reach), and r = &S[0], then
// S[j + 1] = S[j] + S[j] read through r over j < 4 (out-local storage of S would leave the reads through
// r on elements written only into the buffer). Neither may be staged; the function then computes as
// before.
TEST(LocalStorageEndToEnd, AContainerReachedThroughAViewIsNotStaged) {
    KREL_REQUIRE_BACKEND_COMPILER();
    builder::StructuredKRELBuilder b("aliased_staging", FunctionType_CPU);
    for (const char* pointer : {"P", "S"}) {
        b.add_container(pointer, kReals, true);
    }
    for (const char* pointer : {"q", "r"}) {
        b.add_container(pointer, kReals);
    }
    b.add_container("i", kIndex);
    b.add_container("j", kIndex);
    analysis::AnalysisManager manager(b.subject());
    scf::Sequence& root = b.subject().root();
    std::vector<std::unique_ptr<Transformation>> stagings;
    const auto view = [&](const std::string& target, const std::string& viewed, const std::string& at) {
        scf::Block& block = b.add_block(root);
        b.add_reference_memlet(block, b.add_access(block, viewed), b.add_access(block, target), {e(at)},
                               kReals);
    };
    view("q", "P", "1");
    scf::For& writes = b.add_for(root, sym::symbol("i"), cond("i < 4"), e("0"), e("i + 1"));
    statement(b, writes.root(), TaskletCode::fp_add, "q", "i", {{"P", "i"}, {"P", "i"}});
    stagings.push_back(
        std::make_unique<InLocalStorage>(writes, *find_access(writes, "P"), types::StorageType::CPU_Stack()));
    view("r", "S", "0");
    scf::For& reads = b.add_for(root, sym::symbol("j"), cond("j < 4"), e("0"), e("j + 1"));
    statement(b, reads.root(), TaskletCode::fp_add, "S", "j + 1", {{"r", "j"}, {"r", "j"}});
    stagings.push_back(
        std::make_unique<OutLocalStorage>(reads, *find_access(reads, "S"), types::StorageType::CPU_Stack()));
    for (const std::unique_ptr<Transformation>& staging : stagings) {
        EXPECT_FALSE(staging->try_apply(b, manager)) << staging->name();
    }
    b.subject().validate();
    vexo::compile::testing::TempDir dir;
    krel::testing::LoadedLibrary library(codegen::testing::build_library(
        b.subject(), dir.path(), nullptr, nullptr, {}, vexo::target::openmp_target.configure_compiler));
    auto* entry = library.entry<void(double*, double*)>("aliased_staging");
    std::vector<double> p{1.5, -2.0, 3.0, 0.25, 7.0}, s{0.75, 4.0, -1.0, 2.0, 9.0};
    std::vector<double> expected_p = p, expected_s = s;
    for (std::size_t k = 0; k < 4; ++k) {
        expected_p[k + 1] = expected_p[k] + expected_p[k];
        expected_s[k + 1] = expected_s[k] + expected_s[k];
    }
    entry(p.data(), s.data());
    EXPECT_EQ(p, expected_p);
    EXPECT_EQ(s, expected_s);
}

}  // namespace
}  // namespace krel::transformations::testing::local_storage
