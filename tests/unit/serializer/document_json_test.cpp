/*
 * Writes functions built in memory to JSON documents, reads them back, and checks what survives,
 * what is refused and which alternative spellings are accepted. Most checks pair document(), which
 * writes a function, with read(), which builds a new one from the result; some edit the JSON in
 * between to imitate a stored file. Nodes are reached by their position under the root, so the
 * order of nodes in kitchen_sink() matters to several tests. A document meant to be read must keep
 * its element counter at or above its largest id, because the reader refuses a lower one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "document_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/json_serializer.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
namespace types = krel::types;
using krel::StructuredKREL;
using krel::serializer::JSONSerializer;
using nlohmann::json;
using types::PrimitiveType;

json document(const StructuredKREL& function) {
    return JSONSerializer().serialize(function, nullptr, nullptr);
}

// The first constructor flag keeps nested bodies in play, and the second drops legacy transitions
// that assign nothing instead of turning them into empty blocks.
std::unique_ptr<StructuredKREL> read(const json& j, bool skip_empty_legacy_transitions = false) {
    return JSONSerializer(true, skip_empty_legacy_transitions).deserialize(j);
}

// Expects the block to be the first child of the root: the reference cast throws std::bad_cast for
// any other kind. The pointer returned belongs to the function, so the caller must keep that
// function alive; it is null when the block holds no such node.
const krel::testing::CorpusNode* find_corpus_node(const StructuredKREL& function) {
    const auto& block = dynamic_cast<const scf::Block&>(function.root().at(0));
    for (const auto& node : block.dataflow().nodes())
        if (const auto* corpus = dynamic_cast<const krel::testing::CorpusNode*>(&node))
            return corpus;
    return nullptr;
}

// Written, read and written again: the same text (keys sorted, ids kept), the same ids per kind, the same
// counter, and a function that still validates.
TEST(DocumentJson, CorpusRoundTripsByteForByte) {
    for (const auto& [name, make] : krel::testing::corpus()) {
        SCOPED_TRACE(name);
        const auto source = make();
        ASSERT_NO_THROW(source->validate());
        const std::string text = krel::testing::document_text(*source);
        const auto copy = read(json::parse(text));
        EXPECT_EQ(krel::testing::document_text(*copy), text);
        EXPECT_EQ(krel::testing::element_ids(*copy), krel::testing::element_ids(*source));
        EXPECT_EQ(copy->element_counter(), source->element_counter());
        EXPECT_EQ(copy->arguments(), source->arguments());
        EXPECT_EQ(copy->externals(), source->externals());
        // The externals compared above are names alone, so the linkage of each is looked up and
        // compared separately.
        for (const std::string& external : source->externals())
            EXPECT_EQ(copy->linkage_type(external), source->linkage_type(external));
        EXPECT_EQ(copy->metadata(), source->metadata());
        EXPECT_EQ(copy->type(), source->type());
        EXPECT_NO_THROW(copy->validate());
    }
}

TEST(DocumentJson, LibraryNodeKeepsItsOwnMembersAndImplementationType) {
    // The source is a temporary destroyed at the end of this statement, so everything checked
    // below has to live in the copy itself.
    const auto copy = read(document(*krel::testing::kitchen_sink()));
    const auto* node = find_corpus_node(*copy);
    ASSERT_NE(node, nullptr);
    // Its serializer chose another implementation type; the document's wins.
    EXPECT_EQ(node->implementation_type().value(), "CPUWithBLAS");
    EXPECT_EQ(node->label(), "scale");
    EXPECT_TRUE(sym::eq(node->size(), sym::symbol("N")));
    // Fatal on a mismatch, because the next two lines index into the vector.
    ASSERT_EQ(node->pointer_meta().size(), 2u);
    EXPECT_FALSE(node->pointer_meta()[0]->may_contain_writes());
    EXPECT_TRUE(node->pointer_meta()[1]->access_read_pattern()->every_element_accessed());
}

TEST(DocumentJson, CloneEqualsItsSourceAndSharesNothing) {
    const auto source = krel::testing::kitchen_sink();
    const std::string before = krel::testing::document_text(*source);
    auto copy = source->clone();
    EXPECT_EQ(krel::testing::document_text(*copy), before);
    EXPECT_EQ(krel::testing::element_ids(*copy), krel::testing::element_ids(*source));

    // Changes a container, the tree and the metadata of the copy. Had the clone shared any of
    // these with its source, the source's text would no longer equal the one taken before.
    krel::builder::StructuredKRELBuilder builder(*copy);
    builder.add_container("extra", types::Scalar(PrimitiveType::Int64));
    builder.add_block(copy->root());
    copy->add_metadata("source", "changed");
    EXPECT_EQ(krel::testing::document_text(*source), before);
}

TEST(DocumentJson, CounterAfterReadingStaysAheadOfEveryId) {
    // A kernel whose counter is 17: the copy keeps 17 and hands out 18 next.
    const auto kernel = krel::testing::corpus()[1].second();
    // The kernel is picked by its position in the corpus, so this also stops the test early if
    // another entry moves into that place.
    ASSERT_EQ(kernel->element_counter(), 17u);
    auto copy = kernel->clone();
    EXPECT_EQ(copy->element_counter(), 17u);
    // Asked for last, since handing out an id advances the copy's counter.
    EXPECT_EQ(krel::builder::StructuredKRELBuilder(*copy).new_element_id(), 18u);

    // A stored counter below the ids would hand out ids already in use: it is refused, not raised.
    json j = document(*krel::testing::kitchen_sink());
    // The map is ordered by id, so its last key is the largest one in use. A counter equal to it
    // is the lowest accepted value, as the counter holds the last id given out and the next one is
    // one higher.
    const std::uint64_t largest = krel::testing::element_ids(*read(j)).rbegin()->first;
    j["element_counter"] = largest;
    EXPECT_EQ(read(j)->element_counter(), largest);
    j["element_counter"] = 1;
    EXPECT_THROW(read(j), std::runtime_error);
}

TEST(DocumentJson, TopLevelMembersWrittenAndOptionalOnReading) {
    const json j = document(*krel::testing::kitchen_sink());
    EXPECT_EQ(j["arguments"], json({"N", "A", "P"}));
    EXPECT_EQ(j["externals"], json::parse(R"([{"linkage_type":0,"name":"ext_table"},)"
                                          R"({"linkage_type":1,"name":"ext_count"}])"));
    EXPECT_EQ(j["structures"][0]["name"], "pair");
    EXPECT_EQ(j["metadata"]["opt_level"], "3");

    // Holds no arguments, containers, externals, structures, metadata or return type. Each one
    // checked below must come back empty, and the return type as Void.
    const json minimal = json::parse(R"({"name":"m","type":"OTHER","element_counter":3,
        "root":{"type":"sequence","element_id":0,"debug_info":{"has":false},"children":[]}})");
    const auto function = read(minimal);
    EXPECT_EQ(function->return_type().primitive_type(), PrimitiveType::Void);
    EXPECT_EQ(function->type().value(), "OTHER");
    EXPECT_TRUE(function->arguments().empty());
    EXPECT_EQ(function->containers().begin(), function->containers().end());
    EXPECT_FALSE(function->root().debug_info().has());

    EXPECT_EQ(krel::serializer::function_type_from_string("CPU"), krel::FunctionType_CPU);
    EXPECT_EQ(krel::serializer::function_type_from_string("NV_GLOBAL"), krel::FunctionType_NV_GLOBAL);
}

// The three loop classes by "type" and "sub_type", as stored files may spell them.
TEST(DocumentJson, LoopKindsOnReading) {
    json j = document(*krel::testing::kitchen_sink());
    json& children = j["root"]["children"];
    // These references point into the children array, and push_back below may move its elements.
    // Every edit or check through them therefore has to come before that call.
    json& for_loop = children[2];
    json& map = children[3];
    json& reduce = children[4];
    ASSERT_EQ(for_loop["sub_type"], "for");
    EXPECT_EQ(map["type"], "map");
    EXPECT_EQ(reduce["type"], "for");
    EXPECT_EQ(reduce["sub_type"], "reduce");
    EXPECT_EQ(reduce["reductions"][1], json::parse(R"({"container":"t","op":"max"})"));
    EXPECT_TRUE(for_loop.contains("schedule_type"));

    // Without "sub_type", the "type" alone has to select the class: "for" gives a For and "map"
    // gives a Map.
    map.erase("sub_type");
    for_loop.erase("sub_type");
    // A map stored as "for" with "sub_type" "map", with ids of its own and an empty body.
    json map_as_for = map;
    map_as_for["type"] = "for";
    map_as_for["sub_type"] = "map";
    map_as_for["element_id"] = 1000;
    map_as_for["root"]["element_id"] = 1001;
    // The copied children would repeat ids that the first map's body already holds.
    map_as_for["root"]["children"] = json::array();
    children.push_back(map_as_for);
    // Raised to the largest id added above, since the reader throws on a counter below an id in
    // the document.
    j["element_counter"] = 1001;
    const auto function = read(j);
    const scf::Sequence& root = function->root();
    EXPECT_NE(dynamic_cast<const scf::For*>(&root.at(2)), nullptr);
    EXPECT_NE(dynamic_cast<const scf::Map*>(&root.at(3)), nullptr);
    const auto* reduction = dynamic_cast<const scf::Reduce*>(&root.at(4));
    ASSERT_NE(reduction, nullptr);
    ASSERT_EQ(reduction->reductions().size(), 2u);
    EXPECT_EQ(reduction->reductions()[0].container, "acc");
    EXPECT_EQ(reduction->reductions()[1].op, scf::ReductionOperation_Max);
    const auto* map_again = dynamic_cast<const scf::Map*>(&root.at(root.size() - 1));
    ASSERT_NE(map_again, nullptr);
    // The schedule was copied along with the map, so its properties must also survive the "for"
    // spelling.
    EXPECT_EQ(map_again->schedule_type().properties().at("num_threads"), "8");
}

// The sequence takes id 1, so children passed in need other ids. In these nested braces,
// nlohmann::json makes an object of a list whose items are all pairs starting with a string, and
// an array of other lists.
json sequence_with(json children) {
    return {{"type", "sequence"},
            {"element_id", 1},
            {"debug_info", {{"has", false}}},
            {"children", std::move(children)}};
}

json leaf(const char* type, std::uint64_t id) {
    return {{"type", type}, {"element_id", id}, {"debug_info", {{"has", false}}}};
}

// The counter of 50 lies above the ids used by the callers, the largest being 21. The container
// "k" is declared because the transitions below assign to it.
json function_with_root(json root) {
    return {{"name", "f"},
            {"type", "CPU"},
            {"element_counter", 50},
            {"root", std::move(root)},
            {"containers", {{"k", json::parse(R"({"type":"scalar","primitive_type":5,"alignment":0,
                "initializer":"","storage_type":{"value":"CPU_Stack","allocation":0,"deallocation":0}})")}}}};
}

TEST(DocumentJson, LegacyTransitionsBecomeAssignmentBlocks) {
    const json assigned = json::parse(R"({"element_id":20,"debug_info":{"has":false},
        "assignments":[{"symbol":"k","expression":"1"},{"symbol":"k","expression":"2"}]})");
    const json empty = json::parse(R"({"element_id":21,"debug_info":{"has":false},"assignments":[]})");
    // Transitions pair up with children by index, each becoming a block right after its child:
    // break 2, block 20, continue 3, block 21. That is why two children yield a body of four.
    json root = sequence_with({leaf("break", 2), leaf("continue", 3)});
    root["transitions"] = {assigned, empty};

    const auto function = read(function_with_root(root));
    const scf::Sequence& body = function->root();
    ASSERT_EQ(body.size(), 4u);
    EXPECT_NE(dynamic_cast<const scf::Break*>(&body.at(0)), nullptr);
    const auto& first = dynamic_cast<const scf::AssignmentBlock&>(body.at(1));
    EXPECT_EQ(first.element_id(), 20u);
    // The first entry of a symbol assigned twice wins.
    EXPECT_TRUE(sym::eq(first.assignments().at(sym::symbol("k")), sym::integer(1)));
    EXPECT_NE(dynamic_cast<const scf::Continue*>(&body.at(2)), nullptr);
    EXPECT_TRUE(dynamic_cast<const scf::AssignmentBlock&>(body.at(3)).empty());

    // Dropping the empty transition leaves break, the block assigning k, and continue.
    EXPECT_EQ(read(function_with_root(root), true)->root().size(), 3u);

    json none = sequence_with(json::array());
    none["transitions"] = json::array();
    EXPECT_EQ(read(function_with_root(none))->root().size(), 0u);
}

TEST(DocumentJson, WithoutBodiesNothingNestedIsWritten) {
    const auto source = krel::testing::kitchen_sink();
    const json j = JSONSerializer(false).serialize(*source, nullptr, nullptr);
    EXPECT_FALSE(j.contains("root"));
    json node;
    // The loop still writes its header, such as the induction variable, and leaves out just its
    // body. Absence is tested with contains(), because operator[] on a non-const json would insert
    // a null under a missing key.
    JSONSerializer(false).serialize_node(node, source->root().at(2));
    EXPECT_EQ(node["type"], "for");
    EXPECT_FALSE(node.contains("root"));
    EXPECT_TRUE(node.contains("indvar"));
    json block;
    JSONSerializer(false).serialize_node(block, source->root().at(0));
    EXPECT_FALSE(block.contains("dataflow"));
    // read() expects bodies, so a document without a root is an error and does not become an empty
    // function.
    EXPECT_THROW(read(j), std::runtime_error);
}

TEST(DocumentJson, ReturnsAndEmptyBranches) {
    const json j = document(*krel::testing::kitchen_sink());
    const json& children = j["root"]["children"];
    const json& constant = children.back();
    EXPECT_EQ(constant["type"], "return");
    EXPECT_EQ(constant["data"], "0");
    EXPECT_EQ(constant["data_type"]["primitive_type"], 4);
    // The path runs from the for loop to the branching node first in its body, then through the
    // second branch and a nested sequence to a return. That return names the container "w" and
    // carries no type, unlike the constant return above.
    const json& data =
        children[2]["root"]["children"][0]["branches"][1]["root"]["children"][0]["children"][0];
    EXPECT_EQ(data["data"], "w");
    EXPECT_FALSE(data.contains("data_type"));
    EXPECT_EQ(children[5]["branches"], json::array());
}

TEST(DocumentJson, WriteToFileCreatesFoldersAndRefusesWhatItCannotOpen) {
    // The process id keeps test processes running at the same time from sharing a folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("krel-json-test-" + std::to_string(::getpid()));
    const auto path = folder / "nested" / "program.json";
    const auto source = krel::testing::kitchen_sink();
    // Neither the folder nor "nested" is created here, so the write has to make both. The failing
    // case below relies on "nested" existing afterwards as a folder.
    JSONSerializer::writeToFile(*source, path);
    std::ifstream file(path);
    // The parentheses around the first iterator keep the line from being parsed as a function
    // declaration.
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, krel::testing::document_text(*source) + "\n");

    // A folder where the file should be cannot be opened for writing: that must not pass for success.
    try {
        JSONSerializer::writeToFile(*source, folder / "nested");
        // Records the failure without leaving the test, as FAIL() would, so the folder is still
        // removed at the end.
        ADD_FAILURE() << "a failed open was reported as success";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(),
                  "Could not open file \"" + (folder / "nested").string() + "\" for writing JSON output.");
    }
    std::filesystem::remove_all(folder);
}

TEST(DocumentJson, ArgumentListsHoldScalars) {
    const json scalar = json::parse(R"({"type":"scalar","primitive_type":10,"alignment":0,"initializer":"",
        "storage_type":{}})");
    const auto arguments = JSONSerializer().json_to_arguments(
        {{{"name", "n"}, {"type", scalar}}, {{"name", "m"}, {"type", scalar}}});
    ASSERT_EQ(arguments.size(), 2u);
    EXPECT_EQ(arguments[1].first, "m");
    EXPECT_EQ(arguments[1].second.primitive_type(), PrimitiveType::UInt64);

    // Apart from the argument's name, just the "type" differs from the accepted entries, so that
    // tag is what causes the refusal. The error must be a std::runtime_error, which nlohmann's own
    // exceptions are not.
    json pointer = scalar;
    pointer["type"] = "pointer";
    EXPECT_THROW(JSONSerializer().json_to_arguments({{{"name", "p"}, {"type", pointer}}}),
                 std::runtime_error);
}

}  // namespace
