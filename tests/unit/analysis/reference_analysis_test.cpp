// The reference analysis on small pointer programs: which moves reach which uses of a pointer, as a
// table of shapes, then the queries and their failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/reference_analysis.h"
#include "tests/unit/analysis/dependency_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::ReferenceAnalysis;
using krel::analysis::Users;

// A program whose local pointer p can be moved and read step by step, noting under a short label
// where each of those uses sits. A and B are there as targets for p.
class PointerData : public Program {
public:
    PointerData() : Program({"N"}, {"i"}) {
        builder.add_container("A", types::Pointer(float64()), true);
        builder.add_container("B", types::Pointer(float64()), true);
        builder.add_container("p", types::Pointer(float64()));
        builder.add_container("x", float64());
    }

    // p = &target[index] in a new block, named as a move.
    void move(scf::Sequence& parent, const std::string& target, const std::string& label) {
        scf::Block& block = builder.add_block(parent);
        df::AccessNode& pointer = builder.add_access(block, "p");
        builder.add_reference_memlet(block, builder.add_access(block, target), pointer, indices({"0"}),
                                     types::Pointer(float64()));
        // The label records the access node of p, not that of the target, because p is what the
        // memlet redefines. Node and use together find the user later.
        labels.push_back({label, &pointer, Use::MOVE});
    }
    // x = p[0] in a new block, named as a read.
    void use(scf::Sequence& parent, const std::string& label) {
        scf::Block& block = builder.add_block(parent);
        df::AccessNode& pointer = builder.add_access(block, "p");
        // copy is handed the node made above, so that the read sits at the very node the label
        // records.
        copy(*this, block, "x", {}, "p", {"0"}, &pointer);
        labels.push_back({label, &pointer, Use::READ});
    }

    struct Label {
        std::string label;
        krel::Element* element;
        Use use;
    };
    std::vector<Label> labels;
};

// "move > use" for every pair the analysis links between named uses of p.
std::vector<std::string> reached(PointerData& p) {
    // Users and the reference analysis must come from the same manager: the names are keyed by
    // User address, and the results have to contain those same objects.
    AnalysisManager manager(p.function);
    const Users& users = manager.get<Users>();
    ReferenceAnalysis& analysis = manager.get<ReferenceAnalysis>();
    std::map<const User*, std::string> names;
    for (const auto& l : p.labels) {
        names[users.get_user("p", l.element, l.use)] = l.label;
    }
    std::vector<std::string> lines;
    // A move that reaches no use adds no line. A reaching move without a label makes at() throw,
    // while a use without one shows up as "?".
    for (const auto& [definition, uses] : analysis.definitions("p")) {
        for (User* use : uses) {
            const auto found = names.find(use);
            lines.push_back(names.at(definition) + " > " + (found != names.end() ? found->second : "?"));
        }
    }
    // The tests compare whole vectors, so the expected lists in the table have to be in sorted
    // order too.
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct ReferenceShape {
    std::string label;
    std::function<void(PointerData&)> build;
    std::vector<std::string> expected;
};

TEST(ReferenceAnalysis, MovesReachingUses) {
    const std::vector<ReferenceShape> shapes = {
        {"a use before any move is reached by nothing", [](PointerData& p) { p.use(p.root(), "u"); }, {}},
        {"two moves in sequence, each followed by a use",
         [](PointerData& p) {
             p.move(p.root(), "A", "m1");
             p.use(p.root(), "u1");
             p.move(p.root(), "B", "m2");
             p.use(p.root(), "u2");
         },
         {"m1 > u1", "m2 > u2"}},
        {"a move in a loop body reaches the use at the start of the next iteration",
         [](PointerData& p) {
             // With N = 2, the first iteration reads what "before" set, then "inside" moves p, and
             // the second iteration reads that. Only the way back to the loop head links "inside"
             // to the use.
             p.move(p.root(), "A", "before");
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.use(loop.root(), "u");
             p.move(loop.root(), "B", "inside");
         },
         {"before > u", "inside > u"}},
        {"a move in the then-case only: both moves reach the use after the branch",
         [](PointerData& p) {
             p.move(p.root(), "A", "before");
             scf::IfElse& if_else = p.builder.add_if_else(p.root());
             // With N = 5 the case is skipped and "before" still holds; with N = -1 the move to B
             // replaces it.
             p.move(p.branch(if_else, "N < 0"), "B", "then");
             p.use(p.root(), "u");
         },
         {"before > u", "then > u"}},
        {"a return between a move and a later use in its branch",
         [](PointerData& p) {
             scf::IfElse& if_else = p.builder.add_if_else(p.root());
             scf::Sequence& branch = p.branch(if_else, "N < 0");
             p.move(branch, "A", "m");
             // The return ends the only path that holds m, so u runs just when the branch was not
             // taken and p was never moved.
             p.builder.add_return(branch, "");
             p.use(p.root(), "u");
         },
         {}},
        {"a break between two moves of one iteration carries the first past the loop",
         [](PointerData& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.move(loop.root(), "A", "m1");
             scf::IfElse& if_else = p.builder.add_if_else(loop.root());
             // With N = 3, iteration 1 runs m1 and leaves before m2, so u sees m1. With N = 1 the
             // loop ends normally after m2, so u sees m2.
             p.builder.add_break(p.branch(if_else, "i == 1"));
             p.move(loop.root(), "B", "m2");
             p.use(p.root(), "u");
         },
         {"m1 > u", "m2 > u"}},
    };
    for (const ReferenceShape& shape : shapes) {
        PointerData program;
        shape.build(program);
        EXPECT_EQ(reached(program), shape.expected) << shape.label;
    }
}

TEST(ReferenceAnalysis, ConditionsQueriesAndFailures) {
    PointerData p;
    p.move(p.root(), "A", "m");
    scf::IfElse& if_else = p.builder.add_if_else(p.root());
    // Comparing p with null reads p in the condition itself, so this user belongs to the if-else
    // element and not to an access node. The lookup below therefore passes &if_else.
    p.builder.add_case(if_else, sym::Eq(s("p"), sym::__nullptr__()));
    AnalysisManager manager(p.function);
    const Users& users = manager.get<Users>();
    ReferenceAnalysis& analysis = manager.get<ReferenceAnalysis>();
    EXPECT_EQ(analysis.name(), "ReferenceAnalysis");

    User* move = users.get_user("p", p.labels[0].element, Use::MOVE);
    User* test = users.get_user("p", &if_else, Use::READ);
    // defines leads from a move to its uses, defined_by from a use back to its moves.
    EXPECT_EQ(analysis.defines(*move), krel::analysis::UserSet{test});
    EXPECT_EQ(analysis.defined_by(*test), krel::analysis::UserSet{move});
    EXPECT_EQ(analysis.defined_by("p").at(test), krel::analysis::UserSet{move});
    // A read is no definition, and asking for its uses throws instead of giving an empty set.
    EXPECT_THROW(analysis.defines(*test), std::out_of_range);
    EXPECT_TRUE(analysis.definitions("x").empty());
    // Only p is moved in this program, so even the pointer A, whose element it refers to, has no
    // definitions.
    EXPECT_TRUE(analysis.definitions("A").empty());
}

TEST(ReferenceAnalysis, AFunctionWithoutPointersHasNoResults) {
    Program p({"N"}, {"i", "a"});
    p.assign(p.root(), "a", "N");
    scf::For& loop = p.loop(p.root(), "i", "0", "i < a", "i + 1");
    // The assignments to a, before and inside the loop, are not pointer moves and yield no
    // definitions. A name that is no container gives an empty result as well, not an exception.
    p.assign(loop.root(), "a", "a - 1");
    AnalysisManager manager(p.function);
    ReferenceAnalysis& analysis = manager.get<ReferenceAnalysis>();
    for (const char* name : {"N", "i", "a", "unknown"}) {
        EXPECT_TRUE(analysis.definitions(name).empty()) << name;
    }
}

}  // namespace
}  // namespace analysis_test
