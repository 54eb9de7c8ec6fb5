// The Tenstorrent names: each text exactly, compared by text and never by object, the schedules and
// storage types as the back end builds them, the two prefixes, and the switches as the process starts.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "krel/builder/function_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/registration.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"
#include "tenstorrent_fixture.h"

namespace krel::tenstorrent::testing::vocabulary {
namespace {

TEST(TenstorrentVocabulary, EveryTextAsTheBackEndComparesIt) {
    const struct {
        // A reference, so the comparisons below run on the global constant itself and not on a
        // copy made for the table.
        const StringEnum& constant;
        const char* text;
    } cases[] = {
        {LibraryNodeType_Tenstorrent_Offloading, "TTOffloading"},
        {LibraryNodeType_Tenstorrent_CreateDevice, "TTCreateDevice"},
        {ImplementationType_Tenstorrent_WithTransfers, "TENSTORRENT_WithTransfers"},
        {ImplementationType_Tenstorrent_WithoutTransfers, "TENSTORRENT_WithoutTransfers"},
        {TargetType_Tenstorrent, "TENSTORRENT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.constant.value(), c.text);
        // Made from a string built at run time, never the same object.
        EXPECT_TRUE(c.constant == StringEnum(std::string(c.text, 2) + (c.text + 2))) << c.text;
    }
    // `create()` yields a new schedule each time, so its value, category and empty property list
    // are what a caller starts from before adding anything.
    for (const auto& [schedule, value] :
         {std::pair{ScheduleType_Tenstorrent_Device::create(), "TENSTORRENT_Dev"},
          std::pair{ScheduleType_Tenstorrent::create(), "TENSTORRENT"}}) {
        EXPECT_EQ(schedule.value(), value);
        EXPECT_EQ(schedule.category(), structured_control_flow::ScheduleTypeCategory_Offloader);
        EXPECT_TRUE(schedule.properties().empty());
    }
    // The pairs hold pointers to the storage constants, so the loop looks at the shared objects
    // without copying them.
    for (const auto& [storage, value] : {std::pair{&StorageType_Tenstorrent_Local, "Tenstorrent_Local"},
                                         std::pair{&StorageType_Tenstorrent_SRAM, "Tenstorrent_SRAM"},
                                         std::pair{&StorageType_Tenstorrent_DRAM, "Tenstorrent_DRAM"}}) {
        EXPECT_EQ(storage->value(), value);
        EXPECT_TRUE(storage->allocation_size().is_null());
        EXPECT_TRUE(storage->args().is_null());
        EXPECT_EQ(storage->allocation(), types::AllocationType::Unmanaged);
        EXPECT_EQ(storage->deallocation(), types::AllocationType::Unmanaged);
    }
}

TEST(TenstorrentVocabulary, PrefixesOfGeneratedNamesAndOfDeviceContainers) {
    EXPECT_EQ(TENSTORRENT_DEVICE_VAR_PREFIX, "__tavio_tt_");
    // Generated names append straight to the prefix, so it has to bring its own separator.
    EXPECT_EQ(TENSTORRENT_DEVICE_VAR_PREFIX.back(), '_');
    // Only generated code may declare names with the first; containers of device buffers take the second.
    EXPECT_THROW(builder::check_name(std::string(TENSTORRENT_DEVICE_VAR_PREFIX) + "A"), InvalidKRELException);
    EXPECT_EQ(TENSTORRENT_DEVICE_CONTAINER_PREFIX, "_tt_");
    EXPECT_NO_THROW(builder::check_name(std::string(TENSTORRENT_DEVICE_CONTAINER_PREFIX) + "A"));
    TTFunction f;
    // `find_new_name` adds a number to the base it is given, here 0, so a container name made this
    // way ends in a digit even though `check_name` would accept the bare "_tt_A".
    EXPECT_EQ(f.builder.find_new_name(std::string(TENSTORRENT_DEVICE_CONTAINER_PREFIX) + "A"), "_tt_A0");
}

// Reads the process-wide switches without setting them first. A test that runs earlier in the same
// process and changes one without restoring it would make this one fail.
TEST(TenstorrentVocabulary, SwitchesStartAsTheModuleLoadsThem) {
    EXPECT_FALSE(tt_emit_full_metrics);
    EXPECT_FALSE(tt_force_close_devices_after_kernel);
    EXPECT_TRUE(vexo_debug_tt);
    // Each of the two flags has to occupy exactly one byte, so a change to a wider type is caught
    // here.
    EXPECT_EQ(sizeof(tt_emit_full_metrics), 1u);
    EXPECT_EQ(sizeof(vexo_debug_tt), 1u);
}

TEST(TenstorrentVocabulary, ADocumentNamesTheOffloadingNodeByText) {
    // The registry is a single instance for the process, and the lookup below finds the serializer
    // only once it has been registered under this code.
    serializer::register_library_node_serializer<TTDataOffloadingNodeSerializer>(
        LibraryNodeType_Tenstorrent_Offloading);
    // Put together at run time so that the registry has to find the entry by its characters.
    const std::string code = std::string("TT") + "Offloading";
    const nlohmann::json j = {{"code", code},
                              {"debug_info", {{"has", false}}},
                              {"size", "n"},
                              {"transfer_direction", 1},
                              {"buffer_lifecycle", 0},
                              {"blocking", true},
                              {"cq_no", 0},
                              {"device_handle", "tt_device"}};
    TTFunction f;
    // The lookup returns a factory; calling it makes the serializer, which then builds the node
    // from the document inside the function's block.
    data_flow::LibraryNode& node = serializer::LibraryNodeSerializerRegistry::instance()
                                       .get_library_node_serializer(code)()
                                       ->deserialize(j, f.builder, *f.block);
    // The result is typed as the base class, so the cast shows that the offloading node's own
    // class was built, and the next line that it carries the right code.
    EXPECT_NE(dynamic_cast<TTDataOffloadingNode*>(&node), nullptr);
    EXPECT_TRUE(node.code() == LibraryNodeType_Tenstorrent_Offloading);
}

}  // namespace
}  // namespace krel::tenstorrent::testing::vocabulary
