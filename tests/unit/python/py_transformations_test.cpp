// What the Python transformation, recorder and replayer members do, without an interpreter: the compact
// texts, apply testing first, a manager of another program refused, every change counted on the
// program's watch, a history text recorded on one program replayed on another build of it, and the nodes
// of a transformation made for Python checked before every call (under the sanitizers, a read of a
// removed loop would show).
#include "krel/python/py_transformations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/python/py_analysis_manager.h"
#include "krel/python/py_structured_krel.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/transformation_exceptions.h"

namespace py_transformations_test {
namespace {

namespace scf = krel::structured_control_flow;
using krel::DebugInfo;
using krel::python::PyAnalysisManager;
using krel::python::PyReplayer;
using krel::python::PyStructuredKREL;
using krel::python::PyStructuredKRELBuilder;
using krel::python::PythonTransformation;
using krel::testing::thrown_message;
using krel::transformations::InvalidTransformationException;
using krel::transformations::LoopInterchange;
using krel::transformations::LoopTiling;
using krel::transformations::Recorder;
using krel::types::PrimitiveType;
using nlohmann::json;

// map i < N { for j < M { A(i*M + j) = 2 * A(i*M + j) } }, moved into a program.
struct Nest {
    std::unique_ptr<PyStructuredKREL> program;
    scf::Map* outer = nullptr;
    scf::For* inner = nullptr;
};

Nest nest() {
    Nest result;
    PyStructuredKRELBuilder builder("nest");
    const krel::types::Scalar int64(PrimitiveType::Int64);
    builder.add_container("N", int64, true);
    builder.add_container("M", int64, true);
    builder.add_container("A", krel::types::Pointer(krel::types::Scalar(PrimitiveType::Double)), true);
    builder.add_container("i", int64, false);
    builder.add_container("j", int64, false);
    result.outer = &builder.begin_map("i", "0", "N", "1", nullptr, DebugInfo());
    result.inner = &builder.begin_for("j", "0", "M", "1", DebugInfo());
    builder.add_assignment("A(i*M + j)", "2*A(i*M + j)", DebugInfo());
    builder.end_for();
    builder.end_map();
    result.program = builder.move();
    return result;
}

TEST(PyTransformations, ApplyTestsFirstAndTryApplyAnswersWithoutRaising) {
    Nest n = nest();
    PyStructuredKRELBuilder builder(*n.program);
    PyAnalysisManager manager(*n.program);
    const std::string before = n.program->to_json();
    // Applied untested, a tile size of 0 would build a loop that never ends.
    LoopTiling endless(*n.outer, 0);
    EXPECT_FALSE(krel::python::can_apply_transformation(endless, builder, manager));
    EXPECT_EQ(thrown_message<InvalidTransformationException>(
                  [&] { krel::python::apply_transformation(endless, builder, manager); }),
              "Transformation LoopTiling cannot be applied.");
    EXPECT_FALSE(krel::python::try_apply_transformation(endless, builder, manager));
    EXPECT_EQ(n.program->to_json(), before);

    const std::uint64_t revision = n.program->watch()->revision();
    LoopTiling tiling(*n.outer, 4);
    krel::python::apply_transformation(tiling, builder, manager);
    EXPECT_NE(n.program->to_json(), before);
    // Views and managers of the program learn of the change.
    EXPECT_GT(n.program->watch()->revision(), revision);
}

TEST(PyTransformations, TextsAreCompactWithSortedKeys) {
    Nest n = nest();
    LoopTiling tiling(*n.outer, 4);
    const std::string text = krel::python::transformation_json(tiling);
    EXPECT_EQ(text.rfind(R"({"parameters":{"tile_size":4},"subgraph":{"0":{)", 0), 0u) << text;
    // Spaces appear only inside the node's expression texts, never as separators.
    EXPECT_EQ(text, json::parse(text).dump());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"(},"transformation_type":"LoopTiling"})")) << text;
    EXPECT_EQ(krel::python::compact_json(json{{"b", "é"}, {"a", {1, 2}}}), "{\"a\":[1,2],\"b\":\"é\"}");
}

TEST(PyTransformations, TheRecordersHistoryTextReplaysOnAnotherBuildOfTheProgram) {
    Nest recorded = nest();
    Nest fresh = nest();
    PyStructuredKRELBuilder builder(*recorded.program);
    PyAnalysisManager manager(*recorded.program);
    Recorder recorder;
    EXPECT_EQ(krel::python::recorder_repr(recorder), "<Recorder transformations=0>");
    EXPECT_EQ(krel::python::compact_json(recorder.history()), "[]");

    LoopTiling refused(*recorded.outer, 1);
    EXPECT_FALSE(krel::python::record_transformation(recorder, refused, builder, manager, true));
    EXPECT_THROW(krel::python::record_transformation(recorder, refused, builder, manager, false),
                 InvalidTransformationException);
    LoopInterchange interchange(*recorded.outer, *recorded.inner);
    ASSERT_TRUE(krel::python::record_transformation(recorder, interchange, builder, manager, false));
    // The interchange replaced both loops: the outer one is found anew.
    auto* outermost = static_cast<scf::StructuredLoop*>(manager.loop_analysis().outermost_loops().at(0));
    LoopTiling tiling(*outermost, 4);
    ASSERT_TRUE(krel::python::record_transformation(recorder, tiling, builder, manager, false));
    EXPECT_EQ(krel::python::recorder_repr(recorder), "<Recorder transformations=2>");
    const std::string history = krel::python::compact_json(recorder.history());
    EXPECT_EQ(json::parse(history)[0]["transformation_type"], "LoopInterchange");
    EXPECT_EQ(json::parse(history)[1]["transformation_type"], "LoopTiling");

    PyStructuredKRELBuilder fresh_builder(*fresh.program);
    PyAnalysisManager fresh_manager(*fresh.program);
    const std::uint64_t revision = fresh.program->watch()->revision();
    PyReplayer().apply(fresh_builder, fresh_manager, history);
    EXPECT_EQ(fresh.program->to_json(), recorded.program->to_json());
    EXPECT_GT(fresh.program->watch()->revision(), revision);
}

TEST(PyTransformations, AManagerOfAnotherProgramAndABadTextAreRefusedBeforeAnyChange) {
    Nest n = nest();
    Nest other = nest();
    PyStructuredKRELBuilder builder(*n.program);
    PyAnalysisManager foreign(*other.program);
    const std::string before = n.program->to_json();
    LoopTiling tiling(*n.outer, 4);
    const std::string refusal =
        "The analysis manager belongs to another program than the builder (nest, nest)";
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { krel::python::apply_transformation(tiling, builder, foreign); }),
              refusal);
    Recorder recorder;
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { krel::python::record_transformation(recorder, tiling, builder, foreign, false); }),
              refusal);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { PyReplayer().apply(builder, foreign, "[]"); }),
              refusal);
    EXPECT_EQ(recorder.history(), json::array());

    PyAnalysisManager manager(*n.program);
    EXPECT_EQ(thrown_message<json::parse_error>([&] {
                  PyReplayer().apply(builder, manager, "[] []");
              }).find("[json.exception.parse_error.101]"),
              0u);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { PyReplayer().apply(builder, manager, "{}"); }),
              "Transformation data must be an array.");
    EXPECT_EQ(n.program->to_json(), before);
}

// A tiling for Python on the inner loop, whose interchange with the outer one replaces both: every call
// that would read the loop refuses by its id, also through the recorder, and so does a call with the
// builder of another build of the program, where the same id names another loop.
TEST(PyTransformations, ATransformationForPythonRefusesNodesThatAreGone) {
    Nest n = nest();
    Nest other = nest();
    PyStructuredKRELBuilder builder(*n.program);
    PyAnalysisManager manager(*n.program);
    PythonTransformation<LoopTiling> foreign_use(*n.outer, 4);
    foreign_use.add_node(n.program->watch(), *n.outer);
    PyStructuredKRELBuilder other_builder(*other.program);
    PyAnalysisManager other_manager(*other.program);
    const std::string outer_gone =
        "Element with ID " + std::to_string(n.outer->element_id()) + " is no longer in the program.";
    EXPECT_EQ(thrown_message<InvalidTransformationException>(
                  [&] { krel::python::can_apply_transformation(foreign_use, other_builder, other_manager); }),
              outer_gone);

    PythonTransformation<LoopTiling> tiling(*n.inner, 2);
    tiling.add_node(n.program->watch(), *n.inner);
    const std::string inner_gone =
        "Element with ID " + std::to_string(n.inner->element_id()) + " is no longer in the program.";
    LoopInterchange interchange(*n.outer, *n.inner);
    krel::python::apply_transformation(interchange, builder, manager);
    const std::string after = n.program->to_json();
    Recorder recorder;
    EXPECT_EQ(thrown_message<InvalidTransformationException>(
                  [&] { krel::python::can_apply_transformation(tiling, builder, manager); }),
              inner_gone);
    EXPECT_EQ(thrown_message<InvalidTransformationException>(
                  [&] { krel::python::apply_transformation(tiling, builder, manager); }),
              inner_gone);
    EXPECT_EQ(thrown_message<InvalidTransformationException>(
                  [&] { krel::python::record_transformation(recorder, tiling, builder, manager, true); }),
              inner_gone);
    EXPECT_EQ(
        thrown_message<InvalidTransformationException>([&] { krel::python::transformation_json(tiling); }),
        inner_gone);
    EXPECT_EQ(recorder.history(), json::array());
    EXPECT_EQ(n.program->to_json(), after);
}

// The loops an apply created are handed out while they last; a later rewrite that replaced one makes
// the accessor refuse rather than hand out a freed loop.
TEST(PyTransformations, AResultLoopIsCheckedBeforeItIsHandedOut) {
    Nest n = nest();
    PyStructuredKRELBuilder builder(*n.program);
    PyAnalysisManager manager(*n.program);
    PythonTransformation<LoopTiling> tiling(*n.inner, 2);
    tiling.add_node(n.program->watch(), *n.inner);
    tiling.set_results_of([](const krel::transformations::Transformation& applied) {
        const auto& self = static_cast<const LoopTiling&>(applied);
        return std::vector<const krel::Element*>{self.inner_loop(), self.outer_loop()};
    });
    krel::python::apply_transformation(tiling, builder, manager);
    scf::StructuredLoop* tile_loop = tiling.outer_loop();
    EXPECT_EQ(&tiling.checked_result(tile_loop, tiling.name()), tile_loop);
    const std::string gone =
        "Element with ID " + std::to_string(tile_loop->element_id()) + " is no longer in the program.";
    LoopInterchange interchange(*n.outer, *tile_loop);
    krel::python::apply_transformation(interchange, builder, manager);
    EXPECT_EQ(thrown_message<InvalidTransformationException>(
                  [&] { tiling.checked_result(tiling.outer_loop(), tiling.name()); }),
              gone);
}

// Open scopes whose loops a transformation through the builder replaced: the builder refuses every use
// of its scope stack instead of adding to a freed sequence.
TEST(PyTransformations, AnOpenScopeThatARewriteRemovedIsRefused) {
    PyStructuredKRELBuilder builder("open");
    const krel::types::Scalar int64(PrimitiveType::Int64);
    builder.add_container("N", int64, true);
    builder.add_container("A", krel::types::Pointer(krel::types::Scalar(PrimitiveType::Double)), true);
    builder.add_container("i", int64, false);
    builder.add_container("j", int64, false);
    scf::For& outer = builder.begin_for("i", "0", "N", "1", DebugInfo());
    scf::For& inner = builder.begin_for("j", "0", "N", "1", DebugInfo());
    builder.add_assignment("A(i*N + j)", "2*A(i*N + j)", DebugInfo());
    const std::string message = "StructuredKRELBuilder: the open scope of For #" +
                                std::to_string(outer.element_id()) +
                                " is no longer part of its program (a transformation, a replay or a pass "
                                "removed it); no statement can go there";
    PyAnalysisManager manager(builder);
    LoopInterchange interchange(outer, inner);
    krel::python::apply_transformation(interchange, builder, manager);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { builder.add_block(DebugInfo()); }), message);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { builder.end_for(); }), message);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { builder.begin_else(DebugInfo()); }), message);
}

}  // namespace
}  // namespace py_transformations_test
