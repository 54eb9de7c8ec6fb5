// The interface every transformation shares: the exceptions, the report consumer's forwarding,
// try_apply, the description's three members and its reading back, with the error table of from_json,
// missing members, wrong JSON types and expression parameters that name no container.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/transformations/loop_condition_normalize.h"
#include "krel/transformations/loop_indvar_finalize.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/loop_unit_stride.h"
#include "krel/transformations/multi_level_tiling.h"
#include "krel/transformations/pass_report_consumer.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"
#include "krel/transformations/vectorize_transform.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::interface_checks {
namespace {

using nlohmann::json;

TEST(TransformationExceptions, CarryTheirMessageAndAStackTrace) {
    // Built but never thrown, this object shows that the constructor alone keeps the message, even
    // an empty one.
    const InvalidTransformationDescriptionException empty("");
    EXPECT_STREQ(empty.what(), "");
    try {
        throw InvalidTransformationDescriptionException("Unknown transformation: Foo");
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "Unknown transformation: Foo");
        // The exception is caught as std::exception, so the trace must be found through the base
        // reference, without the handler knowing the concrete type.
        EXPECT_NE(recorded_stack_trace(caught), nullptr);
    }
    try {
        throw InvalidTransformationException("Transformation LoopRotate cannot be applied.");
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "Transformation LoopRotate cannot be applied.");
        EXPECT_NE(recorded_stack_trace(caught), nullptr);
    }
}

// Counts the calls try_apply makes, and shows the consumer it was given.
class Probe : public Transformation {
public:
    // The answer to the test is fixed at construction, so a test case decides beforehand whether
    // try_apply may go on to apply.
    explicit Probe(bool applicable) : applicable_(applicable) {}
    std::string name() const override { return "Probe"; }
    bool can_be_applied(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) override {
        ++tests;
        return applicable_;
    }
    void apply(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) override { ++applications; }
    void to_json(json& j) const override { j["transformation_type"] = name(); }
    // Reads the member inherited from Transformation, which set_report is expected to fill; Probe
    // keeps no consumer of its own.
    PassReportConsumer* consumer() const { return report; }

    int tests = 0;
    int applications = 0;

private:
    bool applicable_;
};

TEST(TransformationInterface, ReportsForwardTheTransformationsName) {
    // Declared before the probe and so destroyed after it: the probe is handed the address of this
    // object.
    RecordingConsumer consumer;
    Probe probe(true);
    EXPECT_EQ(probe.consumer(), nullptr);
    probe.set_report(&consumer);
    EXPECT_EQ(probe.consumer(), &consumer);
    // The calls go through a base reference because an override in a derived class hides base
    // overloads of the same name. Through the base, the overloads taking a transformation pointer
    // are found, and the recorder then shows which name they passed on.
    PassReportConsumer& base = consumer;
    base.transform_impossible(&probe, "no constant stride");
    base.transform_possible(&probe);
    base.transform_applied(&probe);
    EXPECT_EQ(consumer.reports, (std::vector<std::string>{"impossible Probe: no constant stride",
                                                          "possible Probe", "applied Probe null"}));
    probe.set_report(nullptr);
    EXPECT_EQ(probe.consumer(), nullptr);
}

TEST(TransformationInterface, TryApplyAppliesOnlyAfterAPassingTest) {
    LoopProgram program;
    // Each round makes a fresh Probe, so both counters start at 0. With false the expected counts
    // are one test and no application, with true one and one; a second test inside try_apply would
    // fail here too.
    for (const bool applicable : {false, true}) {
        Probe probe(applicable);
        EXPECT_EQ(probe.try_apply(program.builder(), program.manager()), applicable);
        EXPECT_EQ(probe.tests, 1);
        EXPECT_EQ(probe.applications, applicable ? 1 : 0);
    }

    // On real IR: a refusal leaves the function's JSON as it was, an accepted rotation rewrites it.
    scf::For& ascending = program.add_for("i", "0", "i < N", "i + 1");
    scf::For& descending = program.add_for("j", "N", "0 < j", "j - 1");
    // Taken after both loops were added, so a later difference can only come from a rewrite and
    // not from building the program. The ascending loop starts at 0 and steps by +1, which
    // rotation refuses; the descending one runs from N to 1 and is accepted.
    const std::string before = program.json();
    LoopRotate refused(ascending);
    EXPECT_FALSE(refused.try_apply(program.builder(), program.manager()));
    EXPECT_EQ(program.json(), before);
    LoopRotate accepted(descending);
    EXPECT_TRUE(accepted.try_apply(program.builder(), program.manager()));
    EXPECT_NE(program.json(), before);
}

// The description of each class of this folder for the loop, by its constructor.
struct DescribedClass {
    const char* name;
    // Both functions trade in JSON rather than in transformation objects, which lets classes
    // without a common from_json share one table. The loop passed to describe must belong to the
    // program whose builder is later passed to rebuild, since the description refers to it by
    // element id.
    std::function<json(scf::StructuredLoop&)> describe;
    std::function<json(builder::StructuredKRELBuilder&, const json&)> rebuild;
    // The row of the error table: the exception, and the message's prefix and wrong-kind ending.
    ElementErrors errors;
};

// The row of class T, made for a loop by `make` (a later item adds one line per class).
template <class T>
DescribedClass described(const char* name, std::function<T(scf::StructuredLoop&)> make,
                         ElementErrors errors) {
    // `make` is captured by value because the row outlives this call. T needs a to_json and a
    // static from_json taking the builder and the description.
    return {name,
            [make](scf::StructuredLoop& loop) {
                json j;
                make(loop).to_json(j);
                return j;
            },
            [](builder::StructuredKRELBuilder& b, const json& j) {
                json out;
                // The rebuilt object is written out again at once, so a caller can compare
                // descriptions instead of objects. When from_json throws, the exception passes
                // through to the caller, which the error tests rely on.
                T::from_json(b, j).to_json(out);
                return out;
            },
            std::move(errors)};
}

// The tests that loop over this table cover a new class as soon as it has a row here. The
// arguments are chosen per class: an offset using the container N, a tile size of 32, and the pair
// 64 and 16.
std::vector<DescribedClass> described_classes() {
    return {
        described<LoopRotate>(
            "LoopRotate", [](scf::StructuredLoop& loop) { return LoopRotate(loop); },
            kRuntimeErrorStructuredLoop),
        described<LoopShift>(
            "LoopShift", [](scf::StructuredLoop& loop) { return LoopShift(loop, e("N + 1")); },
            kRuntimeErrorStructuredLoop),
        described<LoopUnitStride>(
            "LoopUnitStride", [](scf::StructuredLoop& loop) { return LoopUnitStride(loop); },
            kLoopUnitStrideErrors),
        described<LoopConditionNormalize>(
            "LoopConditionNormalize", [](scf::StructuredLoop& loop) { return LoopConditionNormalize(loop); },
            kRuntimeErrorStructuredLoop),
        described<LoopIndvarFinalize>(
            "LoopIndvarFinalize", [](scf::StructuredLoop& loop) { return LoopIndvarFinalize(loop); },
            kLoopIndvarFinalizeErrors),
        described<LoopTiling>(
            "LoopTiling", [](scf::StructuredLoop& loop) { return LoopTiling(loop, 32); },
            kDescriptionErrorStructuredLoop),
        described<MultiLevelTiling>(
            "MultiLevelTiling", [](scf::StructuredLoop& loop) { return MultiLevelTiling(loop, 64, 16); },
            kDescriptionErrorStructuredLoop),
        described<VectorizeTransform>(
            "VectorizeTransform", [](scf::StructuredLoop& loop) { return VectorizeTransform(loop); },
            kDescriptionErrorStructuredLoop),
    };
}

// The message of what `rebuild` threw, and whether it had the row's exception type.
std::pair<std::string, bool> failure(const std::function<void()>& rebuild, DescriptionErrorType type) {
    // Handlers are tried in order, so the two specific types stand before std::runtime_error;
    // behind it, a type derived from it would be reported as a plain runtime error. An exception
    // that matches none of the three leaves this function and fails the test.
    try {
        rebuild();
    } catch (const InvalidTransformationDescriptionException& error) {
        return {error.what(), type == DescriptionErrorType::description};
    } catch (const InvalidKRELException& error) {
        return {error.what(), type == DescriptionErrorType::invalid_krel};
    } catch (const std::runtime_error& error) {
        return {error.what(), type == DescriptionErrorType::runtime_error};
    }
    // False for each expected type, so a rebuild that wrongly succeeds fails the type check as
    // well as the message check.
    return {"nothing thrown", false};
}

TEST(TransformationDescription, ToJsonThenFromJsonKeepsNameIdsAndParameters) {
    for (const DescribedClass& described : described_classes()) {
        SCOPED_TRACE(described.name);
        LoopProgram program;
        scf::For& loop = program.add_for("i", "0", "i < N", "i + 2");
        const json description = described.describe(loop);
        // nlohmann keeps object members in key order.
        EXPECT_EQ(description.dump().substr(0, 14), "{\"parameters\":");
        EXPECT_EQ(description["transformation_type"], described.name);
        EXPECT_EQ(description["subgraph"]["0"]["element_id"], loop.element_id());
        // The three are parameters, subgraph and transformation_type; an extra member would fail
        // here even if from_json ignored it.
        EXPECT_EQ(description.size(), 3U);
        EXPECT_EQ(described.rebuild(program.builder(), description), description);
    }
    LoopProgram program;
    json shift;
    LoopShift(program.add_for("i", "0", "i < N", "i + 1"), e("1 + N")).to_json(shift);
    // The offset is stored as text, so this pins the printed spelling as well as the value: "N +
    // 1" would fail the comparison.
    EXPECT_EQ(shift["parameters"], json({{"offset", "1 + N"}}));
    json rotate;
    LoopRotate(program.add_for("j", "N", "0 < j", "j - 1")).to_json(rotate);
    // A class without parameters still writes the member, as an empty object; a null or a missing
    // member would not compare equal.
    EXPECT_EQ(rotate["parameters"], json::object());
}

TEST(TransformationDescription, MissingAndWrongElementsFailWithTheClassesRow) {
    for (const DescribedClass& described : described_classes()) {
        SCOPED_TRACE(described.name);
        LoopProgram program;
        scf::For& loop = program.add_for("i", "0", "i < N", "i + 2");
        // A block is a real element of the program but no loop, so its id is found by the lookup
        // and fails only at the check of the kind.
        scf::Block& block = program.builder().add_block(program.root());
        const json description = described.describe(loop);
        const std::string json_before = program.json();

        json missing = description;
        // This id must belong to no element of the small program, or the case would test the wrong
        // kind instead of the failed lookup.
        missing["subgraph"]["0"]["element_id"] = 4711;
        const auto [not_found, not_found_type] =
            failure([&] { described.rebuild(program.builder(), missing); }, described.errors.type);
        const std::string element = described.errors.names_id ? "Element with ID 4711" : "Element";
        // The row is joined as prefix, element and ending. For LoopIndvarFinalize, whose row names
        // no id, that gives "LoopIndvarFinalize: Element not found"; for LoopConditionNormalize,
        // whose row does, "Element with ID 4711 not found."
        EXPECT_EQ(not_found, described.errors.prefix + element + described.errors.not_found);
        EXPECT_TRUE(not_found_type);

        json wrong = description;
        wrong["subgraph"]["0"]["element_id"] = block.element_id();
        const auto [wrong_kind, wrong_kind_type] =
            failure([&] { described.rebuild(program.builder(), wrong); }, described.errors.type);
        const std::string named =
            described.errors.names_id ? "Element with ID " + std::to_string(block.element_id()) : "Element";
        EXPECT_EQ(wrong_kind, described.errors.prefix + named + described.errors.wrong_kind);
        EXPECT_TRUE(wrong_kind_type);
        // Compared after both failures: a refused description must leave the function as it was.
        EXPECT_EQ(program.json(), json_before);
    }
}

TEST(TransformationDescription, MissingMembersAreRefusedByClassAndKey) {
    for (const DescribedClass& described : described_classes()) {
        SCOPED_TRACE(described.name);
        LoopProgram program;
        const json description = described.describe(program.add_for("i", "0", "i < N", "i + 2"));
        // Pairs of the key taken out and the description without it. LoopRotate, with empty
        // parameters, gives three cases; LoopShift gives five: subgraph, 0, element_id, parameters
        // and offset.
        std::vector<std::pair<std::string, json>> cases;
        json no_subgraph = description;
        no_subgraph.erase("subgraph");
        cases.emplace_back("subgraph", no_subgraph);
        json no_slot = description;
        no_slot["subgraph"].erase("0");
        cases.emplace_back("0", no_slot);
        json no_id = description;
        no_id["subgraph"]["0"].erase("element_id");
        cases.emplace_back("element_id", no_id);
        // Every parameter is needed: none of these classes has a default.
        if (!description["parameters"].empty()) {
            json no_parameters = description;
            no_parameters.erase("parameters");
            cases.emplace_back("parameters", no_parameters);
        }
        for (const auto& [key, value] : description["parameters"].items()) {
            // The key is erased from a copy, so the loop over the original's parameters keeps
            // valid iterators and each case lacks exactly one member.
            json no_key = description;
            no_key["parameters"].erase(key);
            cases.emplace_back(key, no_key);
        }
        for (const auto& [key, broken] : cases) {
            try {
                // A missing member gives the same exception type and wording for each class in the
                // table, unlike a missing element, whose type and message follow the class's row.
                // Other exception types are not caught here and fail the test.
                described.rebuild(program.builder(), broken);
                ADD_FAILURE() << "no error without " << key;
            } catch (const InvalidTransformationDescriptionException& error) {
                EXPECT_EQ(error.what(),
                          std::string(described.name) + ": description has no member \"" + key + "\"");
            }
        }
    }
}

// The JSON library's message for the broken description, "" when nothing was thrown.
std::string type_error(const std::function<void()>& rebuild) {
    try {
        rebuild();
    } catch (const json::type_error& error) {
        return error.what();
    }
    // The callers search the result for a phrase, so an empty text makes them fail when nothing
    // was thrown.
    return "";
}

TEST(TransformationDescription, WrongJsonTypesKeepTheLibrarysTypeError) {
    LoopProgram program;
    scf::For& loop = program.add_for("i", "0", "i < N", "i + 1");
    json description;
    LoopShift(loop, e("N")).to_json(description);
    auto& b = program.builder();
    const auto rebuild = [&](const json& j) {
        // The closure runs after this lambda has returned, so it copies the JSON; the builder is
        // held by reference and lives in the program, which outlasts it.
        return [&b, j] {
            LoopShift::from_json(b, j);
        };
    };

    json id_text = description;
    // Digits in a string are still a string: the id is not converted, and the library's own error
    // comes through.
    id_text["subgraph"]["0"]["element_id"] = "7";
    EXPECT_NE(type_error(rebuild(id_text)).find("type must be number, but is string"), std::string::npos);
    json subgraph_array = description;
    subgraph_array["subgraph"] = json::array({1, 2});
    EXPECT_NE(
        type_error(rebuild(subgraph_array)).find("cannot use operator[] with a string argument with array"),
        std::string::npos);
    json node_null = description;
    node_null["subgraph"]["0"] = nullptr;
    // The library's operator[] refuses a null value only on a const json; on a mutable one it
    // would turn the null into an object and insert the key.
    EXPECT_NE(type_error(rebuild(node_null)).find("cannot use operator[] with a string argument with null"),
              std::string::npos);
    // The offset's type is tested before the element is looked up.
    json offset_number = description;
    // Two faults at once show the order of the checks. Were the element looked up first, the error
    // for id 4711 would be thrown instead, which type_error does not catch.
    offset_number["parameters"]["offset"] = 1;
    offset_number["subgraph"]["0"]["element_id"] = 4711;
    EXPECT_NE(type_error(rebuild(offset_number)).find("type must be string, but is number"),
              std::string::npos);
    // An array at the top is a type error from the library, not a missing member: the "has no
    // member" message is for objects that lack a key.
    json not_an_object = json::array();
    EXPECT_NE(type_error([&] {
                  LoopRotate::from_json(b, not_an_object);
              }).find("cannot use operator[] with a string argument with array"),
              std::string::npos);
}

TEST(TransformationDescription, TheRowsOfConditionNormalisationAndFinalisationReadAsWritten) {
    LoopProgram program;
    scf::For& loop = program.add_for("i", "0", "i < N", "i + 1");
    scf::Block& block = program.builder().add_block(program.root());
    json description;
    // One description serves both classes below. LoopConditionNormalize reads it although it was
    // written by LoopIndvarFinalize and gets as far as the element lookup, so from_json does not
    // refuse a foreign transformation_type.
    LoopIndvarFinalize(loop).to_json(description);
    const auto message = [&](const std::function<void()>& rebuild) -> std::string {
        try {
            rebuild();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "nothing thrown";
    };
    json missing = description;
    missing["subgraph"]["0"]["element_id"] = 4711;
    json wrong = description;
    wrong["subgraph"]["0"]["element_id"] = block.element_id();
    auto& b = program.builder();
    // The messages are spelled out here instead of being joined from the rows, so a changed row
    // constant is noticed; the table test would change along with it.
    EXPECT_EQ(message([&] { LoopIndvarFinalize::from_json(b, missing); }),
              "LoopIndvarFinalize: Element not found");
    EXPECT_EQ(message([&] { LoopIndvarFinalize::from_json(b, wrong); }),
              "LoopIndvarFinalize: Element is not a loop");
    EXPECT_EQ(message([&] { LoopConditionNormalize::from_json(b, missing); }),
              "Element with ID 4711 not found.");
    EXPECT_EQ(message([&] { LoopConditionNormalize::from_json(b, wrong); }),
              "Element with ID " + std::to_string(block.element_id()) + " is not a StructuredLoop.");
}

TEST(TransformationDescription, AnElementIdWithAFractionOrASignIsRefused) {
    LoopProgram program;
    scf::For& loop = program.add_for("i", "0", "i < N", "i + 1");
    json description;
    LoopRotate(loop).to_json(description);
    // 3.7 read as an integer would name element 3.
    for (const json& id : {json(static_cast<double>(loop.element_id()) + 0.7), json(-1), json(3.0)}) {
        SCOPED_TRACE(id.dump());
        json broken = description;
        broken["subgraph"]["0"]["element_id"] = id;
        try {
            LoopRotate::from_json(program.builder(), broken);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidTransformationDescriptionException& error) {
            EXPECT_EQ(error.what(), "LoopRotate: element_id is not an unsigned integer: " + id.dump());
        }
    }
    json signed_but_positive = description;
    // nlohmann keeps signed and unsigned integers as different types, and a signed C++ value is
    // stored as signed. Such an id is accepted as long as it is not negative.
    signed_but_positive["subgraph"]["0"]["element_id"] = static_cast<std::int64_t>(loop.element_id());
    json rebuilt;
    LoopRotate::from_json(program.builder(), signed_but_positive).to_json(rebuilt);
    EXPECT_EQ(rebuilt, description);
}

TEST(TransformationDescription, ExpressionParametersNameOnlyContainersAndMustParse) {
    LoopProgram program;
    scf::For& loop = program.add_for("i", "0", "i < N", "i + 1");
    json description;
    LoopShift(loop, e("N")).to_json(description);
    const auto with_offset = [&](const std::string& text) {
        json j = description;
        j["parameters"]["offset"] = text;
        return j;
    };
    // Compared as expressions and not as text, so the order in which the terms are printed does
    // not matter.
    EXPECT_TRUE(
        sym::eq(LoopShift::from_json(program.builder(), with_offset("2*N - M")).offset(), e("2*N - M")));
    const std::string before = program.json();
    try {
        LoopShift::from_json(program.builder(), with_offset("N + undeclared"));
        ADD_FAILURE() << "an unknown symbol was accepted";
    } catch (const InvalidTransformationDescriptionException& error) {
        // Only the unknown symbol is named; N, which is a container, is not listed.
        EXPECT_STREQ(error.what(), "LoopShift: offset names no container: undeclared");
    }
    // None of these texts is a complete expression: an operator without its right side, an
    // unmatched parenthesis, nothing at all, and more text after a line break. Only that something
    // derived from std::exception is thrown is checked, not its type or message.
    for (const char* hostile : {"1 +", "N); system(\"x\"", "", "N\n#include <x>"}) {
        SCOPED_TRACE(hostile);
        EXPECT_THROW(LoopShift::from_json(program.builder(), with_offset(hostile)), std::exception);
    }
    EXPECT_EQ(program.json(), before);
}

TEST(TransformationDescription, WritingFillsANullValueAndKeepsTheNodesSubtree) {
    LoopProgram program;
    scf::For& loop = program.add_for("i", "0", "i < N", "i + 1");
    // Gives the loop a body, so the comparison below covers a child element and not just the
    // loop's own members.
    program.assign(loop.root(), "v", "i");
    json j = nullptr;
    LoopUnitStride(loop).to_json(j);
    // An assertion that stops the test, because indexing a value that is not an object below would
    // be meaningless.
    ASSERT_TRUE(j.is_object());
    json node;
    serializer::JSONSerializer().serialize_node(node, loop);
    // Slot "0" holds the loop's whole serialized node, equal to what the serializer writes for it,
    // and not the element id alone.
    EXPECT_EQ(j["subgraph"]["0"], node);
}

}  // namespace
}  // namespace krel::transformations::testing::interface_checks
