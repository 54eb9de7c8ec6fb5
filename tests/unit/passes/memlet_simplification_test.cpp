// Memlet simplification: which linearised indices of a normal-form map become its variable, checked row
// by row and, for every index the pass rewrites, by evaluating index and variable with exact integers over
// the whole range of the map; and where in the tree it looks (the map's body and branches, not nested
// loops, not maps outside normal form).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/pointer.h"
#include "krel/passes/memlet_simplification.h"
#include "krel/passes/visitor_pass.h"
#include "krel/testing/integer_functions.h"
#include "krel/testing/tasklet_blocks.h"
#include "structure_fixture.h"
#include "symcore/testing/evaluate.h"

namespace krel::testing::memlet_simplification_test {
namespace {

using passes::MemletSimplification;
using Simplification = passes::VisitorPass<MemletSimplification>;

const types::Scalar kReal(types::PrimitiveType::Double);

// A tree with an array argument X whose blocks read X at the index given as text.
struct Linearised : Tree {
    Linearised() { builder.add_container("X", types::Pointer(kReal), true); }

    // Start and bound come from the caller as text, while the step is fixed at one and the test at
    // strictly less. A map made here is therefore in normal form only when init is "0"; the
    // skipping test passes "1" to break that.
    scf::Map& map(scf::Sequence& parent, const std::string& var, const std::string& init,
                  const std::string& bound) {
        return builder.add_map(parent, sym::symbol(var), sym::Lt(sym::symbol(var), sym::parse(bound)),
                               sym::parse(init), sym::add(sym::symbol(var), sym::one()),
                               scf::ScheduleType_Sequential::create());
    }
    // A = X[index]; the memlet out of X.
    data_flow::Memlet& read(scf::Sequence& parent, const std::string& index) {
        scf::Block& block =
            add_computation(builder, parent, data_flow::TaskletCode::assign, "A", "", {{"X", index}});
        // The block also has an edge that writes A, which is given no index text, so the number of
        // indices tells the two edges apart. The reference points into the block's own graph,
        // which lets a test read the memlet again after the pass has rewritten it in place.
        for (data_flow::Memlet& memlet : block.dataflow().edges()) {
            if (memlet.subset().size() == 1) {
                return memlet;
            }
        }
        // Reached when the index text gave no memlet with exactly one index. Throwing stops the
        // test there instead of letting it compare the wrong edge.
        throw std::logic_error("no indexed memlet");
    }
    // The result says whether the pass changed anything. Each call builds a new pass object, so a
    // second run on the same tree starts with no state from the first.
    bool run() { return Simplification().run(builder, manager, false); }
};

// Prints the indices in the order symcore gives their terms, which can differ from the order in
// the source text. A memlet without indices gives an empty string.
std::string text(const data_flow::Memlet& memlet) {
    std::string result;
    for (const auto& index : memlet.subset()) {
        result += (result.empty() ? "" : ", ") + symcore::str(*index);
    }
    return result;
}

struct IndexCase {
    const char* index;
    const char* bound;
    // False covers both a refused index and one that is i from the start, since the pass reports
    // no change for either.
    bool becomes_i;
};

// An accepted index splits i into digits whose weights multiply up without a gap. For 12*idiv(i,
// 12) + 4*imod(idiv(i, 4), 3) + imod(i, 4) at i = 29 the digits give 24 + 4 + 1 = 29. Dropping the
// middle digit breaks this: 12*idiv(i, 12) + imod(i, 4) is 0 at i = 4. With a remainder on the
// largest digit the sum starts again at weight times divisor, so 16 * 3 makes 48 the last bound
// accepted for the three-digit form.
const std::vector<IndexCase> index_cases = {
    {"4*idiv(i, 4) + imod(i, 4)", "n", true},
    {"12*idiv(i, 12) + 4*imod(idiv(i, 4), 3) + imod(i, 4)", "n", true},
    {"imod(i, 4) + 12*idiv(i, 12) + 4*imod(idiv(i, 4), 3)", "n", true},
    {"8*idiv(i, 8) + 2*imod(idiv(i, 2), 4) + imod(i, 2)", "n", true},
    // The largest digit with a remainder gives i only below 4 * 3.
    {"4*imod(idiv(i, 4), 3) + imod(i, 4)", "12", true},
    {"4*imod(idiv(i, 4), 3) + imod(i, 4)", "11", true},
    {"4*imod(idiv(i, 4), 3) + imod(i, 4)", "1", true},
    {"4*imod(idiv(i, 4), 3) + imod(i, 4)", "13", false},
    {"4*imod(idiv(i, 4), 3) + imod(i, 4)", "n", false},
    {"4*imod(idiv(i, 4), 3) + imod(i, 4)", "48", false},
    {"16*imod(idiv(i, 16), 3) + 4*imod(idiv(i, 4), 4) + imod(i, 4)", "48", true},
    {"16*imod(idiv(i, 16), 3) + 4*imod(idiv(i, 4), 4) + imod(i, 4)", "n", false},
    // Not the digits of i.
    {"idiv(i, 4) + imod(i, 4)", "n", false},
    {"4*idiv(i, 4) + imod(i, 3)", "n", false},
    {"4*idiv(i, 4) + i", "n", false},
    {"i + 1", "n", false},
    {"4*idiv(j, 4) + imod(j, 4)", "n", false},
    {"4*idiv(i, 4) + imod(j, 4)", "n", false},
    {"4*idiv(imod(i, 16), 4) + imod(i, 4)", "n", false},
    {"12*idiv(i, 12) + imod(i, 4)", "n", false},
    {"4*idiv(i, 4) + 2*imod(i, 4)", "n", false},
    {"4*idiv(i, 4) + imod(i, 4) + imod(i, 2)", "n", false},
    {"4*idiv(i, 4)*j + imod(i, 4)", "n", false},
    {"-4*idiv(i, -4) + imod(i, 4)", "n", false},
    // Already i: no change.
    {"i", "n", false},
};

TEST(MemletSimplification, IndicesThatAreTheDigitsOfTheMapVariable) {
    EXPECT_EQ(Simplification().name(), "MemletSimplification");
    for (const IndexCase& test : index_cases) {
        SCOPED_TRACE(std::string(test.index) + " for i < " + test.bound);
        Linearised f;
        data_flow::Memlet& memlet = f.read(f.map(f.root, "i", "0", test.bound).root(), test.index);
        // Taken from the memlet and not from test.index, because the printed order of the terms
        // may differ from the text that was parsed.
        const std::string before = text(memlet);
        // The returned flag and the index are checked separately, so a rewrite that goes
        // unreported fails, and so does a report without a rewrite.
        EXPECT_EQ(f.run(), test.becomes_i);
        EXPECT_EQ(text(memlet), test.becomes_i ? "i" : before);
    }
}

// Whatever the pass rewrites for a map of `bound` iterations equals i on every one of them.
TEST(MemletSimplification, EveryRewrittenIndexEqualsTheVariableOverTheWholeRange) {
    const symcore::FunctionTable functions = integer_functions();
    for (const IndexCase& test : index_cases) {
        // The bounds 11, 12 and 13 lie around the limit 12 of the two-digit wrapped form, and 48
        // is the limit of the three-digit one. They replace the bound in the table, so becomes_i
        // does not apply here and the pass's own answer decides what gets evaluated.
        for (const long bound : {1L, 11L, 12L, 13L, 48L}) {
            SCOPED_TRACE(std::string(test.index) + " for i < " + std::to_string(bound));
            Linearised f;
            data_flow::Memlet& memlet =
                f.read(f.map(f.root, "i", "0", std::to_string(bound)).root(), test.index);
            // Copied before the run, since the memlet holds the variable afterwards and the old
            // index would be lost.
            const sym::Expression index = memlet.subset().front();
            // An index left alone has nothing to prove here; the table test checks the refusals.
            // This also passes over the indices that mention j, for which the evaluation below
            // supplies no value.
            if (!f.run()) {
                continue;
            }
            for (long i = 0; i < bound; ++i) {
                EXPECT_EQ(symcore::evaluate(*index, {{"i", i}}, functions), i) << "at i = " << i;
            }
        }
    }
    // The refused form is indeed wrong past its range.
    const auto wrapped = sym::parse("4*imod(idiv(i, 4), 3) + imod(i, 4)");
    // At i = 12, idiv gives 3, whose remainder by 3 is 0, and imod(12, 4) is 0 too, so the index
    // is 0 where the variable is 12.
    EXPECT_NE(symcore::evaluate(*wrapped, {{"i", 12}}, functions), 12);
}

TEST(MemletSimplification, TheBoundIsJudgedUnderTheMapsAssumptions) {
    const char* const wrapped = "4*imod(idiv(i, 4), 3) + imod(i, 4)";
    // Inside a loop over k < 13 the map runs at most 12 iterations.
    Linearised f;
    scf::For& outer = f.builder.add_for(f.root, tree_symbols::k, sym::Lt(tree_symbols::k, sym::integer(13)),
                                        sym::zero(), sym::add(tree_symbols::k, sym::one()));
    data_flow::Memlet& inside = f.read(f.map(outer.root(), "i", "0", "k").root(), wrapped);
    // One iteration more is enough to refuse: k reaches 12, the bound k + 1 reaches 13, and at j =
    // 12 the index falls back to 0.
    data_flow::Memlet& wider =
        f.read(f.map(outer.root(), "j", "0", "k + 1").root(), "4*imod(idiv(j, 4), 3) + imod(j, 4)");
    EXPECT_TRUE(f.run());
    EXPECT_EQ(text(inside), "i");
    // The memlet is unchanged; this is the printer's order of the terms, with the smaller digit
    // first.
    EXPECT_EQ(text(wider), "imod(j, 4) + 4*imod(idiv(j, 4), 3)");
}

TEST(MemletSimplification, LooksAtTheBodyAndItsBranchesOnly) {
    const char* const digits = "4*idiv(i, 4) + imod(i, 4)";
    Linearised f;
    scf::Map& map = f.map(f.root, "i", "0", "n");
    data_flow::Memlet& direct = f.read(map.root(), digits);
    scf::IfElse& branch = f.builder.add_if_else(map.root());
    // The branch runs within an iteration of the map, so i means the same there as in the body and
    // the rewrite holds whatever the condition is.
    data_flow::Memlet& in_branch =
        f.read(f.builder.add_sequence(f.builder.add_case(branch, sym::Lt(tree_symbols::i, sym::integer(3)))),
               digits);
    scf::For& nested =
        f.builder.add_for(map.root(), tree_symbols::j, sym::Lt(tree_symbols::j, tree_symbols::n), sym::zero(),
                          sym::add(tree_symbols::j, sym::one()));
    data_flow::Memlet& in_for = f.read(nested.root(), digits);
    // A nested map has its own turn with its own variable.
    scf::Map& inner = f.map(map.root(), "k", "0", "n");
    // Both turns leave this one alone: the turn of i does not enter the nested map, and in the
    // turn of k these are not the digits of k.
    data_flow::Memlet& outer_digits_in_inner = f.read(inner.root(), digits);
    data_flow::Memlet& inner_digits = f.read(inner.root(), "4*idiv(k, 4) + imod(k, 4)");
    // Two indices are never looked at.
    scf::Block& two = f.builder.add_block(map.root());
    auto& tasklet = f.builder.add_tasklet(two, data_flow::TaskletCode::assign, "out", {"in0"});
    // The first index alone would qualify and the second is zero, so only the number of indices
    // keeps this memlet out.
    f.builder.add_computational_memlet(two, f.builder.add_access(two, "X"), tasklet, "in0",
                                       {sym::parse(digits), sym::zero()},
                                       types::Pointer(types::Pointer(kReal)));
    f.builder.add_computational_memlet(two, tasklet, "out", f.builder.add_access(two, "A"), {});
    // The tasklet has a single input, so its first incoming edge is the memlet of X. The text is
    // saved before the run to compare with it afterwards.
    const std::string two_before =
        symcore::str(*(*two.dataflow().in_edges(tasklet).begin()).subset().front());

    EXPECT_TRUE(f.run());
    EXPECT_EQ(text(direct), "i");
    EXPECT_EQ(text(in_branch), "i");
    EXPECT_EQ(text(in_for), digits);
    EXPECT_EQ(text(outer_digits_in_inner), digits);
    EXPECT_EQ(text(inner_digits), "k");
    EXPECT_EQ(symcore::str(*(*two.dataflow().in_edges(tasklet).begin()).subset().front()), two_before);
    // A second run finds nothing left to do, because the rewritten indices are plain variables and
    // a plain variable counts as no change.
    EXPECT_FALSE(f.run());
}

TEST(MemletSimplification, MapsOutsideNormalFormAreSkipped) {
    const char* const digits = "4*idiv(i, 4) + imod(i, 4)";
    Linearised f;
    // From 1 on the digits still add up to i. The refusal here, as for the step of two and the For
    // below, comes from the shape of the loop and not from the arithmetic.
    data_flow::Memlet& offset = f.read(f.map(f.root, "i", "1", "n").root(), digits);
    // Built directly because the fixture's map() always steps by one.
    scf::Map& strided =
        f.builder.add_map(f.root, tree_symbols::i, sym::Lt(tree_symbols::i, tree_symbols::n), sym::zero(),
                          sym::add(tree_symbols::i, sym::integer(2)), scf::ScheduleType_Sequential::create());
    data_flow::Memlet& step_two = f.read(strided.root(), digits);
    scf::For& loop = f.builder.add_for(f.root, tree_symbols::i, sym::Lt(tree_symbols::i, tree_symbols::n),
                                       sym::zero(), sym::add(tree_symbols::i, sym::one()));
    data_flow::Memlet& in_for = f.read(loop.root(), digits);
    EXPECT_FALSE(f.run());
    for (const data_flow::Memlet* memlet : {&offset, &step_two, &in_for}) {
        EXPECT_EQ(text(*memlet), digits);
    }
}

TEST(MemletSimplification, TheFormWithoutTheMap) {
    const sym::Symbol i = tree_symbols::i;
    // The outer dereference opens the optional and the inner one the expression pointer, so an
    // index that is already the variable yields a value here although the pass reports no change
    // for it.
    EXPECT_EQ(symcore::str(**MemletSimplification::try_simplify_mixed_radix(sym::parse("i"), i)), "i");
    EXPECT_FALSE(MemletSimplification::try_simplify_mixed_radix(sym::parse("j"), i));
    // A lone remainder equals i below 4 but is still not accepted as a form.
    EXPECT_FALSE(MemletSimplification::try_simplify_mixed_radix(sym::parse("imod(i, 4)"), i));
    // The form alone accepts a remainder on the largest digit and says below which value it holds.
    const sym::Expression wrapped = sym::parse("4*imod(idiv(i, 4), 3) + imod(i, 4)");
    EXPECT_TRUE(MemletSimplification::try_simplify_mixed_radix(wrapped, i));
    // The limit is the weight of the largest digit times its divisor, 4 * 3. The caller has to
    // compare it with the map's bound before it uses the simplified index.
    EXPECT_EQ(MemletSimplification::range_limit_of_mixed_radix(wrapped, i), 12);
    // Without a remainder on the largest digit there is no value at which the sum starts again, so
    // no limit comes back.
    EXPECT_FALSE(
        MemletSimplification::range_limit_of_mixed_radix(sym::parse("4*idiv(i, 4) + imod(i, 4)"), i));
    // Constants beyond 64 bits are no digits.
    EXPECT_FALSE(MemletSimplification::try_simplify_mixed_radix(
        sym::parse("36893488147419103232*idiv(i, 36893488147419103232) + imod(i, 36893488147419103232)"), i));
}

}  // namespace
}  // namespace krel::testing::memlet_simplification_test
