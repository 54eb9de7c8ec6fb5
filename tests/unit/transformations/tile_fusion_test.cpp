// Tile fusion without a compiler: the radius of shared containers and the legality analysis as tables
// (point-wise, stencils, reads the solver cannot place, the refusals of the rewrite's soundness), the
// windows recorded for a container the consumer overwrites at every radius, the shape of the fused loop,
// identical JSON from two builds, and the descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/symbolic/simplification.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/transformations/tile_fusion.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::tile_fusion_checks {
namespace {

// Builds small programs of two tiled map nests, a producer that writes B and a consumer that in
// most cases reads it, and checks what TileFusion decides about them and makes of them. Index
// texts with placeholders are turned into real loops by FusionProgram::tiled, which appends each
// nest to the program, so the order of its calls is the order of execution. The tables go through
// compute_radius or can_be_applied; the later tests apply the fusion and compare loop headers,
// window reads and JSON as text. Each test case that builds a fusion starts from a fresh program.
const types::Pointer kVector(kReal);

// One statement of a stencil: dst[dst_index] = the sum (or copy) of the sources, @ standing for the inner
// index in every subset.
struct Statement {
    // Index texts may hold @ and also %, the tile variable. One or two sources are expected: two
    // are added, any other number selects a plain assign.
    std::string dst, dst_index;
    std::vector<std::pair<std::string, std::string>> sources;
};

// The tiled form of a map over @ from init below bound: Map tile from init while tile < bound step T,
// Map @ from tile while @ < tile + T and @ < bound.
struct TiledMap {
    // The order of the members matters, because the tables fill them by position. The bound enters
    // both loop conditions, while init enters the outer loop alone: the inner one starts at the
    // tile variable.
    std::string tile_var, var, init, bound;
    long tile;
    Statement body;
    // Replaces the inner condition when not empty (@ is the index, % the tile variable).
    std::string inner_condition = "";
};

// Fills in both placeholders: "(@ < % + 32) & (@ < N)" with i and a becomes "(i < a + 32) & (i <
// N)". Each search resumes behind the inserted name, so inserted text is not scanned again for the
// same placeholder.
std::string with(std::string text, const std::string& index, const std::string& tile_var) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + index.size())) {
        text.replace(at, 1, index);
    }
    for (std::size_t at = text.find('%'); at != std::string::npos;
         at = text.find('%', at + tile_var.size())) {
        text.replace(at, 1, tile_var);
    }
    return text;
}

class FusionProgram : public LoopProgram {
public:
    FusionProgram() : LoopProgram({"N", "M"}, {"a", "b", "i", "j", "v", "flag"}) {
        for (const char* name : {"A", "B", "C", "X", "Y"}) {
            builder().add_container(name, kVector, true);
        }
    }
    // Appends the two-level nest to the root and returns its outer map; the inner map is the outer
    // one's single child, which the tests rely on when they take root().at(0). With a, i, init 0,
    // bound N and tile 32 the outer loop steps by a + 32 while a < N, and the inner one runs i
    // from a while (i < a + 32) & (i < N).
    scf::Map& tiled(const TiledMap& m) {
        scf::Map& outer = builder().add_map(
            root(), sym::symbol(m.tile_var), cond(m.tile_var + " < " + m.bound), e(m.init),
            e(m.tile_var + " + " + std::to_string(m.tile)), scf::ScheduleType_Sequential::create());
        const std::string inner_condition =
            m.inner_condition.empty() ? "(@ < % + " + std::to_string(m.tile) + ") & (@ < " + m.bound + ")"
                                      : m.inner_condition;
        scf::Map& inner = builder().add_map(outer.root(), sym::symbol(m.var),
                                            cond(with(inner_condition, m.var, m.tile_var)), e(m.tile_var),
                                            e(m.var + " + 1"), scf::ScheduleType_Sequential::create());
        std::vector<std::pair<std::string, std::string>> sources;
        for (const auto& [container, index] : m.body.sources) {
            sources.push_back({container, with(index, m.var, m.tile_var)});
        }
        statement(builder(), inner.root(),
                  sources.size() == 2 ? data_flow::TaskletCode::fp_add : data_flow::TaskletCode::assign,
                  m.body.dst, with(m.body.dst_index, m.var, m.tile_var), sources);
        return outer;
    }
};

// The defaults of this function and of consumer agree in init, bound and tile, so the two outer
// loops differ in their variable alone. A row changes one of these values to make the headers
// unequal.
TiledMap producer(const Statement& body, long tile = 32, const std::string& init = "0") {
    return {"a", "i", init, "N", tile, body};
}
TiledMap consumer(const Statement& body, long tile = 32, const std::string& init = "0") {
    return {"b", "j", init, "N", tile, body};
}

// The radius is the largest distance between the iteration that writes an element and the one that
// reads it, or -1 where no constant distance exists. It is computed from subsets and loops alone,
// without a TileFusion object.
TEST(TileFusion, ComputeRadiusPlacesEachReadAgainstTheWrite) {
    FusionProgram program;
    scf::Map& p = program.tiled(producer({"B", "@", {{"A", "@"}}}));
    scf::Map& c = program.tiled(consumer({"C", "@", {{"B", "@"}}}));
    // Both lists run from the outer tile loop to the inner element loop, whose variables i and j
    // appear in the subsets below.
    const std::vector<scf::StructuredLoop*> producer_loops = {
        &p, &static_cast<scf::StructuredLoop&>(p.root().at(0))};
    const std::vector<scf::StructuredLoop*> consumer_loops = {
        &c, &static_cast<scf::StructuredLoop&>(c.root().at(0))};
    const sym::Assumptions none;
    struct Case {
        const char* name;
        // One text per dimension of the written subset; reads holds one such list per read.
        std::vector<std::string> written;
        std::vector<std::vector<std::string>> reads;
        int radius;
    };
    // In the shifted write, iteration i writes element i + 2 and iteration j reads j - 1, so i = j
    // - 3 and the radius is 3. In the rows case the distances are 2 and 1 and the larger counts;
    // the differing column v + 1 does not matter, since v is no loop variable of either nest.
    const std::vector<Case> cases = {
        {"point-wise", {"i"}, {{"j"}}, 0},
        {"three points", {"i"}, {{"j - 1"}, {"j"}, {"j + 1"}}, 1},
        {"shifted write", {"i + 2"}, {{"j - 1"}}, 3},
        {"rows, columns untouched", {"i", "v"}, {{"j - 2", "v"}, {"j + 1", "v + 1"}}, 2},
        {"every other element", {"i"}, {{"2*j"}}, -1},
        {"lengths differ", {"i"}, {{"j", "v"}}, -1},
        {"two dimensions use i", {"i", "i"}, {{"j", "j"}}, -1},
        {"no read", {"i"}, {}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<sym::Expression> written;
        for (const std::string& text : k.written) {
            written.push_back(e(text));
        }
        std::vector<std::vector<sym::Expression>> reads;
        for (const auto& read : k.reads) {
            reads.emplace_back();
            for (const std::string& text : read) {
                reads.back().push_back(e(text));
            }
        }
        EXPECT_EQ(TileFusion::compute_radius(written, reads, producer_loops, consumer_loops, none, none),
                  k.radius);
    }
    // The same subsets give 0 when the producer's loops are passed. Without them nothing ties i to
    // a producer loop, so the read cannot be placed.
    EXPECT_EQ(TileFusion::compute_radius({e("i")}, {{e("j")}}, {}, consumer_loops, none, none), -1);
}

// Covers the decision without carrying out a fusion: accepted rows must report their radius and
// the shared container, refused rows must also make apply throw. In both cases the program has to
// stay as it was.
TEST(TileFusion, TheAnalysisAcceptsStencilsAndRefusesWhatTheRewriteWouldBreak) {
    struct Case {
        const char* name;
        // The order in the program, which need not be the order in which the maps are handed to
        // TileFusion.
        TiledMap first, second;
        // Run before the test: "read after" stores i after the nests.
        std::string extra;
        bool applies;
        // Compared for accepted rows alone; the 0 of a refused row says nothing about its reads.
        int radius;
    };
    const Statement copy_a = {"B", "@", {{"A", "@"}}};
    // Most rows change one thing against the point-wise pair, so a refusal points to one cause.
    // Radius 2 is refused with a tile of 2 but accepted with a tile of 32 in the row where both
    // nests run over a and i. The read of A at @ + 5 leaves the radius at 0 because the producer
    // does not write A.
    const std::vector<Case> cases = {
        {"point-wise", producer(copy_a), consumer({"C", "@", {{"B", "@"}}}), "", true, 0},
        {"two-point stencil, T = 32", producer(copy_a),
         consumer({"C", "@", {{"B", "@ - 1"}, {"B", "@ + 1"}}}), "", true, 1},
        {"radius 2 with T = 2", producer(copy_a, 2),
         consumer({"C", "@", {{"B", "@ - 2"}, {"B", "@ + 2"}}}, 2), "", false, 0},
        {"a read of every other element", producer(copy_a), consumer({"C", "@", {{"B", "2*@"}}}), "", false,
         0},
        {"a farther read of another container does not widen the halo", producer(copy_a),
         consumer({"C", "@", {{"B", "@"}, {"A", "@ + 5"}}}), "", true, 0},
        {"unequal outer conditions",
         producer(copy_a),
         {"b", "j", "0", "N + 1", 32, {"C", "@", {{"B", "@"}}}},
         "",
         false,
         0},
        {"unequal inits", producer(copy_a), consumer({"C", "@", {{"B", "@"}}}, 32, "1"), "", false, 0},
        {"unequal strides", producer(copy_a), consumer({"C", "@", {{"B", "@"}}}, 64), "", false, 0},
        {"no shared container", producer(copy_a), consumer({"C", "@", {{"A", "@"}}}), "", false, 0},
        {"both write B", producer(copy_a), consumer({"B", "@", {{"B", "@"}}}), "", false, 0},
        {"a disjunctive bound",
         {"a", "i", "0", "N", 32, copy_a, "(@ < % + 32) & ((@ < N) | (@ < M))"},
         consumer({"C", "@", {{"B", "@"}}}),
         "",
         false,
         0},
        {"a lower bound kept in the producer",
         {"a", "i", "0", "N", 32, copy_a, "(@ < % + 32) & (@ < N) & (M < @)"},
         consumer({"C", "@", {{"B", "@"}}}),
         "",
         false,
         0},
        {"i read after the nests", producer(copy_a), consumer({"C", "@", {{"B", "@"}}}), "read after", false,
         0},
        {"a body reading the tile variable", producer({"B", "@", {{"A", "%"}}}),
         consumer({"C", "@", {{"B", "@"}}}), "", false, 0},
        {"the consumer first", consumer({"C", "@", {{"B", "@"}}}), producer(copy_a), "", false, 0},
        // A loop variable is local to its loop: both nests may use one name at either level.
        {"both inner maps over i",
         producer(copy_a),
         {"b", "i", "0", "N", 32, {"C", "@", {{"B", "@ - 1"}, {"B", "@ + 1"}}}},
         "",
         true,
         1},
        {"both nests over a and i",
         producer(copy_a),
         {"a", "i", "0", "N", 32, {"C", "@", {{"B", "@ + 2"}}}},
         "",
         true,
         2},
        // P = &B[5] before the nests: the consumer reads B five elements ahead of the tile under P.
        {"a view of B read by the consumer", producer(copy_a), consumer({"C", "@", {{"B", "@"}, {"P", "@"}}}),
         "view of B", false, 0},
        {"both over i, reading the element the producer left last",
         producer(copy_a),
         {"b", "i", "0", "N", 32, {"C", "@", {{"B", "2*@"}}}},
         "",
         false,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FusionProgram program;
        // The block has to come before the nests, so that P is set when the consumer runs. Judged
        // by its reads of B alone the radius would be 0, yet at j = 31 P[j] is B[36], which the
        // producer writes one tile later, in the tile that starts at 32.
        if (k.extra == "view of B") {
            program.builder().add_container("P", kVector);
            auto& block = program.builder().add_block(program.root());
            program.builder().add_reference_memlet(block, program.builder().add_access(block, "B"),
                                                   program.builder().add_access(block, "P"), {e("5")},
                                                   kVector);
        }
        scf::Map& first = program.tiled(k.first);
        scf::Map& second = program.tiled(k.second);
        // Must follow both nests: the value of i then outlives its loop, which the rewrite may not
        // change.
        if (k.extra == "read after") {
            program.assign(program.root(), "v", "i");
        }
        // Selected by the text of the row's name, so a renamed row would pass its maps in the
        // other order. Here the real producer is passed first although it stands second in the
        // program, which leaves the program order as the reason to refuse.
        const bool consumer_first = std::string(k.name) == "the consumer first";
        TileFusion fusion(consumer_first ? second : first, consumer_first ? first : second);
        // Taken after the nests and extras are built, so the comparison at the end covers both the
        // analysis and the apply that throws.
        const std::string before = program.json();
        EXPECT_EQ(fusion.can_be_applied(program.builder(), program.manager()), k.applies);
        if (k.applies) {
            EXPECT_EQ(fusion.radius(), k.radius);
            ASSERT_EQ(fusion.candidates().size(), 1u);
            EXPECT_EQ(fusion.candidates()[0].container, "B");
        } else {
            EXPECT_THROW(fusion.apply(program.builder(), program.manager()), InvalidTransformationException);
        }
        EXPECT_EQ(program.json(), before);
    }
}

// Originally the whole producer runs before X is overwritten. Fused, the consumer of tile 0
// overwrites X[0] to X[31] before the producer of the tile at 32 reads X[31] through its i - 1, so
// the old values have to be kept even at radius 0.
TEST(TileFusion, AContainerTheConsumerOverwritesGetsWindowsAtEveryRadius) {
    struct Case {
        const char* name;
        Statement produce, consume;
        bool applies;
        // The extent is the tile plus the radius on both sides plus the spread of the offsets: 32
        // + 2*0 + (2 - (-1)) = 35, and with radius 1 it is 32 + 2*1 + 3 = 37.
        int radius, min_offset, max_offset, extent;
    };
    // The refused rows have reads of X at no constant offset from i (2*@ and the fixed 3), or a
    // write too far ahead: with @ + 40 the first tile writes X[40] to X[71], elements that the
    // producer still has to read in both of the next two tiles.
    const std::vector<Case> cases = {
        {"radius 0, reads at i - 1 and i + 2",
         {"B", "@", {{"X", "@ - 1"}, {"X", "@ + 2"}}},
         {"X", "@", {{"B", "@"}}},
         true,
         0,
         -1,
         2,
         35},
        {"radius 1, reads at i - 1 and i + 2",
         {"B", "@", {{"X", "@ - 1"}, {"X", "@ + 2"}}},
         {"X", "@", {{"B", "@ - 1"}, {"B", "@ + 1"}}},
         true,
         1,
         -1,
         2,
         37},
        {"a read of every other element",
         {"B", "@", {{"X", "2*@"}}},
         {"X", "@", {{"B", "@"}}},
         false,
         0,
         0,
         0,
         0},
        {"a read of a fixed element",
         {"B", "@", {{"X", "3"}, {"A", "@"}}},
         {"X", "@", {{"B", "@"}}},
         false,
         0,
         0,
         0,
         0},
        {"a write far ahead of the tile",
         {"B", "@", {{"X", "@"}}},
         {"X", "@ + 40", {{"B", "@"}}},
         false,
         0,
         0,
         0,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FusionProgram program;
        scf::Map& p = program.tiled(producer(k.produce));
        scf::Map& c = program.tiled(consumer(k.consume));
        TileFusion fusion(p, c);
        ASSERT_EQ(fusion.can_be_applied(program.builder(), program.manager()), k.applies);
        if (!k.applies) {
            continue;
        }
        EXPECT_EQ(fusion.radius(), k.radius);
        ASSERT_EQ(fusion.cyclic_containers().size(), 1u);
        const TileFusion::CyclicContainerInfo& info = fusion.cyclic_containers()[0];
        EXPECT_EQ(info.container, "X");
        EXPECT_EQ(info.dim, 0);
        EXPECT_EQ(info.min_offset, k.min_offset);
        EXPECT_EQ(info.max_offset, k.max_offset);
        EXPECT_EQ(info.extent, k.extent);
        // X has a single dimension, so the whole window is as large as that dimension's extent.
        EXPECT_EQ(info.total_size, k.extent);
    }
}

// The fused loop's children as kinds and headers.
std::vector<std::string> fused_children(scf::For& fused) {
    std::vector<std::string> children;
    for (std::size_t k = 0; k < fused.root().size(); ++k) {
        const scf::ControlFlowNode& child = fused.root().at(k);
        if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&child)) {
            children.push_back(loop->indvar()->get_name() + ": " + header(*loop));
        } else {
            children.push_back(child.element_type() == ElementType_IfElse ? "if/else" : "other");
        }
    }
    return children;
}

// Both reasons for extra work meet here: the consumer reads B one element to each side, and it
// overwrites the X that the producer reads.
TEST(TileFusion, TheFusedLoopRunsTheWidenedProducerThenTheConsumerWithWindows) {
    FusionProgram program;
    scf::Map& p = program.tiled(producer({"B", "@", {{"X", "@ - 1"}, {"X", "@ + 1"}}}));
    scf::Map& c = program.tiled(consumer({"X", "@", {{"B", "@ - 1"}, {"B", "@ + 1"}}}));
    // An unrelated loop behind the nests. The root shrinks from three children to two, and the
    // fused loop must stand at position 0, in the place of the nests and not at the end.
    program.builder().add_for(program.root(), sym::symbol("v"), cond("v < 1"), e("0"), e("v + 1"));
    TileFusion fusion(p, c);
    // There is no fused loop to hand out before apply has run.
    EXPECT_THROW(fusion.fused_loop(), InvalidTransformationException);
    ASSERT_TRUE(fusion.can_be_applied(program.builder(), program.manager()));
    fusion.apply(program.builder(), program.manager());
    ASSERT_NO_THROW(program.function().validate());
    scf::For* fused = fusion.fused_loop();
    ASSERT_EQ(program.root().size(), 2u);
    EXPECT_EQ(&program.root().at(0), fused);
    EXPECT_EQ(header(*fused), "0 | a0 < N | 32 + a0");
    // The consumer keeps its 32 iterations while the producer gains one on each side, because j =
    // 31 reads B[32]. In the tile at a0 = 32 the producer runs i from 31 to 64 and so repeats 31
    // and 32, which the tile before already computed; max(0, ...) keeps the first tile from
    // starting at -1. The loops of 36 match the window's extent, 32 + 2*1 + 2.
    EXPECT_EQ(fused_children(*fused),
              (std::vector<std::string>{"if/else", "__tf_pf_d00: 0 | __tf_pf_d00 < 36 | 1 + __tf_pf_d00",
                                        "i: max(0, -1 + a0) | And(i < N, i < 33 + a0) | 1 + i",
                                        "j: a0 | And(j < N, j < 32 + a0) | 1 + j",
                                        "__tf_sw_d00: 0 | __tf_sw_d00 < 36 | 1 + __tf_sw_d00"}));
    EXPECT_TRUE(program.function().exists("__tf_buf_cur_X0"));
    EXPECT_TRUE(program.function().exists("__tf_buf_pf_X0"));
    // Names through find_new_name. The producer reads the current window at i - 1 - (a0 - 2) and
    // i + 1 - (a0 - 2).
    auto& widened = static_cast<scf::StructuredLoop&>(fused->root().at(2));
    auto& block = static_cast<scf::Block&>(widened.root().at(0));
    std::vector<std::string> reads;
    // Edges leaving an access node are reads, so the written B adds nothing to the list. Expanding
    // and simplifying gives each index one normal form to compare as text.
    for (data_flow::AccessNode* access : block.dataflow().data_nodes()) {
        for (const data_flow::Memlet& memlet : block.dataflow().out_edges(*access)) {
            reads.push_back(access->data() + "[" +
                            sym::simplify(sym::expand(memlet.subset().at(0)))->__str__() + "]");
        }
    }
    // The order of the nodes in the block is not part of what is checked.
    std::sort(reads.begin(), reads.end());
    // The window is covered exactly: the lowest i, a0 - 1, reads position 0 through the first
    // index, and the highest, a0 + 32, reads position 35 through the second.
    EXPECT_EQ(reads,
              (std::vector<std::string>{"__tf_buf_cur_X0[1 - a0 + i]", "__tf_buf_cur_X0[3 - a0 + i]"}));

    // Two builds of the same fusion give the same function.
    const auto rebuilt = [] {
        FusionProgram again;
        scf::Map& p2 = again.tiled(producer({"B", "@", {{"X", "@ - 1"}, {"X", "@ + 1"}}}));
        scf::Map& c2 = again.tiled(consumer({"X", "@", {{"B", "@ - 1"}, {"B", "@ + 1"}}}));
        again.builder().add_for(again.root(), sym::symbol("v"), cond("v < 1"), e("0"), e("v + 1"));
        TileFusion f(p2, c2);
        EXPECT_TRUE(f.try_apply(again.builder(), again.manager()));
        return again.json();
    };
    EXPECT_EQ(program.json(), rebuilt());
    // Applied once.
    EXPECT_THROW(fusion.apply(program.builder(), program.manager()), InvalidTransformationException);
}

// The consumer writes C, which the producer does not read, so no old values need keeping, and with
// radius 0 the producer keeps its own bounds. The fused body is then just the two inner loops,
// both starting at a0 without a max.
TEST(TileFusion, RadiusZeroFusesWithoutWindowsOrHalo) {
    FusionProgram program;
    scf::Map& p = program.tiled(producer({"B", "@", {{"A", "@"}}}, 8, "1"));
    scf::Map& c = program.tiled(consumer({"C", "@", {{"B", "@"}}}, 8, "1"));
    TileFusion fusion(p, c);
    ASSERT_TRUE(fusion.try_apply(program.builder(), program.manager()));
    EXPECT_EQ(fused_children(*fusion.fused_loop()),
              (std::vector<std::string>{"i: a0 | And(i < N, i < 8 + a0) | 1 + i",
                                        "j: a0 | And(j < N, j < 8 + a0) | 1 + j"}));
    EXPECT_FALSE(program.function().exists("__tf_buf_cur_B0"));
}

// A description identifies the maps by element id, "0" for the producer and "1" for the consumer,
// and can be written without running the analysis first.
TEST(TileFusion, DescriptionsNameBothMapsAndRefuseBadOnes) {
    FusionProgram program;
    scf::Map& p = program.tiled(producer({"B", "@", {{"A", "@"}}}));
    scf::Map& c = program.tiled(consumer({"C", "@", {{"B", "@ - 1"}, {"B", "@ + 1"}}}));
    nlohmann::json description;
    TileFusion(p, c).to_json(description);
    EXPECT_EQ(description["transformation_type"], "TileFusion");
    EXPECT_EQ(description["parameters"], nlohmann::json::object());
    EXPECT_EQ(description["subgraph"]["0"]["element_id"], p.element_id());
    EXPECT_EQ(description["subgraph"]["1"]["element_id"], c.element_id());
    // Returns the error text, or "accepted" when a fusion could be made. An exception of another
    // type is not caught and fails the test.
    const auto message = [&](nlohmann::json j) -> std::string {
        try {
            TileFusion::from_json(program.builder(), j);
        } catch (const InvalidTransformationDescriptionException& error) {
            return error.what();
        }
        return "accepted";
    };
    // The statement's block inside the inner map: an element that exists but is no Map, to tell
    // this error from an unknown id.
    const std::uint64_t block = static_cast<scf::Map&>(p.root().at(0)).root().at(0).element_id();
    nlohmann::json both = description;
    // Two different unknown ids show which is reported first: the one under "0".
    both["subgraph"]["0"]["element_id"] = 999998;
    both["subgraph"]["1"]["element_id"] = 999999;
    EXPECT_EQ(message(both), "Element with ID 999998 not found.");
    // Now "0" names an existing element of the wrong kind and "1" an unknown one. The unknown id
    // is reported, so both elements are looked up before either is checked to be a Map.
    both["subgraph"]["0"]["element_id"] = block;
    EXPECT_EQ(message(both), "Element with ID 999999 not found.");
    both["subgraph"]["1"]["element_id"] = block;
    EXPECT_EQ(message(both), "Element with ID " + std::to_string(block) + " is not a Map.");
    nlohmann::json second = description;
    second["subgraph"]["1"]["element_id"] = block;
    EXPECT_EQ(message(second), "Element with ID " + std::to_string(block) + " is not a Map.");
    nlohmann::json missing = description;
    missing["subgraph"].erase("1");
    // Requires the description exception for an absent entry but leaves its wording open.
    EXPECT_NE(message(missing), "accepted");
    // The edits above were made on copies, so the description is still the one written by to_json.
    TileFusion replayed = TileFusion::from_json(program.builder(), description);
    EXPECT_EQ(krel::testing::loop_nests::replay_difference(program.builder(), program.manager(), replayed),
              "");
}

}  // namespace
}  // namespace krel::transformations::testing::tile_fusion_checks
