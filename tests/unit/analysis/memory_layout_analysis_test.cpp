// Access records per memlet (arrays, tensors, typed pointers, split linear indices), tiles and tile
// groups per scope and container, and the queries over them.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "tests/unit/analysis/analysis_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::MemoryAccess;
using krel::analysis::MemoryLayoutAnalysis;
using krel::analysis::MemoryTile;
using krel::analysis::MemoryTileGroup;
namespace df = krel::data_flow;

// Builds small loop programs with symbolic bounds, runs the memory layout analysis on them and
// compares what it holds with expected text. Reads are added to blocks first and the analysis runs
// afterwards, so a result describes the program as it stood at that moment. The access tests look
// at one memlet at a time; the tile tests follow those records as they are combined from a block
// to its branch, loop and enclosing sequence. Records and tiles are turned into strings by the
// describe functions, where a null result reads "none", so a table states a missing result the
// same way as a present one.
const types::Scalar double_type(types::PrimitiveType::Double);

// Joins the printed expressions in index order, outermost dimension first. An empty vector gives
// "[]". Comparisons made through it are textual, so an expected string must have the analysis's
// own term order, as in "2 + j" for an index written j + 2.
std::string list(const std::vector<sym::Expression>& expressions) {
    std::string result = "[";
    for (std::size_t i = 0; i < expressions.size(); ++i) {
        result += (i == 0 ? "" : ", ") + text(expressions[i]);
    }
    return result + "]";
}

// Puts the whole record into one string, so one comparison covers the container, indices, shape,
// strides, offset and boundedness. Null becomes "none", which lets a table expect that a memlet
// has no record.
std::string describe(const MemoryAccess* access) {
    if (access == nullptr) {
        return "none";
    }
    return access->container + " " + list(access->subset) + " shape=" + list(access->layout.shape()) +
           " strides=" + list(access->layout.strides()) + " offset=" + text(access->layout.offset()) +
           (access->bounded ? " bounded" : " unbounded");
}

// Gives the inclusive corners of the tile, then its shape and boundedness. Strides and offset are
// left out, so a test that cares about them has to check them separately, as the contiguous range
// check does.
std::string describe(const MemoryTile* tile) {
    if (tile == nullptr) {
        return "none";
    }
    return list(tile->min_subset) + ".." + list(tile->max_subset) + " shape=" + list(tile->layout.shape()) +
           (tile->bounded ? " bounded" : " unbounded");
}

// P points to doubles, Q to rows of 8, A is N rows of M, V holds N doubles and S four structures.
void add_layout_containers(Program& program) {
    // The containers differ in what their types reveal: a pointer has no outer extent, while an
    // array states one. Rows of 8 under Q fix its inner extent, so a row step is 8 elements even
    // though the number of rows is unknown.
    auto& b = program.builder;
    b.add_container("P", types::Pointer(double_type), true);
    b.add_container("Q", types::Pointer(types::Array(double_type, sym::integer(8))), true);
    b.add_container("A", types::Array(types::Array(double_type, s("M")), s("N")), true);
    b.add_container("V", types::Array(double_type, s("N")), true);
    b.add_container("S", types::Array(types::Structure("Point"), sym::integer(4)), true);
    b.add_container("x", double_type);
}

// Holds one program and the manager whose analysis is being examined. A test builds its loops and
// reads, calls analysis() once, and then queries the returned reference.
class MemoryLayoutTest : public ::testing::Test {
protected:
    MemoryLayoutTest() : program({"N", "M"}, {"i", "j", "k"}) { add_layout_containers(program); }

    df::Memlet& read(scf::Block& block, const std::string& container, const std::vector<std::string>& subset,
                     const types::IType* base = nullptr) {
        return program.read(block, container, subset, base);
    }

    // Replaces the manager, so the analysis starts afresh on the current program. Call it after
    // the last read or assignment has been added. A second call destroys the previous manager, so
    // references and tile pointers obtained through that one must not be used afterwards.
    const MemoryLayoutAnalysis& analysis() {
        manager = std::make_unique<AnalysisManager>(program.function);
        return manager->get<MemoryLayoutAnalysis>();
    }

    // Declared before the manager because members are destroyed in reverse order: the manager,
    // which was built on this program's function, goes first.
    Program program;
    std::unique_ptr<AnalysisManager> manager;
};

// ---- Access records ---------------------------------------------------------------------------------------

TEST_F(MemoryLayoutTest, AccessRecords) {
    // The bounds are chosen for the linear index cases. With 0 <= j < N, the index i*N + j splits
    // into row i and column j. In i*N + j + 1 the last term reaches N at j = N - 1, which would
    // already be the next row, so no split is proven and no record is expected.
    scf::For& outer = program.loop(program.root(), "i", "0", "i < M", "i + 1");
    scf::For& inner = program.loop(outer.root(), "j", "0", "j < N", "j + 1");
    scf::Block& block = program.builder.add_block(inner.root());

    const types::Pointer pointer_to_8(types::Array(double_type, sym::integer(8)));
    const types::Tensor tensor(double_type, {e("N"), e("4")});
    // Pairs a function that creates a memlet with the text expected of its record. Creation is
    // deferred so that the table can be written out before a memlet exists, while all the cases
    // still end up in the same block.
    struct Case {
        std::string label;
        std::function<const df::Memlet&()> make;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"an array of arrays",
         [&]() -> const df::Memlet& {
             // One step in the outer index skips a row of M doubles, hence strides [M, 1]. The
             // outer extent N appears in the shape but in no stride.
             return read(block, "A", {"i", "j"});
         },
         "A [i, j] shape=[N, M] strides=[M, 1] offset=0 bounded"},
        {"a pointer to arrays of 8",
         [&]() -> const df::Memlet& {
             // The row type supplies the 8, both as inner extent and as outer stride. Nothing
             // states how many rows there are, so the outer extent prints as __unbounded__ and the
             // record is unbounded.
             return read(block, "Q", {"i", "j"});
         },
         "Q [i, j] shape=[__unbounded__, 8] strides=[8, 1] offset=0 unbounded"},
        {"a pointer to arrays of 8, one index",
         [&]() -> const df::Memlet& { return read(block, "Q", {"i"}, &pointer_to_8); }, "none"},
        {"a pointer to arrays of 8, three indices",
         [&]() -> const df::Memlet& {
             // Three indices are one more than the pointer and its rows offer, and the previous
             // case has one too few. An index count that does not match the dimensions gives no
             // record.
             return read(block, "Q", {"i", "j", "0"}, &pointer_to_8);
         },
         "none"},
        {"a linear index split in two", [&]() -> const df::Memlet& { return read(block, "P", {"i*N + j"}); },
         "P [i, j] shape=[__unbounded__, N] strides=[N, 1] offset=0 unbounded"},
        {"a single index", [&]() -> const df::Memlet& { return read(block, "P", {"j + 2"}); },
         "P [2 + j] shape=[__unbounded__] strides=[1] offset=0 unbounded"},
        {"a linear index that cannot be proven to split",
         [&]() -> const df::Memlet& { return read(block, "P", {"i*N + j + 1"}); }, "none"},
        {"two indices into a pointer to scalars",
         [&]() -> const df::Memlet& {
             // The pointer leads straight to doubles and so offers a single dimension; the second
             // index has nothing to select.
             return read(block, "P", {"i", "j"}, &program.function.type("P"));
         },
         "none"},
        {"an array of structures",
         [&]() -> const df::Memlet& { return read(block, "S", {"i"}, &program.function.type("S")); }, "none"},
        {"a tensor view of a pointer",
         [&]() -> const df::Memlet& {
             // The base type passed with the memlet decides the layout, not the container's own
             // type. P alone has no outer extent, but seen as a tensor of N by 4 it becomes
             // bounded, with strides [4, 1].
             return read(block, "P", {"i", "j"}, &tensor);
         },
         "P [i, j] shape=[N, 4] strides=[4, 1] offset=0 bounded"},
        {"a whole container",
         [&]() -> const df::Memlet& { return read(block, "V", {}, &program.function.type("V")); }, "none"},
        {"a copy between access nodes takes the source",
         [&]() -> const df::Memlet& {
             // Both ends are containers here, so the record has to choose one. The expected shape
             // [N] is that of V, the source; A would have shown [N, M].
             return program.builder.add_memlet(block, program.builder.add_access(block, "V"), "void",
                                               program.builder.add_access(block, "A"), "void", {e("j")},
                                               program.function.type("V"));
         },
         "V [j] shape=[N] strides=[1] offset=0 bounded"},
    };
    // Creation and checking are separate passes because the analysis must see the finished block.
    // Memlets are kept by address, in table order, so position n in this vector belongs to case n.
    std::vector<const df::Memlet*> memlets;
    for (const Case& c : cases) {
        memlets.push_back(&c.make());
    }
    const MemoryLayoutAnalysis& result = analysis();
    for (std::size_t n = 0; n < cases.size(); ++n) {
        EXPECT_EQ(describe(result.access(*memlets[n])), cases[n].expected) << cases[n].label;
    }
    // Memlets between code nodes and out of tasklets (empty subsets) have none.
    for (const df::Memlet& memlet : block.dataflow().edges()) {
        if (memlet.subset().empty()) {
            EXPECT_EQ(result.access(memlet), nullptr);
        }
    }
}

// ---- Tiles and groups -------------------------------------------------------------------------------------

TEST_F(MemoryLayoutTest, NeighboursShareAGroupAndAParameterOffsetDoesNot) {
    // P is read at two indices one apart, V at two indices M apart. With i from 0 to N - 1, the
    // reads of P cover 0 to N - 1 and 1 to N, which together give [0]..[N].
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    scf::Block& block = program.builder.add_block(loop.root());
    const df::Memlet& here = read(block, "P", {"i"});
    const df::Memlet& next = read(block, "P", {"i + 1"});
    const df::Memlet& far = read(block, "V", {"i"});
    const df::Memlet& shifted = read(block, "V", {"i + M"});

    // The block, the loop body and the loop are expected to agree: the block's tile already has
    // the innermost index i replaced by its range, so going outwards changes nothing.
    const MemoryLayoutAnalysis& result = analysis();
    for (const scf::ControlFlowNode* scope :
         std::vector<const scf::ControlFlowNode*>{&block, &loop.root(), &loop}) {
        const auto* groups = result.tile_groups(*scope, "P");
        ASSERT_NE(groups, nullptr);
        ASSERT_EQ(groups->size(), 1u);
        EXPECT_EQ(describe(&groups->front().tile), "[0]..[N] shape=[__unbounded__] unbounded");
        EXPECT_EQ(groups->front().memlets, (std::vector<const df::Memlet*>{&here, &next}));
        EXPECT_EQ(describe(result.tile(*scope, "P")), "[0]..[N] shape=[__unbounded__] unbounded");
        // Compares addresses: the group found for a memlet is the very element of the scope's
        // group list, not an equal copy.
        EXPECT_EQ(result.tile_group_for(*scope, next), &groups->front());

        const auto* apart = result.tile_groups(*scope, "V");
        ASSERT_NE(apart, nullptr);
        ASSERT_EQ(apart->size(), 2u);
        EXPECT_EQ(apart->at(0).memlets, std::vector<const df::Memlet*>{&far});
        EXPECT_EQ(apart->at(1).memlets, std::vector<const df::Memlet*>{&shifted});
        // The container's tile still spans both groups. The sign of M is unknown, so neither start
        // can be dropped: with N = 4 and M = -2 the reads cover 0..3 and -2..1, and the formula
        // gives -2..3.
        EXPECT_EQ(describe(result.tile(*scope, "V")),
                  "[min(0, M)]..[max(-1 + N, -1 + M + N)] shape=[N] bounded");
    }
    // The whole function sees the loop's tile: nothing bounds i there.
    EXPECT_EQ(describe(result.tile(program.root(), "P")), "[0]..[N] shape=[__unbounded__] unbounded");
}

// Follows one split index outwards through two loops. At the block, j is widened to 0..N - 1 while
// i stays a symbol, since it is fixed during the inner loop. At the outer loop i is widened as
// well, to 0..M - 1.
TEST_F(MemoryLayoutTest, ADelinearisedPointerNest) {
    scf::For& outer = program.loop(program.root(), "i", "0", "i < M", "i + 1");
    scf::For& inner = program.loop(outer.root(), "j", "0", "j < N", "j + 1");
    scf::Block& block = program.builder.add_block(inner.root());
    read(block, "P", {"i*N + j"});
    const MemoryLayoutAnalysis& result = analysis();
    EXPECT_EQ(describe(result.tile(block, "P")), "[i, 0]..[i, -1 + N] shape=[__unbounded__, N] unbounded");
    EXPECT_EQ(describe(result.tile(outer, "P")),
              "[0, 0]..[-1 + M, -1 + N] shape=[__unbounded__, N] unbounded");
    const MemoryTile& tile = *result.tile(outer, "P");
    // Turns the two corners back into linear offsets using the strides [N, 1]. For M = 3 and N = 4
    // the top corner [2, 3] becomes 2*4 + 3 = 11, the last of 12 elements.
    const auto [low, high] = tile.contiguous_range();
    EXPECT_EQ(text(low), "0");
    // The expected value is expanded before printing, because the comparison is of text and an
    // unexpanded product would print differently from an equal sum.
    EXPECT_EQ(text(high), text(sym::expand(e("(M - 1)*N + N - 1"))));
    // An extent is the upper corner minus the lower plus one, since both corners are inclusive: (M
    // - 1) - 0 + 1 = M.
    EXPECT_EQ(list(tile.extents()), "[M, N]");
}

// A sequence's tile bounds the accesses of its own blocks as well as those of its loops.
TEST_F(MemoryLayoutTest, ASequenceTileCoversItsBlocks) {
    // The loop covers 0..N - 1 of V and the later block reads N + 5. The upper ends differ by a
    // constant, so N + 5 wins outright. The lower ends do not compare: with N = -10 the block
    // reads -5, below the loop's start of 0, so the min has to remain.
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    read(program.builder.add_block(loop.root()), "V", {"i"});
    scf::Block& after = program.builder.add_block(program.root());
    read(after, "V", {"N + 5"});
    scf::Block& only = program.builder.add_block(program.root());
    read(only, "P", {"3"});
    read(only, "P", {"M"});

    const MemoryLayoutAnalysis& result = analysis();
    EXPECT_EQ(describe(result.tile(program.root(), "V")), "[min(0, 5 + N)]..[5 + N] shape=[N] bounded");
    const auto* groups = result.tile_groups(program.root(), "V");
    ASSERT_NE(groups, nullptr);
    // The starts 0 and N + 5 differ by a parameter, so the accesses share the container's tile but
    // not a group.
    EXPECT_EQ(groups->size(), 2u);
    EXPECT_EQ(describe(result.tile(program.root(), "P")),
              "[min(3, M)]..[max(3, M)] shape=[__unbounded__] unbounded");
}

// The children's groups merge where their starts differ by an integer, whichever child comes first; a
// start that differs by a parameter stays a group of its own.
TEST_F(MemoryLayoutTest, ChildGroupsMergeByIntegerOffset) {
    // The constant and the M-based starts alternate, so neighbouring children never belong
    // together. Merging has to compare each start with the groups found so far rather than with
    // the previous child alone.
    const df::Memlet& three = read(program.builder.add_block(program.root()), "P", {"3"});
    const df::Memlet& at_m = read(program.builder.add_block(program.root()), "P", {"M"});
    const df::Memlet& five = read(program.builder.add_block(program.root()), "P", {"5"});
    const df::Memlet& after_m = read(program.builder.add_block(program.root()), "P", {"M + 2"});

    const auto* groups = analysis().tile_groups(program.root(), "P");
    ASSERT_NE(groups, nullptr);
    ASSERT_EQ(groups->size(), 2u);
    // Finds out which group came first, because neither the order of the groups nor the order of
    // memlets inside one is part of what this test requires. The sets below serve the same
    // purpose.
    const bool constants_first =
        groups->front().memlets.front() == &three || groups->front().memlets.front() == &five;
    const MemoryTileGroup& constants = constants_first ? groups->front() : groups->back();
    const MemoryTileGroup& shifted = constants_first ? groups->back() : groups->front();
    // A group's tile is the range around its accesses, not the set of them: index 4 lies inside
    // [3]..[5] although nothing reads it.
    EXPECT_EQ(describe(&constants.tile), "[3]..[5] shape=[__unbounded__] unbounded");
    EXPECT_EQ(std::set<const df::Memlet*>(constants.memlets.begin(), constants.memlets.end()),
              (std::set<const df::Memlet*>{&three, &five}));
    EXPECT_EQ(describe(&shifted.tile), "[M]..[2 + M] shape=[__unbounded__] unbounded");
    EXPECT_EQ(std::set<const df::Memlet*>(shifted.memlets.begin(), shifted.memlets.end()),
              (std::set<const df::Memlet*>{&at_m, &after_m}));
}

TEST_F(MemoryLayoutTest, WhatPreventsATile) {
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    // The body itself assigns k, so its value at a read of V cannot be expressed by what is known
    // when the loop is entered.
    program.assign(loop.root(), "k", "i + 1");
    scf::Block& block = program.builder.add_block(loop.root());
    // Two index spaces of one container: neither tile nor groups.
    read(block, "P", {"i"});
    // Borrowing Q's type makes this a two-dimensional access to P, next to the one-dimensional one
    // above. Their corners have different lengths and cannot be joined.
    read(block, "P", {"i", "0"}, &program.function.type("Q"));
    // k is neither fixed nor bounded in the loop: groups (over the 64-bit range of k) but no tile.
    read(block, "V", {"k"});
    // A tensor without dimensions cannot take the index i, so A's read has no access record. With
    // no record to build on, A is expected to have neither a tile nor groups.
    const types::Tensor scalar_tensor(double_type, std::vector<sym::Expression>{});
    read(block, "A", {"i"}, &scalar_tensor);

    const MemoryLayoutAnalysis& result = analysis();
    for (const scf::ControlFlowNode* scope :
         std::vector<const scf::ControlFlowNode*>{&block, &loop.root(), &loop}) {
        EXPECT_EQ(result.tile(*scope, "P"), nullptr);
        EXPECT_EQ(result.tile_groups(*scope, "P"), nullptr);
        // Groups without a tile are a valid outcome, so code that finds groups must still check
        // the tile for null.
        EXPECT_EQ(result.tile(*scope, "V"), nullptr);
        EXPECT_NE(result.tile_groups(*scope, "V"), nullptr);
        EXPECT_EQ(result.tile(*scope, "A"), nullptr);
        EXPECT_EQ(result.tile_groups(*scope, "A"), nullptr);
    }
    // The root: a loop that holds accesses of P without a tile gives none either.
    EXPECT_EQ(result.tile(program.root(), "P"), nullptr);
}

TEST_F(MemoryLayoutTest, LayoutsDifferingInTheOuterExtentCombine) {
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    scf::Block& block = program.builder.add_block(loop.root());
    // V is read as an array of N and as an array of 4. The outer extent enters no stride, so both
    // views place index i at the same element and can share a tile. The upper corner is (N - 1) +
    // 2 = N + 1, and the shape shown is the first view's.
    const types::Array short_vector(double_type, sym::integer(4));
    read(block, "V", {"i"});
    read(block, "V", {"i + 2"}, &short_vector);
    const MemoryLayoutAnalysis& result = analysis();
    EXPECT_EQ(describe(result.tile(loop, "V")), "[0]..[1 + N] shape=[N] bounded");
}

TEST_F(MemoryLayoutTest, BranchConditionsNarrowTheTile) {
    scf::For& loop = program.loop(program.root(), "i", "0", "i < 100", "i + 1");
    scf::IfElse& if_else = program.builder.add_if_else(loop.root());
    // The condition is stricter than the loop's: i ends at 9 inside the branch instead of 99. The
    // if-else has this single branch, so its tile is no wider.
    scf::Sequence& branch = program.branch(if_else, "i < 10");
    read(program.builder.add_block(branch), "V", {"i"});
    const MemoryLayoutAnalysis& result = analysis();
    EXPECT_EQ(describe(result.tile(branch, "V")), "[0]..[9] shape=[N] bounded");
    EXPECT_EQ(describe(result.tile(if_else, "V")), "[0]..[9] shape=[N] bounded");
}

// Reads of the loop body over i (0 <= i, under the loop's condition), in one block or in one block each.
struct LoopTileCase {
    const char* label;
    const char* condition;
    std::vector<std::pair<const char*, std::vector<std::string>>> reads;
    // When true, each read gets a block of its own, so the reads meet while child tiles are merged
    // instead of within one block. The outcome must be the same either way.
    bool block_each;
    const char* container;
    // The tile of the loop and of its body; a tile must bound every access, or there must be none.
    const char* tile;
};

// Contrasts strided indices into a plain pointer with the same indices into containers whose type
// states extents. 2*i next to 0 leaves P without a tile, whereas V gets [0]..[max(0, 2*(-1 + N))];
// with i < 4 the largest index is 2*3 = 6, which also covers a read at 3.
TEST(MemoryLayoutTiles, ALoopTileBoundsEveryAccessOrThereIsNone) {
    const char* const pointer = " shape=[__unbounded__] unbounded";
    const std::vector<LoopTileCase> cases = {
        {"unit stride and a constant",
         "i < N",
         {{"P", {"i"}}, {"P", {"0"}}},
         false,
         "P",
         "[0]..[max(0, -1 + N)]"},
        {"offsets on both sides", "i < N", {{"P", {"i - 1"}}, {"P", {"i + 2"}}}, false, "P", "[-1]..[1 + N]"},
        {"a constant past the loop's reach",
         "i < N",
         {{"P", {"i"}}, {"P", {"N + 3"}}},
         false,
         "P",
         "[min(0, 3 + N)]..[3 + N]"},
        {"a stride of two next to a constant", "i < N", {{"P", {"2*i"}}, {"P", {"0"}}}, false, "P", "none"},
        {"a constant next to a stride of two", "i < N", {{"P", {"0"}}, {"P", {"2*i"}}}, false, "P", "none"},
        {"a stride of two next to a constant, constant bound",
         "i < 4",
         {{"P", {"2*i"}}, {"P", {"0"}}},
         false,
         "P",
         "none"},
        {"a stride of two and a constant in blocks of their own",
         "i < N",
         {{"P", {"2*i"}}, {"P", {"0"}}},
         true,
         "P",
         "none"},
        {"a stride of three with an offset", "i < N", {{"P", {"3*i + 1"}}}, false, "P", "none"},
        {"an array, a stride of two next to a constant",
         "i < N",
         {{"V", {"2*i"}}, {"V", {"0"}}},
         false,
         "V",
         "[0]..[max(0, 2*(-1 + N))] shape=[N] bounded"},
        {"an array, a stride of two next to a constant, constant bound",
         "i < 4",
         {{"V", {"2*i"}}, {"V", {"3"}}},
         false,
         "V",
         "[0]..[6] shape=[N] bounded"},
        {"two dimensions, constant and indexed",
         "i < N",
         {{"A", {"i", "0"}}, {"A", {"0", "2*i"}}},
         false,
         "A",
         "[0, 0]..[max(0, -1 + N), max(0, 2*(-1 + N))] shape=[N, M] bounded"},
        {"a pointer to rows, strided rows and a constant",
         "i < N",
         {{"Q", {"2*i", "0"}}, {"Q", {"0", "7"}}},
         false,
         "Q",
         "[0, 0]..[max(0, 2*(-1 + N)), 7] shape=[__unbounded__, 8] unbounded"},
    };
    // Each case builds its own program, so reads of one case cannot widen or suppress the tile of
    // another.
    for (const LoopTileCase& c : cases) {
        SCOPED_TRACE(c.label);
        Program program({"N", "M"}, {"i", "j", "k"});
        add_layout_containers(program);
        auto& b = program.builder;
        scf::For& loop = program.loop(program.root(), "i", "0", c.condition, "i + 1");
        std::vector<scf::Block*> blocks;
        for (const auto& [container, subset] : c.reads) {
            // The first read always opens a block. Later reads join it unless the case asks for
            // separate ones, so back() is the block of the current read.
            if (blocks.empty() || c.block_each) {
                blocks.push_back(&b.add_block(loop.root()));
            }
            program.read(*blocks.back(), container, subset);
        }
        AnalysisManager manager(program.function);
        const auto& result = manager.get<MemoryLayoutAnalysis>();
        // The tiles of the pointer to scalars are written without its layout.
        const std::string expected =
            std::string(c.tile) +
            (std::string(c.container) == "P" && std::string(c.tile) != "none" ? pointer : "");
        EXPECT_EQ(describe(result.tile(loop, c.container)), expected);
        EXPECT_EQ(describe(result.tile(loop.root(), c.container)), expected);
        // A missing tile is not enough here: the groups must be missing too, unlike the case of an
        // index that is merely unbounded.
        if (expected == "none") {
            EXPECT_EQ(result.tile_groups(loop, c.container), nullptr);
        }
        // The case that uses separate blocks lists the constant last, so back() is its block. A
        // strided sibling takes the tile away from the loop but not from this block.
        if (c.block_each) {
            // The block of the constant alone keeps its tile.
            EXPECT_EQ(describe(result.tile(*blocks.back(), c.container)), std::string("[0]..[0]") + pointer);
        }
    }
}

TEST_F(MemoryLayoutTest, QueriesAndRunningAgain) {
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    scf::Block& block = program.builder.add_block(loop.root());
    const df::Memlet& memlet = read(block, "V", {"i"});
    // A structure element gets no access record, so this memlet serves as the one that belongs to
    // no group in a scope that does have groups.
    const df::Memlet& none = read(block, "S", {"i"}, &program.function.type("S"));
    program.assign(loop.root(), "k", "i");
    scf::Return& ret = program.builder.add_return(program.root(), "");

    const MemoryLayoutAnalysis& result = analysis();
    EXPECT_EQ(result.tile_group_for(loop, none), nullptr);
    // The memlet has a record, but the return statement contains no accesses, so asking about it
    // there gives null rather than the group of some other scope.
    EXPECT_EQ(result.tile_group_for(ret, memlet), nullptr);
    EXPECT_EQ(result.tile(ret, "V"), nullptr);
    // Position 1 in the body is the assignment to k, added after the block.
    EXPECT_EQ(result.tile(loop.root().at(1), "V"), nullptr);
    ASSERT_NE(result.tile_group_for(loop, memlet), nullptr);

    // Saved as text, not as pointers, because the tiles and records may be rebuilt by the second
    // run.
    const std::string before = describe(result.tile(loop, "V")) + describe(result.access(memlet));
    const_cast<MemoryLayoutAnalysis&>(result).run(*manager);
    EXPECT_EQ(describe(result.tile(loop, "V")) + describe(result.access(memlet)), before);
    // Results left over from the first run would show up as a second group or as the same memlet
    // listed twice.
    EXPECT_EQ(result.tile_groups(loop, "V")->size(), 1u);
    EXPECT_EQ(result.tile_groups(loop, "V")->front().memlets.size(), 1u);
}

}  // namespace
}  // namespace analysis_test
