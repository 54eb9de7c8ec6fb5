// Map fusion on small programs: the pairs it refuses, the direction it picks, the candidates and registers
// it makes, what apply leaves in each direction and in the hoisted form, and its description.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fusion_fixture.h"
#include "krel/ir/structured/if_else.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/stdlib/stdlib_registration.h"
#include "krel/transformations/fusion/local_loop_variables.h"
#include "krel/transformations/fusion/map_fusion.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations::testing::map_fusion_checks {
namespace {

using data_flow::TaskletCode;

// Both pointers refer to loops owned by the FusionProgram that built them, so a Pair is usable
// only while that program lives. A fusion may also delete one of the two: the hoisted form removes
// the producer, and moving the consumer into the producer removes the consumer, so after apply
// only the surviving loop may be followed.
struct Pair {
    scf::Map* producer;
    scf::StructuredLoop* consumer;
};
using Build = std::function<Pair(FusionProgram&)>;

// The order matters, since rows set the flags positionally: {true, false, true} switches off
// hoisting alone. An empty {} keeps these defaults, which demand adjacency and permit both
// optional forms.
struct Flags {
    bool adjacent_only = true;
    bool allow_hoisting = true;
    bool allow_producer_into_consumer = true;
};

// Builds a fresh fusion with no plan in it, so tests that call this twice on one pair get two
// independent answers.
MapFusion fusion_of(const Pair& pair, const Flags& flags) {
    return MapFusion(*pair.producer, *pair.consumer, flags.adjacent_only, flags.allow_hoisting,
                     flags.allow_producer_into_consumer);
}

// A[i] = B[i] over i < extent, then C[j] = A[j] (+ A[j + 1]) over j < N; the consumer's variable may be
// named i too.
Pair pointwise(FusionProgram& p, const std::string& extent = "N", bool shifted_read = false,
               const std::string& j = "j") {
    // The loops are appended to the root in this order, so the producer stands directly in front
    // of the consumer. Rows that need something between them insert it before the consumer
    // afterwards.
    auto& producer = p.map("i", extent);
    p.compute(producer.root(), TaskletCode::fp_mul, "A", "i", {{"B", "i"}, {"B", "i"}});
    auto& consumer = p.map(j, "N");
    // The shifted read needs one element more than the point-wise one. With N = 4 the last
    // iteration j = 3 reads A[4]: a producer over "N" writes A[0] to A[3] and leaves that read
    // uncovered, while one over "N + 1" covers it.
    if (shifted_read) {
        p.compute(consumer.root(), TaskletCode::fp_add, "C", j, {{"A", j}, {"A", j + " + 1"}});
    } else {
        p.compute(consumer.root(), TaskletCode::fp_add, "C", j, {{"A", j}, {"B", j}});
    }
    return {&producer, &consumer};
}

// A producer that is not perfectly nested (a block and an inner map), so only the consumer may move.
Pair imperfect_producer(FusionProgram& p, const std::string& consumer_bound = "N",
                        const std::string& j = "j") {
    auto& producer = p.map("i", "N");
    p.compute(producer.root(), TaskletCode::fp_mul, "A", "i", {{"B", "i"}, {"B", "i"}});
    // This second child is what stops the producer from being copied into the consumer. The
    // subscript 4*i + k gives every iteration its own element of D (i = 1, k = 3 writes D[7], i =
    // 2, k = 0 writes D[8]), so the outer loop remains a valid map.
    auto& inner = p.map("k", "4", &producer.root());
    p.compute(inner.root(), TaskletCode::assign, "D", "4*i + k", {{"B", "k"}});
    auto& consumer = p.map(j, consumer_bound);
    p.compute(consumer.root(), TaskletCode::fp_add, "C", j, {{"A", j}, {"B", j}});
    return {&producer, &consumer};
}

// The accumulating pair of the fixture, or with A[i] += C[i] * B[k] instead (reading at [i] what it does not
// write), or with A[k] = C[k] + B[i] besides (reading what it accumulates at [i] and at [k]).
enum class Consumer { accumulates, reads_at_i, reads_at_i_and_k };

// The producer of the fixture fills C from D, so C is the fused container in every variant; the
// variants differ in how the sequential inner loop uses C.
Pair accumulation(FusionProgram& p, Consumer kind = Consumer::accumulates) {
    const auto pair = p.accumulation(kind != Consumer::reads_at_i);
    if (kind == Consumer::reads_at_i) {
        // The fma multiplies its first two inputs and adds the third, so C[i] is only read here
        // and the accumulation goes to A. Hoisting relies on a consumer that accumulates into the
        // fused element itself, which this one does not.
        p.compute(*pair.inner_body, TaskletCode::fp_fma, "A", "i", {{"C", "i"}, {"B", "k"}, {"A", "i"}});
    }
    if (kind == Consumer::reads_at_i_and_k) {
        // The read at [k] reaches elements that other outer iterations initialise. With the
        // producer's write moved to the front of each outer iteration, i = 0, k = 1 would read
        // C[1] before the iteration i = 1 has stored D[1] there.
        p.compute(*pair.inner_body, TaskletCode::fp_add, "A", "k", {{"C", "k"}, {"B", "i"}});
    }
    return {pair.producer, pair.consumer};
}

// One program that fusion must reject under the given flags. The builder has to return both loops
// in their roles, producer first, whatever order they have in the program.
struct RefusalRow {
    const char* name;
    Build build;
    Flags flags;
};

std::vector<RefusalRow> refusal_rows() {
    using P = FusionProgram;
    // Without this, a row with something between its loops, or with the loops in the wrong order,
    // could be refused for lack of adjacency alone and would say nothing about the dependence it
    // is named for.
    Flags loose;
    loose.adjacent_only = false;
    return {
        {"producer and consumer in the two branches of an if/else",
         [](P& p) {
             // The conditions exclude each other, so the two loops never run in the same
             // execution: with N = 3 the producer runs and the consumer does not. They also have
             // different parent sequences, so neither stands in front of the other.
             auto& branch = p.builder().add_if_else(p.root());
             auto& first = p.builder().add_case(branch, cond("N > 2"));
             auto& second = p.builder().add_case(branch, cond("N <= 2"));
             auto& producer = p.map("i", "N", &first);
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& consumer = p.map("j", "N", &second);
             p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
             return Pair{&producer, &consumer};
         },
         {}},
        {"the consumer stands before the producer",
         [](P& p) {
             // The consumer is appended first and therefore reads the A from before the producer.
             // Feeding it the producer's values would change C.
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
             auto& producer = p.map("i", "N");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             return Pair{&producer, &consumer};
         },
         loose},
        {"a block between writes what the producer reads",
         [](P& p) {
             const Pair pair = pointwise(p);
             // The block stores s into B[0] after the producer has read it. A copy of the producer
             // inside the consumer would read B[0] after that store and compute s * s where the
             // original A[0] holds the square of the old B[0].
             auto& between = p.builder().add_block_before(p.root(), *pair.consumer);
             krel::testing::add_tasklet_between(p.builder(), between, TaskletCode::assign,
                                                p.builder().add_access(between, "B"), "0",
                                                {{&p.builder().add_access(between, "s"), ""}});
             return pair;
         },
         loose},
        {"a block between writes what the consumer reads",
         [](P& p) {
             auto& producer = p.map("i", "N");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             // Appending to the root at this point places the store to D[0] between the loops. The
             // consumer depends on it through D[j] at j = 0, so it cannot move up past the block.
             p.compute(p.root(), TaskletCode::assign, "D", "0", {{"s", ""}});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::fp_add, "C", "j", {{"A", "j"}, {"D", "j"}});
             return Pair{&producer, &consumer};
         },
         loose},
        {"adjacency asked for and a block between",
         [](P& p) {
             const Pair pair = pointwise(p);
             // The block stays empty on purpose of the check: position alone decides under
             // adjacency, with no data access involved.
             p.builder().add_block_before(p.root(), *pair.consumer);
             return pair;
         },
         {}},
        {"two allocation blocks between",
         [](P& p) {
             const Pair pair = pointwise(p);
             // A single allocation between the loops is accepted once adjacency is waived, as a
             // later test shows; the second one is what turns this pair down. Each new block goes
             // directly before the consumer, so E's comes before F's.
             for (const char* pointer : {"E", "F"}) {
                 p.builder().add_container(pointer, types::Pointer(kReal));
                 auto& allocation = p.builder().add_block_before(p.root(), *pair.consumer);
                 stdlib::add_malloc_node(p.builder(), allocation, pointer, e("8*N"), types::Pointer(kReal),
                                         DebugInfo());
             }
             return pair;
         },
         loose},
        {"neither loop perfectly nested",
         [](P& p) {
             const Pair pair = imperfect_producer(p);
             // The producer already has an inner map beside its block. Giving the consumer one as
             // well leaves neither body in a shape that can be moved, so both directions are
             // closed.
             auto& inner = p.map("k", "4", &pair.consumer->root());
             p.compute(inner.root(), TaskletCode::assign, "D", "k", {{"B", "k"}});
             return pair;
         },
         {}},
        {"the consumer writes what the producer reads",
         [](P& p) {
             auto& producer = p.map("i", "N");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& consumer = p.map("j", "N");
             // The subscripts match point by point, yet the pair is refused: a write by the
             // consumer to a container that the producer reads is enough, whatever the index.
             p.compute(consumer.root(), TaskletCode::assign, "B", "j", {{"A", "j"}});
             return Pair{&producer, &consumer};
         },
         {}},
        {"the consumer overwrites the fused container it reads",
         [](P& p) {
             auto& producer = p.map("i", "N");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& consumer = p.map("j", "N");
             // A is both the fused container and the consumer's output here. The accumulating pair
             // also writes the container it reads but is accepted, because there the producer's
             // write can go in front of a sequential inner loop; this body has no such loop.
             p.compute(consumer.root(), TaskletCode::fp_mul, "A", "j", {{"A", "j"}, {"A", "j"}});
             return Pair{&producer, &consumer};
         },
         {}},
        {"the producer writes the fused container twice",
         [](P& p) {
             auto& producer = p.map("i", "N");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             // The second write replaces the first, so the consumer sees C[i] and not B[i]. A copy
             // made from the first write alone would deliver the wrong value.
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"C", "i"}});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "D", "j", {{"A", "j"}});
             return Pair{&producer, &consumer};
         },
         {}},
        {"the fused element is a scalar (an empty write subset)",
         [](P& p) {
             auto& producer = p.map("i", "N");
             // With an empty subset there is no index expression from which to work out the
             // producer iteration that belongs to a given j. The consumer sees whatever the
             // producer's last iteration left in s.
             p.compute(producer.root(), TaskletCode::assign, "s", "", {{"B", "i"}});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "D", "j", {{"s", ""}});
             return Pair{&producer, &consumer};
         },
         {}},
        {"producer into consumer switched off", [](P& p) { return pointwise(p); }, {true, true, false}},
        {"a read of an element the producer does not write",
         [](P& p) { return pointwise(p, "N", true); },
         {}},
        {"both loops over i, a read of an element the producer does not write",
         [](P& p) { return pointwise(p, "N", true, "i"); },
         {}},
        {"both loops over i, consumer into producer over a larger range",
         [](P& p) { return imperfect_producer(p, "N + 1", "i"); },
         {}},
        {"a loop variable of the producer that the consumer reads as a scalar",
         [](P& p) {
             auto& producer = p.map("i", "N");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& consumer = p.map("j", "N");
             // The consumer binds j only, so the i in D[i] comes from outside it. The name
             // therefore cannot be treated as private to the producer, unlike in the pairs where
             // both loops bind i themselves.
             p.compute(consumer.root(), TaskletCode::fp_add, "C", "j", {{"A", "j"}, {"D", "i"}});
             return Pair{&producer, &consumer};
         },
         {}},
        {"a name both bind that the consumer also reads before its inner loop over it",
         [](P& p) {
             auto& producer = p.map("i", "N");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& consumer = p.map("j", "N");
             // This block stands in front of the inner map over i, so its i is not the one that
             // map binds. Both nests bind the name, but this one free use is enough to make it
             // more than a local loop variable.
             p.compute(consumer.root(), TaskletCode::fp_add, "C", "j", {{"A", "j"}, {"D", "i"}});
             auto& inner = p.map("i", "4", &consumer.root());
             p.compute(inner.root(), TaskletCode::assign, "D", "4*j + i", {{"B", "i"}});
             return Pair{&producer, &consumer};
         },
         {}},
        {"a copied block that writes a second container",
         [](P& p) {
             auto& producer = p.map("i", "N");
             auto& block = p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             // One tasklet gets a second outgoing edge, so the block writes A[i] and D[i]
             // together. Copying it for the sake of A would repeat the store to D inside the
             // consumer.
             auto& tasklet = **block.dataflow().tasklets().begin();
             p.builder().add_computational_memlet(block, tasklet, "out", p.builder().add_access(block, "D"),
                                                  {e("i")});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
             return Pair{&producer, &consumer};
         },
         {}},
        {"consumer into producer with a consumer block that reads nothing fused",
         [](P& p) {
             const Pair pair = imperfect_producer(p);
             // When the consumer moves, its loop disappears and its blocks that read the fused
             // container are copied into the producer. This block reads only B, so it is not one
             // of those.
             p.compute(pair.consumer->root(), TaskletCode::assign, "w", "", {{"B", "j"}});
             return pair;
         },
         {}},
        {"consumer into producer with two read subsets",
         [](P& p) {
             // The extra iteration makes both reads covered, so the refusal rests on the two
             // subsets. Moving the consumer needs one producer iteration per consumer iteration,
             // but j = 0 reads A[0] and A[1], which the iterations i = 0 and i = 1 write.
             auto& producer = p.map("i", "N + 1");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& inner = p.map("k", "4", &producer.root());
             p.compute(inner.root(), TaskletCode::assign, "D", "4*i + k", {{"B", "k"}});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::fp_add, "C", "j", {{"A", "j"}, {"A", "j + 1"}});
             return Pair{&producer, &consumer};
         },
         {}},
        {"consumer into producer with the consumer index read afterwards",
         [](P& p) {
             const Pair pair = imperfect_producer(p);
             // Moving the consumer into the producer deletes the loop over j, and this later read
             // of j would then lose the loop that set it.
             p.compute(p.root(), TaskletCode::assign, "D", "0", {{"j", ""}});
             return pair;
         },
         {}},
        {"hoisting with a consumer that reads fewer elements than the producer writes",
         [](P& p) {
             // The hoisted form deletes the producer, so the consumer has to take over every
             // element it wrote. With N = 4 the producer writes C[0] to C[4] and the consumer
             // reaches C[3] at most, so the value of C[4] would be lost.
             auto& producer = p.map("i2", "N + 1");
             p.compute(producer.root(), TaskletCode::assign, "C", "i2", {{"D", "i2"}});
             auto& consumer = p.map("i", "N");
             auto& inner = p.loop("k", "N", &consumer.root());
             p.compute(inner.root(), TaskletCode::fp_fma, "C", "i", {{"A", "i"}, {"B", "k"}, {"C", "i"}});
             return Pair{&producer, &consumer};
         },
         {}},
        {"hoisting switched off", [](P& p) { return accumulation(p); }, {true, false, true}},
        {"a sequential consumer reading at [i] what it does not write",
         [](P& p) { return accumulation(p, Consumer::reads_at_i); },
         {}},
        {"a sequential consumer reading what it accumulates at [i] and at [k]",
         [](P& p) { return accumulation(p, Consumer::reads_at_i_and_k); },
         {}},
    };
}

// The loop variables two neighbouring nests both bind and use as nothing else: the names fusion treats as
// each nest's own rather than as a container the two exchange. A name bound in both at any level counts;
// one read from before the nest, written outside a loop header, read by a loop's own init, or bound by one
// nest only does not.
struct LocalVariableRow {
    const char* name;
    // Builds both nests at the end of the root; returns them.
    std::function<std::pair<scf::StructuredLoop*, scf::StructuredLoop*>(FusionProgram&)> build;
    // Compared for exact equality: an empty set states that no name qualifies, even where both
    // nests bind the same one.
    std::set<std::string> expected;
};

// A[var] = B[var] over var < N, in `parent` (the root by default).
scf::Map& copy_map(FusionProgram& p, const std::string& var, scf::Sequence* parent = nullptr) {
    // A null parent is passed on to mean the root. Given the body of another loop, the result is a
    // two-level nest whose outer variable the statement does not use, so a row's outcome depends
    // on the names bound and not on the subscripts.
    auto& loop = p.map(var, "N", parent);
    p.compute(loop.root(), TaskletCode::assign, "A", var, {{"B", var}});
    return loop;
}

std::vector<LocalVariableRow> local_variable_rows() {
    using P = FusionProgram;
    return {
        {"both nests over i",
         [](P& p) { return std::make_pair(&copy_map(p, "i"), &copy_map(p, "i")); },
         {"i"}},
        {"over i and over j", [](P& p) { return std::make_pair(&copy_map(p, "i"), &copy_map(p, "j")); }, {}},
        {"two levels each, both names shared",
         [](P& p) {
             auto& first = p.map("i", "N");
             copy_map(p, "k", &first.root());
             auto& second = p.map("i", "N");
             copy_map(p, "k", &second.root());
             return std::make_pair(&first, &second);
         },
         {"i", "k"}},
        {"a name one nest binds outside, the other inside",
         [](P& p) {
             // The first nest binds j at its outermost level and the second one level down. The
             // depths need not agree for the name to count as local to both.
             auto& first = copy_map(p, "j");
             auto& second = p.map("i", "N");
             copy_map(p, "j", &second.root());
             return std::make_pair(static_cast<scf::StructuredLoop*>(&first), &second);
         },
         {"j"}},
        {"the second nest reads the name before its own loop binds it",
         [](P& p) {
             auto& first = copy_map(p, "i");
             auto& second = p.map("j", "N");
             // The subscript i is read here before the inner map binds it, so its value comes from
             // in front of the nest. That disqualifies the name although the loop added next binds
             // it.
             p.compute(second.root(), TaskletCode::assign, "C", "j", {{"D", "i"}});
             copy_map(p, "i", &second.root());
             return std::make_pair(&first, &second);
         },
         {}},
        {"the first nest assigns the name outside the loop that binds it",
         [](P& p) {
             auto& first = p.map("j", "N");
             // The assignment is a write to i outside any loop header, so i is an ordinary scalar
             // in this nest as well as a loop variable.
             p.assign(first.root(), "i", "j");
             copy_map(p, "i", &first.root());
             return std::make_pair(static_cast<scf::StructuredLoop*>(&first), &copy_map(p, "i"));
         },
         {}},
        {"a loop whose init reads the name it binds",
         [](P& p) {
             auto& first = copy_map(p, "i");
             // The second argument is the initial value: this map starts from the i that exists
             // before it, so it takes a value in from outside instead of binding the name afresh.
             auto& second = p.add_map("i", "i", "i < N", "i + 1");
             p.compute(second.root(), TaskletCode::assign, "C", "i", {{"A", "i"}});
             return std::make_pair(&first, static_cast<scf::StructuredLoop*>(&second));
         },
         {}},
        {"a loop variable of one nest that the other reads as a scalar",
         [](P& p) {
             auto& first = copy_map(p, "i");
             auto& second = p.map("j", "N");
             p.compute(second.root(), TaskletCode::assign, "C", "j", {{"D", "i"}});
             return std::make_pair(&first, &second);
         },
         {}},
        {"the header of an inner loop reads an outer loop of the same name",
         [](P& p) {
             auto& first = copy_map(p, "i");
             auto& second = p.map("i", "N");
             // This init also reads i, but the enclosing map of the same nest has bound it
             // already, so no value enters from outside and i still counts. Compare the row whose
             // own init reads the name it binds.
             auto& inner = p.add_map("k", "i", "k < N", "k + 1", &second.root());
             p.compute(inner.root(), TaskletCode::assign, "C", "k", {{"A", "i"}});
             return std::make_pair(&first, &second);
         },
         {"i"}},
    };
}

TEST(SharedLocalLoopVariables, TheNamesEachNestBindsAndUsesAsNothingElse) {
    for (const LocalVariableRow& row : local_variable_rows()) {
        SCOPED_TRACE(row.name);
        FusionProgram program;
        const auto [first, second] = row.build(program);
        // The snapshot shows that asking for the names is a pure query: the program must serialise
        // identically afterwards.
        const std::string before = program.json();
        EXPECT_EQ(shared_local_loop_variables(program.function(), *first, *second), row.expected);
        EXPECT_EQ(program.json(), before);
    }
}

TEST(MapFusionTest, RefusesWhatTheTableSaysAndChangesNothing) {
    // One row places allocation nodes of the stdlib library in its program, and every program
    // below is serialised, so the serializers are registered before the first json() call.
    stdlib::register_stdlib_serializers();
    for (const RefusalRow& row : refusal_rows()) {
        SCOPED_TRACE(row.name);
        FusionProgram program;
        const Pair pair = row.build(program);
        // Taken after the build and before the test, so a difference can only come from
        // can_be_applied, which must not leave partial edits behind when it refuses.
        const std::string before = program.json();
        MapFusion fusion = fusion_of(pair, row.flags);
        EXPECT_FALSE(fusion.can_be_applied(program.builder(), program.manager()));
        EXPECT_EQ(program.json(), before);
        // A refusal leaves no plan, so apply has to throw instead of rewriting the program
        // regardless.
        EXPECT_THROW(fusion.apply(program.builder(), program.manager()), InvalidTransformationException);
    }
}

TEST(MapFusionTest, ABlockBetweenThatTouchesNeitherLoopOrOneAllocationIsAllowedWithoutAdjacency) {
    for (const bool allocation : {false, true}) {
        SCOPED_TRACE(allocation ? "allocation" : "unrelated block");
        FusionProgram program;
        const Pair pair = pointwise(program);
        // Neither loop uses E. The container is added for both variants so that the pair itself is
        // the same whether the block allocates E or merely stores s into it.
        program.builder().add_container("E", types::Pointer(kReal));
        auto& between = program.builder().add_block_before(program.root(), *pair.consumer);
        if (allocation) {
            stdlib::add_malloc_node(program.builder(), between, "E", e("8*N"), types::Pointer(kReal),
                                    DebugInfo());
        } else {
            krel::testing::add_tasklet_between(program.builder(), between, TaskletCode::assign,
                                               program.builder().add_access(between, "E"), "0",
                                               {{&program.builder().add_access(between, "s"), ""}});
        }
        // The same program is refused under the default flags and accepted once adjacency alone is
        // waived, which pins the first refusal on the block's position and not on what it does.
        EXPECT_FALSE(fusion_of(pair, {}).can_be_applied(program.builder(), program.manager()));
        EXPECT_TRUE(
            fusion_of(pair, {false, true, true}).can_be_applied(program.builder(), program.manager()));
    }
}

// Over j, and over i as the producer: a loop variable is local to its loop.
TEST(MapFusionTest, ProducerIntoConsumerCopiesTheBlockOncePerReadSubset) {
    for (const std::string j : {"j", "i"}) {
        SCOPED_TRACE("consumer over " + j);
        FusionProgram program;
        const Pair pair = pointwise(program, "N + 1", true, j);
        MapFusion fusion = fusion_of(pair, {});
        ASSERT_TRUE(fusion.can_be_applied(program.builder(), program.manager()));
        // The direction code is 1 when the producer is copied into the consumer, 2 when the
        // consumer moves into the producer, and 0 before any test has run.
        EXPECT_EQ(fusion.last_fusion_direction(), 1);
        fusion.apply(program.builder(), program.manager());
        // The copies stand in front, the second candidate's first; the producer stays.
        ASSERT_EQ(program.root().size(), 2u);
        const scf::Sequence& body = pair.consumer->root();
        ASSERT_EQ(body.size(), 3u);
        // The copy for A[j + 1] comes from solving i = j + 1 and substituting it into the
        // producer's reads, so B[i] becomes B[1 + j], printed with the constant first. It appears
        // twice because the producer multiplies B[i] by itself.
        EXPECT_EQ(flows(block_at(body, 0)), (std::vector<std::string>{"B[1 + " + j + "] -> _fused_tmp1",
                                                                      "B[1 + " + j + "] -> _fused_tmp1"}));
        EXPECT_EQ(flows(block_at(body, 1)),
                  (std::vector<std::string>{"B[" + j + "] -> _fused_tmp0", "B[" + j + "] -> _fused_tmp0"}));
        // The consumer's own block now reads the two registers and no longer touches A.
        EXPECT_EQ(flows(block_at(body, 2)),
                  (std::vector<std::string>{"_fused_tmp0 -> C[" + j + "]", "_fused_tmp1 -> C[" + j + "]"}));
        EXPECT_EQ(program.function().type("_fused_tmp0").primitive_type(), types::PrimitiveType::Double);
        EXPECT_NO_THROW(program.function().validate());
        // A successful apply uses up its plan, so the same object cannot rewrite the program a
        // second time without a new test.
        EXPECT_THROW(fusion.apply(program.builder(), program.manager()), InvalidTransformationException);
    }
}

TEST(MapFusionTest, AProducerIndexReadAsAValueBecomesTheConsumerIndexOrAnAssignedScalar) {
    for (const bool shifted : {false, true}) {
        SCOPED_TRACE(shifted ? "read at j + 1" : "read at j");
        FusionProgram program;
        auto& producer = program.map("i", "N + 1");
        // The loop index is an operand here as well as a subscript: it reaches the addition
        // through the scalar w0. The copy must therefore replace i as a value and not just inside
        // brackets.
        program.compute_with_index(producer.root(), TaskletCode::fp_add, "A", "i", "i", {{"B", "i"}});
        auto& consumer = program.map("j", "N");
        program.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", shifted ? "j + 1" : "j"}});
        MapFusion fusion(producer, consumer, true, true, true);
        ASSERT_TRUE(fusion.can_be_applied(program.builder(), program.manager()));
        fusion.apply(program.builder(), program.manager());
        const scf::Sequence& body = consumer.root();
        // A block can read j directly because it is a container, but 1 + j is an expression. The
        // shifted copy therefore needs tmp_0 assigned first, in front of the block that reads it:
        // at j = 2, tmp_0 is 3 and the copy reads B[3].
        if (shifted) {
            ASSERT_EQ(body.size(), 3u);
            EXPECT_EQ(assignment_text(body.at(0)), "tmp_0 := 1 + j");
            EXPECT_EQ(
                flows(block_at(body, 1)),
                (std::vector<std::string>{"B[1 + j] -> _fused_tmp0", "tmp_0 -> w0", "w0 -> _fused_tmp0"}));
        } else {
            ASSERT_EQ(body.size(), 2u);
            EXPECT_EQ(flows(block_at(body, 0)),
                      (std::vector<std::string>{"B[j] -> _fused_tmp0", "j -> w0", "w0 -> _fused_tmp0"}));
        }
        EXPECT_EQ(flows(block_at(body, body.size() - 1)), (std::vector<std::string>{"_fused_tmp0 -> C[j]"}));
        EXPECT_NO_THROW(program.function().validate());
    }
}

TEST(MapFusionTest, AnAccumulatingConsumerTakesTheProducerInFrontOfItsSequentialLoop) {
    FusionProgram program;
    const Pair pair = accumulation(program);
    MapFusion fusion = fusion_of(pair, {});
    ASSERT_TRUE(fusion.can_be_applied(program.builder(), program.manager()));
    fusion.apply(program.builder(), program.manager());
    // The producer is gone, not merely copied: its store to C now happens inside the consumer, and
    // both loops cover the same elements.
    ASSERT_EQ(program.root().size(), 1u);
    EXPECT_EQ(&program.root().at(0), pair.consumer);
    const scf::Sequence& body = pair.consumer->root();
    ASSERT_EQ(body.size(), 2u);
    // The store goes straight to C[i], with no register, because the sequential loop behind it
    // goes on accumulating into that element. It must run once per outer iteration and before that
    // loop; inside the loop it would reset the sum at every step.
    EXPECT_EQ(flows(block_at(body, 0)), (std::vector<std::string>{"D[i] -> C[i]"}));
    EXPECT_FALSE(program.function().exists("_fused_tmp0"));
    EXPECT_NO_THROW(program.function().validate());
}

TEST(MapFusionTest, ASequentialConsumerReadingAtItsOwnIndexFusesWithoutHoisting) {
    FusionProgram program;
    const auto pair = program.accumulation(false);
    // C is read at the inner index k and the sum goes to A[i], so the fused container is not
    // written by the consumer. That allows the ordinary form, and hoisting is switched off below
    // to show that it is not needed.
    program.compute(*pair.inner_body, TaskletCode::fp_fma, "A", "i", {{"C", "k"}, {"B", "k"}, {"A", "i"}});
    MapFusion fusion(*pair.producer, *pair.consumer, true, false, true);
    ASSERT_TRUE(fusion.can_be_applied(program.builder(), program.manager()));
    fusion.apply(program.builder(), program.manager());
    ASSERT_EQ(program.root().size(), 2u);
    // The copy lands in the inner body because k, which replaces the producer's index, has a value
    // only there. The root still holds both loops, so the producer has been kept.
    EXPECT_EQ(flows(block_at(*pair.inner_body, 0)), (std::vector<std::string>{"D[k] -> _fused_tmp0"}));
}

TEST(MapFusionTest, ConsumerIntoProducerWritesBackAndCopiesTheReadingBlocks) {
    for (const std::string j : {"j", "i"}) {
        for (const bool smaller : {false, true}) {
            SCOPED_TRACE(std::string(smaller ? "consumer over N - 1" : "same range") + ", over " + j);
            FusionProgram program;
            const Pair pair = imperfect_producer(program, smaller ? "N - 1" : "N", j);
            MapFusion fusion = fusion_of(pair, {});
            ASSERT_TRUE(fusion.can_be_applied(program.builder(), program.manager()));
            EXPECT_EQ(fusion.last_fusion_direction(), 2);
            fusion.apply(program.builder(), program.manager());
            // The consumer loop is deleted in this direction. The producer's body then has four
            // children: the computation into the register, the store back to A, the copied
            // consumer part, and the inner map it had from the start.
            ASSERT_EQ(program.root().size(), 1u);
            const scf::Sequence& body = pair.producer->root();
            ASSERT_EQ(body.size(), 4u);
            EXPECT_EQ(flows(block_at(body, 0)),
                      (std::vector<std::string>{"B[i] -> _fused_tmp0", "B[i] -> _fused_tmp0"}));
            // The register takes the place of A[i] as the computation's target, so this extra
            // block keeps A up to date for later readers.
            EXPECT_EQ(flows(block_at(body, 1)), (std::vector<std::string>{"_fused_tmp0 -> A[i]"}));
            const auto& write_back = block_at(body, 1).dataflow();
            const auto& assign = **write_back.tasklets().begin();
            EXPECT_EQ(assign.output(), "_out");
            EXPECT_EQ(assign.inputs(), (std::vector<std::string>{"_in"}));
            const scf::Sequence* copies = &body;
            std::size_t at = 2;
            // The producer now runs one iteration more than the consumer did. With N = 5 it
            // reaches i = 4 while the consumer stopped at 3, so the copies sit under a guard that
            // is false for i = 4. Equal ranges need no guard, and the copy then stands directly in
            // the body.
            if (smaller) {
                ASSERT_EQ(body.at(2).element_type(), ElementType_IfElse);
                auto& guard = static_cast<const scf::IfElse&>(body.at(2));
                EXPECT_EQ(guard.at(0).second->__str__(), "And(0 <= i, i < -1 + N)");
                copies = &guard.at(0).first;
                at = 0;
            }
            // The consumer's index has been replaced by the producer's i, also where both loops
            // used the same name. The read of B stays a memory read; only the read of A goes
            // through the register.
            EXPECT_EQ(flows(block_at(*copies, at)),
                      (std::vector<std::string>{"B[i] -> C[i]", "_fused_tmp0 -> C[i]"}));
            EXPECT_NO_THROW(program.function().validate());
        }
    }
}

TEST(MapFusionTest, AProducerReadingBackWhatItWritesSwitchesToConsumerIntoProducer) {
    FusionProgram program;
    auto& producer = program.map("i", "N");
    // The producer updates A in place, and it stays when it is copied into a consumer, so a copy
    // would apply the update twice. With A[0] = 1 and B[0] = 2 the consumer should see 3, but a
    // copy run afterwards would compute 3 + 2 = 5.
    program.compute(producer.root(), TaskletCode::fp_add, "A", "i", {{"A", "i"}, {"B", "i"}});
    auto& consumer = program.map("j", "N");
    program.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
    MapFusion fusion(producer, consumer, true, true, true);
    ASSERT_TRUE(fusion.can_be_applied(program.builder(), program.manager()));
    EXPECT_EQ(fusion.last_fusion_direction(), 2);
    fusion.apply(program.builder(), program.manager());
    ASSERT_EQ(program.root().size(), 1u);
    // The old A[i] is read before the store back, and the consumer part at index 2 then uses the
    // register holding the updated value.
    EXPECT_EQ(flows(block_at(producer.root(), 0)),
              (std::vector<std::string>{"A[i] -> _fused_tmp0", "B[i] -> _fused_tmp0"}));
    EXPECT_EQ(flows(block_at(producer.root(), 2)), (std::vector<std::string>{"_fused_tmp0 -> C[i]"}));
}

TEST(MapFusionTest, ASecondTestKeepsNothingOfTheFirst) {
    FusionProgram program;
    const Pair pair = accumulation(program);
    MapFusion fusion = fusion_of(pair, {});
    EXPECT_EQ(fusion.last_fusion_direction(), 0);
    ASSERT_TRUE(fusion.can_be_applied(program.builder(), program.manager()));
    // The consumer now also writes what the producer reads: the next test refuses, and apply has no plan.
    auto& body = pair.consumer->root();
    // D is what the producer copies into C, so this statement adds a dependence from the consumer
    // back to the producer's input.
    program.compute(body, TaskletCode::assign, "D", "i", {{"A", "i"}});
    // The program was changed behind the analysis manager's back; without this the second test
    // could answer from analyses of the earlier body.
    program.manager().invalidate_all();
    EXPECT_FALSE(fusion.can_be_applied(program.builder(), program.manager()));
    // The first test had succeeded and left a plan for the old program. The throw shows that the
    // failed second test discarded it.
    EXPECT_THROW(fusion.apply(program.builder(), program.manager()), InvalidTransformationException);
}

TEST(MapFusionTest, TheDescriptionNamesBothLoopsAndReadsBackWithEveryFlagSet) {
    FusionProgram program;
    const Pair pair = pointwise(program);
    // All three flags are set to false, the opposite of what reading back yields, so the final
    // check can tell that they are not carried over.
    MapFusion fusion(*pair.producer, *pair.consumer, false, false, false);
    nlohmann::json description;
    fusion.to_json(description);
    EXPECT_EQ(description["transformation_type"], "MapFusion");
    // The flags are not part of the description: the parameters stay empty, and from_json builds
    // its fusion with all three switched on. A caller that needs other settings cannot pass them
    // through JSON.
    EXPECT_EQ(description["parameters"], nlohmann::json::object());
    EXPECT_EQ(description["subgraph"]["0"]["element_id"], pair.producer->element_id());
    // The roles are given by the keys alone, "0" for the producer and "1" for the consumer.
    EXPECT_EQ(description["subgraph"]["1"]["element_id"], pair.consumer->element_id());
    const MapFusion read = MapFusion::from_json(program.builder(), description);
    EXPECT_TRUE(read.adjacent_only() && read.allow_hoisting() && read.allow_producer_into_consumer());

    // Returns the text of the description error for the two given ids, or an empty string when the
    // description is accepted. Each call edits its own copy, so no id carries over from one check
    // to the next.
    const auto message = [&](std::uint64_t first, std::uint64_t second) -> std::string {
        nlohmann::json changed = description;
        changed["subgraph"]["0"]["element_id"] = first;
        changed["subgraph"]["1"]["element_id"] = second;
        try {
            MapFusion::from_json(program.builder(), changed);
        } catch (const InvalidTransformationDescriptionException& error) {
            return error.what();
        }
        return "";
    };
    const std::uint64_t producer = pair.producer->element_id();
    const std::uint64_t consumer = pair.consumer->element_id();
    // This id exists but belongs to a block, which separates the errors about an element's type
    // from those about a missing element.
    const std::uint64_t block = pair.consumer->root().at(0).element_id();
    EXPECT_EQ(message(999999, 999998), "Element with ID 999999 not found.");
    EXPECT_EQ(message(producer, 999998), "Element with ID 999998 not found.");
    // The first id is of the wrong type and the second is missing, and the missing one is
    // reported. Both elements are thus looked up before either type is checked.
    EXPECT_EQ(message(block, 999998), "Element with ID 999998 not found.");
    // The consumer passes as the first element because it is itself a map, so the error is about
    // the second. The next check swaps the two and fails on the first.
    EXPECT_EQ(message(consumer, block),
              "Element with ID " + std::to_string(block) + " is not a StructuredLoop.");
    EXPECT_EQ(message(block, consumer), "Element with ID " + std::to_string(block) + " is not a Map.");
    EXPECT_EQ(message(producer, block),
              "Element with ID " + std::to_string(block) + " is not a StructuredLoop.");
}

}  // namespace
}  // namespace krel::transformations::testing::map_fusion_checks
