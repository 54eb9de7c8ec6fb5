// Which regions a capture plan takes and how it numbers, flags and sizes their arguments; the regions it
// takes with an empty map (nothing of them can be dumped soundly) and the log line of a planned region.
#include <gtest/gtest.h>

#include <algorithm>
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

// The value of an integer expression whose only functions are sums, products, truncating divisions and
// remainders, minima and maxima, as the generated C computes it.
long evaluate(const symbolic::Expression& e) {
    const symcore::vec_basic args = e->get_args();
    std::vector<long> values;
    for (const auto& arg : args) {
        values.push_back(evaluate(arg));
    }
    if (symcore::is_a<symcore::Integer>(*e)) {
        return symcore::down_cast<const symcore::Integer&>(*e).as_int();
    }
    if (symcore::is_a<symcore::Add>(*e) || symcore::is_a<symcore::Mul>(*e)) {
        const bool sum = symcore::is_a<symcore::Add>(*e);
        long result = sum ? 0 : 1;
        for (const long value : values) {
            result = sum ? result + value : result * value;
        }
        return result;
    }
    if (symcore::is_a<symcore::Max>(*e) || symcore::is_a<symcore::Min>(*e)) {
        return symcore::is_a<symcore::Max>(*e) ? *std::max_element(values.begin(), values.end())
                                               : *std::min_element(values.begin(), values.end());
    }
    const std::string text = e->__str__();
    EXPECT_TRUE(text.rfind("idiv(", 0) == 0 || text.rfind("imod(", 0) == 0) << text;
    return text.rfind("idiv(", 0) == 0 ? values.at(0) / values.at(1) : values.at(0) % values.at(1);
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
// then dropped, although its other arguments could have been planned, with one line on standard error
// that names the argument and why.
TEST_F(CapturePlanning, ARegionWithOneArgumentThatCannotBeDumpedGetsNothingAndSaysWhy) {
    builder_.add_container("opaque", types::Pointer(), true);
    builder_.add_container("Q", types::Pointer(kDouble), true);
    builder_.add_container("idx", types::Pointer(kInt64), true);

    struct Case {
        const char* what;
        // Adds the offending use to the loop body.
        void (*add)(CapturePlanning&, scf::Sequence&);
        const char* message;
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
         },
         "argument opaque cannot be dumped, its type is not known."},
        {"a subscript read from memory, which no loop bounds",
         [](CapturePlanning& t, scf::Sequence& body) {
             t.compute(body, df::TaskletCode::assign, "k", "", {{"idx", "i"}});
             t.compute(body, df::TaskletCode::assign, "t", "", {{"Q", "2*k + i"}});
         },
         "argument Q cannot be dumped, its subscript i + 2*k depends on k, which the region computes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& nest = loop(function().root(), "i", "N");
        compute(nest.root(), df::TaskletCode::fp_add, "z", "i", {{"a", "i"}, {"s", ""}});
        c.add(*this, nest.root());
        std::string printed;
        ::testing::internal::CaptureStderr();
        const auto planned = plan_of(nest, printed);
        EXPECT_TRUE(planned.empty());
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, "");
        EXPECT_EQ(said, "Argument capture leaves out region " + std::to_string(nest.element_id()) +
                            " of kernel: " + c.message + "\n");
    }
}

// Subscripts that do not split into dimensions (strided, divided, mixed): each array is dumped from its
// first element up to the highest one its subscripts reach over the loop, here for N = 10, and not at all
// for N = 0; a bound that is not exact (a remainder times a size) still covers every element touched.
TEST_F(CapturePlanning, StridedAndDividedSubscriptsAreDumpedUpToTheirHighestElement) {
    builder_.add_container("Q", types::Pointer(kDouble), true);
    struct Case {
        const char* read;
        const char* written;
        // Elements of Q and z a loop i < N touches, for N = 10; the bound may go beyond them when inexact.
        long q_elements;
        long z_elements;
        bool exact;
        // Both sized from their subscripts, not by the arguments analysis (whose bound of a reversed or
        // divided subscript keeps an element or two for an empty loop).
        bool from_subscripts;
    };
    const Case cases[] = {
        {"2*i + 1", "3*i", 20, 28, true, true},
        {"idiv(i, 2)", "imod(i, 3)*N + idiv(i, 3)", 5, 24, false, true},
        {"i*N + i + 1", "2*i", 101, 19, true, true},
        {"N - 1 - i", "idiv(i, 3) + 1", 10, 5, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.read) + " / " + c.written);
        auto& nest = loop(function().root(), "i", "N");
        compute(nest.root(), df::TaskletCode::fp_add, "z", c.written, {{"Q", c.read}, {"s", ""}});
        std::string printed;
        const ArgCapturePlan::ArgumentMap plan = plan_of(nest, printed);
        // The loops of earlier rows share the function: their counters are arguments here too.
        ASSERT_TRUE(plan.contains("Q") && plan.contains("z")) << printed;
        const auto elements = [&](const std::string& name, long n = 10) {
            return evaluate(symbolic::subs(plan.at(name).size, symbol("N"), symbolic::integer(n))) / 8;
        };
        EXPECT_TRUE(plan.at("Q").capture_input && !plan.at("Q").capture_output);
        EXPECT_TRUE(plan.at("z").capture_output);
        for (const auto& [name, touched] :
             {std::pair<std::string, long>{"Q", c.q_elements}, {"z", c.z_elements}}) {
            // A loop that does not run touches nothing, however the subscript divides.
            if (c.from_subscripts) {
                EXPECT_EQ(elements(name, 0), 0) << name;
            }
            if (c.exact) {
                EXPECT_EQ(elements(name), touched) << name;
            } else {
                EXPECT_GE(elements(name), touched) << name;
                EXPECT_LE(elements(name), 3 * touched) << name;
            }
        }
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
        EXPECT_NE(ArgCapturePlan::add_capture_plan(function(), manager, nest, name, argument, 0, false, plan),
                  "");
        EXPECT_TRUE(plan.empty());
    }
    std::string printed;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(plan_of(nest, printed).empty());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "argument points cannot be dumped, its elements are of no primitive type"),
              std::string::npos);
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
