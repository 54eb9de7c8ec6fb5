// The offloading expansion on its own: the device containers it declares or reuses, the copy blocks
// around a region and their order, the transfer nodes' fields, the rule for buffers a map only writes,
// its three cached blocks, and expand_blas on DOT and GEMM nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/types/structure.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/transformations/tt_offloading_expansion.h"
#include "krel/targets/tenstorrent/transformations/tt_write_coverage.h"
#include "krel/testing/recording_consumer.h"
#include "krel/testing/thrown_message.h"
#include "tenstorrent_fixture.h"
#include "tt_map_fixture.h"

namespace krel::tenstorrent {
namespace {

using namespace testing;
using krel::testing::RecordingConsumer;
namespace blas = math::blas;

const types::Pointer kFloats = pointer_to(types::PrimitiveType::Float);

// An argument of four floats a page: the flags are is_explicit_input, is_input, is_output, is_scalar, is_ptr.
TransferArg buffer(const std::string& name, bool input, bool output, const std::string& size = "4000") {
    return TransferArg(name, kFloats, e(size), e("4096"), {input, input, output, false, true});
}

// A body for map i over 0..999, and what a query says of it.
struct BodyCase {
    const char* label;
    std::function<void(OffloadProgram&, scf::Map&)> body;
    bool expected;
};

class TenstorrentExpansion : public OffloadTest {
protected:
    // The region's layout after expanding `args` around a map that computes B[i] = A[i] * A[i].
    std::vector<std::string> expanded(OffloadProgram& p, std::vector<TransferArg> args,
                                      bool synchronous = false) {
        scf::Map& map = p.thousand();
        p.put(map, TaskletCode::fp_mul, "B", "i", {{"A", "i"}, {"A", "i"}});
        TenstorrentOffloadingExpansion expansion(p.builder(), p.manager(), map);
        expansion.set_force_synchronous(synchronous);
        expansion.create_offloaded_memory_handling(args);
        return layout(p.root());
    }
};

TEST_F(TenstorrentExpansion, CopiesInInArgumentOrderAndOutInReverse) {
    OffloadProgram p;
    // The map writes every element of B and reads none of it: B is allocated, not copied in.
    EXPECT_EQ(expanded(p, {buffer("A", true, false), buffer("B", true, true)}),
              (std::vector<std::string>{
                  "block: H2D ALLOC hst=A dev>_tt_A size=4000 page=4096;",
                  "block: NONE ALLOC dev>_tt_B size=4000 page=4096;",
                  "map i SEQUENTIAL",
                  "block: D2H NO_CHANGE hst=B dev<_tt_B size=4000 page=4096;",
                  "block: NONE FREE dev<_tt_A size=none page=4096;",
              }));
    // The region now uses the device containers, whose storage carries the padded size and the page.
    const auto& map = static_cast<const scf::Map&>(p.root().at(2));
    for (const data_flow::AccessNode* access :
         static_cast<const scf::Block&>(map.root().at(0)).dataflow().data_nodes()) {
        EXPECT_EQ(access->data().rfind("_tt_", 0), 0u) << access->data();
    }
    const types::IType& device = p.function().type("_tt_A");
    EXPECT_TRUE(is_tenstorrent_device_buffer(device));
    EXPECT_EQ(device.storage_type().allocation_size()->__str__(), "4096");
    for (std::size_t k : {0u, 1u, 3u, 4u}) {
        for (const TTDataOffloadingNode* node : transfers(static_cast<const scf::Block&>(p.root().at(k)))) {
            EXPECT_EQ(node->device_handle(), "tt_device");
            EXPECT_EQ(node->cq_no(), 0);
            EXPECT_FALSE(node->blocking());
        }
    }
    EXPECT_NO_THROW(p.function().validate());

    OffloadProgram q;
    expanded(q, {buffer("A", true, false)}, /*synchronous=*/true);
    for (std::size_t k : {0u, 2u}) {
        for (const TTDataOffloadingNode* node : transfers(static_cast<const scf::Block&>(q.root().at(k)))) {
            EXPECT_TRUE(node->blocking());
        }
    }
}

TEST_F(TenstorrentExpansion, AnOutputOnlyBufferSkipsItsCopyInOnlyWhereTheMapWritesAllOfIt) {
    OffloadProgram p;
    // B[i] is written on every pass, over exactly the 4000 bytes that come back.
    EXPECT_EQ(expanded(p, {buffer("B", false, true)}),
              (std::vector<std::string>{
                  "block: NONE ALLOC dev>_tt_B size=4000 page=4096;",
                  "map i SEQUENTIAL",
                  "block: D2H NO_CHANGE hst=B dev<_tt_B size=4000 page=4096;",
              }));
    // Up to a bound N the map runs max(0, N) times: all of a transfer of N elements, which moves nothing
    // for N <= 0.
    for (const auto& [size, copied] : {std::pair{"4*N", false}, std::pair{"4*N + 4", true}}) {
        OffloadProgram bounded;
        scf::Map& map = bounded.thousand("i < N");
        bounded.put(map, TaskletCode::fp_mul, "B", "i", {{"A", "i"}, {"A", "i"}});
        std::vector<TransferArg> args{buffer("B", false, true, size)};
        TenstorrentOffloadingExpansion(bounded.builder(), bounded.manager(), map)
            .create_offloaded_memory_handling(args);
        EXPECT_EQ(layout(bounded.root())[0].rfind(copied ? "block: H2D ALLOC" : "block: NONE ALLOC", 0), 0u)
            << size;
    }
    // A larger buffer's tail would come back from device memory the map never wrote.
    OffloadProgram larger;
    EXPECT_EQ(expanded(larger, {buffer("B", false, true, "8000")})[0],
              "block: H2D ALLOC hst=B dev>_tt_B size=8000 page=4096;");

    // Written only in a branch: copied in, so that what the map leaves alone comes back unchanged.
    OffloadProgram q;
    scf::Map& map = q.thousand();
    scf::IfElse& branch = q.builder().add_if_else(map.root());
    statement(q.builder(), q.builder().add_case(branch, cond("i > 500")), TaskletCode::fp_mul, "B", "i",
              {{"A", "i"}, {"A", "i"}});
    EXPECT_FALSE(writes_every_element(map, "B"));
    std::vector<TransferArg> args{buffer("B", false, true)};
    TenstorrentOffloadingExpansion(q.builder(), q.manager(), map).create_offloaded_memory_handling(args);
    EXPECT_EQ(layout(q.root())[0], "block: H2D ALLOC hst=B dev>_tt_B size=4000 page=4096;");

    // Neither read nor written: allocated and freed, as the rule for arguments that are not outputs says.
    OffloadProgram r;
    EXPECT_EQ(
        expanded(r, {buffer("C", false, false)}),
        (std::vector<std::string>{"block: NONE ALLOC dev>_tt_C size=4000 page=4096;", "map i SEQUENTIAL",
                                  "block: NONE FREE dev<_tt_C size=none page=4096;"}));
}

TEST_F(TenstorrentExpansion, HoldsOnlyForAnUnconditionalElementWrite) {
    const std::vector<BodyCase> cases{
        {"B[i] = A[i]",
         [](OffloadProgram& p, scf::Map& m) {
             p.put(m, TaskletCode::assign, "B", "i", {{"A", "i"}});
         },
         true},
        {"in a nested sequence",
         [](OffloadProgram& p, scf::Map& m) {
             statement(p.builder(), p.builder().add_sequence(m.root()), TaskletCode::assign, "B", "i",
                       {{"A", "i"}});
         },
         true},
        {"B[i + 1]",
         [](OffloadProgram& p, scf::Map& m) {
             p.put(m, TaskletCode::assign, "B", "i + 1", {{"A", "i"}});
         },
         false},
        {"only read",
         [](OffloadProgram& p, scf::Map& m) {
             p.put(m, TaskletCode::assign, "A", "i", {{"B", "i"}});
         },
         false},
        {"in a nested loop",
         [](OffloadProgram& p, scf::Map& m) {
             scf::For& inner = p.add_for("j", "0", "j < 1", "j + 1", &m.root());
             statement(p.builder(), inner.root(), TaskletCode::assign, "B", "i", {{"A", "i"}});
         },
         false},
        {"with a continue that may skip it",
         [](OffloadProgram& p, scf::Map& m) {
             scf::IfElse& branch = p.builder().add_if_else(m.root());
             p.builder().add_continue(p.builder().add_case(branch, cond("i > 5")));
             p.put(m, TaskletCode::assign, "B", "i", {{"A", "i"}});
         },
         false},
        {"a row of R at [i]",
         [](OffloadProgram& p, scf::Map& m) {
             p.put(m, TaskletCode::assign, "R", "i, 0", {{"A", "i"}});
         },
         false},
    };
    for (const BodyCase& c : cases) {
        OffloadProgram p;
        scf::Map& map = p.thousand();
        c.body(p, map);
        EXPECT_EQ(writes_every_element(map, c.label == std::string("a row of R at [i]") ? "R" : "B"),
                  c.expected)
            << c.label;
    }
}

TEST_F(TenstorrentExpansion, AWrittenBufferIsCopiedInOnlyWhereTheMapMayReadItFirst) {
    // Each body writes B[i] somewhere and may read it first; the flags are those the arguments analysis
    // gives a container the map reads and writes (it marks every argument as an input).
    const std::vector<BodyCase> cases{
        {"B[i] = A[i]",
         [](OffloadProgram& p, scf::Map& m) {
             p.put(m, TaskletCode::assign, "B", "i", {{"A", "i"}});
         },
         false},
        {"B[i] = A[i], then C[i] = B[i]",
         [](OffloadProgram& p, scf::Map& m) {
             p.put(m, TaskletCode::assign, "B", "i", {{"A", "i"}});
             p.put(m, TaskletCode::assign, "C", "i", {{"B", "i"}});
         },
         false},
        {"C[i] = B[i], then B[i] = A[i]",
         [](OffloadProgram& p, scf::Map& m) {
             p.put(m, TaskletCode::assign, "C", "i", {{"B", "i"}});
             p.put(m, TaskletCode::assign, "B", "i", {{"A", "i"}});
         },
         true},
        {"B[i] = B[i] + A[i]",
         [](OffloadProgram& p, scf::Map& m) {
             p.put(m, TaskletCode::fp_add, "B", "i", {{"B", "i"}, {"A", "i"}});
         },
         true},
        {"a branch reading B[i], then B[i] = A[i]",
         [](OffloadProgram& p, scf::Map& m) {
             scf::IfElse& branch = p.builder().add_if_else(m.root());
             statement(p.builder(), p.builder().add_case(branch, cond("i > 5")), TaskletCode::assign, "C",
                       "i", {{"B", "i"}});
             p.put(m, TaskletCode::assign, "B", "i", {{"A", "i"}});
         },
         true},
        {"a nested sequence writing B[i], then a branch reading it",
         [](OffloadProgram& p, scf::Map& m) {
             statement(p.builder(), p.builder().add_sequence(m.root()), TaskletCode::assign, "B", "i",
                       {{"A", "i"}});
             scf::IfElse& branch = p.builder().add_if_else(m.root());
             statement(p.builder(), p.builder().add_case(branch, cond("i > 5")), TaskletCode::assign, "C",
                       "i", {{"B", "i"}});
         },
         false},
        {"B[i] written only in a branch",
         [](OffloadProgram& p, scf::Map& m) {
             scf::IfElse& branch = p.builder().add_if_else(m.root());
             statement(p.builder(), p.builder().add_case(branch, cond("i > 5")), TaskletCode::assign, "B",
                       "i", {{"A", "i"}});
         },
         true},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.label);
        OffloadProgram p;
        scf::Map& map = p.thousand();
        c.body(p, map);
        EXPECT_EQ(reads_before_writing(map, "B"), c.expected);
        std::vector<TransferArg> args{
            TransferArg("B", kFloats, e("4000"), e("4096"), {c.expected, true, true, false, true})};
        TenstorrentOffloadingExpansion(p.builder(), p.manager(), map).create_offloaded_memory_handling(args);
        EXPECT_EQ(layout(p.root())[0], c.expected ? "block: H2D ALLOC hst=B dev>_tt_B size=4000 page=4096;"
                                                  : "block: NONE ALLOC dev>_tt_B size=4000 page=4096;");
    }
}

TEST_F(TenstorrentExpansion, ABufferHoldsOnlyItsAllocationWhereNoCopyComesBetween) {
    // Allocated B and copied-in A before the map: walking back from the map, A's block does not use B.
    OffloadProgram p;
    expanded(p, {buffer("A", true, false), buffer("B", false, true)});
    const scf::ControlFlowNode& map = p.root().at(2);
    EXPECT_TRUE(holds_only_its_allocation(map, "_tt_B"));
    EXPECT_FALSE(holds_only_its_allocation(map, "_tt_A"));
    EXPECT_FALSE(holds_only_its_allocation(map, "_tt_C"));

    // A copy into the allocated buffer after its allocation, or any other element between, may give it
    // data.
    OffloadProgram q;
    scf::Map& second = q.thousand();
    q.put(second, TaskletCode::fp_mul, "B", "i", {{"A", "i"}, {"A", "i"}});
    std::vector<TransferArg> args{buffer("B", false, true)};
    TenstorrentOffloadingExpansion(q.builder(), q.manager(), second).create_offloaded_memory_handling(args);
    scf::Block& copy = q.builder().add_block_before(q.root(), second, DebugInfo());
    ASSERT_TRUE(holds_only_its_allocation(second, "_tt_B"));
    add_wired(q.builder(), copy, offloading::DataTransferDirection::H2D,
              offloading::BufferLifecycle::NO_CHANGE, "4000", "4096", "B", "_tt_B");
    EXPECT_FALSE(holds_only_its_allocation(second, "_tt_B"));
    OffloadProgram r;
    scf::Map& third = r.thousand();
    r.put(third, TaskletCode::fp_mul, "B", "i", {{"A", "i"}, {"A", "i"}});
    std::vector<TransferArg> only_b{buffer("B", false, true)};
    TenstorrentOffloadingExpansion(r.builder(), r.manager(), third).create_offloaded_memory_handling(only_b);
    r.builder().add_sequence_before(r.root(), third, DebugInfo());
    EXPECT_FALSE(holds_only_its_allocation(third, "_tt_B"));
}

TEST_F(TenstorrentExpansion, ReusesOnlyADeviceBufferOfTheDeviceName) {
    // A device buffer of that name: no second container, but blocks and renaming all the same.
    OffloadProgram p;
    p.builder().add_container("_tt_A",
                              types::Structure(StorageType_Tenstorrent_DRAM, 0, "", kTenstorrentBufferType));
    const std::size_t containers = p.function().containers().size();
    EXPECT_EQ(expanded(p, {buffer("A", true, false)})[0],
              "block: H2D ALLOC hst=A dev>_tt_A size=4000 page=4096;");
    EXPECT_EQ(p.function().containers().size(), containers);

    // A user's float* of that name stays as it is; the device copy takes the next free name.
    OffloadProgram q;
    q.builder().add_container("_tt_A", kFloats, true);
    EXPECT_EQ(expanded(q, {buffer("A", true, false)})[0],
              "block: H2D ALLOC hst=A dev>_tt_A0 size=4000 page=4096;");
    EXPECT_TRUE(q.function().type("_tt_A") == kFloats);
    EXPECT_TRUE(is_tenstorrent_device_buffer(q.function().type("_tt_A0")));
    const auto& map = static_cast<const scf::Map&>(q.root().at(1));
    for (const data_flow::AccessNode* access :
         static_cast<const scf::Block&>(map.root().at(0)).dataflow().data_nodes()) {
        EXPECT_NE(access->data(), "_tt_A");
    }
    // A structure of the right name in another storage is no device buffer either.
    OffloadProgram r;
    r.builder().add_container("_tt_A", types::Structure(kTenstorrentBufferType));
    EXPECT_EQ(expanded(r, {buffer("A", true, false)})[0],
              "block: H2D ALLOC hst=A dev>_tt_A0 size=4000 page=4096;");
}

TEST_F(TenstorrentExpansion, AScalarArgumentGetsADeclarationAndNothingElse) {
    OffloadProgram p;
    const TransferArg scalar("s_f32", types::Scalar(types::PrimitiveType::Float), e("4"), e("4096"),
                             {true, true, false, true, false});
    EXPECT_EQ(expanded(p, {scalar}), std::vector<std::string>{"map i SEQUENTIAL"});
    EXPECT_TRUE(is_tenstorrent_device_buffer(p.function().type("_tt_s_f32")));
}

TEST_F(TenstorrentExpansion, RefusesBeforeChangingAnything) {
    // A host container that does not exist.
    OffloadProgram p;
    scf::Map& map = p.thousand();
    const std::string before = p.json();
    std::vector<TransferArg> args{buffer("A", true, false), buffer("nowhere", true, false)};
    TenstorrentOffloadingExpansion expansion(p.builder(), p.manager(), map);
    EXPECT_THROW(expansion.create_offloaded_memory_handling(args), InvalidKRELException);
    EXPECT_EQ(p.json(), before);

    // A region that does not sit in a sequence.
    scf::Sequence& body = map.root();
    TenstorrentOffloadingExpansion of_body(p.builder(), p.manager(), body);
    std::vector<TransferArg> a{buffer("A", true, false)};
    EXPECT_THROW(of_body.create_offloaded_memory_handling(a), InvalidKRELException);
    EXPECT_EQ(p.json(), before);
}

TEST_F(TenstorrentExpansion, ItsOwnBlocksAreMadeOnceInTheirOrder) {
    OffloadProgram p;
    scf::Map& map = p.thousand();
    TenstorrentOffloadingExpansion expansion(p.builder(), p.manager(), map);
    scf::Block* allocate = expansion.require_allocate_block();
    scf::Block* copy_in = expansion.require_copy_in_block();
    scf::Block* copy_out = expansion.require_copy_out_block();
    ASSERT_EQ(p.root().size(), 4u);
    EXPECT_EQ(&p.root().at(0), allocate);
    EXPECT_EQ(&p.root().at(1), copy_in);
    EXPECT_EQ(&p.root().at(2), &map);
    EXPECT_EQ(&p.root().at(3), copy_out);
    EXPECT_EQ(expansion.require_allocate_block(), allocate);
    EXPECT_EQ(expansion.require_copy_in_block(), copy_in);
    EXPECT_EQ(expansion.require_copy_out_block(), copy_out);
    EXPECT_EQ(p.root().size(), 4u);
    EXPECT_EQ(&expansion.require_parent_scope(), &p.root());
    EXPECT_EQ(expansion.name(), "TenstorrentMovementExpansion");
    EXPECT_EQ(expansion.device_handle(), "tt_device");
    EXPECT_EQ(expansion.copy_prefix(), "_tt_");
    EXPECT_EQ(expansion.local_device_storage_type().value(), "Tenstorrent_Local");
}

// A block holding res = dot(X, Y) over n floats, and a GEMM beside it.
struct BlasProgram {
    BlasProgram() {
        p.builder().add_container("X", kFloats, true);
        p.builder().add_container("Y", kFloats, true);
        p.builder().add_container("res", types::Scalar(types::PrimitiveType::Float));
        block = &p.builder().add_block(p.root());
        auto& b = p.builder();
        dot = &b.add_library_node<blas::DotNode>(*block, DebugInfo(), blas::ImplementationType_BLAS,
                                                 blas::BLAS_Precision::s, e("N"));
        b.add_computational_memlet(*block, b.add_access(*block, "X"), *dot, "__x", {}, kFloats);
        b.add_computational_memlet(*block, b.add_access(*block, "Y"), *dot, "__y", {}, kFloats);
        b.add_computational_memlet(*block, *dot, "__out", b.add_access(*block, "res"), {},
                                   types::Scalar(types::PrimitiveType::Float));
    }
    OffloadProgram p;
    scf::Block* block;
    blas::DotNode* dot;
};

TEST_F(TenstorrentExpansion, ExpandBlasMovesTheDotInputsAndMarksTheNode) {
    BlasProgram b;
    TenstorrentOffloadingExpansion expansion(b.p.builder(), b.p.manager(), *b.block);
    RecordingConsumer consumer;
    expansion.set_report(&consumer);
    expansion.expand_blas(*b.dot);
    EXPECT_EQ(layout(b.p.root()), (std::vector<std::string>{
                                      "block: H2D ALLOC hst=X dev>_tt_X size=4*N page=4096;",
                                      "block: H2D ALLOC hst=Y dev>_tt_Y size=4*N page=4096;",
                                      "block:",
                                      "block: NONE FREE dev<_tt_Y size=none page=4096;",
                                      "block: NONE FREE dev<_tt_X size=none page=4096;",
                                  }));
    EXPECT_EQ(b.dot->implementation_type().value(), "TENSTORRENT_WithoutTransfers");
    for (const data_flow::Memlet& memlet : b.block->dataflow().in_edges(*b.dot)) {
        EXPECT_EQ(static_cast<const data_flow::AccessNode&>(memlet.src()).data().rfind("_tt_", 0), 0u);
    }
    EXPECT_EQ(consumer.reports, (std::vector<std::string>{"possible TenstorrentMovementExpansion",
                                                          "applied TenstorrentMovementExpansion null"}));
}

TEST_F(TenstorrentExpansion, ExpandBlasLeavesOtherNodesAndBadInputsAlone) {
    // A GEMM node is reported, not touched.
    OffloadProgram p;
    scf::Block& block = p.builder().add_block(p.root());
    auto& gemm = p.builder().add_library_node<blas::GEMMNode>(
        block, DebugInfo(), blas::ImplementationType_BLAS, blas::BLAS_Precision::s,
        blas::BLAS_Layout::RowMajor, blas::BLAS_Transpose::NoTrans, blas::BLAS_Transpose::NoTrans, e("N"),
        e("N"), e("N"), e("N"), e("N"), e("N"));
    const std::string before = p.json();
    TenstorrentOffloadingExpansion expansion(p.builder(), p.manager(), block);
    RecordingConsumer consumer;
    expansion.set_report(&consumer);
    expansion.expand_blas(gemm);
    EXPECT_EQ(consumer.reports,
              std::vector<std::string>{
                  "impossible TenstorrentMovementExpansion: Unsupported BLAS operation: GEMM"});
    EXPECT_EQ(p.json(), before);

    // A DOT fed on a connector it does not have throws before anything changes.
    BlasProgram b;
    b.p.builder().add_computational_memlet(*b.block, b.p.builder().add_access(*b.block, "A"), *b.dot, "__z",
                                           {}, kFloats);
    const std::string dot_before = b.p.json();
    TenstorrentOffloadingExpansion dot_expansion(b.p.builder(), b.p.manager(), *b.block);
    EXPECT_EQ(krel::testing::thrown_message<InvalidKRELException>([&] { dot_expansion.expand_blas(*b.dot); }),
              "DotNode has unexpected input: __z");
    EXPECT_EQ(b.p.json(), dot_before);
}

}  // namespace
}  // namespace krel::tenstorrent
