// The incremental updates of the loop analysis: after each edit of the IR, reported by its one call, the
// analysis must hold exactly what a fresh run on the edited IR computes. Also the refusals that must leave
// the analysis as it was, and the JSON dump of the records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "loop_fixture.h"

namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::LoopAnalysis;
using krel::testing::describe;
using krel::testing::describe_fresh;
using krel::testing::Program;
namespace scf = krel::structured_control_flow;

class LoopUpdateTest : public ::testing::Test {
protected:
    void start(const std::string& text) {
        program = std::make_unique<Program>(text);
        manager = std::make_unique<AnalysisManager>(program->function());
        analysis = &manager->get<LoopAnalysis>();
    }
    scf::ControlFlowNode* node(const std::string& name) const { return program->node(name); }
    scf::Sequence& body(const std::string& name) const { return Program::body_of(*node(name)); }
    scf::StructuredLoop* loop(const std::string& name) const {
        return &program->as<scf::StructuredLoop>(name);
    }

    void expect_as_fresh() const { EXPECT_EQ(describe(*analysis, *program), describe_fresh(*program)); }

    std::unique_ptr<Program> program;
    std::unique_ptr<AnalysisManager> manager;
    LoopAnalysis* analysis = nullptr;
};

// Copies appended as last children, at every depth, into nests with loops after them.
TEST_F(LoopUpdateTest, CopiedLoopAtTheBack) {
    start("for a { block X for b { for c { } } } map m { map n { } } for z { }");
    struct Copy {
        const char* parent;
        const char* text;
        const char* copy;
    };
    for (const Copy& copy :
         {Copy{"a", "for b2 { for c2 { } }", "b2"}, Copy{"c", "map c3 { map c4 { } }", "c3"},
          Copy{"m", "map n2 { }", "n2"}, Copy{"", "while w { map w1 { effect E } }", "w"},
          Copy{"z", "for z1 { block Y }", "z1"}}) {
        const bool top = std::string(copy.parent).empty();
        program->add(top ? program->function().root() : body(copy.parent), copy.text);
        analysis->copied_loop(nullptr, top ? nullptr : node(copy.parent), node(copy.copy), false);
        expect_as_fresh();
    }
    // The parent's own content is what it was: the scan of the copy alone does not overwrite it.
    EXPECT_TRUE(analysis->loop_info_local(node("a")).contains_non_perfectly_nested);
    EXPECT_FALSE(analysis->loop_info_local(node("m")).contains_non_perfectly_nested);
    EXPECT_EQ(analysis->loop_info(node("w")).loopnest_index, 3);
}

TEST_F(LoopUpdateTest, AddedLocalContents) {
    start("for a { for b { map c { } } } for d { }");
    program->add(body("b"), "effect E");
    analysis->added_local_contents(node("b"), true, true);
    expect_as_fresh();
    EXPECT_FALSE(analysis->loop_info(node("a")).is_perfectly_nested);
    EXPECT_TRUE(analysis->loop_info(node("a")).has_side_effects);
    EXPECT_EQ(analysis->loop_info(node("a")).loopnest_index, 0);
    EXPECT_EQ(analysis->loop_info(node("d")).loopnest_index, 1);

    // Assignments keep the nest perfect.
    program->add(body("c"), "assign x");
    analysis->added_local_contents(node("c"), false, false);
    expect_as_fresh();
}

TEST_F(LoopUpdateTest, RefusedUpdatesChangeNothing) {
    start("for a { for b { } } map m { block B }");
    const std::string before = describe(*analysis, *program);
    // Placed in the IR but not yet reported.
    program->add(program->function().root(), "for q { }");

    EXPECT_THROW(analysis->moved_loop(node("b"), nullptr, true), std::out_of_range);
    EXPECT_THROW(analysis->moved_loop(node("a"), loop("b"), false), std::invalid_argument);
    EXPECT_THROW(analysis->moved_loop(node("a"), loop("a"), false), std::invalid_argument);
    EXPECT_THROW(analysis->moved_loop(node("m.body"), loop("a"), false), std::out_of_range);
    EXPECT_THROW(analysis->copied_loop(nullptr, node("a"), node("B"), false), std::out_of_range);
    EXPECT_THROW(analysis->copied_loop(nullptr, node("a"), nullptr, true), std::out_of_range);
    EXPECT_THROW(analysis->copied_loop(nullptr, node("a"), node("b"), true), std::invalid_argument);
    EXPECT_THROW(analysis->copied_loop(nullptr, node("B"), node("q"), true), std::out_of_range);
    EXPECT_THROW(analysis->copied_loop(nullptr, node("m.body"), node("q"), false), std::out_of_range);
    EXPECT_THROW(analysis->removed_loop(node("B")), std::out_of_range);
    EXPECT_THROW(analysis->added_local_contents(node("B"), true, true), std::out_of_range);
    EXPECT_EQ(describe(*analysis, *program), before);
}

// ---- Dump ---------------------------------------------------------------------------------------------

class LoopDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory =
            std::filesystem::temp_directory_path() /
            ("loop_dump_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
             "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream file(path);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::filesystem::path directory;
};

TEST_F(LoopDumpTest, OneMapWithOneBlock) {
    // The blocks in front give the map element id 3.
    Program program("block A block B map m { block C }");
    ASSERT_EQ(program.node("m")->element_id(), 3U);
    AnalysisManager manager(program.function());
    const std::filesystem::path path = directory / "nested" / "deeper" / "loops.json";
    ASSERT_TRUE(manager.get<LoopAnalysis>().dump_to_file(path));
    EXPECT_EQ(read(path),
              "[{\"info\":{\"contains_non_perfectly_nested\":true,\"contains_side_effects\":false,"
              "\"is_elementwise\":true,\"last_child_id\":0,\"loop_id\":0,\"loop_level\":0,\"type\":2},"
              "\"nest\":{\"element_id\":3,\"has_side_effects\":false,\"is_elementwise\":true,"
              "\"is_perfectly_nested\":true,\"is_perfectly_parallel\":true,\"loop_level\":0,"
              "\"loopnest_index\":0,\"map_stack_depth\":1,\"max_depth\":1,\"num_fors\":0,\"num_loops\":1,"
              "\"num_maps\":1,\"num_whiles\":0}}]\n");
}

TEST_F(LoopDumpTest, EveryLoopInListOrderAndNullWithoutLoops) {
    Program program("for i { if c { while w { } } reduce r { } }");
    AnalysisManager manager(program.function());
    ASSERT_TRUE(manager.get<LoopAnalysis>().dump_to_file(directory / "loops.json"));
    const nlohmann::json dump = nlohmann::json::parse(read(directory / "loops.json"));
    ASSERT_EQ(dump.size(), 3U);
    EXPECT_EQ(dump[0]["nest"]["element_id"], program.node("i")->element_id());
    EXPECT_EQ(dump[1]["nest"]["element_id"], program.node("r")->element_id());
    EXPECT_EQ(dump[2]["nest"]["element_id"], program.node("w")->element_id());
    EXPECT_EQ(dump[1]["info"]["type"], 1);
    EXPECT_EQ(dump[2]["info"]["type"], 0);
    EXPECT_EQ(dump[1]["nest"]["loopnest_index"], -1);
    EXPECT_EQ(dump[0]["nest"]["num_loops"], 3);

    Program empty("block A");
    AnalysisManager empty_manager(empty.function());
    ASSERT_TRUE(empty_manager.get<LoopAnalysis>().dump_to_file(directory / "empty.json"));
    EXPECT_EQ(read(directory / "empty.json"), "null\n");
}

TEST_F(LoopDumpTest, ReplacesAnOldFile) {
    Program program("for i { }");
    AnalysisManager manager(program.function());
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "loops.json") << std::string(1000, 'x');
    ASSERT_TRUE(manager.get<LoopAnalysis>().dump_to_file(directory / "loops.json"));
    EXPECT_EQ(read(directory / "loops.json").substr(0, 2), "[{");
    EXPECT_EQ(read(directory / "loops.json").back(), '\n');
}

// A path that cannot be opened is told on standard error and in the result; nothing is thrown.
TEST_F(LoopDumpTest, UnopenablePathIsReportedNotThrown) {
    Program program("for i { }");
    AnalysisManager manager(program.function());
    // A directory in the way of the file.
    const std::filesystem::path path = directory / "in \"quotes\" \\ here";
    std::filesystem::create_directories(path);
    ::testing::internal::CaptureStderr();
    const bool written = manager.get<LoopAnalysis>().dump_to_file(path);
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(written);
    EXPECT_EQ(error, "Could not open file \"" + directory.string() +
                         "/in \\\"quotes\\\" \\\\ here\" for writing JSON output.\n");
}

TEST_F(LoopDumpTest, DirectoryThatCannotBeCreatedThrows) {
    Program program("for i { }");
    AnalysisManager manager(program.function());
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "file") << "x";
    EXPECT_THROW(manager.get<LoopAnalysis>().dump_to_file(directory / "file" / "sub" / "loops.json"),
                 std::filesystem::filesystem_error);
}

TEST(LoopInfoJsonTest, LocalRecordOnNullAndOnAnObject) {
    krel::analysis::LocalLoopInfo local;
    local.loop_id = 4;
    local.last_child_id = 6;
    local.loop_level = 2;
    local.type = krel::analysis::LocalLoopInfo::MAP;
    local.contains_side_effects = true;
    nlohmann::json json;
    krel::analysis::loop_info_local_to_json(json, local);
    EXPECT_EQ(json.dump(),
              "{\"contains_non_perfectly_nested\":false,\"contains_side_effects\":true,"
              "\"is_elementwise\":false,\"last_child_id\":6,\"loop_id\":4,\"loop_level\":2,\"type\":2}");
    nlohmann::json object = {{"other", 1}};
    krel::analysis::loop_info_local_to_json(object, local);
    EXPECT_EQ(object.size(), 8U);
    EXPECT_EQ(object["other"], 1);
}

}  // namespace
