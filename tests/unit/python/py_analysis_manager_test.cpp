// The objects behind the Python analysis API, without an interpreter: handles answer from the manager's
// current analysis, pipeline stages that change the IR in place make the manager drop what it cached
// (under the sanitizers a stale analysis would be read here), and sizes take their Python form.
#include "krel/python/py_analysis_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/python/py_structured_krel.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/symbolic/symbolic.h"
#include "symcore/errors.h"

namespace py_analysis_test {
namespace {

namespace scf = krel::structured_control_flow;
using krel::DebugInfo;
using krel::python::PyAnalysisManager;
using krel::python::PySize;
using krel::python::PyStructuredKREL;
using krel::python::PyStructuredKRELBuilder;
using krel::types::PrimitiveType;

// for i in [0, N): A[i] = A[i] + 1, then for j in [0, N): A[j] = 2 * A[j].
std::unique_ptr<PyStructuredKRELBuilder> two_loops() {
    auto builder = std::make_unique<PyStructuredKRELBuilder>("two_loops");
    const krel::types::Scalar int64(PrimitiveType::Int64);
    builder->add_container("N", int64, true);
    builder->add_container("A", krel::types::Pointer(krel::types::Scalar(PrimitiveType::Double)), true);
    builder->add_container("i", int64, false);
    builder->add_container("j", int64, false);
    builder->begin_for("i", "0", "N", "1", DebugInfo());
    builder->add_assignment("A(i)", "A(i) + 1", DebugInfo());
    builder->end_for();
    builder->begin_for("j", "0", "N", "1", DebugInfo());
    builder->add_assignment("A(j)", "2*A(j)", DebugInfo());
    builder->end_for();
    return builder;
}

std::vector<std::string> indvars(const std::vector<scf::ControlFlowNode*>& loops) {
    std::vector<std::string> names;
    for (const scf::ControlFlowNode* loop : loops) {
        names.push_back(static_cast<const scf::StructuredLoop*>(loop)->indvar()->get_name());
    }
    return names;
}

TEST(PyAnalysisManager, HandlesHaveFixedPlacesAndAnswerFromTheCurrentAnalysis) {
    auto builder = two_loops();
    PyAnalysisManager manager(*builder);
    krel::python::PyLoopAnalysis& loops = manager.loop_analysis();
    EXPECT_EQ(&manager.loop_analysis(), &loops);
    EXPECT_EQ(&loops.analysis(), &manager.native().get<krel::analysis::LoopAnalysis>());
    EXPECT_EQ(indvars(loops.loops()), (std::vector<std::string>{"i", "j"}));

    // A handle taken before an invalidation answers from the analysis computed after it.
    manager.invalidate_all();
    EXPECT_EQ(indvars(loops.loops()), (std::vector<std::string>{"i", "j"}));
    EXPECT_EQ(loops.find_loop_by_indvar("j"), loops.loops()[1]);
    EXPECT_EQ(manager.users().ptr(), reinterpret_cast<std::uintptr_t>(&manager.get<krel::analysis::Users>()));
}

// The manager made on the builder follows the IR into the program that move returns, and sees what the
// program's stages do to it; edits through a builder alone leave the cached analyses as they were.
TEST(PyAnalysisManager, StagesThatChangeTheIRDropTheCachedAnalyses) {
    auto builder = two_loops();
    PyAnalysisManager manager(*builder);
    krel::python::PyLoopAnalysis& loops = manager.loop_analysis();
    krel::python::PyArgumentsAnalysis& arguments = manager.arguments_analysis();
    ASSERT_EQ(loops.loops().size(), 2u);
    std::unique_ptr<PyStructuredKREL> program = builder->move();
    const std::size_t first_id = loops.loops()[0]->element_id();
    scf::ControlFlowNode* second = loops.loops()[1];
    EXPECT_EQ(arguments.arguments(*second).count("A"), 1u);

    PyStructuredKRELBuilder editor(*program);
    editor.begin_for("i", "0", "N", "1", DebugInfo());
    editor.end_for();
    EXPECT_EQ(loops.loops().size(), 2u);

    // The stage removes the first loop: nothing cached may point at it afterwards.
    program->run_stage("remove",
                       [](krel::builder::StructuredKRELBuilder& ir, krel::analysis::AnalysisManager&) {
                           ir.remove_child(ir.subject().root(), 0);
                       });
    EXPECT_EQ(indvars(loops.loops()), (std::vector<std::string>{"j", "i"}));
    EXPECT_EQ(loops.loops()[0], second);
    EXPECT_EQ(arguments.arguments(*second).size(), 2u);
    for (const krel::analysis::User* use : manager.get<krel::analysis::Users>().uses()) {
        const scf::ControlFlowNode* where = krel::analysis::Users::scope(use);
        EXPECT_TRUE(where == nullptr || where->element_id() != first_id);
    }

    // A stage that fails may have changed the IR before it failed.
    EXPECT_THROW(
        program->run_stage("fail",
                           [](krel::builder::StructuredKRELBuilder& ir, krel::analysis::AnalysisManager&) {
                               ir.remove_child(ir.subject().root(), 1);
                               throw std::runtime_error("stage failed");
                           }),
        std::runtime_error);
    EXPECT_EQ(indvars(loops.loops()), (std::vector<std::string>{"j"}));
}

TEST(PyAnalysisManager, AManagerOverAProgramSeesItsStagesAndABorrowingBuilderShares) {
    auto program = two_loops()->move();
    PyAnalysisManager over_program(*program);
    PyStructuredKRELBuilder editor(*program);
    PyAnalysisManager over_editor(editor);
    EXPECT_EQ(&over_editor.krel(), &program->krel());
    EXPECT_EQ(over_program.loop_analysis().loops().size(), 2u);
    EXPECT_EQ(over_editor.loop_analysis().loops().size(), 2u);
    program->run_stage("clear",
                       [](krel::builder::StructuredKRELBuilder& ir, krel::analysis::AnalysisManager&) {
                           ir.remove_children(ir.subject().root());
                       });
    EXPECT_TRUE(over_program.loop_analysis().loops().empty());
    EXPECT_TRUE(over_editor.loop_analysis().loops().empty());
}

TEST(PyAnalysisManager, AMovedOutBuilderIsRefused) {
    auto builder = two_loops();
    auto program = builder->move();
    try {
        PyAnalysisManager manager(*builder);
        ADD_FAILURE() << "a manager over no IR";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "AnalysisManager: the builder holds no KREL, it was moved out; create the "
                                   "manager from the StructuredKREL that move returned");
    }
}

TEST(PyAnalysisManager, SizesTakeTheirPythonForm) {
    const struct {
        const char* text;
        PySize size;
    } cases[] = {
        {"80", std::int64_t(80)},
        {"8*N", std::string("8*N")},
        // Simplified first: a number once the integer functions fold.
        {"idiv(17, 2)", std::int64_t(8)},
        {"max(N, N + 1) - N", std::int64_t(1)},
        {"-1", std::int64_t(-1)},
        {"9223372036854775807", std::int64_t(9223372036854775807)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(krel::python::python_size(krel::symbolic::parse(c.text)), c.size);
    }
    EXPECT_EQ(krel::python::python_size(krel::symbolic::Expression()), PySize());
    EXPECT_THROW(krel::python::python_size(krel::symbolic::parse("9223372036854775808")),
                 symcore::SymEngineException);
}

}  // namespace
}  // namespace py_analysis_test
