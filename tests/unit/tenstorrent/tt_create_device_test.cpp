// The device-creation node: its JSON form and the refusals of its reader, what validation asks of the
// device number, the line its dispatcher prints, and that line built against the stand-in and run: it
// opens the device and hands it to the container, where the test finds it and closes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/registration.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_create_device_dispatcher.h"
#include "krel/targets/tenstorrent/tt_create_device_node.h"
#include "krel/targets/tenstorrent/tt_runtime_dependency.h"
#include "tenstorrent_fixture.h"
#include "tt-metalium/host_api.hpp"

namespace krel::tenstorrent::testing::create_device {
namespace {

using symbolic::parse;

// A device node in f's block; its first output feeds the opaque pointer "dev" unless `connected` is off.
TTCreateDevice& add_device_node(TTFunction& f, const std::string& device_id, bool connected = true,
                                const std::vector<std::string>& outputs = {"_device", "_spare"}) {
    // A test may call this several times on one function, so the container is added just the first
    // time.
    if (!f.function().exists("dev")) {
        f.builder.add_container("dev", kOpaquePointer);
    }
    TTCreateDevice& node =
        f.builder.add_library_node<TTCreateDevice>(*f.block, DebugInfo(), outputs, parse(device_id));
    // The edge leaves from the first output, so outputs must not be empty when connected is set.
    // Further outputs stay without an edge.
    if (connected) {
        f.builder.add_computational_memlet(*f.block, node, outputs.front(),
                                           f.builder.add_access(*f.block, "dev"), {}, kOpaquePointer);
    }
    return node;
}

// Returns the text for the function body and checks on the way what must hold for any such node:
// nothing goes to the globals, no snippet file is made, and the runtime dependency is marked as
// available, which the printed call needs.
std::string printed(TTFunction& f, const TTCreateDevice& node) {
    codegen::CodeSnippetFactory factory(nullptr);
    const Printed text = print_node<TTCreateDeviceDispatcher>(f.function(), node, factory);
    EXPECT_EQ(text.globals, "");
    EXPECT_TRUE(factory.snippets().empty());
    EXPECT_TRUE(factory.is_available(&TenstorrentRuntimeDependency::instance()));
    return text.main;
}

TEST(TTCreateDevice, ReadsBackWithItsOutputsInOrder) {
    // The JSON reader finds the class for a node through this registration, keyed by the node's
    // code, so it must come before json_to_dataflow.
    serializer::register_library_node_serializer<TTCreateDeviceSerializer>(
        LibraryNodeType_Tenstorrent_CreateDevice);
    TTFunction f;
    // Left unconnected so that the block holds this node alone and nodes[0] below is certain to be
    // it; a connection would add an access node.
    const TTCreateDevice& node = add_device_node(f, "0", false);
    nlohmann::json written;
    serializer::JSONSerializer().dataflow_to_json(written, f.block->dataflow());
    const nlohmann::json& object = written["nodes"][0];
    EXPECT_EQ(object["code"], "TTCreateDevice");
    EXPECT_EQ(object["outputs"], nlohmann::json({"_device", "_spare"}));
    EXPECT_EQ(object["device_id"], "0");
    TTFunction g;
    // Reading a whole dataflow keeps the element ids of the document, while deserialize on its own
    // takes a new id from the builder. The test covers both ways.
    serializer::JSONSerializer().json_to_dataflow(written, g.builder, *g.block);
    EXPECT_EQ(g.block->dataflow().nodes().begin()->element_id(), node.element_id());
    // Moves g's counter on by one, so that the id deserialize takes next differs from the one the
    // node got from f's own counter.
    g.builder.new_element_id();
    const auto& read = dynamic_cast<const TTCreateDevice&>(
        TTCreateDeviceSerializer().deserialize(object, g.builder, *g.block));
    EXPECT_NE(read.element_id(), node.element_id());
    EXPECT_EQ(read.outputs(), node.outputs());
    EXPECT_TRUE(read.inputs().empty());
    EXPECT_TRUE(symbolic::eq(read.device_id(), symbolic::zero()));
    EXPECT_TRUE(read.side_effect());
    EXPECT_EQ(read.implementation_type().value(), "");
}

// Each case changes one key of an object that would otherwise be readable, so the refusal can be
// put down to that key alone.
TEST(TTCreateDevice, ReaderRefusalsAddNothing) {
    const nlohmann::json good = {{"code", "TTCreateDevice"},
                                 {"debug_info", {{"has", false}}},
                                 {"outputs", {"_device"}},
                                 {"device_id", "0"}};
    // The values cover a missing key, a wrong type, a wrong element type inside the array and a
    // text that does not parse. For the last one the message is left open, since its wording comes
    // from the expression parser.
    const struct {
        const char* key;
        nlohmann::json value;  // null: the key is removed
        const char* message;
    } cases[] = {
        {"code", "TTOffloading", "Invalid library node code"},
        {"outputs", nullptr, "missing key \"outputs\""},
        {"outputs", "_device", "\"outputs\" must be an array"},
        {"outputs", {1}, "entries of \"outputs\" must be strings"},
        {"device_id", nullptr, "missing key \"device_id\""},
        {"device_id", 0, "\"device_id\" must be a string"},
        {"device_id", "0 +", ""},
        {"debug_info", nullptr, "missing key \"debug_info\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
        expect_read_refused<TTCreateDeviceSerializer>(with_member(good, c.key, c.value), c.message);
    }
}

// Validation checks the symbols of the device number, not its value: an expression over n passes,
// while k fails because the function has no such container.
TEST(TTCreateDevice, DeviceNumberMustUseContainersOnly) {
    TTFunction f;
    EXPECT_NO_THROW(add_device_node(f, "n + 1").validate(f.function()));
    // More than one output is accepted, even though just the first has an edge.
    EXPECT_NO_THROW(add_device_node(f, "0", true, {"_a", "_b", "_c"}).validate(f.function()));
    try {
        add_device_node(f, "k").validate(f.function());
        // Reached when validate does not throw; without it an accepted node would let the test
        // pass.
        ADD_FAILURE() << "accepted";
    } catch (const InvalidKRELException& e) {
        EXPECT_NE(std::string(e.what()).find("the device number uses k, which is not a container"),
                  std::string::npos)
            << e.what();
    }
}

// The assignment goes to the container behind the connected output, so the text names dev and
// neither _device nor _spare.
TEST(TTCreateDevice, PrintsTheOpenedDeviceIntoItsOutput) {
    TTFunction f;
    TTCreateDevice& node = add_device_node(f, "n");
    EXPECT_EQ(printed(f, node), "dev = tt::tt_metal::CreateDevice(n);\n");
    // Substitution changes the node in place: once n has become 1 no symbol is left, and the next
    // print shows the number. The clone taken afterwards must carry the 1 and not the n it was
    // built with.
    node.replace(symbolic::symbol("n"), symbolic::one());
    EXPECT_TRUE(node.symbols().empty());
    EXPECT_EQ(printed(f, node), "dev = tt::tt_metal::CreateDevice(1);\n");
    const auto clone = node.clone(f.builder.new_element_id(), node.vertex(), f.block->dataflow());
    EXPECT_TRUE(symbolic::eq(dynamic_cast<const TTCreateDevice&>(*clone).device_id(), symbolic::one()));
}

// Both a declared output without an edge and an empty output list must be refused with the same
// message, since in neither case is there a container to assign the device to.
TEST(TTCreateDevice, ANodeWithoutConnectedOutputIsRefusedAtDispatch) {
    for (const std::vector<std::string>& outputs :
         {std::vector<std::string>{"_device"}, std::vector<std::string>{}}) {
        TTFunction f;
        f.builder.add_container("dev", kOpaquePointer);
        const TTCreateDevice& node =
            f.builder.add_library_node<TTCreateDevice>(*f.block, DebugInfo(), outputs, symbolic::zero());
        // The dispatcher is called directly and not through printed(), because the printers must
        // still be at hand after the exception to show what was written.
        codegen::CodeSnippetFactory factory(nullptr);
        codegen::CPPLanguageExtension language(f.function(), "");
        codegen::PrettyPrinter main(0, false);
        codegen::PrettyPrinter globals(0, false);
        try {
            TTCreateDeviceDispatcher(language, f.function(), node.get_parent(), node)
                .dispatch(main, globals, factory);
            ADD_FAILURE() << "printed " << main.str();
        } catch (const InvalidKRELException& e) {
            EXPECT_EQ(std::string(e.what()), "TTCreateDevice needs a connected output (node " +
                                                 std::to_string(node.element_id()) + ")");
        }
        // The refusal has to come before the first output; a half-printed statement would
        // otherwise remain in the generated source.
        EXPECT_EQ(main.str(), "");
    }
}

// Adds nothing to StandinTest but a name. GoogleTest does not allow TEST and TEST_F to share a
// suite name, and TTCreateDevice is already used with TEST.
class TTCreateDeviceRun : public StandinTest {};

// The printed line in a function that returns the device it opened.
TEST_F(TTCreateDeviceRun, ThePrintedLineOpensTheDeviceOnTheStandin) {
    KREL_REQUIRE_BACKEND_COMPILER();
    TTFunction f;
    // The printed line is put unchanged into a function whose parameter is called n and whose
    // local variable is called dev, the container names the line refers to.
    const std::string line = printed(f, add_device_node(f, "n"));
    vexo::compile::testing::TempDir dir;
    // The function is extern "C" so that it can be looked up by its plain name. Its variable is a
    // void pointer like the opaque container, to which the device pointer converts without a cast.
    const fs::path path = build_against_standin(dir.path(), "create_device",
                                                "#include <cstdint>\n"
                                                "#include <tt-metalium/host_api.hpp>\n"
                                                "extern \"C\" void* open_device(std::int64_t n) {\n"
                                                "    void* dev;\n    " +
                                                    line + "    return dev;\n}\n");
    krel::testing::LoadedLibrary library(path);
    auto* open = library.entry<void*(std::int64_t)>("open_device");
    void* device = open(0);
    EXPECT_EQ(tt::standin::open_device_count(), 1u);
    // An assertion and not an expectation, because this pointer is cast to IDevice and closed
    // below; going on with a wrong one would be undefined behaviour.
    ASSERT_EQ(device, tt::standin::open_device(0));
    // The device exists once; the stand-in has no device 1.
    EXPECT_THROW(open(0), std::runtime_error);
    EXPECT_THROW(open(1), std::runtime_error);
    // Casting back from void* is valid because the pointer started out as an IDevice pointer.
    // Closing also leaves the fake device as it was for other tests, and the count of 0 shows that
    // the two refused calls opened nothing.
    EXPECT_TRUE(tt::tt_metal::CloseDevice(static_cast<tt::tt_metal::IDevice*>(device)));
    EXPECT_EQ(tt::standin::open_device_count(), 0u);
}

}  // namespace
}  // namespace krel::tenstorrent::testing::create_device
