// Every name that code generation pastes into C++ passes the one name rule where it enters the IR: the
// function name, tasklet and library-node connectors, induction variables, reduction containers and
// assignment symbols. Each refusal names the kind and the name, and leaves the function as it was:
// no node, no element id, no changed loop.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <ranges>
#include <string>
#include <vector>

#include "builder_fixture.h"
#include "krel/builder/structured_krel_builder.h"

namespace krel::testing::name_rule {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using builder::StructuredKRELBuilder;
using data_flow::TaskletCode;

// The state a refused edit must leave unchanged.
struct Snapshot {
    // The builder's id counter. An edit that draws an id and then throws leaves the counter
    // higher, even if the element was dropped.
    std::uint64_t counter;
    // Children of the root sequence, where the loop, map, reduce and assignment edits would add
    // theirs.
    std::size_t children;
    // Dataflow nodes of the fixture's one block, where the tasklet and library-node edits would
    // add theirs.
    std::size_t nodes;
    bool operator==(const Snapshot&) const = default;
};

// A function with three children in its root: the block at index 0, the for at 1 and the while at
// 2. The references point into the function the builder holds, so the builder is declared first
// and the order of the members fixes the indices.
struct Fixture {
    StructuredKRELBuilder builder{"f", FunctionType_CPU};
    scf::Block& block = builder.add_block(builder.subject().root());
    scf::For& loop = builder.add_for(builder.subject().root(), sym::symbol("i"),
                                     sym::Lt(sym::symbol("i"), sym::integer(4)), sym::zero(),
                                     sym::add(sym::symbol("i"), sym::one()));
    scf::While& while_loop = builder.add_while(builder.subject().root());

    // Walks the node range to count it. The distance is signed, hence the cast to the field's
    // type.
    Snapshot snapshot() const {
        return {builder.subject().element_counter(), builder.subject().root().size(),
                static_cast<std::size_t>(std::ranges::distance(block.dataflow().nodes()))};
    }
};

// Runs the tested name through sym::symbol as well. The cases expect a message with the builder's
// own kind word, so the refusal has to come from the builder and not from building this condition.
sym::Condition loop_below(const std::string& name) {
    return sym::Lt(sym::symbol(name), sym::integer(4));
}
sym::Expression next(const std::string& name) {
    return sym::add(sym::symbol(name), sym::one());
}

struct Case {
    const char* what;
    // Makes one edit in which the passed name is the sole unusual one. The other names in the call
    // are plain identifiers, so a refusal can be traced to the tested position.
    std::function<void(Fixture&, const std::string&)> edit;
    const char* kind;
};

// Crosses 12 entry points with 6 bad names, which gives 72 refused edits, then runs each entry
// point once more with a name that is close to the reserved prefix.
TEST(NameRule, EveryKindOfNameIsRefusedAndNothingIsStored) {
    // Captured by reference in the lambdas that take [&], so it has to live as long as the table
    // of cases.
    const auto sequential = scf::ScheduleType_Sequential::create();
    const Case cases[] = {
        {"tasklet input",
         [](Fixture& f, const std::string& n) {
             f.builder.add_tasklet(f.block, TaskletCode::assign, "out", {n});
         },
         "Connector"},
        {"tasklet output",
         [](Fixture& f, const std::string& n) {
             f.builder.add_tasklet(f.block, TaskletCode::fp_add, n, {"a", "b"});
         },
         "Connector"},
        {"library-node input",
         [](Fixture& f, const std::string& n) {
             // The bad name follows a good one, so checking just the first input would not be
             // enough.
             f.builder.add_library_node<TestLibraryNode>(
                 f.block, DebugInfo(), std::vector<std::string>{"out"}, std::vector<std::string>{"in", n});
         },
         "Connector"},
        {"library-node output",
         [](Fixture& f, const std::string& n) {
             f.builder.add_library_node<TestLibraryNode>(f.block, DebugInfo(), std::vector<std::string>{n},
                                                         std::vector<std::string>{});
         },
         "Connector"},
        {"for",
         [](Fixture& f, const std::string& n) {
             f.builder.add_for(f.builder.subject().root(), sym::symbol(n), loop_below(n), sym::zero(),
                               next(n));
         },
         "Induction variable"},
        {"for at a position",
         [](Fixture& f, const std::string& n) {
             // Position 0 is in front of the fixture's children: a loop stored here would push the
             // while from index 2 to 3, which the address check below notices.
             f.builder.add_for_at(f.builder.subject().root(), 0, sym::symbol(n), loop_below(n), sym::zero(),
                                  next(n), scf::ScheduleType_Sequential::create());
         },
         "Induction variable"},
        {"map after a child",
         [&](Fixture& f, const std::string& n) {
             f.builder.add_map_after(f.builder.subject().root(), f.block, sym::symbol(n), loop_below(n),
                                     sym::zero(), next(n), sequential);
         },
         "Induction variable"},
        {"reduce",
         [&](Fixture& f, const std::string& n) {
             f.builder.add_reduce(f.builder.subject().root(), sym::symbol(n), loop_below(n), sym::zero(),
                                  next(n), {{scf::ReductionOperation_Add, "acc"}}, sequential);
         },
         "Induction variable"},
        {"while turned into a for",
         [](Fixture& f, const std::string& n) {
             f.builder.convert_while(f.builder.subject().root(), f.while_loop, sym::symbol(n), loop_below(n),
                                     sym::zero(), next(n));
         },
         "Induction variable"},
        {"reduction container",
         [&](Fixture& f, const std::string& n) {
             // Both the induction variable and the first container are good, so the check has to
             // reach the second entry of the list before anything is built.
             f.builder.add_reduce(
                 f.builder.subject().root(), sym::symbol("j"), loop_below("j"), sym::zero(), next("j"),
                 {{scf::ReductionOperation_Add, "acc"}, {scf::ReductionOperation_Max, n}}, sequential);
         },
         "Reduction container"},
        {"reduction container of a converted for",
         [](Fixture& f, const std::string& n) {
             f.builder.convert_for_to_reduce(f.builder.subject().root(), f.loop,
                                             {{scf::ReductionOperation_Mul, n}});
         },
         "Reduction container"},
        {"assignment symbol",
         [](Fixture& f, const std::string& n) {
             // The assignment to k is good and comes first; a block created for it before the
             // second symbol is checked would change the snapshot.
             f.builder.add_assignments(f.builder.subject().root(),
                                       {{sym::symbol("k"), sym::one()}, {sym::symbol(n), sym::zero()}});
         },
         "Assignment symbol"},
    };
    struct Bad {
        std::string name;
        // The reason, with its leading space, as it follows the name in the message: kind
        // Connector and name 1 give "Connector name 1 begins with a digit".
        const char* suffix;
    };
    const Bad bad_names[] = {
        {"1", " begins with a digit"},
        {"for", " is a keyword"},
        {"x;system(0)", " contains a parenthesis"},
        {"a b", " contains a space"},
        {"", " is empty"},
        {"__tavio_x", " begins with the reserved prefix __tavio_"},
    };
    for (const Case& c : cases) {
        for (const Bad& bad : bad_names) {
            SCOPED_TRACE(std::string(c.what) + " named '" + bad.name + "'");
            // A new function for each pair, so that an edit that got through cannot disturb the
            // pairs after it.
            Fixture f;
            const Snapshot before = f.snapshot();
            EXPECT_EQ(refusal_of([&] { c.edit(f, bad.name); }),
                      std::string(c.kind) + " name " + bad.name + bad.suffix);
            EXPECT_TRUE(f.snapshot() == before);
            // Compares addresses, not contents, so a loop that was replaced by an equal one is
            // noticed too, as well as one that moved.
            EXPECT_EQ(&f.builder.subject().root().at(2), &f.while_loop) << "the loops stay where they were";
        }
        // Only the generated names' prefix is taken, not its neighbours.
        SCOPED_TRACE(c.what);
        Fixture f;
        EXPECT_EQ(refusal_of([&] { c.edit(f, "__tavi_x"); }), "");
    }
}

// Just the induction variable is bad here. The other header parts are valid and differ from the
// present ones (init 1 against 0, bound on k against i), so a header written part by part before
// the check would show.
TEST(NameRule, UpdateLoopKeepsTheHeaderOnRefusal) {
    Fixture f;
    EXPECT_EQ(refusal_of([&] {
                  f.builder.update_loop(f.loop, sym::symbol("i j"), loop_below("k"), sym::one(), next("k"));
              }),
              "Induction variable name i j contains a space");
    EXPECT_EQ(f.loop.indvar()->get_name(), "i");
    EXPECT_TRUE(sym::eq(f.loop.init(), sym::zero()));
    EXPECT_TRUE(sym::eq(f.loop.condition(), loop_below("i")));
}

TEST(NameRule, FunctionNames) {
    EXPECT_EQ(refusal_of([] { StructuredKRELBuilder("f(); int g", FunctionType_CPU); }),
              "Function name f(); int g contains a space");
    // Goes through the constructor that also takes a return type, which has to apply the same
    // rule.
    EXPECT_EQ(refusal_of([] {
                  StructuredKRELBuilder("class", FunctionType_CPU,
                                        types::Scalar(types::PrimitiveType::Int32));
              }),
              "Function name class is a keyword");
    EXPECT_EQ(refusal_of([] { StructuredKRELBuilder("kernel_1", FunctionType_CPU); }), "");
}

}  // namespace
}  // namespace krel::testing::name_rule
