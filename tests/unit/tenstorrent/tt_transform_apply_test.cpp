// Applying the Tenstorrent transform: the device buffers and copies around the map, the split into a
// device-level tile map around the per-core map, the answers to the offload interface, the description,
// and the refusals that leave the IR as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/types/structure.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/transformations/tt_transform.h"
#include "krel/testing/recording_consumer.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/transformation_exceptions.h"
#include "tt_map_fixture.h"

namespace krel::tenstorrent {
namespace {

using namespace testing;
using krel::testing::RecordingConsumer;
using krel::testing::thrown_message;

// Fixture for the tests that run the transform on a real map and compare the resulting program as
// layout text, loop headers or JSON.
class TenstorrentApply : public OffloadTest {
protected:
    // B[i] = A[i] * A[i] over 0..999, between two blocks of its own.
    scf::Map& square(OffloadProgram& p) {
        // The empty blocks on either side give the map neighbours, so a layout shows exactly where
        // new blocks land: between the first block and the map, and between the map and the last
        // block.
        p.builder().add_block(p.root());
        scf::Map& map = p.thousand();
        // A is named twice because each operand of the multiplication has its own input; after the
        // transform this shows up as two accesses to the device copy of A.
        p.put(map, TaskletCode::fp_mul, "B", "i", {{"A", "i"}, {"A", "i"}});
        p.builder().add_block(p.root());
        return map;
    }
};

// Follows one successful application from end to end: the blocks around the map, both loop
// headers, the schedule types, the body's accesses, the device containers, the transfer nodes and
// the reports.
TEST_F(TenstorrentApply, PutsCopiesAroundATileMapHoldingThePerCoreMap) {
    OffloadProgram p;
    scf::Map& map = square(p);
    TenstorrentTransform transform(p.builder(), p.manager(), map, false);
    RecordingConsumer consumer;
    transform.set_report(&consumer);
    // This explicit check sends a "possible" report of its own. apply checks again before it
    // changes anything, which is why the consumer ends up with two such reports ahead of the
    // "applied" one.
    ASSERT_TRUE(transform.can_be_applied(p.builder(), p.manager()));
    transform.apply(p.builder(), p.manager());

    // B is written at every element and read nowhere before: it is only allocated. Copy-out blocks
    // stand in reverse order.
    EXPECT_EQ(layout(p.root()), (std::vector<std::string>{
                                    "block:",
                                    "block: H2D ALLOC hst=A dev>_tt_A size=4000 page=4096;",
                                    "block: NONE ALLOC dev>_tt_B size=4000 page=4096;",
                                    "map i_tile0 TENSTORRENT_Dev",
                                    "block: D2H NO_CHANGE hst=B dev<_tt_B size=4000 page=4096;",
                                    "block: NONE FREE dev<_tt_A size=none page=4096;",
                                    "block:",
                                }));
    // Index 3 follows from the layout: the leading empty block, the copy-in of A and the
    // allocation of B take 0 to 2.
    const auto& outer = static_cast<const scf::Map&>(p.root().at(3));
    // A header reads start, condition, update. The step of 1024 is the number of 4-byte elements
    // in a 4096-byte page (1000 elements make the 4000 bytes above), so this loop runs once:
    // i_tile0 is 0, then 1024, which is no longer below 1000.
    EXPECT_EQ(header(outer), "0 | i_tile0 < 1000 | 1024 + i_tile0");
    EXPECT_EQ(outer.schedule_type().category(), scf::ScheduleTypeCategory_Offloader);
    ASSERT_EQ(outer.root().size(), 1u);
    // The comparison is by address: the original map object is moved into the new outer map, not
    // rebuilt, so references to it taken before apply stay valid.
    EXPECT_EQ(&outer.root().at(0), &map);
    // The inner map starts at its tile and keeps both limits. With i_tile0 = 0 they are 1000 and
    // 1024, so the original condition ends the loop at 1000; the tile limit alone would let it run
    // 24 elements past the end.
    EXPECT_EQ(header(map), "i_tile0 | And(i < 1000, i < 1024 + i_tile0) | 1 + i");
    EXPECT_EQ(map.schedule_type().value(), "TENSTORRENT");
    EXPECT_EQ(map.schedule_type().category(), scf::ScheduleTypeCategory_Offloader);
    EXPECT_TRUE(map.schedule_type().properties().empty());
    EXPECT_EQ(layout(map.root()), std::vector<std::string>{"block:"});

    // The body reads and writes the device buffers now.
    const auto& body = static_cast<const scf::Block&>(map.root().at(0));
    std::vector<std::string> accessed;
    for (const data_flow::AccessNode* access : body.dataflow().data_nodes()) {
        accessed.push_back(access->data());
    }
    // Sorting makes the check independent of the order in which the dataflow graph lists its
    // nodes.
    std::sort(accessed.begin(), accessed.end());
    EXPECT_EQ(accessed, (std::vector<std::string>{"_tt_A", "_tt_A", "_tt_B"}));
    // Both sizes in the storage type are 4096 here: the allocation size, which is larger than the
    // 4000 bytes the copies move, and the page size held in args. The new containers are local to
    // the function, so its signature does not change.
    for (const char* device : {"_tt_A", "_tt_B"}) {
        const types::IType& type = p.function().type(device);
        EXPECT_TRUE(is_tenstorrent_device_buffer(type)) << device;
        EXPECT_EQ(type.storage_type().allocation_size()->__str__(), "4096");
        EXPECT_EQ(type.storage_type().args()->__str__(), "4096");
        EXPECT_FALSE(p.function().is_argument(device));
    }
    // These are the four transfer blocks, two before the tile map at index 3 and two after it.
    // Without force_synchronous none of their nodes blocks.
    for (std::size_t k : {1u, 2u, 4u, 5u}) {
        for (const TTDataOffloadingNode* node : transfers(static_cast<const scf::Block&>(p.root().at(k)))) {
            EXPECT_EQ(node->device_handle(), "tt_device");
            EXPECT_EQ(node->cq_no(), 0);
            EXPECT_FALSE(node->blocking());
        }
    }
    EXPECT_EQ(consumer.reports,
              (std::vector<std::string>{"possible TenstorrentTransform", "possible TenstorrentTransform",
                                        "applied TenstorrentTransform null"}));
    EXPECT_NO_THROW(p.function().validate());
    // The schedule type the transform announces has to agree in value, category and properties
    // with the one the per-core map really received.
    EXPECT_EQ(transform.transformed_schedule_type().value(), map.schedule_type().value());
    EXPECT_EQ(transform.transformed_schedule_type().category(), map.schedule_type().category());
    EXPECT_EQ(transform.transformed_schedule_type().properties(), map.schedule_type().properties());
}

TEST_F(TenstorrentApply, ForceSynchronousBlocksEveryCopyAndMarksOnlyTheTileMap) {
    OffloadProgram p;
    scf::Map& map = square(p);
    TenstorrentTransform transform(p.builder(), p.manager(), map, false);
    // The flag is set before the transform is applied, because it shapes the nodes and the
    // schedule type that applying creates.
    transform.set_force_synchronous(true);
    ASSERT_TRUE(transform.try_apply(p.builder(), p.manager()));
    // The blocking property goes on the outer tile map; the per-core map inside keeps an empty
    // property list, as the next check shows.
    EXPECT_EQ(layout(p.root())[3], "map i_tile0 TENSTORRENT_Dev +blocking=true");
    EXPECT_TRUE(map.schedule_type().properties().empty());
    for (std::size_t k : {1u, 2u, 4u, 5u}) {
        for (const TTDataOffloadingNode* node : transfers(static_cast<const scf::Block&>(p.root().at(k)))) {
            EXPECT_TRUE(node->blocking());
        }
    }
}

TEST_F(TenstorrentApply, TheTileVariableTakesTheFirstFreeName) {
    OffloadProgram p;
    // Occupying i_tile0 beforehand forces the search for a free name on to the next number,
    // i_tile1.
    p.builder().add_container("i_tile0", types::Scalar(types::PrimitiveType::Int64));
    scf::Map& map = square(p);
    TenstorrentTransform(p.builder(), p.manager(), map, false).apply(p.builder(), p.manager());
    EXPECT_EQ(layout(p.root())[3], "map i_tile1 TENSTORRENT_Dev");
}

TEST_F(TenstorrentApply, ARefusedMapIsLeftAsItWas) {
    OffloadProgram p;
    // The step of 2 is what sets this map apart from the one square builds, which is accepted with
    // the same body and bound.
    scf::Map& map = p.thousand("i < 1000", "0", "i + 2");
    p.put(map, TaskletCode::fp_mul, "B", "i", {{"A", "i"}, {"A", "i"}});
    const std::string before = p.json();
    TenstorrentTransform transform(p.builder(), p.manager(), map, false);
    // The two entry points report a refusal differently: try_apply returns false, while apply
    // throws. Neither may leave a partial change, so the JSON is compared after each.
    EXPECT_FALSE(transform.try_apply(p.builder(), p.manager()));
    EXPECT_EQ(p.json(), before);
    EXPECT_EQ(thrown_message<transformations::InvalidTransformationException>(
                  [&] { transform.apply(p.builder(), p.manager()); }),
              "TenstorrentTransform: the map cannot be offloaded");
    EXPECT_EQ(p.json(), before);

    // A For is no map: the misuse is named, and nothing changes either.
    scf::For& loop = p.add_for("j", "0", "j < 1000", "j + 1");
    // Adding the For changed the program, so a new baseline is needed; the earlier text would no
    // longer match.
    const std::string with_for = p.json();
    // Constructing the transform on a For is accepted; the wrong loop kind is reported by apply,
    // with a different exception type from that of a map that cannot be offloaded.
    TenstorrentTransform on_for(p.builder(), p.manager(), loop, false);
    EXPECT_THROW(on_for.apply(p.builder(), p.manager()),
                 transformations::InvalidTransformationDescriptionException);
    EXPECT_EQ(p.json(), with_for);
}

TEST_F(TenstorrentApply, TheTransformedProgramReadsBackAsWritten) {
    OffloadProgram p;
    scf::Map& map = square(p);
    TenstorrentTransform(p.builder(), p.manager(), map, false).apply(p.builder(), p.manager());
    const std::string written = p.json();
    const std::unique_ptr<StructuredKREL> read =
        serializer::JSONSerializer().deserialize(nlohmann::json::parse(written));
    // Writing the program that was read back must give the same text, so the tile map, the device
    // containers and the transfer nodes all have to survive the trip through JSON.
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), written);
}

TEST_F(TenstorrentApply, DescribesItselfByTheMapAndItsTwoFlags) {
    OffloadProgram p;
    scf::Map& map = square(p);
    // As the scheduler builds it, with the pass's offload_unknown_sizes set.
    TenstorrentTransform transform(p.builder(), p.manager(), map, true);
    nlohmann::json j;
    transform.to_json(j);
    // The whole object is compared, so an extra or missing key fails too. The constructor's last
    // argument appears as allow_dynamic_sizes, and force_synchronous is false until it is set.
    EXPECT_EQ(j, nlohmann::json::parse(R"({"transformation_type": "TenstorrentTransform",
        "subgraph": {"0": {"element_id": )" +
                                       std::to_string(map.element_id()) + R"(, "type": "map"}},
        "parameters": {"force_synchronous": false, "allow_dynamic_sizes": true}})"));
    // The flag is read when to_json runs, so a change made after the first description shows in
    // the second.
    transform.set_force_synchronous(true);
    nlohmann::json other = nlohmann::json::object();
    transform.to_json(other);
    EXPECT_EQ(other["parameters"]["force_synchronous"], true);
    // A JSON array cannot be indexed by a string key, so writing the description into one raises
    // the library's type_error.
    nlohmann::json array = nlohmann::json::array();
    EXPECT_THROW(transform.to_json(array), nlohmann::json::type_error);
}

TEST_F(TenstorrentApply, AnswersTheOffloadInterface) {
    OffloadProgram p;
    scf::Block& first = p.builder().add_block(p.root());
    // The map is built by hand to give it a source location; the nodes made by the hooks below
    // must carry the same file name, prog.py.
    scf::Map& map =
        p.builder().add_map(p.root(), sym::symbol("i"), cond("i < 1000"), sym::zero(), e("i + 1"),
                            scf::ScheduleType_Sequential::create(), DebugInfo("prog.py", 3, 1, 3, 9));
    p.put(map, TaskletCode::fp_mul, "B", "i", {{"A", "i"}, {"A", "i"}});
    // The hooks are called directly here, without apply, so the device container they refer to has
    // to be added first.
    p.builder().add_container("_tt_A", types::Structure(kTenstorrentBufferType));
    TenstorrentTransform transform(p.builder(), p.manager(), map, false);
    transformations::OffloadTransform& offload = transform;

    EXPECT_EQ(offload.copy_prefix(), "_tt_");
    EXPECT_EQ(offload.local_device_storage_type().value(), "Tenstorrent_Local");
    EXPECT_TRUE(offload.local_device_storage_type().allocation_size().is_null());
    EXPECT_EQ(offload.transformed_schedule_type().value(), "TENSTORRENT");
    EXPECT_TRUE(offload.transformed_schedule_type().properties().empty());
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { offload.global_device_storage_type(e("4")); }),
              "Global memory always requires page size on Tenstorrent");
    // This baseline serves two checks: the refused add_device_buffer must not leave a _tt_Z
    // container behind, and teardown_device must change nothing. It has to be used up before
    // setup_device, which does alter the program.
    const std::string before = p.json();
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { offload.add_device_buffer(p.builder(), "A", "_tt_Z", e("4")); }),
              "Global memory always requires page size on Tenstorrent");
    EXPECT_EQ(p.json(), before);
    const types::StorageType global = transform.global_device_storage_type(e("4096"), e("1024"));
    EXPECT_EQ(global.value(), "Tenstorrent_DRAM");
    EXPECT_EQ(global.allocation_size()->__str__(), "4096");
    EXPECT_EQ(global.args()->__str__(), "1024");

    offload.teardown_device(p.builder(), first);
    EXPECT_EQ(p.json(), before);
    // Setup inserts one block ahead of the given one: the root grows from two children to three,
    // and first moves from index 0 to 1.
    offload.setup_device(p.builder(), first);
    EXPECT_EQ(p.root().size(), 3u);
    EXPECT_EQ(&p.root().at(1), &first);

    // The copy hooks pass on to the expansion; the freeing copy back only copies.
    scf::Block& hooks = p.builder().add_block(p.root());
    offload.copy_to_device(p.builder(), "A", "_tt_A", e("8"), e("4096"), hooks);
    offload.copy_to_device_with_allocation(p.builder(), "A", "_tt_A", e("8"), e("4096"), hooks);
    offload.copy_from_device(p.builder(), hooks, "A", "_tt_A", e("8"), e("4096"));
    offload.copy_from_device_with_free(p.builder(), hooks, "A", "_tt_A", e("8"), e("4096"));
    offload.allocate_device_arg(p.builder(), hooks, "A", "_tt_A", e("8"), e("4096"));
    offload.deallocate_device_arg(p.builder(), hooks, "_tt_A", e("8"), e("4096"));
    std::vector<std::string> made;
    for (const TTDataOffloadingNode* node : transfers(hooks)) {
        made.push_back(transfer_text(*node));
        EXPECT_EQ(node->debug_info().filename(), "prog.py");
    }
    // The expected list below is in text order, not in the order of the calls.
    std::sort(made.begin(), made.end());
    // Six calls give six nodes. The two D2H lines are identical because the variant with free adds
    // no FREE, so the one FREE line comes from deallocate_device_arg; it shows no size although 8
    // was passed.
    EXPECT_EQ(made, (std::vector<std::string>{
                        "D2H NO_CHANGE hst=A dev<_tt_A size=8 page=4096",
                        "D2H NO_CHANGE hst=A dev<_tt_A size=8 page=4096",
                        "H2D ALLOC hst=A dev>_tt_A size=8 page=4096",
                        "H2D NO_CHANGE hst=A dev<_tt_A size=8 page=4096",
                        "NONE ALLOC dev>_tt_A size=8 page=4096",
                        "NONE FREE dev<_tt_A size=none page=4096",
                    }));
    // A name that is no container is refused before the block gains anything.
    const std::size_t nodes = hooks.dataflow().nodes().size();
    EXPECT_THROW(offload.copy_to_device(p.builder(), "nowhere", "_tt_A", e("8"), e("4096"), hooks),
                 InvalidKRELException);
    EXPECT_EQ(hooks.dataflow().nodes().size(), nodes);
}

}  // namespace
}  // namespace krel::tenstorrent
