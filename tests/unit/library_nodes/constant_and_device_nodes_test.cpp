// Constant loads (inline arrays, raw files read at run time, the names and sizes a document may hold),
// the thread-block barrier (kernel code only) and the metadata node (carried, never printed).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../codegen/generated_code.h"
#include "core_fixture.h"
#include "krel/codegen/language_extensions/c_language_extension.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/language_extensions/device_language_extension.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/library_nodes/core/load_const_node.h"
#include "krel/library_nodes/core/metadata_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::data_flow::core_testing::constants {
namespace {

// Ownership of the source passes to the node, so a test that wants to inspect it afterwards has to
// go through the node's data_source(). The type is cloned, which leaves the shared kDoublePointer
// untouched.
LoadConstNode& add_load(CalleeFunction& f, std::unique_ptr<ConstSource> source) {
    return f.builder.add_library_node<LoadConstNode>(*f.block, DebugInfo(), kDoublePointer.clone(),
                                                     std::move(source));
}

// An empty vector is a legal argument and gives a source of zero bytes, a case that both the
// printing and the JSON tests rely on.
std::unique_ptr<ConstSource> bytes(std::vector<std::uint8_t> values) {
    return std::make_unique<InMemoryConstSource>(std::move(values));
}

// Bytes are expected as lowercase hexadecimal without leading zeros: 10 becomes 0xa and 16 becomes
// 0x10. The empty source still yields an array, with nothing between its braces.
TEST(LoadConstPrinting, InlineBytesBecomeAStaticArrayOfTheNode) {
    const struct {
        std::vector<std::uint8_t> bytes;
        const char* elements;
    } cases[] = {{{1, 255, 0}, "0x1, 0xff, 0x0"}, {{}, ""}, {{10, 16, 171}, "0xa, 0x10, 0xab"}};
    for (const auto& c : cases) {
        CalleeFunction f;
        const LoadConstNode& load = add_load(f, bytes(c.bytes));
        // The name ends in the node's element id, which keeps the arrays of several loads apart.
        // The id is read from the node because its value is not fixed by the test.
        const std::string array = "tavio_load_const_" + std::to_string(load.element_id());
        const Printed printed = print_with<codegen::CPPLanguageExtension>(f.function(), load);
        EXPECT_EQ(printed.globals, "static const uint8_t " + array + "[] = {" + c.elements + "};\n");
        // Nothing reads the constant here, so the variable is declared with the node's own type.
        EXPECT_EQ(printed.main,
                  "{\n\n    double *_out;\n    _out = const_cast<double *>(reinterpret_cast<const double "
                  "*>(&" +
                      array + "[0]));\n\n}\n");
        // The size in the text counts bytes, not elements of the pointee type: the first case
        // reads "InMemory(3 B)" although three bytes are less than one double.
        EXPECT_EQ(load.toStr(), "LoadConst(" + kDoublePointer.print() + ": InMemory(" +
                                    std::to_string(c.bytes.size()) + " B))");
    }
}

TEST(LoadConstPrinting, RawFilesAreReadThroughTheReaderWithOneIncludePerRun) {
    CalleeFunction f;
    const LoadConstNode& first = add_load(f, std::make_unique<RawFileConstSource>("weights.raw", 16));
    const LoadConstNode& second = add_load(f, std::make_unique<RawFileConstSource>("bias.raw", 8));
    // Both loads are printed through this one language object into the same Printed, since the
    // claim about a single include only means something across several loads.
    codegen::CPPLanguageExtension language(f.function(), "");
    Printed printed;
    print_into(language, f.function(), first, printed);
    print_into(language, f.function(), second, printed);
    // The main text holds both loads by now, so each call is searched for instead of comparing the
    // whole. The last argument is the byte count the source was made with.
    EXPECT_NE(
        printed.main.find("arg_capture::ArgCaptureIO::read_data_from_raw_file(\"weights.raw\", _out, 16);"),
        std::string::npos)
        << printed.main;
    EXPECT_NE(printed.main.find("arg_capture::ArgCaptureIO::read_data_from_raw_file(\"bias.raw\", _out, 8);"),
              std::string::npos);
    // A file source puts no array among the globals, and its include is collected in the snippets
    // instead.
    EXPECT_EQ(printed.globals, "\n");
    // Comparing the whole set also shows that no other snippet was registered by either load.
    EXPECT_EQ(printed.snippets->globals_snippets(),
              std::unordered_set<std::string>{"#include <tavio_rtl/arg_capture_io.h>"});
    EXPECT_EQ(first.toStr(), "LoadConst(" + kDoublePointer.print() + ": RawFile(weights.raw, 16 B))");
}

// The expected literals write special bytes as three octal digits: newline is 10, so \012, and
// 0xe9 is 233, so \351. An octal escape ends after three digits at the latest, so a digit that
// follows in the name cannot be drawn into it. The quoted cases show the other direction: \x41 and
// \101 both spell A, while \x100 does not fit a byte, so that text is kept as a name with its
// quotes and backslash escaped.
TEST(LoadConstPrinting, FileNamesReachTheSourceOnlyAsStringLiterals) {
    const struct {
        std::string stored;
        // The expected text includes the enclosing quotes, as it would stand in the generated
        // source.
        std::string literal;
    } cases[] = {
        {"data.bin", "\"data.bin\""},
        {"a\"b\nc\xe9.raw", "\"a\\\"b\\012c\\351.raw\""},
        {"x\"); system(\"rm -rf /\"); (\"", "\"x\\\"); system(\\\"rm -rf /\\\"); (\\\"\""},
        // One well-formed literal is taken for the name it spells.
        {"\"data.bin\"", "\"data.bin\""},
        {"\"a\\x41\\101\\n\\\"\"", "\"aAA\\012\\\"\""},
        // Anything else is the name itself.
        {"\"a\" \"b\"", "\"\\\"a\\\" \\\"b\\\"\""},
        {"\"abc", "\"\\\"abc\""},
        {"\"\\q\"", "\"\\\"\\\\q\\\"\""},
        {"\"\\x\"", "\"\\\"\\\\x\\\"\""},
        {"\"\\x100\"", "\"\\\"\\\\x100\\\"\""},
        {"\"a\nb\"", "\"\\\"a\\012b\\\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw_file_name_literal(c.stored), c.literal) << c.stored;
    }
}

// The JSON object of the first node of the block as the IR writer puts it.
nlohmann::json node_json(const structured_control_flow::Block& block) {
    // Registration happens in the helper itself, so no test depends on another one having run
    // before it. Repeated calls therefore have to be harmless.
    serializer::register_default_serializers();
    nlohmann::json j;
    serializer::JSONSerializer().dataflow_to_json(j, block.dataflow());
    // Only the first node is returned, which is enough because the blocks passed in hold a single
    // library node and no access nodes.
    return j["nodes"][0];
}

// Reads one node object into a fresh block; the block's node count is unchanged on failure.
LibraryNode& read_node(CalleeFunction& f, const nlohmann::json& j) {
    serializer::register_default_serializers();
    // The smallest graph the reader is given: the inner braces around j make an array of one node,
    // and the edge list is present but empty.
    const nlohmann::json graph = {{"type", "dataflow"}, {"nodes", {j}}, {"edges", nlohmann::json::array()}};
    serializer::JSONSerializer().json_to_dataflow(graph, f.builder, *f.block);
    // The cast relies on the graph holding just the library node read above. The reference points
    // into f's block, so f must outlive it.
    return static_cast<LibraryNode&>(*f.block->dataflow().nodes().begin());
}

// Each source is written, read into a second function and written again. The two JSON forms must
// be equal, and then the sources themselves are compared.
TEST(LoadConstJson, SourcesReadBackAsWritten) {
    serializer::register_default_serializers();
    // The name has a quote, a newline and a two-byte UTF-8 character. A hexadecimal escape runs on
    // as long as hex digits follow, so the dot after \xa9 is what ends it; a letter from a to f in
    // its place would change the name.
    const std::string odd_name = "con\"st\nant \xc3\xa9.raw";
    // All 256 byte values occur once. As 256 is 3 * 85 + 1, the Base64 text also ends in an
    // incomplete group, which exercises the padding.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    std::vector<std::unique_ptr<ConstSource>> sources;
    sources.push_back(bytes(all));
    sources.push_back(bytes({}));
    // The test creates no file of this name; here the name and the size are plain data that must
    // survive the trip.
    sources.push_back(std::make_unique<RawFileConstSource>(odd_name, 48));
    for (auto& source : sources) {
        CalleeFunction f;
        add_load(f, std::move(source));
        const nlohmann::json written = node_json(*f.block);
        CalleeFunction g;
        const auto& read = static_cast<const LoadConstNode&>(read_node(g, written));
        // Comparing the whole objects covers the keys that have no check of their own below.
        EXPECT_EQ(node_json(*g.block), written);
        // The source was moved into f's node, so the original is fetched back from there.
        const ConstSource& original =
            *static_cast<const LoadConstNode&>(*f.block->dataflow().nodes().begin()).data_source();
        EXPECT_EQ(read.data_source()->num_bytes(), original.num_bytes());
        EXPECT_EQ(read.data_source()->toStr(), original.toStr());
        EXPECT_TRUE(read.type() == kDoublePointer);
        // Only an inlineable source has bytes in memory to compare. For a file source the name
        // takes their place.
        if (original.is_inlineable()) {
            EXPECT_EQ(std::vector<std::uint8_t>(read.data_source()->inline_begin(),
                                                read.data_source()->inline_end()),
                      std::vector<std::uint8_t>(original.inline_begin(), original.inline_end()));
        } else {
            EXPECT_EQ(read.data_source()->filename(), odd_name);
        }
    }
}

// Every case starts from a valid source and breaks one thing, so the expected message fragment can
// only be about that change.
TEST(LoadConstJson, BadBytesAndSizesAreRefusedBeforeAnythingIsAdded) {
    // The four Base64 characters hold three bytes, in agreement with the size. The mismatch case
    // changes only the size, to 4, and expects both numbers in the message.
    const nlohmann::json in_memory = {{"source_type", "in_memory"}, {"data", "AQID"}, {"size", 3}};
    const nlohmann::json raw_file = {{"source_type", "raw_file"}, {"filename", "c.raw"}, {"size", 8}};
    const struct {
        const char* name;
        nlohmann::json source;
        // Edits the source object in place; the node around it stays valid.
        std::function<void(nlohmann::json&)> damage;
        const char* message;
    } cases[] = {
        {"a character outside the alphabet", in_memory, [](nlohmann::json& s) { s["data"] = "AQ@D"; },
         "Base64"},
        {"padding in the middle", in_memory, [](nlohmann::json& s) { s["data"] = "AQ==AQID"; }, "Base64"},
        {"bytes that do not match the size", in_memory, [](nlohmann::json& s) { s["size"] = 4; },
         "\"data\" holds 3 bytes, \"size\" says 4"},
        {"no data", in_memory, [](nlohmann::json& s) { s.erase("data"); }, "missing key \"data\""},
        {"a fractional size", raw_file, [](nlohmann::json& s) { s["size"] = 7.9; }, "non-negative integer"},
        {"a negative size", raw_file, [](nlohmann::json& s) { s["size"] = -1; }, "non-negative integer"},
        {"a size as text", raw_file, [](nlohmann::json& s) { s["size"] = "8"; }, "non-negative integer"},
        {"no size", raw_file, [](nlohmann::json& s) { s.erase("size"); }, "missing key \"size\""},
        {"a number as file name", raw_file, [](nlohmann::json& s) { s["filename"] = 1; },
         "\"filename\" must be a string"},
        {"an unknown kind", raw_file, [](nlohmann::json& s) { s["source_type"] = "blob"; },
         "Invalid const source type 'blob'"},
    };
    // The one-byte source added here is replaced in every case. This node only supplies the
    // remaining keys of a well-formed document.
    CalleeFunction template_function;
    add_load(template_function, bytes({1}));
    const nlohmann::json good = node_json(*template_function.block);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy per case keeps one case's damage out of the next.
        nlohmann::json j = good;
        j["source"] = c.source;
        // The damage has to come after the source is put in, because the assignment would
        // overwrite it.
        c.damage(j["source"]);
        CalleeFunction f;
        expect_refused(f, "LoadConst", j, c.message);
    }
}

TEST(BarrierPrinting, OnlyKernelLanguagesPrintTheBarrier) {
    CalleeFunction f;
    const auto& barrier = f.builder.add_library_node<BarrierLocalNode>(*f.block, DebugInfo());
    // Both device languages must give the same text, and neither may add anything to the globals.
    for (const Printed& printed : {print_with<codegen::CUDALanguageExtension>(f.function(), barrier),
                                   print_with<codegen::ROCMLanguageExtension>(f.function(), barrier)}) {
        EXPECT_EQ(printed.main, "__syncthreads();\n");
        EXPECT_EQ(printed.globals, "");
    }
    const struct {
        // Printing is deferred in a lambda so that the exception is thrown inside the try block
        // below and not while the table is being built.
        std::function<Printed()> print;
        const char* message;
    } refusals[] = {
        {[&] { return print_with<codegen::CPPLanguageExtension>(f.function(), barrier); },
         "ThreadBarrierDispatcher is not supported for C++ language extension. Use CUDA or ROCM language "
         "extension "
         "instead."},
        {[&] { return print_with<codegen::CLanguageExtension>(f.function(), barrier); },
         "ThreadBarrierDispatcher is not supported for C language extension. Use CUDA or ROCM language "
         "extension "
         "instead."},
    };
    for (const auto& refusal : refusals) {
        try {
            refusal.print();
            // Without this line a printer that does not throw would skip the catch block and the
            // test would pass unnoticed.
            ADD_FAILURE() << "printed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), refusal.message);
        }
    }
}

// A kernel whose body holds the barrier between a write and a read of shared memory.
std::string kernel_with_barrier(const std::string& barrier) {
    // Thread x writes tile[x] and reads tile[31 - x], so thread 0 needs what thread 31 wrote and
    // the barrier has to stand between the two accesses. The indices stay within the 32 elements
    // for x from 0 to 31. The barrier text brings its own newline, so none is added after it.
    return "__global__ void kernel(float* out) {\n    __shared__ float tile[32];\n"
           "    tile[threadIdx.x] = out[threadIdx.x];\n    " +
           barrier + "    out[threadIdx.x] = tile[31 - threadIdx.x];\n}\n";
}

TEST(BarrierPrinting, DeviceCompileTheBarrierPassesNvccAndHipcc) {
    KREL_REQUIRE_GENERATED_CODE();
    CalleeFunction f;
    const auto& barrier = f.builder.add_library_node<BarrierLocalNode>(*f.block, DebugInfo());
    codegen::testing::GeneratedCode().device_compile_cuda(
        kernel_with_barrier(print_with<codegen::CUDALanguageExtension>(f.function(), barrier).main));
    // nvcc supplies the CUDA runtime declarations by itself, whereas HIP code needs this header
    // for threadIdx and the kernel qualifiers.
    codegen::testing::GeneratedCode().device_compile_hip(
        "#include <hip/hip_runtime.h>\n" +
        kernel_with_barrier(print_with<codegen::ROCMLanguageExtension>(f.function(), barrier).main));
}

TEST(BarrierJson, ABarrierReadsBackWithoutDebugInformation) {
    serializer::register_default_serializers();
    CalleeFunction f;
    DebugInfo located;
    auto& barrier = f.builder.add_library_node<BarrierLocalNode>(*f.block, located);
    nlohmann::json written = node_json(*f.block);
    // The document gets a complete location with "has" set to true, so its absence after reading
    // comes from the reader and not from a gap in the input.
    written["debug_info"] = {{"has", true},       {"filename", "k.py"}, {"function", "k"}, {"start_line", 3},
                             {"start_column", 1}, {"end_line", 3},      {"end_column", 9}};
    CalleeFunction g;
    LibraryNode& read = read_node(g, written);
    EXPECT_NE(dynamic_cast<BarrierLocalNode*>(&read), nullptr);
    // The id comes from the document, not from a new count in the second function.
    EXPECT_EQ(read.element_id(), barrier.element_id());
    EXPECT_EQ(read.implementation_type().value(), "");
    EXPECT_FALSE(read.debug_info().has());
    EXPECT_TRUE(read.side_effect());
    EXPECT_TRUE(read.symbols().empty());
    EXPECT_TRUE(read.flop().is_null());

    nlohmann::json wrong = written;
    // The serializer is fetched by the barrier's code and handed a node with another code. Calling
    // it directly tests its own check, whatever choice a graph reader would make from the "code"
    // key.
    wrong["code"] = "Metadata";
    EXPECT_THROW(serializer::LibraryNodeSerializerRegistry::instance()
                     .get_library_node_serializer("barrier_local")()
                     ->deserialize(wrong, g.builder, *g.block),
                 std::runtime_error);
}

TEST(MetadataNode, CodeGenerationRefusesIt) {
    CalleeFunction f;
    // The node is empty on purpose: the refusal does not depend on it carrying any connectors or
    // metadata.
    const auto& node = f.builder.add_library_node<MetadataNode>(
        *f.block, DebugInfo(), std::vector<std::string>{}, std::vector<std::string>{},
        std::unordered_map<std::string, std::string>{});
    try {
        print_with<codegen::CPPLanguageExtension>(f.function(), node);
        ADD_FAILURE() << "printed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MetadataNode is not supported");
    }
}

TEST(MetadataJson, MapsAndConnectorsTravelAndTheFlagsAreFixed) {
    CalleeFunction f;
    // The map has an empty key and a value that is a bare newline, both of which must survive as
    // they are.
    f.builder.add_library_node<MetadataNode>(
        *f.block, DebugInfo(), std::vector<std::string>{"o"}, std::vector<std::string>{"i", "j"},
        std::unordered_map<std::string, std::string>{{"k", "v"}, {"", "\n"}});
    // Empty lists and an empty map must be written as [] and {}, not as null and not left out,
    // because the reader refuses a document without "inputs" or "metadata".
    CalleeFunction empty;
    empty.builder.add_library_node<MetadataNode>(*empty.block, DebugInfo(), std::vector<std::string>{},
                                                 std::vector<std::string>{},
                                                 std::unordered_map<std::string, std::string>{});
    serializer::register_default_serializers();
    const nlohmann::json none = node_json(*empty.block);
    EXPECT_EQ(none["outputs"], nlohmann::json::array());
    EXPECT_EQ(none["inputs"], nlohmann::json::array());
    EXPECT_EQ(none["side_effect"], false);
    EXPECT_EQ(none["metadata"], nlohmann::json::object());
    for (const CalleeFunction* source : {&f, &empty}) {
        // Not const, since the same object is altered after the round trip has been compared.
        nlohmann::json written = node_json(*source->block);
        CalleeFunction g;
        read_node(g, written);
        EXPECT_EQ(node_json(*g.block), written);
        // A document cannot give a metadata node side effects or an implementation.
        written["side_effect"] = true;
        written["implementation_type"] = "";
        // The altered document is read into a function of its own, apart from the one that holds
        // the faithful copy.
        CalleeFunction h;
        EXPECT_FALSE(read_node(h, written).side_effect());
    }
    const auto& read = static_cast<const data_flow::MetadataNode&>(*f.block->dataflow().nodes().begin());
    // at() throws if the empty key is missing, so a lost entry cannot pass as an empty value.
    EXPECT_EQ(read.metadata().at(""), "\n");
    EXPECT_EQ(read.toStr(), "Metadata");

    const struct {
        const char* name;
        // Unlike the damage in the LoadConst table, this one works on the whole node object.
        std::function<void(nlohmann::json&)> damage;
        const char* message;
    } cases[] = {
        {"a number as value", [](nlohmann::json& j) { j["metadata"]["k"] = 1; }, "must be strings"},
        {"no map", [](nlohmann::json& j) { j.erase("metadata"); }, "missing key \"metadata\""},
        {"no inputs", [](nlohmann::json& j) { j.erase("inputs"); }, "missing key \"inputs\""},
        {"another code", [](nlohmann::json& j) { j["code"] = "Call"; }, "Invalid library node code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The object is written anew for every case from f, whose map has the "k" entry that the
        // first case overwrites.
        nlohmann::json j = node_json(*f.block);
        c.damage(j);
        CalleeFunction g;
        expect_refused(g, "Metadata", j, c.message);
    }
}

}  // namespace
}  // namespace krel::data_flow::core_testing::constants
