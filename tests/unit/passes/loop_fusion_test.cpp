// The loop-fusion pass on small programs. First the summaries it reads: per loop and container, the one
// subset and block of its pointer accesses, locally as written and over the whole nest under canonical
// induction symbols, and the hazards of address leaks, propagated to every enclosing loop. Then the tree
// before and after one run: which neighbouring loops fuse by domain, which go to fusion by access, which
// stay apart, and the two counts the run leaves in the statistics tree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../codegen/dataflow_fixture.h"
#include "../transformations/fusion_fixture.h"
#include "krel/ir/structured/while.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/passes/loop_fusion/indirect_access_finder.h"
#include "krel/passes/loop_fusion/loop_fusion_pass.h"
#include "pass_fixture.h"
#include "tree_shape.h"

namespace krel::testing::loop_fusion_tests {
namespace {

namespace lf = passes::loop_fusion;
namespace scf = structured_control_flow;
using data_flow::TaskletCode;
using transformations::testing::FusionProgram;

// Serves both as container type and as the type passed with reference memlets and allocations, so
// the pointers T and q and the operations on them agree.
const types::Pointer kRealPointer{types::Scalar(types::PrimitiveType::Double)};

// The program's candidates as the pass fills them before its walk.
class Summaries {
public:
    // Preparation runs once, here, so the tests finish building their program before they create
    // this object.
    explicit Summaries(FusionProgram& program)
        : state_(std::make_unique<lf::LoopFusionPass::State>(program.builder(), program.manager())) {
        lf::LoopFusionPass::prepare(*state_);
    }

    // Hands out the state's own record by reference, not a copy, so a change made through it would
    // show in later checks of the same test.
    lf::FusionLoopCandidate& of(const scf::StructuredLoop& loop) { return state_->candidate_of(loop); }
    lf::LoopFusionPass::State& state() { return *state_; }

private:
    std::unique_ptr<lf::LoopFusionPass::State> state_;
};

// "[i]", "inconsistent" or "none".
std::string subset_text(const lf::FusionArgCommonAccesses& accesses) {
    // The flag has to be tested before the subset: an inconsistent record still holds the first
    // subset it saw, and would otherwise print as if it were valid.
    if (accesses.inconsistent) {
        return "inconsistent";
    }
    if (!accesses.subset.has_value()) {
        return "none";
    }
    // Dimensions are joined with a comma, so i and j give "[i, j]". A subset that is present but
    // has no dimensions gives "[]", which stays distinct from "none".
    std::string text = "[";
    for (std::size_t k = 0; k < accesses.subset->size(); ++k) {
        text += (k > 0 ? ", " : "") + (*accesses.subset)[k]->__str__();
    }
    return text + "]";
}

// The lookup with at throws when the loop has no entry for the container. "none" therefore means
// an entry without a subset, and a missing entry fails the test instead of passing for one.
std::string local(lf::FusionLoopCandidate& candidate, const std::string& container) {
    return subset_text(candidate.args.at(container).local_accesses);
}
std::string nested(lf::FusionLoopCandidate& candidate, const std::string& container) {
    return subset_text(candidate.args.at(container).nested_accesses);
}

// Three loops touch A under three variable names. The first two run over the same range at the
// same depth, so their nested subsets become equal text although the local ones differ; that
// equality is what makes subsets of separate loops comparable.
TEST(IndirectAccessFinder, SiblingLoopsOverOneDomainShareTheirCanonicalSymbol) {
    FusionProgram p;
    auto& first = p.map("i", "N");
    p.compute(first.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
    auto& second = p.loop("j", "N");
    p.compute(second.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
    auto& strided = p.add_map("k", "0", "k < N", "k + 2");
    p.compute(strided.root(), TaskletCode::assign, "D", "k", {{"A", "k"}});
    Summaries summaries(p);

    // The arguments are the first value, the last value, the step and the nesting depth. For 0 <=
    // i < N that is 0, N - 1, 1 and depth 0; the nest test below shows depth 2 for loops two
    // levels further in.
    const std::string canonical = "[indvar(0, -1 + N, 1, 0)]";
    EXPECT_EQ(local(summaries.of(first), "A"), "[i]");
    EXPECT_EQ(nested(summaries.of(first), "A"), canonical);
    EXPECT_EQ(local(summaries.of(second), "A"), "[j]");
    EXPECT_EQ(nested(summaries.of(second), "A"), canonical);
    // A stride of two has no canonical symbol: its subsets keep the loop's own variable.
    EXPECT_EQ(nested(summaries.of(strided), "A"), "[k]");
    EXPECT_EQ(nested(summaries.of(strided), "D"), "[k]");
    // The write and the read went to the blocks they happened in.
    const lf::FusionArg& a = summaries.of(first).args.at("A");
    EXPECT_EQ(a.nested_accesses.write_block.block, &first.root().at(0));
    // The first loop only writes A, so the read side has no block. The two sides are recorded
    // apart, which lets a reader tell a producer from a consumer.
    EXPECT_EQ(a.nested_accesses.read_block.block, nullptr);
    EXPECT_EQ(summaries.of(second).args.at("A").local_accesses.read_block.block, &second.root().at(0));
}

// Subset and block are separate properties: A keeps one subset while its write block becomes
// ambiguous, and B loses its subset because two blocks read it at different offsets.
TEST(IndirectAccessFinder, DifferentSubsetsAndBlocksMakeTheSummaryInconsistent) {
    FusionProgram p;
    auto& loop = p.map("i", "N");
    p.compute(loop.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
    p.compute(loop.root(), TaskletCode::assign, "A", "i", {{"C", "i"}});
    p.compute(loop.root(), TaskletCode::assign, "D", "i", {{"B", "i + 1"}});
    auto& other = p.map("j", "N");
    p.compute(other.root(), TaskletCode::assign, "C", "j", {{"D", "j"}});
    Summaries summaries(p);

    lf::FusionLoopCandidate& candidate = summaries.of(loop);
    // Two writes of A[i] in two blocks: one subset, several write blocks.
    const lf::FusionArg& a = candidate.args.at("A");
    EXPECT_EQ(local(candidate, "A"), "[i]");
    EXPECT_TRUE(a.local_accesses.write_block.multiple);
    // A null block has two meanings, no access or several blocks, so it must be read together with
    // the multiple flag.
    EXPECT_EQ(a.local_accesses.write_block.block, nullptr);
    // B[i] and B[i + 1]: inconsistent, and no later subset changes the record.
    lf::FusionArg b = candidate.args.at("B");
    EXPECT_EQ(local(candidate, "B"), "inconsistent");
    // b is a copy of the record, so this merge leaves the candidate as it was. The merge reports
    // false, and the subset checked next is still i, neither i + 1 nor i + 2.
    EXPECT_FALSE(b.local_accesses.merge_subset(std::vector<symbolic::Expression>{symbolic::parse("i + 2")},
                                               false, nullptr));
    ASSERT_TRUE(b.local_accesses.subset.has_value());
    EXPECT_EQ((*b.local_accesses.subset)[0]->__str__(), "i");
    // ... and conflicts with every other summary, even an empty one.
    symbolic::ExpressionMap renaming;
    // The other loop writes C at the single subset j, so the conflict comes from b's inconsistency
    // and not from anything on the other side.
    EXPECT_TRUE(
        b.local_accesses.subset_conflicts_with(summaries.of(other).args.at("C").local_accesses, renaming));
    EXPECT_TRUE(b.local_accesses.subset_conflicts_with(lf::FusionArgCommonAccesses{}, renaming));
}

// The nest is i over j, with j holding the loops k and t side by side. Accesses made in k and t
// have to surface in j and i with the right variables replaced at each level, while the local
// records stay with the loop that made the access.
TEST(IndirectAccessFinder, InnerLoopsHandTheirSummariesAndHazardsToEveryEnclosingLoop) {
    FusionProgram p;
    p.builder().add_container("T", kRealPointer);
    p.builder().add_container("q", kRealPointer);
    auto& outer = p.map("i", "N");
    auto& middle = p.map("j", "N", &outer.root());
    auto& inner = p.loop("k", "N", &middle.root());
    // A is indexed by the outermost and innermost variables and skips j, so the expected text
    // shows exactly which level has replaced which variable.
    p.compute(inner.root(), TaskletCode::assign, "A", "i*N + k", {{"B", "j"}});
    // T lives only inside the middle loop: its region does not list it, the inner map's does.
    auto& fill = p.map("t", "N", &middle.root());
    p.compute(fill.root(), TaskletCode::assign, "T", "t", {{"B", "t"}});
    p.compute(middle.root(), TaskletCode::assign, "C", "j", {{"T", "0"}});
    // The address of D escapes inside the innermost loop.
    auto& leak = p.builder().add_block(inner.root());
    // Stores the address of D[k] in q. From then on D may be reached through q, which a
    // per-container summary cannot see, hence the hazard flags checked at the end.
    p.builder().add_reference_memlet(leak, p.builder().add_access(leak, "D"),
                                     p.builder().add_access(leak, "q"), {symbolic::parse("k")}, kRealPointer);
    Summaries summaries(p);

    lf::FusionLoopCandidate& k = summaries.of(inner);
    lf::FusionLoopCandidate& j = summaries.of(middle);
    lf::FusionLoopCandidate& i = summaries.of(outer);
    EXPECT_EQ(local(k, "A"), "[k + N*i]");
    // Only k is replaced, since i belongs to a loop outside this one and is a plain symbol from
    // here. It turns into its depth 0 symbol once the outer loop merges the record.
    EXPECT_EQ(nested(k, "A"), "[N*i + indvar(0, -1 + N, 1, 2)]");
    // Each level replaces its own variable and the one of the loop it merges.
    EXPECT_EQ(nested(j, "A"), "[N*i + indvar(0, -1 + N, 1, 2)]");
    // The inner loop reads B[j] and the fill map reads B[t]. Their canonical symbols carry depths
    // 1 and 2, so the two subsets differ when the middle loop merges them.
    EXPECT_EQ(nested(j, "B"), "inconsistent");
    // The middle loop has an entry for A, but no block directly in its body touches A, so only the
    // nested record is filled.
    EXPECT_EQ(local(j, "A"), "none");
    EXPECT_EQ(nested(i, "A"), "[N*indvar(0, -1 + N, 1, 0) + indvar(0, -1 + N, 1, 2)]");
    // The fill map sits at the same depth as the k loop and has the same range, so both share one
    // canonical symbol.
    EXPECT_EQ(nested(summaries.of(fill), "T"), "[indvar(0, -1 + N, 1, 2)]");
    EXPECT_EQ(j.args.count("T"), 0u);
    EXPECT_EQ(i.args.count("T"), 0u);

    // The loop that holds the leak itself gets hazard; the loops around it get nested_hazard
    // instead. Code asking whether a nest leaks has to look at both flags.
    EXPECT_TRUE(k.hazard);
    EXPECT_FALSE(k.nested_hazard);
    EXPECT_FALSE(j.hazard);
    EXPECT_TRUE(j.nested_hazard);
    EXPECT_FALSE(i.hazard);
    EXPECT_TRUE(i.nested_hazard);
}

// A While has no counted variable and gets no candidate, so its accesses are recorded as local
// ones of the For around it.
TEST(IndirectAccessFinder, AWhileLoopChargesItsAccessesToTheCountedLoopAroundIt) {
    FusionProgram p;
    auto& loop = p.loop("i", "N");
    auto& inside = p.builder().add_while(loop.root());
    p.compute(inside.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
    p.builder().add_break(inside.root());
    // Outside every loop: nothing to charge.
    p.compute(p.root(), TaskletCode::assign, "C", "0", {{"A", "0"}});
    Summaries summaries(p);

    lf::FusionLoopCandidate& candidate = summaries.of(loop);
    EXPECT_EQ(local(candidate, "A"), "[i]");
    EXPECT_EQ(nested(candidate, "B"), "[indvar(0, -1 + N, 1, 0)]");
    // One candidate for the whole program: neither the While nor the block outside the loops adds
    // one.
    EXPECT_EQ(summaries.state().candidates.size(), 1u);
    // The For's first child loop is the While, which has no candidate: the pass never asks for the next
    // level of such a nest (its map stack is empty), and asking throws.
    EXPECT_THROW(summaries.state().get_next_level_map_stack(candidate), std::out_of_range);
}

// Reads a figure left behind by a finished run, so it belongs after run and, as in the table test,
// inside the lifetime of the StatisticsOn object.
long fusion_metric(const std::string& key) {
    return last_scope_metric("LoopFusionPass", key);
}

// A block whose only node is a library node with side effects.
void side_effect(FusionProgram& p, scf::Sequence& parent) {
    // The node has no inputs and no outputs, so the block names no container and shows as "{}" in
    // the tree shapes.
    auto& block = p.builder().add_block(parent);
    p.builder().add_library_node<codegen::testing::dataflow::CodedNode>(
        block, DebugInfo(), "Effect", std::vector<std::string>{}, std::vector<std::string>{}, "", true);
}

// map i: A[i] = B[i], the producer most rows start with.
scf::Map& produce_a(FusionProgram& p, const std::string& bound = "N") {
    // The map is returned so that a row can add further blocks to its body. The variable is fixed
    // to i; a row that wants a name clash picks the consumer's variable instead.
    auto& loop = p.map("i", bound);
    p.compute(loop.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
    return loop;
}

// map var: C[var] = A[var].
scf::Map& consume_a(FusionProgram& p, const std::string& var, const std::string& bound = "N") {
    auto& loop = p.map(var, bound);
    p.compute(loop.root(), TaskletCode::assign, "C", var, {{"A", var}});
    return loop;
}

// map i: a pair of inner maps that fuse when walked.
void nest_with_inner_pair(FusionProgram& p) {
    // Serves as a probe for whether the pass walked into the nest. Both inner maps address C at
    // the same canonical subset, so a walk leaves one map and counts one fusion, while an
    // untouched pair shows that the nest was skipped.
    auto& outer = p.map("i", "N");
    auto& first = p.map("k", "N", &outer.root());
    p.compute(first.root(), TaskletCode::assign, "C", "i*N + k", {{"B", "k"}});
    auto& second = p.map("t", "N", &outer.root());
    p.compute(second.root(), TaskletCode::assign, "D", "i*N + t", {{"C", "i*N + t"}});
}

const lf::LoopFusionConfig kDefault{};
// The flags are positional: the second switches fusion by domain and the third fusion by access. A
// changed member order would alter what the rows test.
const lf::LoopFusionConfig kProgramApi{false, true, true};
const lf::LoopFusionConfig kDomainOnly{false, true, false};
const lf::LoopFusionConfig kAccessOnly{true, false, true};

// A row is one program, a configuration and the expected outcome. The two counts also fix the
// expected return value of run, so a row with both at zero demands that the pass reports no
// change.
struct Row {
    const char* name;
    std::function<void(FusionProgram&)> build;
    lf::LoopFusionConfig config;
    // In the shapes, braces list the containers a block touches in sorted order, and square
    // brackets an assignment. Neither subsets nor the direction of an access show, so A = B and B
    // = A would look alike.
    const char* before;
    const char* after;
    long by_domain;
    long by_access;
};

std::vector<Row> rows() {
    using P = FusionProgram;
    return {
        {"two maps over 0..N: the first one's statements open the second's body",
         [](P& p) {
             // Both subsets of A map to the same canonical symbol. The second loop survives, so
             // the merged loop carries j, and the producer's block comes first so that A[j] is
             // written before it is read.
             produce_a(p);
             consume_a(p, "j");
         },
         kProgramApi, "seq(map i({A,B}) map j({A,C}))", "seq(map j({A,B} {A,C}))", 1, 0},
        {"the same pair with fusion by domain off goes to fusion by access, in place",
         [](P& p) {
             produce_a(p);
             // The resulting tree equals that of the row above; only the counts tell which of the
             // two kinds of fusion did the work.
             consume_a(p, "j");
         },
         kAccessOnly, "seq(map i({A,B}) map j({A,C}))", "seq(map j({A,B} {A,C}))", 0, 1},
        {"the second map writes what the first reads: refused at every level",
         [](P& p) {
             produce_a(p);
             auto& loop = p.map("j", "N");
             // All original reads of B must see the values from before this map. The access kind
             // is switched off here, so the row judges fusion by domain alone.
             p.compute(loop.root(), TaskletCode::assign, "B", "j", {{"C", "j"}});
         },
         kDomainOnly, "seq(map i({A,B}) map j({B,C}))", "seq(map i({A,B}) map j({B,C}))", 0, 0},
        {"two For loops with a read after write",
         [](P& p) {
             auto& first = p.loop("i", "N");
             p.compute(first.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& second = p.loop("j", "N");
             // Same subsets as the first row, but with For loops. A later row fuses two For loops
             // over separate arrays, so it is the dependence through A that keeps this pair apart.
             p.compute(second.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
         },
         kDefault, "seq(for i({A,B}) for j({A,C}))", "seq(for i({A,B}) for j({A,C}))", 0, 0},
        {"loop, allocation, loop: fused across the block, which stays in front",
         [](P& p) {
             p.builder().add_container("T", kRealPointer);
             produce_a(p);
             // The size 8*N depends on nothing the first loop writes and neither loop uses T, so
             // the allocation may run before the statements that move past it.
             stdlib::add_malloc_block(p.builder(), p.root(), "T", symbolic::parse("8*N"), kRealPointer,
                                      DebugInfo());
             consume_a(p, "j");
         },
         kProgramApi, "seq(map i({A,B}) {T} map j({A,C}))", "seq({T} map j({A,B} {A,C}))", 1, 0},
        {"an allocation whose size the first loop writes is no block to fuse across",
         [](P& p) {
             p.builder().add_container("T", kRealPointer);
             auto& first = p.map("i", "N");
             p.compute(first.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             // The allocation needs the t of the last iteration: for N = 4 that is 3, so 24 bytes.
             // Moving the loop's statements behind the allocation would make it read an older t.
             p.assign(first.root(), "t", "i");
             stdlib::add_malloc_block(p.builder(), p.root(), "T", symbolic::parse("8*t"), kRealPointer,
                                      DebugInfo());
             consume_a(p, "j");
         },
         kDefault, "seq(map i({A,B} [t:=i]) {T} map j({A,C}))", "seq(map i({A,B} [t:=i]) {T} map j({A,C}))",
         0, 0},
        {"an ordinary block between two loops: no attempt, and the first loop is not walked",
         [](P& p) {
             nest_with_inner_pair(p);
             // This block reads B and writes s, neither of which the first nest writes. It stops
             // the attempt as an ordinary block, not through a dependence on that nest.
             p.compute(p.root(), TaskletCode::assign, "s", "", {{"B", "0"}});
             consume_a(p, "j");
         },
         kDefault, "seq(map i(map k({B,C}) map t({C,D})) {B,s} map j({A,C}))",
         "seq(map i(map k({B,C}) map t({C,D})) {B,s} map j({A,C}))", 0, 0},
        {"the same nest walked as the last child fuses its inner pair", [](P& p) { nest_with_inner_pair(p); },
         kDefault, "seq(map i(map k({B,C}) map t({C,D})))", "seq(map i(map t({B,C} {C,D})))", 1, 0},
        {"three maps in a row fuse into the last",
         [](P& p) {
             produce_a(p);
             consume_a(p, "j");
             // Two fusions are counted, one per removed loop. The body keeps program order, so A
             // is ready before C is computed from it, and C before D.
             auto& third = p.map("k", "N");
             p.compute(third.root(), TaskletCode::assign, "D", "k", {{"C", "k"}});
         },
         kProgramApi, "seq(map i({A,B}) map j({A,C}) map k({C,D}))", "seq(map k({A,B} {A,C} {C,D}))", 2, 0},
        {"bounds 0..N and 0..N - 1: fusion by domain refused",
         [](P& p) {
             produce_a(p);
             // With N = 4 the first map runs 0 to 3 and this one 0 to 2. Moving the producer's
             // statement in here would leave A[3] unwritten.
             consume_a(p, "j", "N - 1");
         },
         kDomainOnly, "seq(map i({A,B}) map j({A,C}))", "seq(map i({A,B}) map j({A,C}))", 0, 0},
        {"... and fusion by access keeps the producer and reads a register",
         [](P& p) {
             produce_a(p);
             // The producer stays because it still has to fill all of A. The consumer computes the
             // value again from B into a temporary and reads that instead of A.
             consume_a(p, "j", "N - 1");
         },
         kProgramApi, "seq(map i({A,B}) map j({A,C}))",
         "seq(map i({A,B}) map j({B,_fused_tmp0} {C,_fused_tmp0}))", 0, 1},
        {"a loop that takes an address never matches",
         [](P& p) {
             p.builder().add_container("q", kRealPointer);
             auto& first = produce_a(p);
             auto& leak = p.builder().add_block(first.root());
             // Without this block the pair is the one from the first row, which fuses. Neither
             // loop uses D or q otherwise, so the address taken is what decides.
             p.builder().add_reference_memlet(leak, p.builder().add_access(leak, "D"),
                                              p.builder().add_access(leak, "q"), {symbolic::parse("i")},
                                              kRealPointer);
             consume_a(p, "j");
         },
         kDomainOnly, "seq(map i({A,B} {D,q}) map j({A,C}))", "seq(map i({A,B} {D,q}) map j({A,C}))", 0, 0},
        {"both loops with side effects",
         [](P& p) {
             // Separate loops run all effects of the first before any of the second. Merged, they
             // would alternate: for N = 2, first, first, second, second would become first,
             // second, first, second.
             side_effect(p, produce_a(p).root());
             side_effect(p, consume_a(p, "j").root());
         },
         kDefault, "seq(map i({A,B} {}) map j({A,C} {}))", "seq(map i({A,B} {}) map j({A,C} {}))", 0, 0},
        {"side effects in one of them only",
         [](P& p) {
             side_effect(p, produce_a(p).root());
             // With effects on one side only, the effects keep their order among themselves after
             // the merge.
             consume_a(p, "j");
         },
         kDefault, "seq(map i({A,B} {}) map j({A,C}))", "seq(map j({A,B} {} {A,C}))", 1, 0},
        {"a loop followed by one with an empty body: neither fused nor walked",
         [](P& p) {
             nest_with_inner_pair(p);
             // The inner pair would fuse if the nest were walked, so the unchanged shape shows
             // that the empty neighbour stops the walk as well as the fusion.
             p.map("j", "N");
         },
         kDefault, "seq(map i(map k({B,C}) map t({C,D})) map j())",
         "seq(map i(map k({B,C}) map t({C,D})) map j())", 0, 0},
        {"a write-write pair",
         [](P& p) {
             produce_a(p);
             auto& loop = p.map("j", "N");
             // The order of the two writes decides the final value. For N = 4 the second map
             // writes A[3] at j = 0; in a merged loop the first map's write at iteration 3 would
             // come later and win.
             p.compute(loop.root(), TaskletCode::assign, "A", "N - 1 - j", {{"C", "j"}});
         },
         kDefault, "seq(map i({A,B}) map j({A,C}))", "seq(map i({A,B}) map j({A,C}))", 0, 0},
        // A loop variable is local to its loop: two loops over i are two variables.
        {"two loops sharing their variable's name fuse like any two",
         [](P& p) {
             produce_a(p);
             consume_a(p, "i");
         },
         kDefault, "seq(map i({A,B}) map i({A,C}))", "seq(map i({A,B} {A,C}))", 1, 0},
        {"... and by access where their ranges differ",
         [](P& p) {
             produce_a(p);
             consume_a(p, "i", "N - 1");
         },
         kProgramApi, "seq(map i({A,B}) map i({A,C}))",
         "seq(map i({A,B}) map i({B,_fused_tmp0} {C,_fused_tmp0}))", 0, 1},
        {"nests sharing both variables' names fuse level by level",
         [](P& p) {
             auto& first = p.map("i", "N");
             auto& inner = p.map("k", "N", &first.root());
             p.compute(inner.root(), TaskletCode::assign, "A", "i*N + k", {{"B", "i*N + k"}});
             auto& second = p.map("i", "N");
             auto& other = p.map("k", "N", &second.root());
             // Both levels merge in one step, and the count goes up by one for the whole nest, not
             // once per level.
             p.compute(other.root(), TaskletCode::assign, "C", "i*N + k", {{"A", "i*N + k"}});
         },
         kProgramApi, "seq(map i(map k({A,B})) map i(map k({A,C})))", "seq(map i(map k({A,B} {A,C})))", 1, 0},
        {"a name the second nest reads before its own loop over it binds it is a container",
         [](P& p) {
             auto& first = p.map("i", "N");
             p.compute(first.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& second = p.map("j", "N");
             // Here i is bound neither by the map over j nor yet by the inner map, so t takes the
             // container's value. The same name means something else two statements later.
             p.assign(second.root(), "t", "i");
             auto& inner = p.map("i", "N", &second.root());
             p.compute(inner.root(), TaskletCode::assign, "C", "j*N + i", {{"A", "i"}});
         },
         kDefault, "seq(map i({A,B}) map j([t:=i] map i({A,C})))",
         "seq(map i({A,B}) map j([t:=i] map i({A,C})))", 0, 0},
        // Renamed to j, the first nest's i would be caught by its own inner loop over j.
        {"names that cross between the levels are not fused by domain",
         [](P& p) {
             auto& first = p.map("i", "N");
             auto& inner = p.map("j", "N", &first.root());
             // Renaming i to j would turn the index i*N + j into j*N + j. For N = 4, i = 1, j = 2
             // it would address element 10 instead of 6.
             p.compute(inner.root(), TaskletCode::assign, "A", "i*N + j", {{"B", "i*N + j"}});
             auto& second = p.map("j", "N");
             auto& other = p.map("k", "N", &second.root());
             p.compute(other.root(), TaskletCode::assign, "C", "j*N + k", {{"A", "j*N + k"}});
         },
         kDomainOnly, "seq(map i(map j({A,B})) map j(map k({A,C})))",
         "seq(map i(map j({A,B})) map j(map k({A,C})))", 0, 0},
        {"nested maps fuse level by level",
         [](P& p) {
             auto& first = p.map("i", "N");
             auto& inner = p.map("k", "N", &first.root());
             p.compute(inner.root(), TaskletCode::assign, "A", "i*N + k", {{"B", "i*N + k"}});
             auto& second = p.map("j", "N");
             auto& other = p.map("t", "N", &second.root());
             p.compute(other.root(), TaskletCode::assign, "C", "j*N + t", {{"A", "j*N + t"}});
         },
         kProgramApi, "seq(map i(map k({A,B})) map j(map t({A,C})))", "seq(map j(map t({A,B} {A,C})))", 1, 0},
        // Fusing the inner level removes the first nest's outer loop with everything in its body.
        {"an outer level that also assigns a symbol is not fused below",
         [](P& p) {
             auto& first = p.map("i", "N");
             p.assign(first.root(), "t", "i + 1");
             auto& inner = p.map("k", "N", &first.root());
             // The index depends on the t set one level up, so this statement cannot be moved
             // without the assignment. The second nest uses only C and D, so no shared array is
             // involved in the refusal.
             p.compute(inner.root(), TaskletCode::assign, "A", "t*N + k", {{"B", "k"}});
             auto& second = p.map("j", "N");
             auto& other = p.map("i2", "N", &second.root());
             p.compute(other.root(), TaskletCode::assign, "C", "j*N + i2", {{"D", "i2"}});
         },
         kDomainOnly, "seq(map i([t:=1 + i] map k({A,B})) map j(map i2({C,D})))",
         "seq(map i([t:=1 + i] map k({A,B})) map j(map i2({C,D})))", 0, 0},
        // Two absent bounds are no proof that two inner loops run alike.
        {"inner loops whose bounds are not known do not match",
         [](P& p) {
             auto& first = p.map("i", "N");
             // For N = 10 this loop runs k = 0 to 3, as 9 < 10, while the second nest's inner loop
             // runs i2 = 0 to 4, as 16 < 20. An unknown bound must count as a mismatch, even
             // against another unknown one.
             auto& inner = p.add_map("k", "0", "k*k < N", "k + 1", &first.root());
             p.compute(inner.root(), TaskletCode::assign, "A", "i*N + k", {{"B", "k"}});
             auto& second = p.map("j", "N");
             auto& other = p.add_map("i2", "0", "i2*i2 < 2*N", "i2 + 1", &second.root());
             p.compute(other.root(), TaskletCode::assign, "C", "j*N + i2", {{"D", "i2"}});
         },
         kDomainOnly, "seq(map i(map k({A,B})) map j(map i2({C,D})))",
         "seq(map i(map k({A,B})) map j(map i2({C,D})))", 0, 0},
        {"a While inside a For: the nest has no next level and is left alone",
         [](P& p) {
             auto& first = p.loop("i", "N");
             // The For's only child is a While, the shape for which asking for the next level
             // throws in the finder test above. The pass has to get through it without asking.
             auto& inside = p.builder().add_while(first.root());
             p.compute(inside.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             p.builder().add_break(inside.root());
             auto& second = p.loop("j", "N");
             p.compute(second.root(), TaskletCode::assign, "C", "j", {{"D", "j"}});
         },
         kDefault, "seq(for i(while({A,B} break)) for j({C,D}))",
         "seq(for i(while({A,B} break)) for j({C,D}))", 0, 0},
        // The value a For leaves in its variable: fusing would remove the loop that sets it.
        {"two independent For loops fuse",
         [](P& p) {
             auto& first = p.loop("i", "N");
             p.compute(first.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& second = p.loop("j", "N");
             // The loops share no array and nothing reads i afterwards, so the first loop can
             // disappear together with its variable.
             p.compute(second.root(), TaskletCode::assign, "C", "j", {{"D", "j"}});
         },
         kDefault, "seq(for i({A,B}) for j({C,D}))", "seq(for j({A,B} {C,D}))", 1, 0},
        {"but not when the first one's variable is read after both",
         [](P& p) {
             auto& first = p.loop("i", "N");
             p.compute(first.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& second = p.loop("j", "N");
             p.compute(second.root(), TaskletCode::assign, "C", "j", {{"D", "j"}});
             p.assign(p.root(), "t", "i");
         },
         kDefault, "seq(for i({A,B}) for j({C,D}) [t:=i])", "seq(for i({A,B}) for j({C,D}) [t:=i])", 0, 0},
        // A scalar has no access summary: the second map must read the value the first one left.
        {"a scalar the first map writes and the second reads",
         [](P& p) {
             auto& first = p.map("i", "N");
             // Each iteration overwrites s, so the second map must see only the last value. For N
             // = 4, C[0] has to receive B[3]; a merged loop would give it B[0].
             p.compute(first.root(), TaskletCode::assign, "s", "", {{"B", "i"}});
             auto& second = p.map("j", "N");
             p.compute(second.root(), TaskletCode::assign, "C", "j", {{"s", ""}});
         },
         kDefault, "seq(map i({B,s}) map j({C,s}))", "seq(map i({B,s}) map j({C,s}))", 0, 0},
        // The users analysis never reaches code behind a return, so nothing is known of these loops.
        {"maps behind a return stay apart",
         [](P& p) {
             auto& first = p.map("i", "N");
             p.compute(first.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             p.builder().add_return(p.root(), "");
             auto& second = p.map("j", "N");
             p.compute(second.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
             auto& third = p.map("k", "N");
             // This map and the one before it form a producer and consumer pair like those that
             // fuse elsewhere in the table, so their staying apart is due to the return.
             p.compute(third.root(), TaskletCode::assign, "D", "k", {{"C", "k"}});
         },
         kDefault, "seq(map i({A,B}) ret map j({A,C}) map k({C,D}))",
         "seq(map i({A,B}) ret map j({A,C}) map k({C,D}))", 0, 0},
    };
}

TEST(LoopFusionPass, FusesNeighboursWhereTheyIterateAlikeAndLeavesTheRestAlone) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        FusionProgram p;
        row.build(p);
        // An invalid program ends the whole test here, and the remaining rows do not run. The
        // later checks only record a failure and let the loop go on.
        ASSERT_NO_THROW(p.function().validate());
        // Checking the shape before the run separates a wrongly built row from a wrong result of
        // the pass.
        EXPECT_EQ(tree_shape(p.root()), row.before);
        // Has to exist before run, or no counts would be recorded. A new object for each row
        // limits the recording to that row's scope.
        const StatisticsOn statistics;
        lf::LoopFusionPass pass(row.config);
        EXPECT_EQ(pass.run(p.builder(), p.manager(), false), row.by_domain + row.by_access > 0);
        EXPECT_EQ(tree_shape(p.root()), row.after);
        EXPECT_NO_THROW(p.function().validate());
        EXPECT_EQ(fusion_metric("fused-by-domain"), row.by_domain);
        EXPECT_EQ(fusion_metric("fused-by-access"), row.by_access);
    }
}

// Tree shapes leave out subsets, so this test looks at the flows themselves to see that i was
// replaced by j in the moved block.
TEST(LoopFusionPass, TheMovedStatementsReadTheSecondLoopsVariable) {
    FusionProgram p;
    produce_a(p);
    auto& consumer = consume_a(p, "j");
    ASSERT_TRUE(lf::LoopFusionPass().run(p.builder(), p.manager(), false));
    // Asserted, not merely expected, because the next checks index both blocks of the body.
    ASSERT_EQ(consumer.root().size(), 2u);
    EXPECT_EQ(transformations::testing::flows(transformations::testing::block_at(consumer.root(), 0)),
              std::vector<std::string>{"B[j] -> A[j]"});
    EXPECT_EQ(transformations::testing::flows(transformations::testing::block_at(consumer.root(), 1)),
              std::vector<std::string>{"A[j] -> C[j]"});
    // Without statistics nothing is recorded, and a second run finds nothing more.
    EXPECT_FALSE(lf::LoopFusionPass().run(p.builder(), p.manager(), false));
}

TEST(LoopFusionPass, CopyingFusionKeepsTheFirstLoopAndItsRecords) {
    FusionProgram p;
    auto& first = produce_a(p);
    auto& second = consume_a(p, "j");
    lf::LoopFusionPass::State state(p.builder(), p.manager());
    // Must come before match, since this fills the candidates that the handler works from.
    lf::LoopFusionPass::prepare(state);
    lf::LoopFusionHandler handler(kDefault, state);
    // The last argument asks for a copy: the first loop's statements are added to the second loop,
    // and the first loop stays in the tree.
    const lf::FusionMatchResult result = handler.match(first, second, false);
    // The result does not report a copy as fused, although the domain counter below goes up to 1.
    // Callers cannot use this flag to tell whether the tree changed.
    EXPECT_FALSE(result.fused);
    EXPECT_EQ(tree_shape(p.root()), "seq(map i({A,B}) map j({A,B} {A,C}))");
    EXPECT_NO_THROW(p.function().validate());
    EXPECT_EQ(state.fused_by_domain, 1);
    // The first loop's records still speak of i; the second's took in the copy under j.
    lf::FusionLoopCandidate& kept = state.candidate_of(first);
    ASSERT_TRUE(kept.args.at("A").local_accesses.subset.has_value());
    EXPECT_EQ((*kept.args.at("A").local_accesses.subset)[0]->__str__(), "i");
    // The second map touched only A and C before the match, so an entry for B can only have come
    // with the copied block.
    EXPECT_EQ(state.candidate_of(second).args.count("B"), 1u);
    // Nothing was removed, so the loop analysis must still list both loops.
    EXPECT_EQ(state.loop_analysis.loops().size(), 2u);
}

}  // namespace
}  // namespace krel::testing::loop_fusion_tests
