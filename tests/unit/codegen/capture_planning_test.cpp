// Which regions a capture plan takes and how it numbers, flags and sizes their arguments; the regions it
// takes with an empty map (nothing of them can be dumped soundly) and the log line of a planned region.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::codegen::capture_planning_test {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using symbolic::parse;
using symbolic::symbol;

const types::Scalar kInt64(types::PrimitiveType::Int64);
const types::Scalar kDouble(types::PrimitiveType::Double);
const types::Scalar kFloat(types::PrimitiveType::Float);

// "in out idx ext scalar type size", one word per field, the size expanded.
std::string describe(const CaptureVarPlan& plan) {
    return std::string(plan.capture_input ? "in" : "-") + " " + (plan.capture_output ? "out" : "-") + " " +
           std::to_string(plan.arg_idx) + " " + (plan.is_external ? "ext" : "-") + " " +
           (plan.is_scalar ? "scalar" : "-") + " " + std::to_string(static_cast<int>(plan.inner_type)) + " " +
           symbolic::expand(plan.size)->__str__();
}

std::map<std::string, std::string> describe(const ArgCapturePlan::ArgumentMap& arguments) {
    std::map<std::string, std::string> result;
    for (const auto& [name, plan] : arguments) {
        result[name] = describe(plan);
    }
    return result;
}

std::string expanded(const std::string& text) {
    return symbolic::expand(parse(text))->__str__();
}

// Public, for the table of cases that adds to the loop body.
class CapturePlanning : public ::testing::Test {
public:
    CapturePlanning() {
        // Declared out of name order, so that the numbering cannot follow the declarations.
        builder_.add_container("z", types::Pointer(kDouble), true);
        builder_.add_container("N", kInt64, true);
        builder_.add_container("a", types::Pointer(kFloat), true);
        builder_.add_container("s", kDouble, true);
        builder_.add_external("g", kDouble, LinkageType_External);
        for (const char* local : {"i", "j", "k", "t"}) {
            builder_.add_container(
                local, std::string(local) == "t" ? static_cast<const types::IType&>(kDouble) : kInt64);
        }
    }

    scf::For& loop(scf::Sequence& parent, const std::string& index, const std::string& bound) {
        return builder_.add_for(parent, symbol(index), symbolic::Lt(symbol(index), parse(bound)), parse("0"),
                                parse(index + " + 1"));
    }
    void compute(scf::Sequence& parent, df::TaskletCode code, const std::string& dst,
                 const std::string& dst_index,
                 const std::vector<std::pair<std::string, std::string>>& sources) {
        krel::testing::add_computation(builder_, parent, code, dst, dst_index, sources);
    }

    // The plan of one region, with what it printed.
    ArgCapturePlan::ArgumentMap plan_of(scf::ControlFlowNode& node, std::string& printed) {
        analysis::AnalysisManager manager(function());
        ::testing::internal::CaptureStdout();
        ArgCapturePlan::ArgumentMap plan = ArgCapturePlan::create_capture_plan(function(), manager, node);
        printed = ::testing::internal::GetCapturedStdout();
        return plan;
    }

    StructuredKREL& function() { return builder_.subject(); }

    builder::StructuredKRELBuilder builder_{"kernel", FunctionType_CPU, kInt64};
};

// z[i] = a[i] + s, t = z[i] + g: z is written, the rest only read; the scalars and the external pass by
// address; the numbers follow byte order of the names (upper case first), not the declarations.
TEST_F(CapturePlanning, ArgumentsNumberedInNameOrderWithTheirFlagsTypesAndSizes) {
    auto& nest = loop(function().root(), "i", "N");
    compute(nest.root(), df::TaskletCode::fp_add, "z", "i", {{"a", "i"}, {"s", ""}});
    compute(nest.root(), df::TaskletCode::fp_add, "t", "", {{"z", "i"}, {"g", ""}});

    std::string printed;
    const std::map<std::string, std::string> expected = {
        {"N", "in - 0 - scalar 5 8"},
        {"a", "in - 1 - - 14 " + expanded("4*N")},
        {"g", "in - 2 ext scalar 15 8"},
        {"s", "in - 3 - scalar 15 8"},
        {"z", "in out 4 - - 15 " + expanded("8*N")},
    };
    EXPECT_EQ(describe(plan_of(nest, printed)), expected);
    EXPECT_EQ(printed, "Created capture plan for 5 arguments.\n");
}

// Each row makes one argument of an otherwise plannable loop impossible to dump; the whole region is
// then dropped without a log line, although its other arguments could have been planned.
TEST_F(CapturePlanning, ARegionWithOneArgumentThatCannotBeDumpedGetsNothing) {
    builder_.add_container("opaque", types::Pointer(), true);
    builder_.add_container("Q", types::Pointer(kDouble), true);

    struct Case {
        const char* what;
        // Adds the offending use to the loop body.
        void (*add)(CapturePlanning&, scf::Sequence&);
    };
    const Case cases[] = {
        {"a pointer whose uses disagree on its element type",
         [](CapturePlanning& t, scf::Sequence& body) {
             for (const types::Scalar* element : {&kDouble, &kFloat}) {
                 scf::Block& block = t.builder_.add_block(body);
                 df::Tasklet& tasklet = t.builder_.add_tasklet(block, df::TaskletCode::assign, "out", {"in"});
                 t.builder_.add_computational_memlet(block, t.builder_.add_access(block, "opaque"), tasklet,
                                                     "in", {parse("i")}, types::Pointer(*element));
                 t.builder_.add_computational_memlet(block, tasklet, "out", t.builder_.add_access(block, "t"),
                                                     {});
             }
         }},
        {"an index that splits into no dimensions, so no size",
         [](CapturePlanning& t, scf::Sequence& body) {
             t.compute(body, df::TaskletCode::assign, "t", "", {{"Q", "i*N + i + 1"}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& nest = loop(function().root(), "i", "N");
        compute(nest.root(), df::TaskletCode::fp_add, "z", "i", {{"a", "i"}, {"s", ""}});
        c.add(*this, nest.root());
        std::string printed;
        EXPECT_TRUE(plan_of(nest, printed).empty());
        EXPECT_EQ(printed, "");
    }
}

// An argument whose innermost element is a structure has no element type to dump, and one without a
// type has nothing to dump at all; a refused argument leaves the plan as it was.
TEST_F(CapturePlanning, OneArgumentIsRefusedWithoutATypeOrAPrimitiveElement) {
    builder_.add_structure("Point", false).add_member(kDouble);
    builder_.add_container("points", types::Pointer(types::Structure("Point")), true);
    builder_.add_container("opaque", types::Pointer(), true);
    auto& nest = loop(function().root(), "i", "N");
    scf::Block& block = builder_.add_block(nest.root());
    df::Tasklet& tasklet = builder_.add_tasklet(block, df::TaskletCode::assign, "out", {"in"});
    builder_.add_computational_memlet(block, builder_.add_access(block, "points"), tasklet, "in",
                                      {parse("i"), parse("0")});
    builder_.add_computational_memlet(block, tasklet, "out", builder_.add_access(block, "t"), {});

    analysis::AnalysisManager manager(function());
    const analysis::RegionArgument argument{true, true, false, false, true};
    for (const char* name : {"points", "opaque"}) {
        SCOPED_TRACE(name);
        ArgCapturePlan::ArgumentMap plan;
        EXPECT_FALSE(
            ArgCapturePlan::add_capture_plan(function(), manager, nest, name, argument, 0, false, plan));
        EXPECT_TRUE(plan.empty());
    }
    std::string printed;
    EXPECT_TRUE(plan_of(nest, printed).empty());
    EXPECT_EQ(printed, "");
}

TEST_F(CapturePlanning, ARegionWithoutArgumentsIsPlannedEmpty) {
    auto& nest = loop(function().root(), "i", "10");
    compute(nest.root(), df::TaskletCode::assign, "t", "", {{"t", ""}});
    std::string printed;
    EXPECT_TRUE(plan_of(nest, printed).empty());
    // t is a transient used only inside: a local, not an argument.
    EXPECT_EQ(printed, "Created capture plan for 0 arguments.\n");
}

// Outermost loops only, each with its own map, also a loop without arguments; root() takes the body.
TEST_F(CapturePlanning, RegionsOfTheFactories) {
    auto& first = loop(function().root(), "i", "N");
    auto& inner = loop(first.root(), "j", "N");
    compute(inner.root(), df::TaskletCode::fp_add, "z", "j", {{"a", "j"}, {"s", ""}});
    auto& second = loop(function().root(), "k", "3");
    compute(second.root(), df::TaskletCode::assign, "t", "", {{"t", ""}});

    ::testing::internal::CaptureStdout();
    const auto outermost = ArgCapturePlan::outermost_loops_plan(function());
    const auto whole = ArgCapturePlan::root(function());
    const std::string printed = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(outermost->node_plans().size(), 2u);
    EXPECT_TRUE(outermost->should_instrument(first));
    EXPECT_TRUE(outermost->should_instrument(second));
    EXPECT_FALSE(outermost->should_instrument(inner));
    EXPECT_EQ(outermost->node_plans().at(&first).size(), 4u);
    EXPECT_TRUE(outermost->node_plans().at(&second).empty());

    ASSERT_EQ(whole->node_plans().size(), 1u);
    EXPECT_TRUE(whole->should_instrument(function().root()));
    EXPECT_EQ(describe(whole->node_plans().at(&function().root())).at("z"),
              "in out 3 - - 15 " + expanded("8*N"));
    // One line per planned region: two loops, then the body.
    EXPECT_EQ(printed, "Created capture plan for 4 arguments.\nCreated capture plan for 0 arguments.\n"
                       "Created capture plan for 4 arguments.\n");

    builder::StructuredKRELBuilder plain("plain", FunctionType_CPU, kInt64);
    EXPECT_TRUE(ArgCapturePlan::outermost_loops_plan(plain.subject())->node_plans().empty());
}

}  // namespace
}  // namespace krel::codegen::capture_planning_test
