// The structured deep copy over a corpus of subtrees, one of every node kind: each copy must write the
// same JSON as its source apart from element ids, take only fresh ids, carry exactly the table entries
// its contract lists, leave the source as it was and keep the function valid. The refusals must leave
// the whole function byte for byte as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_deep_copy.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"
#include "tests/unit/builder/builder_fixture.h"

namespace krel::testing::deep_copy_test {
namespace {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
using builder::StructuredKRELBuilder;
using data_flow::TaskletCode;
using deepcopy::StructuredKRELDeepCopy;
using types::PrimitiveType;

const types::Scalar kIndex(PrimitiveType::Int64);
const types::Scalar kReal(PrimitiveType::Double);
// Built from kReal, so it has to stay below it: constants of one source file are initialised in
// the order they are written.
const types::Pointer kRealPointer(kReal);

sym::Symbol s(const std::string& name) {
    return sym::symbol(name);
}

// Gives corpus nodes recognisable positions. CopyDuplicatesEveryKindOfSubtree reads the start line
// back from the copied root.
DebugInfo at_line(std::uint64_t line) {
    return DebugInfo("kernel.py", "kernel", line, 1, line, 20);
}

// ---- Writing and comparing ----

nlohmann::json node_json(const scf::ControlFlowNode& node) {
    nlohmann::json j;
    serializer::JSONSerializer().serialize_node(j, node);
    return j;
}

// Keeps the element ids, unlike without_ids, so that two equal strings also mean that no id moved.
std::string function_json(const StructuredKREL& function) {
    return serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
}

// Every element id of the document becomes its rank in the order the document lists them, and the
// memlets' ends follow their nodes, so that two documents compare equal exactly when they differ in
// nothing but the ids.
nlohmann::json without_ids(const nlohmann::json& document) {
    // Maps an old id to its rank. Ids 17, 20, 18 met in that order become 0, 1, 2, and so do 31,
    // 40, 35 in a copy of the same shape.
    std::unordered_map<std::uint64_t, std::uint64_t> rank;
    const std::function<void(const nlohmann::json&)> collect = [&](const nlohmann::json& j) {
        if (j.is_object()) {
            if (const auto it = j.find("element_id"); it != j.end() && it->is_number_unsigned()) {
                // The size is read before the insertion, so the first id gets rank 0. An id met
                // again keeps its first rank, because emplace does not overwrite.
                rank.emplace(it->get<std::uint64_t>(), rank.size());
            }
        }
        if (j.is_structured()) {
            for (const auto& item : j) {
                collect(item);
            }
        }
    };
    // The ranks have to be complete before anything is rewritten, since a src or dst can stand in
    // the document ahead of the node it points to.
    collect(document);
    nlohmann::json result = document;
    const std::function<void(nlohmann::json&)> rewrite = [&](nlohmann::json& j) {
        if (j.is_object()) {
            for (const char* key : {"element_id", "src", "dst"}) {
                if (const auto it = j.find(key); it != j.end() && it->is_number_unsigned()) {
                    // An end whose node is not in the document becomes -1. An edge that still
                    // points to a node outside the written subtree therefore differs from one that
                    // points inside it.
                    const auto found = rank.find(it->get<std::uint64_t>());
                    *it = found == rank.end() ? -1 : static_cast<std::int64_t>(found->second);
                }
            }
        }
        if (j.is_structured()) {
            for (auto& item : j) {
                rewrite(item);
            }
        }
    };
    rewrite(result);
    return result;
}

// ---- Walking ----

using Table = StructuredKRELDeepCopy::NodeTable;

// Declared ahead because the two walkers call each other: children are compared pair by pair, and
// a pair with children goes back to the first.
void expect_pairs(const scf::ControlFlowNode& source, const scf::ControlFlowNode& copy, Table& expected);

// The children of two sequences, pair by pair; the sequences themselves are not entered.
void expect_children(const scf::Sequence& source, const scf::Sequence& copy, Table& expected) {
    // A failed ASSERT leaves just this helper, not the test. It has to come before the loop, which
    // indexes the copy with the source's size.
    ASSERT_EQ(source.size(), copy.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        expect_pairs(source.at(i), copy.at(i), expected);
    }
}

// What the table must hold for a node and its copy, found by walking both together: every node, with
// the case sequences of a branch, but not the body sequence of a loop.
void expect_pairs(const scf::ControlFlowNode& source, const scf::ControlFlowNode& copy, Table& expected) {
    // The casts below apply the source's type to both nodes, so they are valid only once the types
    // are known to agree.
    ASSERT_EQ(source.element_type(), copy.element_type());
    // Entered before the switch, so leaves such as blocks, breaks and returns need nothing more
    // and end in the default branch.
    expected[&source] = &copy;
    switch (source.element_type()) {
    case ElementType_Sequence:
        expect_children(static_cast<const scf::Sequence&>(source), static_cast<const scf::Sequence&>(copy),
                        expected);
        return;
    case ElementType_IfElse: {
        const auto& a = static_cast<const scf::IfElse&>(source);
        const auto& b = static_cast<const scf::IfElse&>(copy);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t c = 0; c < a.size(); ++c) {
            // A case sequence is entered by hand, because expect_children leaves out the sequences
            // it is given. A branch with two cases, one holding a block, makes four entries: the
            // branch, both cases and the block.
            expected[&a.at(c).first] = &b.at(c).first;
            expect_children(a.at(c).first, b.at(c).first, expected);
        }
        return;
    }
    case ElementType_While:
        // The body goes straight to expect_children and so gets no entry of its own. A loop around
        // one block makes two entries, not three.
        expect_children(static_cast<const scf::While&>(source).root(),
                        static_cast<const scf::While&>(copy).root(), expected);
        return;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        expect_children(static_cast<const scf::StructuredLoop&>(source).root(),
                        static_cast<const scf::StructuredLoop&>(copy).root(), expected);
        return;
    default:
        return;
    }
}

// ---- The corpus ----

struct TestFunction {
    // The function returns kIndex, which is also the type of the corpus's constant returns and of
    // the container r. The reference below is bound to this builder's subject, so the builder has
    // to be declared first.
    StructuredKRELBuilder builder{"f", FunctionType_CPU, kIndex};
    StructuredKREL& function = builder.subject();

    TestFunction() {
        builder.add_container("N", kIndex, true);
        for (const char* array : {"A", "B"}) {
            builder.add_container(array, kRealPointer, true);
        }
        for (const char* name : {"i", "j", "k", "r"}) {
            builder.add_container(name, kIndex);
        }
        builder.add_container("acc", kReal);
        builder.add_container("buffer", kRealPointer);
    }

    // Appends a block that adds A[index] and B[index] and writes the sum to A[index]. Different
    // index strings make blocks that can be told apart in the JSON, which the tests on order need.
    scf::Block& compute(scf::Sequence& parent, const std::string& index) {
        scf::Block& block =
            add_computation(builder, parent, TaskletCode::fp_add, "A", index, {{"A", index}, {"B", index}});
        block.set_debug_info(at_line(7));
        return block;
    }
    // Appends a loop that counts var from 0 by 1 while it is below the bound; the bound is parsed,
    // so it may be another induction variable, as with "j" in the loop nest.
    scf::For& count(scf::Sequence& parent, const std::string& var, const std::string& bound) {
        return builder.add_for(parent, s(var), sym::Lt(s(var), sym::parse(bound)), sym::zero(),
                               sym::add(s(var), sym::one()), at_line(3));
    }
};

struct Subtree {
    const char* name;
    // Builds the subtree as the last child of the sequence and answers its root.
    std::function<scf::ControlFlowNode&(TestFunction&, scf::Sequence&)> build;
};

// The lambdas capture nothing and take the function as an argument, so one entry can be built into
// any number of independent functions.
std::vector<Subtree> corpus() {
    return {
        {"a block of one tasklet",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             return f.compute(parent, "0");
         }},
        {"an empty block",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             return f.builder.add_block(parent, at_line(2));
         }},
        {"an assignment block",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             return f.builder.add_assignments(parent, {{s("r"), sym::parse("2*N + 1")}, {s("k"), s("N")}},
                                              at_line(4));
         }},
        {"a block with library nodes",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             // The three helpers get a sequence of their own, so that the subtree has one root to
             // hand back and the order of the calls is part of what is compared.
             scf::Sequence& sequence = f.builder.add_sequence(parent, at_line(5));
             stdlib::add_malloc_block(f.builder, sequence, "buffer", sym::parse("8*N"), kRealPointer,
                                      at_line(6));
             stdlib::add_memcpy_block(f.builder, sequence, "A", "buffer", s("N"), kRealPointer, at_line(7));
             stdlib::add_free_block(f.builder, sequence, "buffer", kRealPointer, at_line(8));
             return sequence;
         }},
        {"nested sequences",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             // Holds a filled sequence, an empty one and a block, in this order. The empty one
             // must survive the copy and keep its place; with both blocks, the table gets five
             // entries.
             scf::Sequence& outer = f.builder.add_sequence(parent, at_line(1));
             scf::Sequence& inner = f.builder.add_sequence(outer, at_line(2));
             f.compute(inner, "1");
             f.builder.add_sequence(outer);
             f.compute(outer, "2");
             return outer;
         }},
        {"an if/else of two cases, one empty",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             scf::IfElse& branch = f.builder.add_if_else(parent, at_line(9));
             f.compute(f.builder.add_case(branch, sym::Lt(s("N"), sym::integer(4)), at_line(10)), "0");
             // The empty case still has a sequence, so it needs its entry in the table although
             // nothing is copied into it.
             f.builder.add_case(branch, sym::Ge(s("N"), sym::integer(4)), at_line(11));
             return branch;
         }},
        {"a for loop holding a block",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             scf::For& loop = f.count(parent, "i", "N");
             f.compute(loop.root(), "i");
             return loop;
         }},
        {"a while loop with break and continue",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             scf::While& loop = f.builder.add_while(parent, at_line(12));
             // Gives the body a child ahead of the branch, so a copy that mixed up the order
             // within a while would show. The break and continue sit inside cases, two levels
             // below the loop they belong to.
             f.builder.add_assignments(loop.root(), {{s("k"), sym::parse("k + 1")}});
             scf::IfElse& test = f.builder.add_if_else(loop.root());
             f.builder.add_continue(f.builder.add_case(test, sym::Lt(s("k"), s("N"))), at_line(13));
             f.builder.add_break(f.builder.add_case(test, sym::Ge(s("k"), s("N"))), at_line(14));
             return loop;
         }},
        {"a map with schedule properties",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             // Properties on a map's schedule are expected to be copied, in contrast to the unroll
             // mark of a for, which has its own test below.
             scf::ScheduleType schedule("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
             schedule.set_property("num_threads", "4");
             schedule.set_property("chunk", "16");
             scf::Map& map = f.builder.add_map(parent, s("j"), sym::Lt(s("j"), s("N")), sym::zero(),
                                               sym::add(s("j"), sym::one()), schedule, at_line(15));
             f.compute(map.root(), "j");
             return map;
         }},
        {"a reduce with reductions",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             // The same container appears twice with different operations, so the list of
             // reductions cannot be treated as a map from container to operation.
             scf::Reduce& reduce = f.builder.add_reduce(
                 parent, s("k"), sym::Lt(s("k"), s("N")), sym::zero(), sym::add(s("k"), sym::one()),
                 {{scf::ReductionOperation_Add, "acc"}, {scf::ReductionOperation_Max, "acc"}},
                 scf::ScheduleType_Sequential::create(), at_line(16));
             add_computation(f.builder, reduce.root(), TaskletCode::fp_add, "acc", "",
                             {{"acc", ""}, {"A", "k"}});
             return reduce;
         }},
        {"a loop nest of every loop kind with branches inside",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             // The bounds depend on the loops around them: j runs below i and k below j. The table
             // gets 11 entries: three structured loops, the while, the branch, its two cases, two
             // blocks and two breaks. The four loop bodies are left out.
             scf::For& outer = f.count(parent, "i", "N");
             scf::Map& middle =
                 f.builder.add_map(outer.root(), s("j"), sym::Lt(s("j"), s("i")), sym::zero(),
                                   sym::add(s("j"), sym::one()), scf::ScheduleType_Sequential::create());
             scf::IfElse& branch = f.builder.add_if_else(middle.root());
             scf::Sequence& low = f.builder.add_case(branch, sym::Lt(s("j"), sym::integer(2)));
             scf::For& inner = f.count(low, "k", "j");
             f.compute(inner.root(), "k");
             f.builder.add_break(inner.root());
             f.builder.add_case(branch, sym::Ge(s("j"), sym::integer(2)));
             scf::While& spin = f.builder.add_while(outer.root());
             f.builder.add_break(spin.root());
             f.compute(outer.root(), "i");
             return outer;
         }},
        {"a continue and a break",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             // The break comes after a continue, so control does not reach it, yet the copy has to
             // reproduce it like any other child.
             scf::For& loop = f.count(parent, "i", "N");
             f.builder.add_continue(loop.root(), at_line(17));
             f.builder.add_break(loop.root(), at_line(18));
             return loop;
         }},
        {"a constant return",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             // Returns 42, unlike the 0 that Scene appends, so the two returns stay distinct.
             return f.builder.add_constant_return(parent, "42", kIndex, at_line(19));
         }},
        {"a container return",
         [](TestFunction& f, scf::Sequence& parent) -> scf::ControlFlowNode& {
             return f.builder.add_return(parent, "r", at_line(20));
         }},
    };
}

// A fresh function holding the subtree in a sequence of its own and an empty target after it, then the
// return that every path of the function needs.
struct Scene {
    TestFunction f;
    // Members are initialised in the order they are declared, so the root gets the holder at index
    // 0, the target at 1 and then the return. The subtree is built between the first two, while
    // the holder is the root's last child.
    scf::Sequence& holder = f.builder.add_sequence(f.function.root());
    scf::ControlFlowNode* source = nullptr;
    // Outside the holder, as the copy requires: a target inside the source is refused.
    scf::Sequence& target;

    explicit Scene(const Subtree& subtree)
        : source(&subtree.build(f, holder)), target(f.builder.add_sequence(f.function.root())) {
        // Comes last, so that validate() accepts the function for subtrees that do not return by
        // themselves.
        f.builder.add_constant_return(f.function.root(), "0", kIndex);
    }
};

// ---- Copies ----

// The source, the copy and the function after one entry point has run.
void expect_faithful_copy(Scene& scene, const nlohmann::json& source_before, std::size_t counter_before,
                          const Table& table, const scf::ControlFlowNode& source,
                          const scf::ControlFlowNode& copy, bool source_entered) {
    // Compared with the ids in place, so a source that was merely renumbered counts as changed.
    EXPECT_EQ(node_json(source).dump(), source_before.dump()) << "the source changed";
    EXPECT_EQ(without_ids(node_json(copy)), without_ids(node_json(source)));

    Table expected;
    // The entry points differ in their root. copy() lists the source node itself, while insert()
    // lists just the children of the source sequence, whose cast is valid because such a caller
    // passes a sequence.
    if (source_entered) {
        expect_pairs(source, copy, expected);
    } else {
        expect_children(static_cast<const scf::Sequence&>(source), static_cast<const scf::Sequence&>(copy),
                        expected);
    }
    EXPECT_EQ(table, expected);

    const std::vector<std::uint64_t> copied = tree_ids(copy, /*dataflow=*/true);
    for (const std::uint64_t id : copied) {
        // After insert() the copy passed in is the target, which existed before the call and
        // rightly has an id below the counter. Its children get no such exception.
        if (&copy != &scene.target || id != scene.target.element_id()) {
            EXPECT_GE(id, counter_before) << "a copied element kept an old id";
        }
    }
    // Taken from the root, so that a clash between a copied id and one anywhere else in the
    // function shows, not just clashes within the copy.
    const std::vector<std::uint64_t> all = tree_ids(scene.f.function.root(), /*dataflow=*/true);
    EXPECT_EQ(std::set<std::uint64_t>(all.begin(), all.end()).size(), all.size()) << "an id is used twice";
    EXPECT_NO_THROW(scene.f.function.validate());
}

TEST(StructuredDeepCopy, CopyDuplicatesEveryKindOfSubtree) {
    // Has to run before a node is written: the corpus contains library nodes, and those are
    // written through registered serializers.
    serializer::register_default_serializers();
    for (const Subtree& subtree : corpus()) {
        SCOPED_TRACE(subtree.name);
        Scene scene(subtree);
        const nlohmann::json before = node_json(*scene.source);
        // Read once the scene is complete, so that ids drawn from here on belong to the copy. An
        // id below this value in the copy was taken over from the source.
        const std::size_t counter = scene.f.function.element_counter();
        StructuredKRELDeepCopy deep_copy(scene.f.builder, scene.target, *scene.source);
        const Table table = deep_copy.copy();
        // Guards the at(0) below, and shows that copy() appends one child to the target whatever
        // the size of the subtree.
        ASSERT_EQ(scene.target.size(), 1u);
        expect_faithful_copy(scene, before, counter, table, *scene.source, scene.target.at(0), true);
        EXPECT_EQ(scene.target.at(0).debug_info().start_line(), scene.source->debug_info().start_line());
    }
}

TEST(StructuredDeepCopy, InsertCopiesTheChildrenOfASequence) {
    serializer::register_default_serializers();
    for (const Subtree& subtree : corpus()) {
        SCOPED_TRACE(subtree.name);
        Scene scene(subtree);
        // A second child, so that the order of the copies shows.
        scene.f.compute(scene.holder, "3");
        // Taken after the second child was added; otherwise the added block would look like a
        // change made by the copy.
        const nlohmann::json before = node_json(scene.holder);
        const std::size_t counter = scene.f.function.element_counter();
        StructuredKRELDeepCopy deep_copy(scene.f.builder, scene.target, scene.holder);
        const Table table = deep_copy.insert();
        // The source sequence has no counterpart: its children go into the target, which is not a
        // copy of it.
        EXPECT_EQ(table.count(&scene.holder), 0u);
        EXPECT_EQ(node_json(scene.holder).dump(), before.dump());
        expect_faithful_copy(scene, before, counter, table, scene.holder, scene.target, false);
    }
}

TEST(StructuredDeepCopy, EdgeCasesOfTheEntryPoints) {
    TestFunction f;
    scf::Sequence& empty = f.builder.add_sequence(f.function.root());
    scf::Sequence& target = f.builder.add_sequence(f.function.root());
    // A source without children is valid: the table is empty and the target stays as it was.
    EXPECT_TRUE(StructuredKRELDeepCopy(f.builder, target, empty).insert().empty());
    EXPECT_EQ(target.size(), 0u);

    // A second call starts a new table and appends a second copy.
    scf::For& loop = f.count(empty, "i", "N");
    // The sequence that was empty above now holds this loop and serves as the source for the rest
    // of the test.
    f.compute(loop.root(), "i");
    // One object for both calls, to show that neither the table nor the position in the target is
    // carried over wrongly from the first call to the second.
    StructuredKRELDeepCopy twice(f.builder, target, empty);
    const Table first = twice.insert();
    const Table second = twice.insert();
    ASSERT_EQ(target.size(), 2u);
    // The loop and its block; the body sequence is not listed. A table that kept growing would
    // still have two keys after the second call, as the sources are the same, so the values are
    // checked below too.
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(first.at(&loop), &target.at(0));
    EXPECT_EQ(second.at(&loop), &target.at(1));

    // The copy reads the same symbols: the loop's header is shared, not rebuilt.
    const auto& copied = static_cast<const scf::For&>(target.at(0));
    // Compares the pointers: an equal but rebuilt symbol would fail here.
    EXPECT_EQ(copied.indvar().get(), loop.indvar().get());
    EXPECT_EQ(copied.condition().get(), loop.condition().get());
    // Measured against a new TestFunction, which has the containers of the constructor and no
    // others, so the copy may not declare any.
    EXPECT_EQ(f.function.containers().size(), TestFunction().function.containers().size());
}

TEST(StructuredDeepCopy, AForLosesItsUnrollMarkAndKeepsEverythingElse) {
    TestFunction f;
    scf::For& loop = f.count(f.function.root(), "i", "N");
    f.compute(loop.root(), "i");
    // A sequential schedule with one added property, so the type of the schedule and its
    // properties can be checked apart.
    scf::ScheduleType unrolled = scf::ScheduleType_Sequential::create();
    unrolled.set_property("unroll", "full");
    f.builder.update_schedule_type(loop, unrolled);
    scf::Sequence& target = f.builder.add_sequence(f.function.root());

    StructuredKRELDeepCopy(f.builder, target, loop).copy();
    const auto& copy = static_cast<const scf::For&>(target.at(0));
    EXPECT_TRUE(copy.schedule_type().properties().empty());
    EXPECT_EQ(copy.schedule_type().value(), scf::ScheduleType_Sequential::value);
    // The mark is dropped from the copy alone; the source must still carry it after the call.
    EXPECT_EQ(loop.schedule_type().properties().at("unroll"), "full");

    // Apart from the schedule, the copy writes what the source writes.
    f.builder.update_schedule_type(loop, scf::ScheduleType_Sequential::create());
    EXPECT_EQ(without_ids(node_json(copy)), without_ids(node_json(loop)));
}

// ---- Refusals ----

// A node of a kind the copy does not know, put into a sequence the way the builder places its own.
class UnknownNode : public scf::ControlFlowNode {
public:
    UnknownNode(std::uint64_t id, scf::ControlFlowNode* parent) : ControlFlowNode(id, DebugInfo(), parent) {}
    // A type that exists but is not one the deep copy handles, so its dispatch ends in the "Deep
    // copy not implemented" error expected below.
    ElementType element_type() const override { return ElementType_State; }
    void validate(const krel::Function&) const override {}
    void replace(symbolic::Expression, symbolic::Expression) override {}
    using Element::replace;
    bool accept(visitor::ActualStructuredKRELVisitor&) override { return false; }
};

// Derives from Sequence just to reach its child list. C++ lets a derived class name a protected
// member through itself, and the resulting member pointer then works on any Sequence, not only on
// a SequenceAccess.
class SequenceAccess : public scf::Sequence {
public:
    static void append(const StructuredKRELBuilder& builder, scf::Sequence& sequence) {
        auto& children = sequence.*(&SequenceAccess::children_);
        // The id comes from the builder and the parent is the receiving sequence, so the node fits
        // into the tree and the unknown type is the one thing wrong with it.
        children.push_back(std::make_unique<UnknownNode>(builder.new_element_id(), &sequence));
    }
};

// Catches std::runtime_error and types derived from it. Anything else passes through and fails the
// test instead of being mistaken for a refusal.
template <class Call> std::string runtime_error_of(Call call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(StructuredDeepCopy, RefusalsBeforeCopyingLeaveTheFunctionAsItWas) {
    struct Refusal {
        // The table holds functions of the root, not references, because each entry is run on a
        // function that does not exist yet when the table is built.
        const char* name;
        // The target, then the source, from the function's root sequence holding a loop nest.
        std::function<scf::Sequence&(scf::Sequence&)> target;
        std::function<scf::ControlFlowNode&(scf::Sequence&)> source;
        // Chooses insert() or copy(). The same pair of nodes can be treated differently: a loop as
        // the source is refused by insert() for its type, but by copy() only because the target
        // lies inside it.
        bool use_insert;
        const char* message;
    };
    const auto nest = [](scf::Sequence& root) -> scf::For& {
        return static_cast<scf::For&>(root.at(0));
    };
    // Relies on the shape built in the loop below: the root's first child is the loop over i,
    // whose first child is the loop over j. The block over i follows at index 1. Changing that
    // order would make these casts invalid.
    const auto inner_body = [nest](scf::Sequence& root) -> scf::Sequence& {
        return static_cast<scf::For&>(nest(root).root().at(0)).root();
    };
    const std::vector<Refusal> refusals = {
        {"insert from a block", [](scf::Sequence& root) -> scf::Sequence& { return root; },
         [nest](scf::Sequence& root) -> scf::ControlFlowNode& { return nest(root).root().at(1); }, true,
         "Source node must be a sequence"},
        {"insert from a loop", [](scf::Sequence& root) -> scf::Sequence& { return root; },
         [nest](scf::Sequence& root) -> scf::ControlFlowNode& { return nest(root); }, true,
         "Source node must be a sequence"},
        {"insert into the source itself", [](scf::Sequence& root) -> scf::Sequence& { return root; },
         [](scf::Sequence& root) -> scf::ControlFlowNode& { return root; }, true,
         "Deep copy target lies inside the source"},
        {"insert into a nested body", inner_body,
         [](scf::Sequence& root) -> scf::ControlFlowNode& { return root; }, true,
         "Deep copy target lies inside the source"},
        {"copy into the loop's own body",
         [nest](scf::Sequence& root) -> scf::Sequence& { return nest(root).root(); },
         [nest](scf::Sequence& root) -> scf::ControlFlowNode& { return nest(root); }, false,
         "Deep copy target lies inside the source"},
        {"copy into a body nested in the loop", inner_body,
         [nest](scf::Sequence& root) -> scf::ControlFlowNode& { return nest(root); }, false,
         "Deep copy target lies inside the source"},
        {"copy a sequence into itself", [](scf::Sequence& root) -> scf::Sequence& { return root; },
         [](scf::Sequence& root) -> scf::ControlFlowNode& { return root; }, false,
         "Deep copy target lies inside the source"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        TestFunction f;
        scf::For& outer = f.count(f.function.root(), "i", "N");
        // Builds the inner loop and its block first, so that it becomes child 0 of the outer body.
        f.compute(f.count(outer.root(), "j", "N").root(), "j");
        f.compute(outer.root(), "i");
        const std::string before = function_json(f.function);
        const std::size_t counter = f.function.element_counter();
        scf::Sequence& root = f.function.root();
        // Stands outside runtime_error_of, so the constructor has to accept even these pairs; the
        // refusal is expected from the call that copies.
        StructuredKRELDeepCopy deep_copy(f.builder, refusal.target(root), refusal.source(root));
        EXPECT_EQ(runtime_error_of([&] { refusal.use_insert ? deep_copy.insert() : deep_copy.copy(); }),
                  refusal.message);
        EXPECT_EQ(function_json(f.function), before);
        // Checked in addition to the JSON, because an id that was drawn and then discarded belongs
        // to no element that could be written.
        EXPECT_EQ(f.function.element_counter(), counter);
    }
}

// A failure found midway is not rolled back, unlike the refusals above, which are decided before
// the first element is made. A caller that catches this error is left with a partly filled target.
TEST(StructuredDeepCopy, AnUnknownKindFailsAndKeepsTheCopiesMadeBeforeIt) {
    TestFunction f;
    scf::Sequence& source = f.builder.add_sequence(f.function.root());
    f.compute(source, "0");
    scf::For& loop = f.count(source, "i", "N");
    f.compute(loop.root(), "i");
    // Placed after the block in the loop's body, so the copy meets it one level down, with work
    // already done at both levels.
    SequenceAccess::append(f.builder, loop.root());
    // Follows the loop in the source and must not appear in the target, since the error ends the
    // whole walk and not just the loop.
    f.compute(source, "1");
    scf::Sequence& target = f.builder.add_sequence(f.function.root());

    StructuredKRELDeepCopy deep_copy(f.builder, target, source);
    EXPECT_EQ(runtime_error_of([&] { deep_copy.insert(); }), "Deep copy not implemented");
    // The block and the loop with the block of its body were copied; nothing after the unknown node.
    ASSERT_EQ(target.size(), 2u);
    EXPECT_EQ(target.at(0).element_type(), ElementType_Block);
    // An ASSERT, because the cast on the next line is valid only if this child is a for.
    ASSERT_EQ(target.at(1).element_type(), ElementType_For);
    EXPECT_EQ(static_cast<const scf::For&>(target.at(1)).root().size(), 1u);
}

}  // namespace
}  // namespace krel::testing::deep_copy_test
