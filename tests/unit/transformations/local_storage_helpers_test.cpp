// The pieces local storage is made of, without a transformation around them: the index formulas as
// tables, the sequential copy nest (loop names, subsets, the single-element block, the guard that keeps a
// partial tile's copy within what the loop touches), the GPU placement rules and thread dimensions, and
// the rewrite of the body's accesses to the buffer, including a tile memlet the analysis has no record
// of, which must stay on the container.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/transformations/local_storage_helpers.h"
#include "tests/unit/analysis/analysis_fixture.h"

namespace {

using namespace analysis_test;  // NOLINT: the fixture's s, e, cond and Program
using krel::transformations::CopyDirection;
using krel::transformations::CopyPosition;
using krel::transformations::GPUThreadDim;
using krel::transformations::LocalStorageBuffer;
using krel::transformations::LocalStorageTile;
namespace lt = krel::transformations;
namespace df = krel::data_flow;

// Each text is parsed on its own, and an empty list gives an empty vector, which the tests use for
// a tile without dimensions.
std::vector<sym::Expression> exprs(std::initializer_list<const char*> texts) {
    std::vector<sym::Expression> result;
    for (const char* text : texts) {
        result.push_back(e(text));
    }
    return result;
}

// An empty list prints as "[]", so an access without indices still shows up in the compared lines.
// The text follows the symbolic library's term order.
std::string text_of(const std::vector<sym::Expression>& list) {
    std::string result;
    for (const sym::Expression& entry : list) {
        result += (result.empty() ? "" : ", ") + entry->__str__();
    }
    return "[" + result + "]";
}

// Equal as expressions once expanded.
void expect_same(const sym::Expression& got, const std::string& want) {
    // Equality is a comparison of structure, so s0*(i + a) and s0*i + s0*a would differ unless
    // both sides are expanded first.
    EXPECT_TRUE(sym::eq(sym::expand(got), sym::expand(e(want)))) << got->__str__() << " vs " << want;
}

// Linearizing is row-major and never uses the first extent: with shape 2 x 3, the index (1, 2)
// gives 3*1 + 2 = 5. Without dimensions the result is 0, which is what a single-element buffer
// needs.
TEST(LocalStorageHelpers, IndexFormulas) {
    expect_same(lt::linearize_index({}, {}), "0");
    expect_same(lt::linearize_index(exprs({"a", "b"}), exprs({"2", "3"})), "3*a + b");
    expect_same(lt::linearize_index(exprs({"t", "a", "b"}), exprs({"32", "2", "3"})), "6*t + 3*a + b");

    // The values after the container are the extents, the lower bounds, the upper bounds, the
    // strides, the offset and the memlets of the tile. Empty upper bounds mean that nothing limits
    // the copy.
    LocalStorageTile tile{
        "A", exprs({"2", "1", "3"}), exprs({"i", "j", "0"}), {}, exprs({"s0", "s1", "s2"}), e("o"), {}};
    // Local indices are passed only for dimensions with an extent other than 1. The middle
    // dimension has extent 1, so it takes none and adds just its lower bound j times its stride; a
    // and b belong to dimensions 0 and 2.
    const std::vector<sym::Expression> source = lt::tile_source_index(tile, exprs({"a", "b"}));
    ASSERT_EQ(source.size(), 1u);
    expect_same(source[0], "o + s0*(i + a) + s1*j + s2*b");
    EXPECT_EQ(lt::non_unit_dimensions(tile.extents), (std::vector<std::size_t>{0, 2}));

    // With all extents 1 there is no local index left, and the address is the offset plus each
    // lower bound times its stride. Without dimensions only the offset remains.
    LocalStorageTile ones{"A", exprs({"1", "1"}), exprs({"i", "j"}), {}, exprs({"8", "1"}), e("4"), {}};
    expect_same(lt::tile_source_index(ones, {})[0], "4 + 8*i + j");
    LocalStorageTile none{"A", {}, {}, {}, {}, e("o"), {}};
    expect_same(lt::tile_source_index(none, {})[0], "o");

    EXPECT_EQ(text_of(lt::delinearize_index(e("c"), {})), "[]");
    // This is the inverse of the row-major formula. For c = 17 and shape 2 x 3 x 4 the indices are
    // 17 / 12 = 1, 5 / 4 = 1 and 5 % 4 = 1, and 12 + 4 + 1 = 17 again.
    const std::vector<sym::Expression> local = lt::delinearize_index(e("c"), exprs({"2", "3", "4"}));
    ASSERT_EQ(local.size(), 3u);
    // The first index is not reduced by its extent, so c must already lie within the tile.
    // Division and remainder are compared as they stand, since expanding would not simplify them.
    EXPECT_TRUE(sym::eq(local[0], sym::div(e("c"), e("12"))));
    EXPECT_TRUE(sym::eq(local[1], sym::div(sym::mod(e("c"), e("12")), e("4"))));
    EXPECT_TRUE(sym::eq(local[2], sym::mod(sym::mod(e("c"), e("12")), e("4"))));
    EXPECT_EQ(lt::delinearize_index(e("c"), exprs({"4"})).size(), 1u);
    expect_same(lt::delinearize_index(e("c"), exprs({"4"}))[0], "c");
}

// P doubles; x a scalar; loop i < N in the root.
struct CopyProgram {
    // The loop is the root's only child at first, so the position of whatever a test builds around
    // it can be checked by index.
    CopyProgram() : program({"N", "M"}, {"i", "j"}) {
        program.builder.add_container("P", types::Pointer(types::Scalar(types::PrimitiveType::Double)), true);
        program.builder.add_container("x", types::Scalar(types::PrimitiveType::Double));
        loop = &program.loop(program.root(), "i", "0", "i < N", "i + 1");
    }
    // `shape` drives the index formula and may be symbolic or empty, while `count` is the number
    // of elements in the declared type; the caller keeps the two consistent.
    LocalStorageBuffer buffer(const std::vector<sym::Expression>& shape, long count) {
        const std::string name = program.builder.find_new_name("_in_local_storage_P");
        type =
            std::make_unique<types::Array>(types::Scalar(types::PrimitiveType::Double), sym::integer(count));
        program.builder.add_container(name, *type);
        // The type pointer refers to the function's own entry for the container, so the buffer
        // description must not outlive the program.
        return {name, &program.function.type(name), shape, {}};
    }
    Program program;
    scf::For* loop = nullptr;
    std::unique_ptr<types::Array> type;
};

// Each memlet becomes one line, with an end that is not an access node written as "tasklet". The
// lines are sorted so that the comparison does not depend on the order of the edges; P sorts
// before the buffer's name, and that before "tasklet".
std::vector<std::string> edges_of(const scf::Block& block) {
    std::vector<std::string> lines;
    for (const df::Memlet& memlet : block.dataflow().edges()) {
        const auto* source = dynamic_cast<const df::AccessNode*>(&memlet.src());
        const auto* target = dynamic_cast<const df::AccessNode*>(&memlet.dst());
        lines.push_back((source ? source->data() : "tasklet") + " -> " +
                        (target ? target->data() : "tasklet") + " " + text_of(memlet.subset()));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// One map is built for each dimension with an extent above 1, so 2 x 1 x 3 gives two maps named
// after dimensions 0 and 2. With i = 4, j = 1 and local indices 1 and 2, the source is 2 + 3 + 6*5
// = 35 and the buffer slot 3*1 + 2 = 5.
TEST(LocalStorageHelpers, TheCopyNestRunsOverTheNonUnitDimensionsBeforeTheLoop) {
    CopyProgram p;
    const LocalStorageTile tile{
        "P", exprs({"2", "1", "3"}), exprs({"i", "j", "0"}), {}, exprs({"6", "3", "1"}), e("0"), {}};
    const LocalStorageBuffer buffer = p.buffer(exprs({"2", "3"}), 6);
    lt::build_copy_nest(p.program.builder, p.program.root(), *p.loop, CopyPosition::before,
                        CopyDirection::into_buffer, "_ils_", tile, buffer);
    ASSERT_EQ(p.program.root().size(), 2u);
    // The loop must remain the same object and only move back by one place, since callers keep
    // references to it.
    EXPECT_EQ(&p.program.root().at(1), p.loop);
    auto& outer = dynamic_cast<scf::Map&>(p.program.root().at(0));
    EXPECT_EQ(outer.indvar()->get_name(), "_ils_P_d00");
    EXPECT_EQ(outer.schedule_type().value(), "SEQUENTIAL");
    // A single child here means that the unit dimension in the middle left neither a map nor a
    // guard.
    ASSERT_EQ(outer.root().size(), 1u);
    auto& inner = dynamic_cast<scf::Map&>(outer.root().at(0));
    EXPECT_EQ(inner.indvar()->get_name(), "_ils_P_d20");
    // The local indices are unsigned, which is the reason for the form of the partial tile's guard
    // in the next test.
    EXPECT_EQ(p.program.function.type("_ils_P_d20").print(), "Scalar(UInt64)");
    ASSERT_EQ(inner.root().size(), 1u);
    const auto& block = dynamic_cast<const scf::Block&>(inner.root().at(0));
    EXPECT_EQ(edges_of(block),
              (std::vector<std::string>{"P -> tasklet [_ils_P_d20 + 3*j + 6*(_ils_P_d00 + i)]",
                                        "tasklet -> _in_local_storage_P0 [3*_ils_P_d00 + _ils_P_d20]"}));

    // Written back after the loop, the copy reads the buffer; names stay unique.
    lt::build_copy_nest(p.program.builder, p.program.root(), *p.loop, CopyPosition::after,
                        CopyDirection::out_of_buffer, "_ils_", tile, buffer);
    // The tile and the buffer are the same as before, but the first index names are taken, so the
    // second nest gets d01 and d21. Sharing a name would tie the two nests to one container.
    ASSERT_EQ(p.program.root().size(), 3u);
    auto& back = dynamic_cast<scf::Map&>(p.program.root().at(2));
    EXPECT_EQ(back.indvar()->get_name(), "_ils_P_d01");
    const auto& write_block =
        dynamic_cast<const scf::Block&>(dynamic_cast<scf::Map&>(back.root().at(0)).root().at(0));
    // Sorted, the line that starts with the buffer's name precedes the one that starts with
    // "tasklet", so entry 0 is the read.
    EXPECT_EQ(edges_of(write_block)[0], "_in_local_storage_P0 -> tasklet [3*_ils_P_d01 + _ils_P_d21]");
}

TEST(LocalStorageHelpers, ASingleElementTileIsOneBlockAndAPartialTileIsGuarded) {
    CopyProgram p;
    // No dimension is left to loop over, so the block goes straight into the root. The buffer's
    // empty shape linearizes to slot 0, and the source is 8*i + 1*2.
    const LocalStorageTile single{"P", exprs({"1", "1"}), exprs({"i", "2"}), {}, exprs({"8", "1"}), e("0"),
                                  {}};
    lt::build_copy_nest(p.program.builder, p.program.root(), *p.loop, CopyPosition::before,
                        CopyDirection::into_buffer, "_ils_", single, p.buffer({}, 1));
    ASSERT_EQ(p.program.root().size(), 2u);
    const auto& block = dynamic_cast<const scf::Block&>(p.program.root().at(0));
    EXPECT_EQ(edges_of(block),
              (std::vector<std::string>{"P -> tasklet [2 + 8*i]", "tasklet -> _in_local_storage_P0 [0]"}));

    // A tile of 4 at i whose last one holds N - i elements: the copy of element a runs only for i + a < N.
    CopyProgram q;
    // The fourth value is the inclusive upper bound N - 1. Giving one is what makes the copy
    // guarded; the tiles above leave it empty.
    const LocalStorageTile partial{"P", exprs({"4"}), exprs({"i"}), exprs({"-1 + N"}), exprs({"1"}), e("0"),
                                   {}};
    lt::build_copy_nest(q.program.builder, q.program.root(), *q.loop, CopyPosition::before,
                        CopyDirection::into_buffer, "_ils_", partial, q.buffer(exprs({"4"}), 4));
    auto& map = dynamic_cast<scf::Map&>(q.program.root().at(0));
    ASSERT_EQ(map.root().size(), 1u);
    // With N = 10 and i = 8 the span is 1, so only local indices 0 and 1 are copied out of 4. With
    // i = 11 the span is -2, which an unsigned comparison could take for a huge number; the first
    // condition stops that case.
    auto& guard = dynamic_cast<scf::IfElse&>(map.root().at(0));
    // One branch and no else: elements outside the container's touched range are left uncopied.
    ASSERT_EQ(guard.size(), 1u);
    // The local index is unsigned: it is compared with the tile's span, once that is known not negative.
    EXPECT_TRUE(sym::eq(guard.at(0).second,
                        sym::And(sym::Le(s("i"), e("-1 + N")), sym::Le(s("_ils_P_d00"), e("-1 + N - i")))))
        << guard.at(0).second->__str__();
    EXPECT_EQ(guard.at(0).first.size(), 1u);
}

// No block size is set, so the tests that use this schedule also exercise the default sizes.
scf::ScheduleType gpu_schedule(const std::string& value, const std::string& dimension) {
    scf::ScheduleType schedule(value, scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", dimension);
    return schedule;
}

TEST(LocalStorageHelpers, GPUPlacementAndThreadDimensions) {
    struct Case {
        std::string name;
        std::string outer_value, inner_value;  // the schedules of the two maps around the loop ("" none)
        // These decide who shares a tile: a kernel index that occurs here gives each thread along
        // that dimension its own tile, and one that does not makes the threads along it share one.
        std::vector<sym::Expression> lower_bounds;
        std::string storage;
        bool placed;
    };
    // The stack is accepted outside a kernel, or where no dimension is shared, because a thread's
    // stack is invisible to the others. Shared memory is the opposite: it needs a kernel and at
    // least one dimension whose threads share the tile.
    const std::vector<Case> cases{
        {"CPU, no kernel", "", "", exprs({"i"}), "CPU_Stack", true},
        {"CPU, every thread its own tile", "CUDA", "CUDA", exprs({"bx + ty"}), "CPU_Stack", true},
        {"CPU, a shared dimension", "CUDA", "CUDA", exprs({"bx"}), "CPU_Stack", false},
        {"shared memory, a cooperative dimension", "CUDA", "CUDA", exprs({"bx"}), "NV_Shared", true},
        {"shared memory, no cooperative dimension", "CUDA", "CUDA", exprs({"bx + ty"}), "NV_Shared", false},
        {"shared memory outside a kernel", "", "", exprs({"i"}), "NV_Shared", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program({"N"}, {"bx", "ty", "i"});
        scf::Sequence* parent = &program.root();
        // Both schedules are empty together, so testing the outer one is enough. `parent` moves
        // down with each map, and the loop ends up in the innermost body or, without maps, in the
        // root.
        if (!c.outer_value.empty()) {
            parent = &program.builder
                          .add_map(*parent, s("bx"), cond("bx < N"), e("0"), e("bx + 1"),
                                   gpu_schedule(c.outer_value, "0"))
                          .root();
            parent = &program.builder
                          .add_map(*parent, s("ty"), cond("ty < 8"), e("0"), e("ty + 1"),
                                   gpu_schedule(c.inner_value, "1"))
                          .root();
        }
        scf::For& loop = program.loop(*parent, "i", "0", "i < 4", "i + 1");
        std::vector<sym::Expression> extents = exprs({"4"});
        std::vector<sym::Expression> lower = c.lower_bounds;
        // The manager is created once the nest is complete, so the analyses describe the final
        // tree.
        krel::analysis::AnalysisManager manager(program.function);
        EXPECT_EQ(lt::check_gpu_placement(manager, loop, krel::types::StorageType(c.storage), extents, lower),
                  c.placed);
    }

    // x per-thread (its index in a lower bound), y cooperative; under "ROCM" the hip names.
    for (const std::string value : {"CUDA", "ROCM"}) {
        Program program({"N"}, {"bx", "ty", "i"});
        scf::Map& x = program.builder.add_map(program.root(), s("bx"), cond("bx < N"), e("0"), e("bx + 1"),
                                              gpu_schedule(value, "0"));
        // This map stays "CUDA" even when x is "ROCM", yet its index is expected under the hip
        // name: one prefix is chosen for the whole nest, not one per map.
        scf::Map& y = program.builder.add_map(x.root(), s("ty"), cond("ty < 8"), e("0"), e("ty + 1"),
                                              gpu_schedule("CUDA", "1"));
        scf::For& loop = program.loop(y.root(), "i", "0", "i < 4", "i + 1");
        // bx occurs inside a product, so an index is looked for anywhere in the lower bound, not
        // just as the whole of it.
        const auto [per_thread, cooperative] =
            lt::collect_gpu_thread_dims(program.builder, loop, exprs({"4*bx"}));
        const std::string prefix = value == "ROCM" ? "_hip_thread_idx_" : "_cuda_thread_idx_";
        ASSERT_EQ(per_thread.size(), 1u);
        ASSERT_EQ(cooperative.size(), 1u);
        EXPECT_EQ(per_thread[0].thread_index->get_name(), prefix + "x");
        // Without a "block_size" property, x falls back to 32, or to 64 under "ROCM", and y to 8.
        EXPECT_EQ(per_thread[0].block_size->__str__(), value == "ROCM" ? "64" : "32");
        EXPECT_EQ(cooperative[0].thread_index->get_name(), prefix + "y");
        EXPECT_EQ(cooperative[0].block_size->__str__(), "8");
        // Collecting the dimensions also declares the thread index containers, so the builder's
        // function is changed by the call.
        EXPECT_EQ(program.function.type(prefix + "x").storage_type().value(), "NV_Symbol");
        EXPECT_EQ(program.function.type(prefix + "y").print(), "Scalar(Int32)");
    }

    // A dimension that names no thread index is refused before any container is added.
    Program program({"N"}, {"bx", "i"});
    scf::ScheduleType third = gpu_schedule("CUDA", "3");
    // The block size is given so that the dimension is the only thing left to refuse.
    third.set_property("block_size", "16");
    scf::Map& map =
        program.builder.add_map(program.root(), s("bx"), cond("bx < N"), e("0"), e("bx + 1"), third);
    scf::For& loop = program.loop(map.root(), "i", "0", "i < 4", "i + 1");
    EXPECT_THROW(lt::collect_gpu_thread_dims(program.builder, loop, exprs({"bx"})),
                 krel::InvalidKRELException);
    EXPECT_FALSE(program.function.exists("_cuda_thread_idx_x"));
}

// The tile has 4 x 2 = 8 elements and y has 8 threads, so each thread copies one. A flat index c
// is split into row c / 2 and column c % 2. For c = 5 and x thread 3, that is row 2 and column 1:
// source 2*(4*bx + 2) + 1, buffer slot 8*3 + 2*2 + 1 = 29.
TEST(LocalStorageHelpers, TheCooperativeCopySplitsTheTileAmongTheBlocksThreadsBetweenTwoBarriers) {
    Program program({"N"}, {"bx", "ty", "i"});
    program.builder.add_container("P", types::Pointer(types::Scalar(types::PrimitiveType::Double)), true);
    scf::Map& x = program.builder.add_map(program.root(), s("bx"), cond("bx < N"), e("0"), e("bx + 1"),
                                          gpu_schedule("CUDA", "0"));
    scf::Map& y = program.builder.add_map(x.root(), s("ty"), cond("ty < 8"), e("0"), e("ty + 1"),
                                          gpu_schedule("CUDA", "1"));
    scf::For& loop = program.loop(y.root(), "i", "0", "i < 4", "i + 1");
    const LocalStorageTile tile{"P", exprs({"4", "2"}), exprs({"4*bx", "0"}), {}, exprs({"2", "1"}), e("0"),
                                {}};
    const auto [per_thread, cooperative] =
        lt::collect_gpu_thread_dims(program.builder, loop, tile.lower_bounds);
    // 256 is 32 x 4 x 2: one copy of the tile for each thread along x. It must match the product
    // of the buffer's shape below.
    const types::Array type(types::StorageType::NV_Shared(), 0, "",
                            types::Scalar(types::PrimitiveType::Double), sym::integer(256));
    program.builder.add_container("_in_local_storage_P0", type);
    // The x thread index fills the leading dimension of 32. Without it, all x threads would write
    // their different tiles to the same 8 slots.
    const LocalStorageBuffer buffer{"_in_local_storage_P0",
                                    &program.function.type("_in_local_storage_P0"),
                                    exprs({"32", "4", "2"}),
                                    {s("_cuda_thread_idx_x")}};
    lt::build_cooperative_copy(program.builder, y.root(), loop, CopyPosition::before,
                               CopyDirection::into_buffer, "_ils_coop_", tile, buffer, per_thread,
                               cooperative);
    ASSERT_EQ(y.root().size(), 4u);
    // Children 0 and 2 are the barriers. The first lets every thread finish with the buffer before
    // it is overwritten; the second holds the loop back until the elements copied by the other
    // threads have arrived.
    for (const std::size_t k : {0u, 2u}) {
        const auto& barrier = dynamic_cast<const scf::Block&>(y.root().at(k));
        ASSERT_EQ(barrier.dataflow().library_nodes().size(), 1u);
        EXPECT_EQ((*barrier.dataflow().library_nodes().begin())->code().value(), "barrier_local");
    }
    EXPECT_EQ(&y.root().at(3), &loop);
    auto& copy = dynamic_cast<scf::Map&>(y.root().at(1));
    EXPECT_EQ(copy.indvar()->get_name(), "_ils_coop_P0");
    // Each thread starts at its own index and steps by the number of threads, so no element is
    // copied twice. The 8 in the update is y's block size, the 8 in the condition the number of
    // elements; they are equal only because of this tile.
    EXPECT_TRUE(sym::eq(copy.init(), s("_cuda_thread_idx_y")));
    EXPECT_TRUE(sym::eq(copy.update(), e("_ils_coop_P0 + 8")));
    EXPECT_TRUE(sym::eq(copy.condition(), cond("_ils_coop_P0 < 8")));
    const auto& block = dynamic_cast<const scf::Block&>(copy.root().at(0));
    const sym::Expression c = s("_ils_coop_P0");
    const sym::Expression row = sym::div(c, e("2")), column = sym::mod(c, e("2"));
    for (const df::Memlet& memlet : block.dataflow().edges()) {
        ASSERT_EQ(memlet.subset().size(), 1u);
        // A memlet that leaves an access node is the read from P, checked against the source
        // formula; the other one writes the buffer and is checked against the row-major formula
        // with the thread index in front.
        const sym::Expression want =
            dynamic_cast<const df::AccessNode*>(&memlet.src()) != nullptr
                ? sym::add(sym::mul(e("2"), sym::add(e("4*bx"), row)), column)
                : lt::linearize_index({s("_cuda_thread_idx_x"), row, column}, buffer.shape);
        EXPECT_TRUE(sym::eq(sym::expand(memlet.subset()[0]), sym::expand(want)))
            << memlet.subset()[0]->__str__();
    }
}

// Three reads of P cover the cases: one the analysis knows, one it has no record of, and one that
// is not listed in the tile. Only the first may move to the buffer.
TEST(LocalStorageHelpers, TheBodyReadsTheBufferWhereTheTileIsKnownAndTheContainerElsewhere) {
    CopyProgram p;
    scf::Block& block = p.program.builder.add_block(p.loop->root());
    df::Memlet& here = p.program.read(block, "P", {"i"});
    df::Memlet& unknown = p.program.read(block, "P", {"i*N + i + 1"});
    // The node of `here` also feeds a memlet outside the tile.
    auto& shared_source = dynamic_cast<df::AccessNode&>(here.src());
    auto& tasklet = p.program.builder.add_tasklet(block, df::TaskletCode::assign, "out", {"in"});
    p.program.builder.add_computational_memlet(block, shared_source, tasklet, "in", {e("N + 7")});
    p.program.builder.add_computational_memlet(block, tasklet, "out",
                                               p.program.builder.add_access(block, "x"), {});

    krel::analysis::AnalysisManager manager(p.program.function);
    const auto& layout = manager.get<krel::analysis::MemoryLayoutAnalysis>();
    // These two are preconditions of the test: if the analysis came to record the second memlet,
    // the case of an unknown tile memlet would no longer be covered.
    ASSERT_NE(layout.access(here), nullptr);
    ASSERT_EQ(layout.access(unknown), nullptr);
    // Both memlets are listed although one has no record, so the rewrite has to look up each of
    // them and cannot rely on the list. The read at N + 7 is left out on purpose to stand for an
    // access outside the tile.
    const LocalStorageTile tile{"P",          exprs({"N"}), exprs({"0"}),     exprs({"-1 + N"}),
                                exprs({"1"}), e("0"),       {&here, &unknown}};
    const LocalStorageBuffer buffer = p.buffer(exprs({"N"}), 16);
    // The layout was computed before the rewrite and is keyed by the memlets of the old tree, so
    // it must be passed in as it was and not read for the new ones.
    lt::redirect_accesses(p.program.builder, layout, p.program.root(), tile, buffer);

    std::vector<std::string> reads;
    for (const df::Memlet& memlet : block.dataflow().edges()) {
        // Only memlets that leave an access node are collected; the write to x starts at a tasklet
        // and is skipped.
        if (const auto* source = dynamic_cast<const df::AccessNode*>(&memlet.src())) {
            reads.push_back(source->data() + " " + text_of(memlet.subset()));
        }
    }
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<std::string>{"P [1 + i + N*i]", "P [7 + N]", "_in_local_storage_P0 [i]"}));
    // The node still feeds the read at N + 7, so the rewrite must give `here` a node of the buffer
    // instead of renaming this one, which would send the other read to the buffer too.
    EXPECT_EQ(shared_source.data(), "P");
}

}  // namespace
