// Loop analytics against the loop itself: for a table of headers every bound is compared with the
// values of the induction variable for which the condition holds, and every trip count with the
// iterations a plain run of the header makes, for each value of the bound symbol.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/testing/integer_functions.h"
#include "symcore/testing/evaluate.h"
#include "tests/unit/structured/structured_fixture.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;

const sym::Symbol i = sym::symbol("i");
const sym::Symbol N = sym::symbol("N");
// LoopFunction below declares i and N but not M, so the validation test can use M as a name that
// no container has.
const sym::Symbol M = sym::symbol("M");

// Builds a loop with element id 1, no parent and no schedule argument. Nothing is validated here,
// so a header that validate() refuses, such as one whose update is plain i, can still be asked for
// its analytics.
scf::For make_for(sym::Expression init, sym::Expression update, sym::Condition condition) {
    return scf::For(1, krel::DebugInfo(), nullptr, i, init, update, condition);
}

// Evaluates an expression in which N is the only symbol given a value, so i and M must not occur
// in it. The evaluator returns a fraction: a result such as 3/2 is reported as a failure, but the
// check does not stop the test and the numerator, 3, is returned.
long value_at(const sym::Expression& e, long n) {
    const auto value = symcore::evaluate(*e, {{"N", n}}, krel::testing::integer_functions());
    EXPECT_EQ(value.get_den(), 1) << *e;
    return value.get_num().get_si();
}

// The function the validated loops belong to: i and N are its integers, x its double.
class LoopFunction : public krel::testing::TestKREL {
public:
    LoopFunction() {
        declare("i", krel::types::PrimitiveType::Int64);
        declare("N", krel::types::PrimitiveType::Int64);
        declare("x", krel::types::PrimitiveType::Double);
    }
};

// The null check must come before the dereference. It also lets a missing bound be compared as the
// plain string "null" in the tables below.
std::string text(const sym::Expression& e) {
    return e.is_null() ? "null" : symcore::str(*e);
}

// One header: step, coefficient c of the induction variable, offset k, strict or not. An increasing
// loop runs while c*i + k < N (or <=), a decreasing one while N < c*i + k (or <=).
struct Header {
    long step;
    long c;
    long k;
    bool strict;
    // First value of i. It matters to the trip count and to the normal form, but not to the bound.
    long init;
};

TEST(StructuredLoopAnalytics, BoundsAndCountsMatchEnumeration) {
    std::vector<Header> headers;
    // Four steps, three coefficients, two comparisons and two offsets give 48 headers; the two
    // pushed afterwards make 50.
    for (long step : {1L, -1L, 2L, -3L}) {
        for (long c = 1; c <= 3; ++c) {
            for (bool strict : {true, false}) {
                for (long k : {0L, 1L}) {
                    // Starting at 0 going up and at 9 going down gives both empty and running
                    // loops over the N tried below. With step 1, i < N makes no pass at N = -4 and
                    // nine at N = 9; with step -1, N < i makes none at N = 9 and thirteen at N =
                    // -4.
                    headers.push_back({step, c, k, strict, step > 0 ? 0L : 9L});
                }
            }
        }
    }
    // A negative start with a coefficient, where quotients of negative numbers are rounded: at N =
    // -3, 2*i < N holds up to i = -2, so the bound is -1 and the loop runs twice, for -3 and -2.
    headers.push_back({1, 2, 0, true, -3});
    // A negative offset going down from 0: N <= 3*i - 1 holds at the start only for N <= -1. At N
    // = -4 it holds down to i = -1, so the exclusive bound is -2 and there are two passes.
    headers.push_back({-1, 3, -1, false, 0});

    for (const Header& h : headers) {
        const sym::Expression lhs = sym::add(sym::mul(sym::integer(h.c), i), sym::integer(h.k));
        const bool increasing = h.step > 0;
        sym::Condition condition;
        if (increasing) {
            condition = h.strict ? sym::Lt(lhs, N) : sym::Le(lhs, N);
        } else {
            condition = h.strict ? sym::Lt(N, lhs) : sym::Le(N, lhs);
        }
        const auto loop = make_for(sym::integer(h.init), sym::add(i, sym::integer(h.step)), condition);
        const std::string label = "header " + symcore::str(*condition) + ", init " + std::to_string(h.init) +
                                  ", step " + std::to_string(h.step);

        // The stride is dereferenced on the next line, so a null one has to end the test here.
        ASSERT_FALSE(loop.stride().is_null()) << label;
        EXPECT_EQ(loop.stride()->as_int(), h.step) << label;
        // Only a step of exactly 1 counts as contiguous; -1 does not.
        EXPECT_EQ(loop.is_contiguous(), h.step == 1) << label;
        // Monotonic means a positive stride here, so every decreasing header must answer false.
        EXPECT_EQ(loop.is_monotonic(), increasing) << label;
        // Both parts are needed: the header that starts at -3 with step 1 is contiguous but not in
        // normal form.
        EXPECT_EQ(loop.is_loop_normal_form(), h.step == 1 && h.init == 0) << label;

        const sym::Expression bound = loop.canonical_bound();
        const sym::Expression count = loop.num_iterations();
        const sym::Expression approx = loop.num_iterations_approx();
        // value_at dereferences these three expressions, so each must be known to be non-null
        // before the enumeration starts.
        ASSERT_FALSE(bound.is_null()) << label;
        ASSERT_FALSE(count.is_null()) << label;
        ASSERT_FALSE(approx.is_null()) << label;
        // The sign of the stride decides which one-sided bound is the canonical one: the upper for
        // an increasing loop, the lower for a decreasing one.
        EXPECT_TRUE(sym::null_safe_eq(bound, increasing ? loop.canonical_bound_upper()
                                                        : loop.canonical_bound_lower()))
            << label;

        // The range includes negative N and every remainder modulo 2 and 3, so quotients that do
        // not come out even are met on both sides of zero.
        for (long n = -4; n <= 9; ++n) {
            // The condition again in plain integers, independent of the symbolic code under test.
            // It must be kept in step with the condition built above.
            const auto holds = [&](long v) {
                const long l = h.c * v + h.k;
                return increasing ? (h.strict ? l < n : l <= n) : (h.strict ? n < l : n <= l);
            };
            // The bound is exclusive in both directions, whether or not the header is strict. For
            // 2*i + 1 <= N at N = 4 the last i is 1, so b is 2; for N < 3*i at N = 4 the smallest
            // i is 2, so b is 1.
            const long b = value_at(bound, n);
            // For these headers and N the bounds lie between -6 and 10, so the window shows values
            // on both sides of each one. Larger offsets or a wider range of N would need a wider
            // window.
            for (long v = -20; v <= 20; ++v) {
                ASSERT_EQ(holds(v), increasing ? v < b : v > b)
                    << label << ": bound " << text(bound) << " at N=" << n << ", i=" << v;
            }
            long iterations = 0;
            // This ends because the coefficients are positive and the step moves i towards the
            // side where the condition fails; a header with the opposite sign could run on. Step 2
            // with i < 5 visits 0, 2 and 4, giving 3; step -3 from 9 with 1 < i visits 9, 6 and 3,
            // also 3.
            for (long v = h.init; holds(v); v += h.step) {
                ++iterations;
            }
            // The count is exact, which includes 0 when the condition already fails at init.
            EXPECT_EQ(value_at(count, n), iterations) << label << ": count " << text(count) << " at N=" << n;
            // The rounding of a coefficient's quotient is over-approximated by one step at most.
            const long approximate = value_at(approx, n);
            // With coefficient 1 there is no quotient of the bound to round, so the approximation
            // must be exact, also for steps 2 and -3.
            if (h.c == 1) {
                EXPECT_EQ(approximate, iterations) << label << ": approx " << text(approx) << " at N=" << n;
            } else {
                // An estimate may be one too high but never too low, so it can serve as an upper
                // limit on the iterations.
                EXPECT_GE(approximate, iterations) << label << ": approx " << text(approx) << " at N=" << n;
                EXPECT_LE(approximate, iterations + 1)
                    << label << ": approx " << text(approx) << " at N=" << n;
            }
        }
    }
}

// Comparing text asks for more than the right value: the bound must also have been folded to a
// single number.
TEST(StructuredLoopAnalytics, ConstantBoundWithCoefficientRoundsExactly) {
    // 2*i < 5 runs i = 0, 1, 2 and 2*i <= 4 runs i = 0, 1, 2: a truncated quotient would stop at 2.
    EXPECT_EQ(text(make_for(sym::zero(), sym::add(i, sym::one()),
                            sym::Lt(sym::mul(sym::integer(2), i), sym::integer(5)))
                       .canonical_bound()),
              "3");
    EXPECT_EQ(text(make_for(sym::zero(), sym::add(i, sym::one()),
                            sym::Le(sym::mul(sym::integer(2), i), sym::integer(4)))
                       .canonical_bound()),
              "3");
    // -7 < 2*i holds from i = -3 on: the exclusive lower bound is -4, not the truncated -3.
    EXPECT_EQ(text(make_for(sym::integer(5), sym::sub(i, sym::one()),
                            sym::Lt(sym::integer(-7), sym::mul(sym::integer(2), i)))
                       .canonical_bound()),
              "-4");
}

TEST(StructuredLoopAnalytics, HeaderShapes) {
    const auto step1 = sym::add(i, sym::one());
    // The expected bound is held as text, with "null" for a header that has none. Printing
    // sym::min(N, M) through text() keeps the table independent of the order in which the
    // arguments are printed.
    struct Case {
        std::string name;
        sym::Condition condition;
        std::string bound;
    };
    // Two bounds joined by "and" give the smaller one. A conjunct without i, such as M < 5, does
    // not enter the bound, so i < N alone does not prove that the whole condition holds. A
    // disjunction, an inequality by !=, i on both sides and a product of i with itself give no
    // bound.
    const std::vector<Case> cases = {
        {"i < N", sym::Lt(i, N), "N"},
        {"i <= N - 1", sym::Le(i, sym::sub(N, sym::one())), "N"},
        {"i < N and i < M", sym::And(sym::Lt(i, N), sym::Lt(i, M)), text(sym::min(N, M))},
        {"i < N or i < M", sym::Or(sym::Lt(i, N), sym::Lt(i, M)), "null"},
        {"i < N and M < 5", sym::And(sym::Lt(i, N), sym::Lt(M, sym::integer(5))), "N"},
        {"i < i + N", sym::Lt(i, sym::add(i, N)), "null"},
        {"i != N", sym::Ne(i, N), "null"},
        {"i*i < N", sym::Lt(sym::mul(i, i), N), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(make_for(sym::zero(), step1, c.condition).canonical_bound()), c.bound) << c.name;
    }

    const auto normal = make_for(sym::zero(), step1, sym::Lt(i, N));
    EXPECT_TRUE(normal.is_loop_normal_form());
    // The clamp at zero matters for negative N: at N = -4 the loop makes no pass, where plain N
    // would give a negative count.
    EXPECT_TRUE(sym::eq(normal.num_iterations(), sym::max(sym::zero(), N))) << text(normal.num_iterations());

    // Starting at 0 is not enough for normal form when the step is 2. The passes are i = 0, 2, 4,
    // 6 and 8.
    const auto by_two = make_for(sym::zero(), sym::add(i, sym::integer(2)), sym::Lt(i, sym::integer(10)));
    EXPECT_FALSE(by_two.is_contiguous());
    EXPECT_FALSE(by_two.is_loop_normal_form());
    EXPECT_EQ(text(by_two.num_iterations()), "5");

    // Here the start is symbolic and the bound constant: from N = 3 the passes are 3, 2 and 1, and
    // 0 is the first value left out.
    const auto down = make_for(N, sym::sub(i, sym::one()), sym::Lt(sym::zero(), i));
    EXPECT_EQ(down.stride()->as_int(), -1);
    EXPECT_EQ(text(down.canonical_bound()), "0");
    EXPECT_TRUE(sym::eq(down.num_iterations(), sym::max(sym::zero(), N))) << text(down.num_iterations());
}

// Without a constant non-zero step the stride is null, and every answer built on it is null or
// false instead of a guess. The update i also gives null, not an integer 0, although validate()
// reports it as stride 0.
TEST(StructuredLoopAnalytics, NoStrideMeansNoAnswer) {
    // The list needs one element type to be deduced, which is why the symbol i is wrapped as an
    // Expression.
    for (const auto& update :
         {sym::mul(sym::integer(2), i), sym::add(i, N), sym::Expression(i), sym::mul(i, i)}) {
        const auto loop = make_for(sym::zero(), update, sym::Lt(i, N));
        EXPECT_TRUE(loop.stride().is_null()) << text(update);
        EXPECT_FALSE(loop.is_contiguous());
        EXPECT_FALSE(loop.is_monotonic());
        EXPECT_TRUE(loop.canonical_bound().is_null());
        EXPECT_TRUE(loop.num_iterations().is_null());
        EXPECT_TRUE(loop.num_iterations_approx().is_null());
        EXPECT_FALSE(loop.is_loop_normal_form());
    }
}

TEST(StructuredLoop, Validation) {
    // Returns the text of the validation error, or an empty string if the loop is accepted. Only
    // InvalidKRELException is caught, so an exception of another type escapes and fails the test.
    const auto message = [](const scf::StructuredLoop& loop) -> std::string {
        try {
            loop.validate(LoopFunction());
        } catch (const krel::InvalidKRELException& error) {
            return error.what();
        }
        return "";
    };
    const auto update = sym::add(i, sym::one());
    const auto condition = sym::Lt(i, N);
    // The four null checks take the same header with one part left out each time. Their messages
    // carry no element id, unlike those further down, which name the loop as #1.
    EXPECT_EQ(message(scf::For(1, {}, nullptr, sym::Symbol(), sym::zero(), update, condition)),
              "StructuredLoop: Induction variable cannot be null");
    EXPECT_EQ(message(scf::For(1, {}, nullptr, i, sym::Expression(), update, condition)),
              "StructuredLoop: Initialization expression cannot be null");
    EXPECT_EQ(message(scf::For(1, {}, nullptr, i, sym::zero(), sym::Expression(), condition)),
              "StructuredLoop: Update expression cannot be null");
    EXPECT_EQ(message(scf::For(1, {}, nullptr, i, sym::zero(), update, sym::Condition())),
              "StructuredLoop: Condition expression cannot be null");
    // The complete header passes, which shows that each error above comes from the one part that
    // was missing.
    EXPECT_EQ(message(scf::For(1, {}, nullptr, i, sym::zero(), update, condition)), "");
    // A stride of 0 never ends; a stride or bound that is no integer is none of C's integer loops.
    EXPECT_EQ(message(scf::For(1, {}, nullptr, i, sym::zero(), i, condition)),
              "StructuredLoop #1: Update expression i has stride 0: the loop would never end");
    EXPECT_EQ(message(scf::For(1, {}, nullptr, i, sym::zero(), sym::parse("i + 1.5"), condition)),
              "StructuredLoop #1: Update expression 1.5 + i holds the floating-point number 1.5; an integer "
              "expression holds integers only");
    // x is declared, so it is refused for its Double type and not as an unknown name.
    EXPECT_EQ(
        message(scf::For(1, {}, nullptr, i, sym::zero(), update, sym::Lt(i, sym::symbol("x")))),
        "StructuredLoop #1: Condition expression i < x holds the floating-point container x; an integer "
        "expression holds integers only");
    EXPECT_EQ(message(scf::For(1, {}, nullptr, i, sym::symbol("M"), update, condition)),
              "StructuredLoop #1: Initialization expression M holds the name M, which is no container of the "
              "program");
}

TEST(StructuredLoop, ValidationRefusesInfiniteAndNaNHeaders) {
    // What a reader, pass or transformation might leave in a header, and no generated code can spell.
    const auto update = sym::add(i, sym::one());
    const auto condition = sym::Lt(i, N);
    const sym::Expression oo = sym::parse("oo");
    struct Case {
        sym::Expression init;
        sym::Expression update;
        sym::Condition condition;
        std::string message;
    };
    // The message shows the expression as it is stored, not as it was typed: "N + zoo" is reported
    // as zoo + N and "max(0, nan)" as nan alone. In the last case the infinite value is an
    // argument of idiv inside a conjunction, so the check has to look into nested expressions.
    const std::vector<Case> cases = {
        {oo, update, condition, "Initialization expression holds an infinite or NaN value: oo"},
        {sym::parse("-oo"), update, condition,
         "Initialization expression holds an infinite or NaN value: -oo"},
        {sym::parse("N + zoo"), update, condition,
         "Initialization expression holds an infinite or NaN value: zoo + N"},
        {sym::parse("max(0, nan)"), update, condition,
         "Initialization expression holds an infinite or NaN value: nan"},
        {sym::zero(), sym::add(i, oo), condition, "Update expression holds an infinite or NaN value: oo + i"},
        {sym::zero(), update, sym::Lt(i, oo), "Condition expression holds an infinite or NaN value: i < oo"},
        {sym::zero(), update, sym::And(condition, sym::Le(i, sym::parse("idiv(oo, 2)"))),
         "Condition expression holds an infinite or NaN value: And(i <= idiv(oo, 2), i < N)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A Map goes through the same validation as a For, with its own id 7 in the message.
        const scf::Map map(7, {}, nullptr, i, c.init, c.update, c.condition,
                           scf::ScheduleType_Sequential::create());
        try {
            map.validate(LoopFunction());
            // Reached only when validate() returns without throwing.
            ADD_FAILURE() << "validated";
        } catch (const krel::InvalidKRELException& error) {
            EXPECT_EQ(error.what(), "StructuredLoop #7: " + c.message);
        }
    }
}

TEST(StructuredLoop, ConstructionAndSchedules) {
    scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    parallel.set_property("num_threads", "4");
    // Setting a property a second time replaces its value, so "8" is what the map must report
    // below.
    parallel.set_property("num_threads", "8");
    const scf::Map map(7, {}, nullptr, i, sym::zero(), sym::add(i, sym::one()), sym::Lt(i, N), parallel);
    EXPECT_EQ(map.element_type(), krel::ElementType_Map);
    // The body's root takes the id after the loop's own, so a loop with id 7 also takes up 8.
    EXPECT_EQ(map.root().element_id(), 8u);
    EXPECT_EQ(map.root().get_parent(), &map);
    EXPECT_EQ(map.schedule_type().value(), "CPU_PARALLEL");
    EXPECT_EQ(map.schedule_type().properties().at("num_threads"), "8");

    // make_for passes no schedule, so this checks the default: sequential, of no category and
    // without properties.
    const auto loop = make_for(sym::zero(), sym::add(i, sym::one()), sym::Lt(i, N));
    EXPECT_EQ(loop.element_type(), krel::ElementType_For);
    EXPECT_EQ(loop.schedule_type().value(), "SEQUENTIAL");
    EXPECT_EQ(loop.schedule_type().category(), scf::ScheduleTypeCategory_None);
    EXPECT_TRUE(loop.schedule_type().properties().empty());
}

TEST(StructuredLoop, Substitution) {
    const sym::Symbol j = sym::symbol("j");
    auto loop = make_for(sym::zero(), sym::add(i, sym::one()), sym::Lt(i, N));
    loop.replace(i, j);
    EXPECT_TRUE(sym::eq(loop.indvar(), j));
    EXPECT_TRUE(sym::eq(loop.update(), sym::add(j, sym::one())));
    EXPECT_TRUE(sym::eq(loop.condition(), sym::Lt(j, N)));

    // The induction variable sent to a non-symbol stays; everything else is substituted at once.
    sym::ExpressionMap map{{j, sym::add(M, sym::one())}, {N, M}};
    // The update j + 1 becomes M + 1 + 1, that is M + 2, and j < N becomes M + 1 < M. The loop
    // still has j as its induction variable, though neither expression mentions it any more.
    loop.replace(map);
    EXPECT_TRUE(sym::eq(loop.indvar(), j));
    EXPECT_TRUE(sym::eq(loop.update(), sym::add(M, sym::integer(2)))) << text(loop.update());
    EXPECT_TRUE(sym::eq(loop.condition(), sym::Lt(sym::add(M, sym::one()), M)));
}

TEST(Reduce, ReductionsFollowRenames) {
    const sym::Symbol acc = sym::symbol("acc");
    const sym::Symbol acc2 = sym::symbol("acc2");
    // A reduction names its container by a string, not a symbol, so a rename must reach these
    // strings too. "acc" appears twice to check that every matching entry changes, not just the
    // first.
    scf::Reduce reduce(1, {}, nullptr, i, sym::zero(), sym::add(i, sym::one()), sym::Lt(i, N),
                       {{scf::ReductionOperation_Add, "acc"},
                        {scf::ReductionOperation_Max, "other"},
                        {scf::ReductionOperation_Mul, "acc"}},
                       scf::ScheduleType_Sequential::create());
    reduce.replace(acc, acc2);
    EXPECT_EQ(reduce.reductions()[0].container, "acc2");
    EXPECT_EQ(reduce.reductions()[1].container, "other");
    EXPECT_EQ(reduce.reductions()[2].container, "acc2");

    // acc2 maps to a symbol and is renamed. "other" maps to N + 1, which cannot be a container
    // name, so that entry keeps its old one.
    reduce.replace(sym::ExpressionMap{{acc2, acc}, {sym::symbol("other"), sym::add(N, sym::one())}});
    EXPECT_EQ(reduce.reductions()[0].container, "acc");
    EXPECT_EQ(reduce.reductions()[1].container, "other");

    reduce.replace_reduction_container("other", "third");
    EXPECT_EQ(reduce.reductions()[1].container, "third");
}

// Each operation is converted to text and back, so both functions have to agree on the same table.
TEST(Reduce, OperationText) {
    const std::vector<std::pair<scf::ReductionOperation, std::string>> table = {
        {scf::ReductionOperation_Add, "add"},
        {scf::ReductionOperation_Mul, "mul"},
        {scf::ReductionOperation_Min, "min"},
        {scf::ReductionOperation_Max, "max"},
    };
    for (const auto& [op, name] : table) {
        EXPECT_EQ(scf::reduction_operation_to_string(op), name);
        EXPECT_EQ(scf::reduction_operation_from_string(name), op);
    }
    try {
        // Names are matched by case. The message quotes the text that was refused.
        scf::reduction_operation_from_string("ADD");
        ADD_FAILURE() << "upper case accepted";
    } catch (const krel::InvalidKRELException& error) {
        EXPECT_STREQ(error.what(), "Reduce: unknown reduction operation 'ADD'");
    }
    try {
        // The cast makes a value that is none of the four operations in the table; it must be
        // refused with an exception and not turned into some text.
        scf::reduction_operation_to_string(static_cast<scf::ReductionOperation>(4));
        ADD_FAILURE() << "value 4 accepted";
    } catch (const krel::InvalidKRELException& error) {
        EXPECT_STREQ(error.what(), "Reduce: unknown reduction operation");
    }
}

}  // namespace
