// The normalisation map-fusion visitor and its pass: the neighbourhoods it tries (a loop right after a map,
// or after one allocation block), where the allocation ends up, the single forward scan per run, and the
// two options reaching the fusion unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../transformations/fusion_fixture.h"
#include "dataflow_evaluator.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/stdlib/stdlib_registration.h"
#include "krel/passes/normalization/map_fusion_pass.h"
#include "krel/passes/normalization/normalize.h"
#include "krel/testing/structured_interpreter.h"

namespace krel::transformations::testing::map_fusion_pass_checks {
namespace {

using data_flow::TaskletCode;

// A map over i that is not perfectly nested (a block and an inner map): with producer into consumer
// switched off, only such a producer takes its consumer in.
scf::Map& imperfect_map(FusionProgram& p, const std::string& var, const std::string& written,
                        const std::string& read) {
    auto& producer = p.map(var, "N");
    p.compute(producer.root(), TaskletCode::fp_mul, written, var, {{read, var}, {read, var}});
    auto& inner = p.map("k", "4", &producer.root());
    p.compute(inner.root(), TaskletCode::assign, "D", "4*" + var + " + k", {{"B", "k"}});
    return producer;
}

// A leaf map `written`[var] = `read`[var] + 1, perfectly nested.
scf::Map& simple_map(FusionProgram& p, const std::string& var, const std::string& written,
                     const std::string& read, scf::Sequence* parent = nullptr) {
    auto& map = p.map(var, "N", parent);
    p.compute(map.root(), TaskletCode::fp_add, written, var, {{read, var}, {"s", ""}});
    return map;
}

// E = malloc(8 N) as a block, in front of `before`; with_tasklet adds an unrelated statement to it.
scf::Block& allocation_before(FusionProgram& p, scf::ControlFlowNode& before, bool with_tasklet) {
    stdlib::register_stdlib_serializers();
    if (!p.function().exists("E")) {
        p.builder().add_container("E", types::Pointer(kReal));
    }
    auto& block = p.builder().add_block_before(p.root(), before);
    stdlib::add_malloc_node(p.builder(), block, "E", e("8*N"), types::Pointer(kReal), DebugInfo());
    if (with_tasklet) {
        krel::testing::add_tasklet_between(p.builder(), block, TaskletCode::assign,
                                           p.builder().add_access(block, "w"), "",
                                           {{&p.builder().add_access(block, "s"), ""}});
    }
    return block;
}

bool run(FusionProgram& p, bool allow_hoisting, bool allow_producer_into_consumer) {
    passes::normalization::MapFusionPass pass(allow_hoisting, allow_producer_into_consumer);
    EXPECT_EQ(pass.name(), "MapFusion");
    return pass.run(p.builder(), p.manager(), false);
}

std::vector<ElementType> kinds(const scf::Sequence& sequence) {
    std::vector<ElementType> result;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        result.push_back(sequence.at(k).element_type());
    }
    return result;
}

TEST(MapFusionPassTest, FusesAMapWithTheLoopRightAfterIt) {
    FusionProgram program;
    imperfect_map(program, "i", "A", "B");
    simple_map(program, "j", "C", "A");
    EXPECT_TRUE(run(program, true, false));
    EXPECT_EQ(kinds(program.root()), (std::vector<ElementType>{ElementType_Map}));
    EXPECT_FALSE(run(program, true, false));
}

TEST(MapFusionPassTest, NeverTakesAForOrAnEmptyMapAsProducerNorAnEmptyLoopAsConsumer) {
    for (const char* shape : {"for producer", "empty producer", "empty consumer", "last child"}) {
        SCOPED_TRACE(shape);
        FusionProgram program;
        const std::string name = shape;
        if (name == "for producer") {
            auto& loop = program.loop("i", "N");
            program.compute(loop.root(), TaskletCode::assign, "A", "i", {{"B", "i"}});
        } else if (name == "empty producer") {
            program.map("i", "N");
        } else {
            imperfect_map(program, "i", "A", "B");
        }
        if (name == "empty consumer") {
            program.map("j", "N");
        } else if (name != "last child") {
            simple_map(program, "j", "C", "A");
        }
        const std::string before = program.json();
        EXPECT_FALSE(run(program, true, true));
        EXPECT_EQ(program.json(), before);
    }
}

TEST(MapFusionPassTest, AcrossAnAllocationBlockTheAllocationMovesInFrontOfTheProducer) {
    FusionProgram program;
    imperfect_map(program, "i", "A", "B");
    auto& consumer = simple_map(program, "j", "C", "A");
    scf::Block& allocation = allocation_before(program, consumer, false);
    EXPECT_TRUE(run(program, true, false));
    ASSERT_EQ(program.root().size(), 2u);
    EXPECT_EQ(&program.root().at(0), &allocation);
    EXPECT_EQ(program.root().at(1).element_type(), ElementType_Map);
}

TEST(MapFusionPassTest, AnAllocationBlockWithATaskletIsNoNeighbourhood) {
    FusionProgram program;
    imperfect_map(program, "i", "A", "B");
    auto& consumer = simple_map(program, "j", "C", "A");
    allocation_before(program, consumer, true);
    const std::string before = program.json();
    EXPECT_FALSE(run(program, true, true));
    EXPECT_EQ(program.json(), before);
}

TEST(MapFusionPassTest, WhereTheProducerWentTheAllocationStaysInFrontOfTheConsumer) {
    // C[i2] = D[i2]; E = malloc; map i { for k { C[i] += A[i] * B[k] } }: the hoisted form removes the
    // producer, and the allocation is then already first.
    FusionProgram program;
    scf::Map& consumer = *program.accumulation().consumer;
    scf::Block& allocation = allocation_before(program, consumer, false);
    EXPECT_TRUE(run(program, true, true));
    ASSERT_EQ(program.root().size(), 2u);
    EXPECT_EQ(&program.root().at(0), &allocation);
    EXPECT_EQ(&program.root().at(1), &consumer);
}

TEST(MapFusionPassTest, OneRunScansForwardOnceAndALaterRunFusesTheNewNeighbours) {
    FusionProgram program;
    imperfect_map(program, "i", "A", "B");
    simple_map(program, "j", "C", "A");
    program.builder().add_container("F", types::Pointer(kReal), true);
    simple_map(program, "i2", "F", "C");
    EXPECT_TRUE(run(program, true, false));
    EXPECT_EQ(program.root().size(), 2u);
    EXPECT_TRUE(run(program, true, false));
    EXPECT_EQ(program.root().size(), 1u);
}

TEST(MapFusionPassTest, TheOptionsReachEveryFusionUnchanged) {
    struct Row {
        const char* name;
        bool allocation_between;
        bool hoisting_case;
        bool allow_hoisting, allow_producer_into_consumer;
        bool fuses;
    };
    const std::vector<Row> rows = {
        {"leaf maps, producer into consumer on", false, false, false, true, true},
        {"leaf maps, producer into consumer off", false, false, true, false, false},
        {"leaf maps across an allocation, on", true, false, false, true, true},
        {"leaf maps across an allocation, off", true, false, true, false, false},
        {"an accumulating consumer, hoisting on", false, true, true, true, true},
        {"an accumulating consumer, hoisting off", false, true, false, true, false},
        {"an accumulating consumer across an allocation, hoisting on", true, true, true, true, true},
        {"an accumulating consumer across an allocation, hoisting off", true, true, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FusionProgram program;
        scf::StructuredLoop* consumer = nullptr;
        if (row.hoisting_case) {
            consumer = program.accumulation().consumer;
        } else {
            simple_map(program, "i", "A", "B");
            consumer = &simple_map(program, "j", "C", "A");
        }
        if (row.allocation_between) {
            allocation_before(program, *consumer, false);
        }
        const std::string before = program.json();
        EXPECT_EQ(run(program, row.allow_hoisting, row.allow_producer_into_consumer), row.fuses);
        EXPECT_EQ(program.json() != before, row.fuses);
    }
}

// A consumer over a shorter range reading one element ahead, after a producer that is not perfectly nested:
// loop fusion leaves the pair (the domains differ, and fusion by access moves only perfect producers), the
// "MapFusion" stage of normalize moves the consumer into the producer under a guard.
TEST(MapFusionPassTest, NormalizeWithFusionMovesAConsumerIntoItsProducer) {
    FusionProgram p;
    imperfect_map(p, "i", "A", "B");
    auto& consumer = p.map("j", "N - 1");
    p.compute(consumer.root(), TaskletCode::fp_add, "C", "j", {{"A", "j + 1"}, {"B", "j"}});
    krel::testing::Memory memory;
    for (const char* name : {"A", "B", "C", "D"}) {
        for (long k = 0; k < 8; ++k) {
            memory[name][k] = 0.5 + static_cast<double>(k) * 1.25 + (name[0] - 'A') * 10.0;
        }
    }
    const auto evaluate = [&](long n) {
        krel::testing::Memory state = memory;
        krel::testing::DataflowRun dataflow(state);
        krel::testing::StructuredInterpreter(p.function(), &dataflow).run({{"N", n}});
        // The arrays only: the fusion's register is a container of its own.
        krel::testing::Memory arrays;
        for (const char* name : {"A", "B", "C", "D"}) {
            arrays[name] = state[name];
        }
        return arrays;
    };
    std::vector<krel::testing::Memory> expected;
    for (long n = 0; n <= 2; ++n) {
        expected.push_back(evaluate(n));
    }
    passes::normalization::normalize(p.function(), true);
    EXPECT_EQ(p.root().size(), 1u);
    EXPECT_NO_THROW(p.function().validate());
    for (long n = 0; n <= 2; ++n) {
        EXPECT_EQ(evaluate(n), expected[static_cast<std::size_t>(n)]) << "N = " << n;
    }
}

}  // namespace
}  // namespace krel::transformations::testing::map_fusion_pass_checks
