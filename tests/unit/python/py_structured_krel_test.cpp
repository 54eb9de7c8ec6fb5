// The object behind a Python program without an interpreter: reading documents (every failure one
// Python error class) and the frame in which pipeline stages run.
#include "krel/python/py_structured_krel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/json_serializer.h"
#include "krel/statistics/compile_statistics.h"

namespace {

using krel::python::PyStructuredKREL;

// Builds the text most tests here read: a CPU program with the Int64 argument n and one empty
// block under the root. That single block matters twice: its empty graph is the text the dangling
// memlet replaces, and the stage test counts up from it.
std::string small_document() {
    krel::builder::StructuredKRELBuilder builder("small", krel::FunctionType_CPU);
    builder.add_container("n", krel::types::Scalar(krel::types::PrimitiveType::Int64), true);
    builder.add_block(builder.subject().root());
    return krel::serializer::JSONSerializer().serialize(*builder.move(), nullptr, nullptr).dump();
}

TEST(PyStructuredKREL, HoldsTheIRItIsGiven) {
    // A null program is refused at construction, so the calls after this one have an IR to work
    // on.
    EXPECT_THROW(PyStructuredKREL(nullptr), std::invalid_argument);
    auto program = PyStructuredKREL::parse(small_document());
    EXPECT_EQ(program->name(), "small");
    // ptr() is the address of the held IR as an integer, not the address of the wrapper around it.
    EXPECT_EQ(program->ptr(), reinterpret_cast<std::uintptr_t>(&program->krel()));
    EXPECT_EQ(program->arguments(), std::vector<std::string>{"n"});
    // Comparing addresses shows that containers() points at the same type object that type()
    // refers to, not at a copy.
    EXPECT_EQ(program->containers().at("n"), &program->type("n"));
    EXPECT_TRUE(program->fuse_loops() && program->enable_fusion());
}

TEST(PyStructuredKREL, EveryReadingFailureIsARuntimeError) {
    std::string dangling = small_document();
    // A memlet whose ends the graph does not hold.
    const std::string empty_graph = "\"edges\":[],\"nodes\":[]";
    // std::string::replace throws std::out_of_range at npos, so a change in the serialized form
    // must stop the test here with a clear failure.
    ASSERT_NE(dangling.find(empty_graph), std::string::npos);
    // The new edge 9 runs from node 7 to node 8 while the node list stays empty. Its other fields
    // are filled in, so reading gets as far as looking up the ends, and the message names the
    // source first.
    dangling.replace(dangling.find(empty_graph), empty_graph.size(),
                     "\"edges\":[{\"base_type\":{\"alignment\":0,\"initializer\":\"\",\"primitive_type\":5,"
                     "\"storage_type\":{\"allocation\":0,\"deallocation\":0,\"value\":\"CPU_Stack\"},"
                     "\"type\":\"scalar\"},\"debug_info\":{\"has\":false,\"filename\":\"\",\"function\":\"\","
                     "\"start_line\":0,\"start_column\":0,\"end_line\":0,\"end_column\":0},\"dst\":8,"
                     "\"dst_conn\":\"void\",\"element_id\":9,\"src\":7,\"src_conn\":\"void\",\"subset\":[]}],"
                     "\"nodes\":[]");
    // In the second case the document fills columns 1 to size, the space is column size + 1 and
    // the stray brace column size + 2, which is the column the message must give.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
             "value - unexpected end of input; expected '[', '{', or a literal"},
        {small_document() + " {}", "[json.exception.parse_error.101] parse error at line 1, column " +
                                       std::to_string(small_document().size() + 2) +
                                       ": syntax error while parsing value - unexpected '{'; expected end of "
                                       "input"},
        {"{}", "JSON document: missing key \"type\""},
        {dangling, "JSON memlet 9: \"src\" 7 is no node of the data-flow graph of block 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The handlers run from special to general: range_error and overflow_error are
        // runtime_errors themselves and would go unnoticed behind a wider handler. The last one
        // takes std::exception because nlohmann's parse_error derives from it directly, not from
        // runtime_error.
        try {
            PyStructuredKREL::parse(c.text);
            ADD_FAILURE() << "read without complaint";
        } catch (const std::logic_error& error) {
            ADD_FAILURE() << "a logic_error reaches Python as IndexError or ValueError: " << error.what();
        } catch (const std::range_error& error) {
            ADD_FAILURE() << "a range_error reaches Python as ValueError: " << error.what();
        } catch (const std::overflow_error& error) {
            ADD_FAILURE() << "an overflow_error reaches Python as OverflowError: " << error.what();
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_THROW(PyStructuredKREL::from_file("/nonexistent/krel.json"), std::runtime_error);
}

TEST(PyStructuredKREL, MetadataAndOutputFolder) {
    auto program = PyStructuredKREL::parse(small_document());
    // A key that was never set is answered, not refused with an exception.
    EXPECT_EQ(program->metadata("absent"), "");
    EXPECT_EQ(program->output_dir(), "");
    program->set_output_dir("out/stages");
    // Reading through the IR shows that set_output_dir stores the folder in the program's metadata
    // under "output_dir", where output_dir() finds it again.
    EXPECT_EQ(program->krel().metadata("output_dir"), "out/stages");
    EXPECT_EQ(program->output_dir(), "out/stages");
}

// Switches statistics on for one test and leaves the process-wide tree empty and off again.
class StageStatistics : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before switching on, because the tree belongs to the whole process and leftovers
        // would change the root counts below.
        krel::passes::CompileStatistics::instance().clear();
        krel::passes::CompileStatistics::enabled_ = true;
    }
    void TearDown() override {
        // googletest calls TearDown after a fatal failure too, so the flag is off again for the
        // test that requires it off.
        krel::passes::CompileStatistics::enabled_ = false;
        krel::passes::CompileStatistics::instance().clear();
    }
};

TEST_F(StageStatistics, AStageWorksOnTheHeldIRInItsOwnScope) {
    auto& statistics = krel::passes::CompileStatistics::instance();
    auto program = PyStructuredKREL::parse(small_document());
    krel::StructuredKREL* held = &program->krel();
    int runs = 0;
    program->run_stage("simplify", [&](krel::builder::StructuredKRELBuilder& builder,
                                       krel::analysis::AnalysisManager& manager) {
        ++runs;
        EXPECT_EQ(&builder.subject(), held);
        EXPECT_EQ(&manager.function(), held);
        // An ASSERT leaves only the lambda. The block below is then not added, and the size check
        // after the stage fails as well.
        ASSERT_NE(statistics.current(), nullptr);
        EXPECT_EQ(statistics.current()->name, "simplify");
        EXPECT_EQ(statistics.current()->category, "Stage");
        builder.add_block(builder.subject().root());
    });
    EXPECT_EQ(runs, 1);
    // The change stays with the program; the borrowing builder took nothing away.
    EXPECT_EQ(&program->krel(), held);
    EXPECT_EQ(program->root().size(), 2u);
    ASSERT_EQ(statistics.roots().size(), 1u);
    EXPECT_EQ(statistics.current(), nullptr);
    // A default time_point is the clock's epoch, so a different value shows that closing the stage
    // wrote its end time.
    EXPECT_NE(statistics.roots()[0]->end, std::chrono::system_clock::time_point());
}

TEST_F(StageStatistics, AFailingStageClosesItsScope) {
    auto& statistics = krel::passes::CompileStatistics::instance();
    auto program = PyStructuredKREL::parse(small_document());
    EXPECT_THROW(
        program->run_stage("schedule",
                           [](krel::builder::StructuredKRELBuilder&, krel::analysis::AnalysisManager&) {
                               throw std::runtime_error("pass failed");
                           }),
        std::runtime_error);
    // The exception left run_stage, yet no scope is current: it was closed on the way out, and the
    // failed stage is still kept as a root.
    EXPECT_EQ(statistics.current(), nullptr);
    ASSERT_EQ(statistics.roots().size(), 1u);
    EXPECT_EQ(statistics.roots()[0]->name, "schedule");
    // A later stage is a scope of its own, not one inside the failed stage.
    program->run_stage("expand",
                       [](krel::builder::StructuredKRELBuilder&, krel::analysis::AnalysisManager&) {});
    // Had "schedule" stayed open, "expand" would have become its child and the count would still
    // be 1.
    EXPECT_EQ(statistics.roots().size(), 2u);
}

TEST(PyStructuredKREL, WithoutStatisticsAStageRecordsNothing) {
    // Guards the premise: a test that left the flag on would make the empty tree below
    // meaningless.
    ASSERT_FALSE(krel::passes::CompileStatistics::enabled_);
    auto program = PyStructuredKREL::parse(small_document());
    bool ran = false;
    program->run_stage("einsum", [&](krel::builder::StructuredKRELBuilder&,
                                     krel::analysis::AnalysisManager&) { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(krel::passes::CompileStatistics::instance().roots().empty());
}

}  // namespace
