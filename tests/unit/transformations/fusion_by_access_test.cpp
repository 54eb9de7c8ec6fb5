// Fusion by access on small programs: which producer and consumer pairs the planner accepts and with
// which register candidates, and what applying a plan leaves in the program (copies, registers, index
// assignments, the producer loop).
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fusion_fixture.h"
#include "krel/ir/structured/while.h"

namespace krel::transformations::testing {
namespace {

namespace lf = passes::loop_fusion;
using data_flow::TaskletCode;
using Plan = lf::LoopFusionByAccessWorker::Plan;

// "A[j]: i -> j" per register candidate.
std::vector<std::string> describe(const Plan& plan) {
    // Each string spells one candidate as container, subset, index replacements and an optional
    // suffix, so a table row can compare a whole plan as text. An offset prints as "1 + j" even
    // where the program was built with "j + 1", so expected strings must use the printed order.
    std::vector<std::string> result;
    for (const lf::FusionRegCandidate& reg : plan.regs) {
        std::string text = reg.container + "[";
        for (std::size_t k = 0; k < reg.subset.size(); ++k) {
            text += (k > 0 ? ", " : "") + reg.subset[k]->__str__();
        }
        text += "]:";
        for (const auto& [index, value] : reg.replacements) {
            text += " " + index->__str__() + " -> " + value->__str__();
        }
        // The suffix is the only trace of use_temporary in the text. A string without it says that
        // the copy writes the container element itself.
        result.push_back(text + (reg.use_temporary ? " (register)" : ""));
    }
    return result;
}

// Builds the program and returns (producer, consumer).
using Build = std::function<std::pair<scf::StructuredLoop*, scf::StructuredLoop*>(FusionProgram&)>;

// One planner case. The program comes from build, remove_producer is handed on to the planner, and
// regs lists the expected describe strings in the order of the plan's candidates.
struct PlannerRow {
    const char* name;
    Build build;
    bool remove_producer;
    std::vector<std::string> regs;  // empty: no plan
    // Expected value of the plan's outer_target flag. It defaults to false so that only the
    // accumulation row, whose copy belongs above the inner loop, has to set it.
    bool outer_target = false;
};

// The consumer reads A[0] to A[N], one element more than it has iterations. The extent decides
// whether the producer covers that: with N = 4, "N + 1" writes A[0..4] and matches the reads
// exactly, "N" leaves A[4] unwritten, and "N + 2" also writes A[5], which nobody reads.
std::pair<scf::StructuredLoop*, scf::StructuredLoop*> shifted_reads(FusionProgram& p,
                                                                    const std::string& extent) {
    auto& producer = p.map("i", extent);
    p.compute(producer.root(), TaskletCode::fp_mul, "A", "i", {{"B", "i"}, {"B", "i"}});
    auto& consumer = p.map("j", "N");
    p.compute(consumer.root(), TaskletCode::fp_add, "C", "j", {{"A", "j"}, {"A", "j + 1"}});
    return {&producer, &consumer};
}

// The producer sets C[i] = D[i] and the consumer adds A[i] * B[k] to it for each k. The starting
// value must be set once per i, before the k loop. With the Map outside there is such a place in
// its body; with the For outside, the body of the outer loop runs once per k and not once per i.
std::pair<scf::StructuredLoop*, scf::StructuredLoop*> accumulation(FusionProgram& p, bool map_outside) {
    auto& producer = p.map("i2", "N");
    p.compute(producer.root(), TaskletCode::assign, "C", "i2", {{"D", "i2"}});
    scf::StructuredLoop* consumer = nullptr;
    scf::Sequence* body = nullptr;
    if (map_outside) {
        consumer = &p.map("i", "N");
        body = &p.loop("k", "N", &consumer->root()).root();
    } else {
        consumer = &p.loop("k", "N");
        body = &p.map("i", "N", &consumer->root()).root();
    }
    // C is both an operand and the result, so the partial sum lives in the array between k
    // iterations. This is why the expected candidate for this program is in place even though the
    // producer is kept.
    p.compute(*body, TaskletCode::fp_fma, "C", "i", {{"A", "i"}, {"B", "k"}, {"C", "i"}});
    return {&producer, consumer};
}

// A producer map writing A[i] = B[i] and a consumer map over j whose body `consumer` fills.
std::pair<scf::StructuredLoop*, scf::StructuredLoop*>
copy_then(FusionProgram& p, const std::function<void(FusionProgram&, scf::Sequence&)>& consumer) {
    // The producer is added before the consumer, so the two loops stand in program order with
    // nothing between them. The callback receives the body of the j loop and may add several
    // children to it.
    auto& producer = p.map("i", "N");
    p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
    auto& loop = p.map("j", "N");
    consumer(p, loop.root());
    return {&producer, &loop};
}

std::vector<PlannerRow> planner_rows() {
    using P = FusionProgram;
    // The rows hold builders and not finished programs. Each build runs later on a fresh
    // FusionProgram, so an assumption or container added by one row cannot reach another.
    return {
        {"a For producer is never fused",
         [](P& p) {
             auto& producer = p.loop("i", "N");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
             // The explicit template arguments give both pointers the base type named in Build's
             // return type, whichever loop class the helpers return.
             return std::make_pair<scf::StructuredLoop*, scf::StructuredLoop*>(&producer, &consumer);
         },
         false,
         {}},
        {"A[j] and A[j + 1] of a producer over N + 1",
         [](P& p) { return shifted_reads(p, "N + 1"); },
         false,
         {"A[j]: i -> j (register)", "A[1 + j]: i -> 1 + j (register)"}},
        {"in place only where N >= 1 makes the two reads cover every write",
         [](P& p) {
             // With N >= 1 the reads A[0..N-1] and A[1..N] together are A[0..N], just what the
             // producer writes. For N = 1 they are A[0] and A[1]. Without the assumption N could
             // be 0, where the producer still writes A[0] but the consumer does not run.
             p.assume_size_at_least_one();
             return shifted_reads(p, "N + 1");
         },
         true,
         {"A[j]: i -> j", "A[1 + j]: i -> 1 + j"}},
        {"A[j + 1] is not derivable from a producer over N",
         [](P& p) { return shifted_reads(p, "N"); },
         false,
         {}},
        {"the consumer writes what the producer reads",
         [](P& p) {
             return copy_then(p, [](P& p, scf::Sequence& body) {
                 // A copy of the producer would bring reads of B into a loop that writes B. The
                 // expected answer is a refusal even though both accesses here touch the same
                 // element j.
                 p.compute(body, TaskletCode::assign, "B", "j", {{"A", "j"}});
             });
         },
         false,
         {}},
        {"the consumer reads and writes the fused container in place",
         [](P& p) {
             return copy_then(p, [](P& p, scf::Sequence& body) {
                 // In place the order within one iteration is enough: the copy stores B[j] in
                 // A[j], then this tasklet reads it and overwrites it with B[j] * B[j], the same
                 // final value that the two separate loops leave.
                 p.compute(body, TaskletCode::fp_mul, "A", "j", {{"A", "j"}, {"B", "j"}});
             });
         },
         true,
         {"A[j]: i -> j"}},
        {"but not through a register, which a later read would take for the new value",
         [](P& p) {
             return copy_then(p, [](P& p, scf::Sequence& body) {
                 p.compute(body, TaskletCode::fp_mul, "A", "j", {{"A", "j"}, {"B", "j"}});
                 // This second read must see the product. With B[j] = 3 the array holds 9 after
                 // the first tasklet, but a register filled by the copy would still hold 3, and
                 // C[j] would get that.
                 p.compute(body, TaskletCode::assign, "C", "j", {{"A", "j"}});
             });
         },
         false,
         {}},
        {"a producer body of two blocks",
         [](P& p) {
             auto& producer = p.map("i", "N");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             // The additional block makes the producer body two children long. The planner test
             // requires a body of size one for each plan it accepts, so this shape has to end
             // without a plan.
             p.compute(producer.root(), TaskletCode::assign, "D", "i", {{"B", "i"}});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
             return std::make_pair<scf::StructuredLoop*, scf::StructuredLoop*>(&producer, &consumer);
         },
         false,
         {}},
        {"a While in the consumer nest",
         [](P& p) {
             return copy_then(p, [](P& p, scf::Sequence& body) {
                 auto& inner = p.builder().add_while(body);
                 p.compute(inner.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
                 // The break ends the While after its first pass, so the nest computes the same as
                 // a plain block. The refusal therefore rests on the structure of the nest and not
                 // on the values.
                 p.builder().add_break(inner.root());
             });
         },
         false,
         {}},
        {"a While in the producer nest",
         [](P& p) {
             auto& producer = p.map("i", "N");
             // The write is still A[i] for each i, as in rows that are accepted; the While around
             // it is what sets this producer apart.
             auto& inner = p.builder().add_while(producer.root());
             p.compute(inner.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             p.builder().add_break(inner.root());
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
             return std::make_pair<scf::StructuredLoop*, scf::StructuredLoop*>(&producer, &consumer);
         },
         false,
         {}},
        {"a producer nest that is perfectly nested but not parallel",
         [](P& p) {
             auto& producer = p.map("i", "N");
             // The inner loop is made with loop and not map, which is the one sequential level in
             // the nest. The writes do not collide: with N = 4, i = 1 and i2 = 2 the element is
             // A[6].
             auto& inner = p.loop("i2", "N", &producer.root());
             p.compute(inner.root(), TaskletCode::assign, "A", "i * N + i2", {{"B", "i"}});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
             return std::make_pair<scf::StructuredLoop*, scf::StructuredLoop*>(&producer, &consumer);
         },
         false,
         {}},
        {"neither nest perfectly nested",
         [](P& p) {
             auto& producer = p.map("i", "N");
             p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             // The inner map is added beside the block that writes A, so the producer body has two
             // children and the nest is not perfect. The consumer below is given the same shape,
             // so neither side offers a perfect nest.
             p.compute(p.map("i2", "N", &producer.root()).root(), TaskletCode::assign, "D", "i2",
                       {{"B", "i2"}});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
             p.compute(p.map("k", "N", &consumer.root()).root(), TaskletCode::assign, "D", "k", {{"B", "k"}});
             return std::make_pair<scf::StructuredLoop*, scf::StructuredLoop*>(&producer, &consumer);
         },
         false,
         {}},
        {"a sequential consumer accumulating into what the producer writes",
         [](P& p) { return accumulation(p, /*map_outside=*/true); },
         false,
         {"C[i]: i2 -> i"},
         true},
        {"the For outside the Map", [](P& p) { return accumulation(p, /*map_outside=*/false); }, false, {}},
        {"a consumer that only writes the fused container has no register candidate",
         [](P& p) {
             return copy_then(p, [](P& p, scf::Sequence& body) {
                 // Nothing in this body reads A, so there is no read that a copied producer could
                 // feed, and the candidate list would be empty.
                 p.compute(body, TaskletCode::assign, "A", "j", {{"C", "j"}});
             });
         },
         true,
         {}},
        {"a producer writing a scalar has no write subset",
         [](P& p) {
             auto& producer = p.map("i", "N");
             // The empty index string makes this an access to the scalar s without a subset. There
             // is then no write index to solve for i in terms of j.
             p.compute(producer.root(), TaskletCode::assign, "s", "", {{"B", "i"}});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"s", ""}});
             return std::make_pair<scf::StructuredLoop*, scf::StructuredLoop*>(&producer, &consumer);
         },
         false,
         {}},
        {"removing the producer would lose A[0] when N = 0",
         [](P& p) { return shifted_reads(p, "N + 1"); },
         true,
         {}},
        {"removing the producer would lose the writes the consumer does not read",
         [](P& p) {
             // Assuming N >= 1 rules out the empty consumer as the reason, which leaves coverage
             // alone to be tested. With N = 3 the producer writes A[0..4] while the reads reach
             // only A[3], so A[4] would be lost.
             p.assume_size_at_least_one();
             return shifted_reads(p, "N + 2");
         },
         true,
         {}},
        {"removing the producer would lose a container the consumer never reads",
         [](P& p) {
             auto& producer = p.map("i", "N");
             auto& block = p.compute(producer.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
             // The second tasklet goes into the same block, so the body still has one child and
             // the two-block rule does not apply. What is left to refuse is D, whose values would
             // vanish together with the producer.
             krel::testing::add_tasklet_between(p.builder(), block, TaskletCode::assign,
                                                p.builder().add_access(block, "D"), "i",
                                                {{&p.builder().add_access(block, "B"), "i"}});
             auto& consumer = p.map("j", "N");
             p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
             return std::make_pair<scf::StructuredLoop*, scf::StructuredLoop*>(&producer, &consumer);
         },
         true,
         {}},
    };
}

TEST(FusionByAccessPlanner, AcceptsAndRefusesAsTheTableSays) {
    for (const PlannerRow& row : planner_rows()) {
        SCOPED_TRACE(row.name);
        FusionProgram program;
        const auto [producer, consumer] = row.build(program);
        // The serialized program is taken before planning and compared afterwards, for accepted
        // and refused rows alike: planning may only read the program.
        const std::string before = program.json();
        std::unique_ptr<Plan> plan;
        // The plan is declared outside the macro so that it outlives the checked statement. A
        // refusal has to arrive as a null plan and not as an exception.
        ASSERT_NO_THROW(plan = program.plan(*producer, *consumer, row.remove_producer));
        EXPECT_EQ(program.json(), before) << "planning changed the program";
        // Rows that expect a refusal end here, so the checks below may dereference the plan. The
        // ASSERT that follows leaves the whole test on failure, and later rows are then not run.
        if (row.regs.empty()) {
            EXPECT_EQ(plan, nullptr);
            continue;
        }
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(plan->direction, lf::FusionDirection::ProducerIntoConsumer);
        EXPECT_EQ(describe(*plan), row.regs);
        EXPECT_EQ(plan->outer_target, row.outer_target);
        EXPECT_EQ(plan->producer_body->size(), 1u);
        // For an outer target the copy must land in the body of the outer map, ahead of the k
        // loop. Inside the k loop it would set C[i] back to D[i] on each pass and discard the sum
        // so far.
        if (row.outer_target) {
            EXPECT_EQ(plan->outer_target_body, &consumer->root());
            EXPECT_EQ(plan->consumer_target_loop(), consumer);
        }
    }
}

TEST(FusionByAccessPlanner, AccumulationTargetNeedsTheOption) {
    FusionProgram program;
    const auto [producer, consumer] = accumulation(program, true);
    // The same program is accepted in the table above, so the option is the only difference. It
    // has to be changed before plan is called.
    program.handler.allow_accumulation_target = false;
    EXPECT_EQ(program.plan(*producer, *consumer, false), nullptr);
}

TEST(FusionByAccessPlanner, RecordsThatSayTooLittleEndWithoutAPlan) {
    // A fused name the innermost producer loop does not list, and one whose write subset is absent.
    for (const bool erase : {true, false}) {
        SCOPED_TRACE(erase ? "missing entry" : "missing subset");
        FusionProgram program;
        auto& producer = program.map("i", "N");
        // A nest of two maps separates the outer producer, which is passed to the planner, from
        // the innermost loop, whose record is damaged below.
        auto& inner = program.map("i2", "N", &producer.root());
        program.compute(inner.root(), TaskletCode::assign, "A", "i2", {{"B", "i2"}});
        auto& consumer = program.map("j", "N");
        program.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
        program.handler.fill_candidates();
        // The reference points at the record made by fill_candidates, so it is taken after that
        // call. The planner is then called directly on the handler with the edited records.
        auto& leaf = program.candidate(inner);
        if (erase) {
            leaf.args.erase("A");
        } else {
            leaf.args.at("A").local_accesses.subset.reset();
        }
        std::unique_ptr<Plan> plan;
        EXPECT_NO_THROW(plan = program.handler.try_create_fusion_by_access_plan(
                            program.candidate(producer), program.candidate(consumer), true));
        EXPECT_EQ(plan, nullptr);
    }
}

// A producer reading what it writes: A[i] = A[i] + i (its records cleared of the read by hand, which a
// finder would report as the consumer-into-producer direction).
std::pair<scf::StructuredLoop*, scf::StructuredLoop*> self_update(FusionProgram& p, const std::string& read) {
    auto& producer = p.map("i", "N");
    // The first "i" is the element written and the second is the loop index used as an operand. If
    // A[3] holds 10, one run of the producer leaves 13, and a second run would leave 16.
    p.compute_with_index(producer.root(), TaskletCode::fp_add, "A", "i", "i", {{"A", "i"}});
    auto& consumer = p.map("j", "N");
    p.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", read}});
    return {&producer, &consumer};
}

// In place the producer goes and its copy updates each element once. With a register the producer
// stays: A[3] = 10 becomes 13 in its loop, and a copy that reads A[3] again would put 16 in the
// register where the consumer expects 13.
TEST(FusionByAccessPlanner, AProducerReadingItsOwnResultsFusesOnlyOneToOneInPlace) {
    struct Row {
        const char* name;
        std::string read;
        bool remove_producer;
        bool planned;
    };
    const std::vector<Row> rows = {
        {"in place, one copy per element", "j", true, true},
        {"with registers the copy would read the producer's result", "j", false, false},
        {"A[j + 1] is not derivable from a producer over N", "j + 1", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FusionProgram program;
        const auto [producer, consumer] = self_update(program, row.read);
        program.handler.fill_candidates();
        // Confirms that the records do report the read before the flag is cleared. Otherwise the
        // refusal checked next could have another cause.
        EXPECT_TRUE(program.candidate(*producer).args.at("A").region.is_explicit_input);
        EXPECT_EQ(program.handler.try_create_fusion_by_access_plan(
                      program.candidate(*producer), program.candidate(*consumer), row.remove_producer),
                  nullptr)
            << "a producer that reads the fused container asks for the other direction";
        // Clearing the flag gets past the direction check, so the second call reaches the rules
        // that tell the three rows apart.
        program.candidate(*producer).args.at("A").region.is_explicit_input = false;
        const auto plan = program.handler.try_create_fusion_by_access_plan(
            program.candidate(*producer), program.candidate(*consumer), row.remove_producer);
        EXPECT_EQ(plan != nullptr, row.planned);
    }
}

// ---- Application ----

struct Applied {
    // The outcome is what the handler reports. The child count is taken from the program root
    // afterwards, so the tests can compare the report with the real structure: 1 when the producer
    // is gone, 2 when both loops remain.
    lf::FusionByAccessOutcome outcome;
    std::size_t root_children;
};

Applied fuse(FusionProgram& program, scf::StructuredLoop& producer, scf::StructuredLoop& consumer,
             bool remove_producer) {
    auto plan = program.plan(producer, consumer, remove_producer);
    if (plan == nullptr) {
        // A gtest ASSERT cannot be used in a function that returns a value, so a missing plan is
        // thrown, which fails the calling test at this point.
        throw std::logic_error("no plan");
    }
    // The plan is moved into the handler and is gone afterwards. The loop references held by the
    // caller are still used by the tests, for the consumer in all cases.
    const auto outcome = program.handler.apply_fusion_by_access_plan(std::move(plan));
    program.function().validate();
    return {outcome, program.root().size()};
}

TEST(FusionByAccessApplication, InPlaceTheCopyWritesTheElementAndTheProducerGoes) {
    FusionProgram program;
    auto& producer = program.map("i", "N");
    program.compute(producer.root(), TaskletCode::fp_mul, "A", "i", {{"B", "i"}, {"B", "i"}});
    auto& consumer = program.map("j", "N");
    program.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", "j"}});
    const Applied applied = fuse(program, producer, consumer, true);
    EXPECT_TRUE(applied.outcome.applied);
    EXPECT_TRUE(applied.outcome.producer_removed);
    EXPECT_FALSE(applied.outcome.revisit);
    EXPECT_EQ(applied.outcome.node, 0u);
    ASSERT_EQ(applied.root_children, 1u);
    ASSERT_EQ(consumer.root().size(), 2u);
    // The flow appears twice because B is passed as both operands of the product. The index i has
    // become j in the read as well as in the write.
    EXPECT_EQ(flows(block_at(consumer.root(), 0)),
              (std::vector<std::string>{"B[j] -> A[j]", "B[j] -> A[j]"}));
    EXPECT_EQ(flows(block_at(consumer.root(), 1)), (std::vector<std::string>{"A[j] -> C[j]"}));
    EXPECT_FALSE(program.function().exists("_fused_tmp0"));
    // The loop analysis saw the removal and the fusion state the copy.
    EXPECT_EQ(program.handler.get_loop_analysis().loops().size(), 1u);
    ASSERT_EQ(program.handler.copied.size(), 1u);
    EXPECT_EQ(program.handler.copied[0].second, &program.candidate(consumer));
}

TEST(FusionByAccessApplication, RegistersTakeTheNextFreeNameAndTheProducerStays) {
    FusionProgram program;
    // Takes the first register name in advance, so the numbering has to skip it and start at
    // _fused_tmp1.
    program.builder().add_container("_fused_tmp0", kReal);
    const auto [producer, consumer] = shifted_reads(program, "N + 1");
    const Applied applied = fuse(program, *producer, *consumer, false);
    EXPECT_FALSE(applied.outcome.producer_removed);
    EXPECT_EQ(applied.root_children, 2u);
    // One register per candidate, the later candidate's copy first.
    ASSERT_EQ(consumer->root().size(), 3u);
    // Names follow the candidate order while positions run the other way: A[j] is the first
    // candidate and gets _fused_tmp1, A[1 + j] is the second and gets _fused_tmp2, yet its copy
    // stands first. Both stand before the block that reads the registers.
    EXPECT_EQ(flows(block_at(consumer->root(), 0)),
              (std::vector<std::string>{"B[1 + j] -> _fused_tmp2", "B[1 + j] -> _fused_tmp2"}));
    EXPECT_EQ(flows(block_at(consumer->root(), 1)),
              (std::vector<std::string>{"B[j] -> _fused_tmp1", "B[j] -> _fused_tmp1"}));
    EXPECT_EQ(flows(block_at(consumer->root(), 2)),
              (std::vector<std::string>{"_fused_tmp1 -> C[j]", "_fused_tmp2 -> C[j]"}));
    EXPECT_EQ(program.function().type("_fused_tmp1"), kReal);
}

TEST(FusionByAccessApplication, AnIndexReadAsAValueBecomesTheConsumerIndexOrAnAssignedScalar) {
    struct Row {
        const char* name;
        std::string extent, read;
        bool remove_producer;
        // Expected flows of the copied block. The index passes through the scalar w0 before it
        // reaches the tasklet, so the first hop shows where the index value comes from.
        std::vector<std::string> copy;
        std::string assignment;  // "" for none
    };
    const std::vector<Row> rows = {
        {"the replacement is the consumer index",
         "N",
         "j",
         true,
         {"B[j] -> A[j]", "j -> w0", "w0 -> A[j]"},
         ""},
        {"an offset replacement",
         "N + 1",
         "j + 1",
         false,
         {"B[1 + j] -> _fused_tmp0", "tmp_0 -> w0", "w0 -> _fused_tmp0"},
         "tmp_0 = 1 + j"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FusionProgram program;
        // The extent has to fit the read: j + 1 reaches N, which only a producer over N + 1
        // writes.
        auto& producer = program.map("i", row.extent);
        program.compute_with_index(producer.root(), TaskletCode::fp_add, "A", "i", "i", {{"B", "i"}});
        auto& consumer = program.map("j", "N");
        program.compute(consumer.root(), TaskletCode::assign, "C", "j", {{"A", row.read}});
        // A second block reads the same element, yet the size expected below leaves room for one
        // copy only. Equal subsets share a candidate.
        program.compute(consumer.root(), TaskletCode::assign, "D", "j", {{"A", row.read}});
        fuse(program, producer, consumer, row.remove_producer);
        // Position of the copy in the consumer body. With an offset, an assignment block must come
        // first because the copy reads tmp_0; the body is then assignment, copy and two readers,
        // four children instead of three.
        const std::size_t first = row.assignment.empty() ? 0 : 1;
        ASSERT_EQ(consumer.root().size(), first + 3);
        if (!row.assignment.empty()) {
            const auto& assignments =
                dynamic_cast<const scf::AssignmentBlock&>(consumer.root().at(0)).assignments();
            ASSERT_EQ(assignments.size(), 1u);
            EXPECT_EQ(assignments.begin()->first->__str__() + " = " + assignments.begin()->second->__str__(),
                      row.assignment);
            EXPECT_EQ(program.function().type("tmp_0"), kIndex);
        }
        EXPECT_EQ(flows(block_at(consumer.root(), first)), row.copy);
    }
}

TEST(FusionByAccessApplication, ScalarsInsideTheProducerBlockAreFreshInEveryCopy) {
    FusionProgram program;
    auto& producer = program.map("i", "N + 1");
    auto& block = program.builder().add_block(producer.root());
    // One access node serves as output of the first tasklet and input of the second, which chains
    // them inside a single block: w = B[i] * B[i], then A[i] = w + w.
    auto& w = program.builder().add_access(block, "w");
    krel::testing::add_tasklet_between(
        program.builder(), block, TaskletCode::fp_mul, w, "",
        {{&program.builder().add_access(block, "B"), "i"}, {&program.builder().add_access(block, "B"), "i"}});
    krel::testing::add_tasklet_between(program.builder(), block, TaskletCode::fp_add,
                                       program.builder().add_access(block, "A"), "i", {{&w, ""}, {&w, ""}});
    auto& consumer = program.map("j", "N");
    program.compute(consumer.root(), TaskletCode::fp_add, "C", "j", {{"A", "j"}, {"A", "j + 1"}});
    fuse(program, producer, consumer, false);
    ASSERT_EQ(consumer.root().size(), 3u);
    // The scalar is renumbered along with the register: the copy for A[1 + j] uses w1 and
    // _fused_tmp1, the one for A[j] uses w0 and _fused_tmp0. The name w itself appears in neither
    // copy.
    EXPECT_EQ(flows(block_at(consumer.root(), 0)),
              (std::vector<std::string>{"B[1 + j] -> w1", "B[1 + j] -> w1", "w1 -> _fused_tmp1",
                                        "w1 -> _fused_tmp1"}));
    EXPECT_EQ(
        flows(block_at(consumer.root(), 1)),
        (std::vector<std::string>{"B[j] -> w0", "B[j] -> w0", "w0 -> _fused_tmp0", "w0 -> _fused_tmp0"}));
    EXPECT_EQ(program.function().type("w1"), kReal);
}

TEST(FusionByAccessApplication, TheOtherDirectionIsRefused) {
    for (const auto direction : {lf::FusionDirection::ConsumerIntoProducer, lf::FusionDirection::None}) {
        FusionProgram program;
        const auto [producer, consumer] = shifted_reads(program, "N + 1");
        auto plan = program.plan(*producer, *consumer, false);
        ASSERT_NE(plan, nullptr);
        // The plan is valid in every other respect, so the direction alone must cause the refusal.
        // None is answered with the same message as ConsumerIntoProducer.
        plan->direction = direction;
        const std::string before = program.json();
        try {
            program.handler.apply_fusion_by_access_plan(std::move(plan));
            ADD_FAILURE() << "applied";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "ConsumerIntoProducer fusion not yet supported");
        }
        // The check has to come before the first edit, since a throw halfway through would leave a
        // partly fused program.
        EXPECT_EQ(program.json(), before);
    }
}

TEST(FusionByAccessApplication, TheRegisterUpdateLeavesTheInsertedCopiesAlone) {
    // A[i] = A[i] + i read as A[j + 1] through a register: the planner refuses this plan (the copy would
    // read what the kept producer already overwrote), so it is made by hand. The copy stands behind the
    // assignment of its index and must still read A, not the register it writes.
    FusionProgram program;
    const auto [producer, consumer] = self_update(program, "j + 1");
    // The records must exist before the plan is filled in, because the plan stores pointers to the
    // candidates of both loops.
    program.handler.fill_candidates();
    auto plan = std::make_unique<Plan>(producer, consumer);
    plan->direction = lf::FusionDirection::ProducerIntoConsumer;
    plan->producer_loops = {producer};
    plan->producer_body = &producer->root();
    plan->producer_block = &dynamic_cast<scf::Block&>(producer->root().at(0));
    plan->producer_leaf_candidate = &program.candidate(*producer);
    plan->consumer_loops = {consumer};
    plan->consumer_body = &consumer->root();
    plan->consumer_leaf_candidate = &program.candidate(*consumer);
    // The fields are the container, the subset as the consumer reads it, the replacement of i by j
    // + 1, and use_temporary. The last one is true, so the reads of A in the consumer are
    // redirected to a register.
    plan->regs.push_back({"A", {e("j + 1")}, {{symbolic::symbol("i"), e("j + 1")}}, true});
    program.handler.apply_fusion_by_access_plan(std::move(plan));
    program.function().validate();
    ASSERT_EQ(consumer->root().size(), 3u);
    // Child 0 is the assignment of tmp_0, so the copy is child 1. Its input is still A[1 + j]; had
    // it been redirected too, the register would be read before anything was written to it.
    EXPECT_EQ(flows(block_at(consumer->root(), 1)),
              (std::vector<std::string>{"A[1 + j] -> _fused_tmp0", "tmp_0 -> w0", "w0 -> _fused_tmp0"}));
    // The original consumer block is the one whose read of A has been replaced by the register.
    EXPECT_EQ(flows(block_at(consumer->root(), 2)), (std::vector<std::string>{"_fused_tmp0 -> C[j]"}));
}

}  // namespace
}  // namespace krel::transformations::testing
