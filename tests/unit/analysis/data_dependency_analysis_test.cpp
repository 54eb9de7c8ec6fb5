// The data-dependency analysis on small programs: a table of shapes, each with the definitions that
// reach its named reads, the upward-exposed reads and escaping definitions of its named loops, at the
// ordinary or the detailed precision; then the queries, their failures and the manager's cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "tests/unit/analysis/dependency_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::DataDependencyAnalysis;
using krel::analysis::Users;

// A program together with the uses and loops its row wants to talk about. The builders below
// record them while they add nodes, and claims later turns them into labels.
class DependencyData : public Program {
public:
    DependencyData() : Program({"N", "M"}, {"i", "j", "s"}) {
        builder.add_container("A", types::Pointer(float64()), true);
        builder.add_container("B", types::Pointer(float64()), true);
        builder.add_container("x", float64());
        builder.add_container("y", float64());
    }

    // Names a use for the expectations.
    void name(const std::string& label, const std::string& container, krel::Element& element, Use use,
              bool is_init = false, bool is_condition = false, bool is_update = false) {
        // Keeps the address of the element, which therefore has to stay in the program until
        // claims looks it up. The three flags are needed because a loop is one element with
        // several uses of its induction variable: a write in the init, another in the update, and
        // a read in the condition.
        named.push_back({label, container, &element, use, is_init, is_condition, is_update});
    }
    // A label used twice would replace the earlier loop.
    void name_loop(const std::string& label, scf::StructuredLoop& loop) { loops[label] = &loop; }

    // Apart from the label, these are exactly the arguments with which claims asks Users for the
    // use.
    struct Named {
        std::string label;
        std::string container;
        krel::Element* element;
        Use use;
        bool is_init;
        bool is_condition;
        bool is_update;
    };
    std::vector<Named> named;
    std::map<std::string, scf::StructuredLoop*> loops;
};

// x = src[index] in a new block; names the write of x and the read of src.
df::AccessNode& read_into(DependencyData& p, scf::Sequence& parent, const std::string& dst,
                          const std::string& src, const std::vector<std::string>& index,
                          const std::string& write, const std::string& read) {
    scf::Block& block = p.builder.add_block(parent);
    // The source node is made here and handed to copy, so that its read can be named; copy returns
    // only the target.
    df::AccessNode& source = p.builder.add_access(block, src);
    // A and B are pointers and need a subset, so a write to them goes to element 0. Other
    // destinations are scalars and get an empty subset.
    df::AccessNode& target = copy(
        p, block, dst, dst == "A" || dst == "B" ? std::vector<std::string>{"0"} : std::vector<std::string>{},
        src, index, &source);
    // An empty label leaves the use unnamed. An unnamed read is then ignored by claims, while an
    // unnamed definition that reaches a named read shows up as "?".
    if (!write.empty()) {
        p.name(write, dst, target, Use::WRITE);
    }
    if (!read.empty()) {
        p.name(read, src, source, Use::READ);
    }
    return target;
}

// A[index] = x in a new block; names the write.
void write_element(DependencyData& p, scf::Sequence& parent, const std::string& array,
                   const std::vector<std::string>& index, const std::string& write) {
    scf::Block& block = p.builder.add_block(parent);
    // The read of x on the other side stays unnamed and so never appears in an expectation.
    df::AccessNode& target = copy(p, block, array, index, "x", {});
    p.name(write, array, target, Use::WRITE);
}

// "d > r" for every named read r and each definition d reaching it (named, "undefined" or "?"),
// "up L r" and "esc L d" for the named loops.
std::vector<std::string> claims(DependencyData& p, bool detailed) {
    AnalysisManager manager(p.function);
    // Labels are keyed by the address of a user, so the Users object must come from the same
    // manager that the analysis is run with.
    const Users& users = manager.get<Users>();
    // Built by hand instead of being requested from the manager, because detailed has to be set
    // before the run.
    DataDependencyAnalysis analysis(p.function);
    analysis.detailed = detailed;
    analysis.run(manager);
    std::map<const User*, std::string> labels;
    for (const auto& n : p.named) {
        labels[users.get_user(n.container, n.element, n.use, n.is_init, n.is_condition, n.is_update)] =
            n.label;
    }
    // The undefined check comes first, as such a user stands for no element that a row could have
    // named and would otherwise turn into "?".
    const auto label_of = [&](User* user) {
        if (analysis.is_undefined_user(*user)) {
            return std::string("undefined");
        }
        const auto found = labels.find(user);
        return found != labels.end() ? found->second : std::string("?");
    };
    std::vector<std::string> lines;
    for (const auto& [name, type] : p.function.containers()) {
        for (const auto& [definition, reads] : analysis.definitions(name)) {
            for (User* read : reads) {
                // Only the read has to be named. A definition the row did not name still gives a
                // line, "? > r", so an unexpected definition of a named read cannot pass
                // unnoticed.
                if (labels.count(read) > 0) {
                    lines.push_back(label_of(definition) + " > " + labels[read]);
                }
            }
        }
    }
    for (const auto& [label, loop] : p.loops) {
        // Throws for a loop without a record, so every named loop must belong to the analysed
        // function.
        for (User* read : analysis.upward_exposed_reads(*loop)) {
            if (labels.count(read) > 0) {
                lines.push_back("up " + label + " " + labels[read]);
            }
        }
        for (const auto& [definition, reads] : analysis.escaping_definitions(*loop)) {
            const std::string d = label_of(definition);
            // Unnamed definitions are dropped here, unlike above, since a row need not list every
            // write in its loop. Undefined ones are kept and give "esc L undefined".
            if (d != "?") {
                lines.push_back("esc " + label + " " + d);
            }
        }
    }
    // Sorting serves two ends: it makes the result independent of the order of the maps and sets,
    // and it brings equal lines together, which std::unique needs to remove them. Equal lines
    // arise when several definitions share a label such as "undefined".
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

// One row: detailed picks the precision, build adds and names the nodes, and expected lists the
// lines of claims in sorted order and without duplicates.
struct Shape {
    std::string label;
    bool detailed;
    std::function<void(DependencyData&)> build;
    std::vector<std::string> expected;
};

TEST(DataDependencyAnalysis, ReachingDefinitionsOfSmallPrograms) {
    const std::vector<Shape> shapes = {
        {"two writes of a scalar in one block: only the later one reaches the read after them",
         false,
         [](DependencyData& p) {
             scf::Block& block = p.builder.add_block(p.root());
             df::AccessNode& first = copy(p, block, "x", {}, "A", {"0"});
             df::AccessNode& second = copy(p, block, "x", {}, "A", {"1"});
             // Reads from the very node of the second write, so w2 and r are uses of one element
             // and differ only in their kind.
             copy(p, block, "B", {"0"}, "x", {}, &second);
             p.name("w1", "x", first, Use::WRITE);
             p.name("w2", "x", second, Use::WRITE);
             p.name("r", "x", second, Use::READ);
         },
         {"w2 > r"}},
        {"two writes of an array, ordinary: both reach a later read",
         false,
         [](DependencyData& p) {
             // At this precision the subsets play no part: w1 goes to A[0] and the read is of
             // A[1], and still both writes are linked to it.
             write_element(p, p.root(), "A", {"0"}, "w1");
             write_element(p, p.root(), "A", {"1"}, "w2");
             read_into(p, p.root(), "y", "A", {"1"}, "", "r");
         },
         {"w1 > r", "w2 > r"}},
        {"a branch without else: the write in it, the one before and an undefined one reach, and the read "
         "is upward-exposed in the loop around",
         false,
         [](DependencyData& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.name_loop("L", loop);
             read_into(p, loop.root(), "x", "A", {"i"}, "before", "");
             // With only one case, control may pass by the branch. The write "before" therefore
             // stays open next to "inside", and an undefined definition joins them, which is also
             // what makes the read upward-exposed in L.
             scf::IfElse& if_else = p.builder.add_if_else(loop.root());
             read_into(p, p.branch(if_else, "i < 2"), "x", "B", {"i"}, "inside", "");
             read_into(p, loop.root(), "y", "x", {}, "", "r");
         },
         {"before > r", "esc L before", "esc L inside", "esc L undefined", "inside > r", "undefined > r",
          "up L r"}},
        {"a complete branch writing the scalar in both cases closes the write before it",
         false,
         [](DependencyData& p) {
             read_into(p, p.root(), "x", "A", {"0"}, "before", "");
             // Each path to the read passes one of the two writes, so "before" is missing from the
             // expectation.
             scf::IfElse& if_else = p.builder.add_if_else(p.root());
             read_into(p, p.branch(if_else, "N < 2"), "x", "A", {"1"}, "then", "");
             read_into(p, p.branch(if_else, "2 <= N"), "x", "A", {"2"}, "else", "");
             read_into(p, p.root(), "y", "x", {}, "", "r");
         },
         {"else > r", "then > r"}},
        {"a complete branch whose first case writes only y leaves the write of x before it open and closes "
         "the one of y",
         false,
         [](DependencyData& p) {
             read_into(p, p.root(), "x", "A", {"0"}, "x before", "");
             read_into(p, p.root(), "y", "A", {"0"}, "y before", "");
             scf::IfElse& if_else = p.builder.add_if_else(p.root());
             // This case writes y but not x. On the path through it x keeps its earlier value, so
             // "x before" reaches the read, while y has been overwritten on both paths.
             read_into(p, p.branch(if_else, "N < 2"), "y", "A", {"1"}, "y then", "");
             scf::Sequence& otherwise = p.branch(if_else, "2 <= N");
             read_into(p, otherwise, "x", "A", {"2"}, "x else", "");
             read_into(p, otherwise, "y", "A", {"2"}, "y else", "");
             read_into(p, p.root(), "B", "x", {}, "", "x read");
             read_into(p, p.root(), "B", "y", {}, "", "y read");
         },
         {"x before > x read", "x else > x read", "y else > y read", "y then > y read"}},
        {"a complete branch whose first case writes the scalar and returns still closes the write before it",
         false,
         [](DependencyData& p) {
             read_into(p, p.root(), "x", "A", {"0"}, "before", "");
             scf::IfElse& if_else = p.builder.add_if_else(p.root());
             scf::Sequence& then = p.branch(if_else, "N < 2");
             read_into(p, then, "x", "A", {"1"}, "then", "");
             // The return keeps the write "then" from ever reaching r. The only way to the read
             // leads through the other case, which writes x too, so "before" is closed as well and
             // a single line is left.
             p.builder.add_return(then, "");
             read_into(p, p.branch(if_else, "2 <= N"), "x", "A", {"2"}, "else", "");
             read_into(p, p.root(), "y", "x", {}, "", "r");
         },
         {"else > r"}},
        {"a complete branch whose one case writes the scalar only in a loop leaves the write before open",
         false,
         [](DependencyData& p) {
             read_into(p, p.root(), "x", "A", {"0"}, "before", "");
             scf::IfElse& if_else = p.builder.add_if_else(p.root());
             // The loop need not run at all, for example when N is 0. Its write is thus not
             // certain, and "before" must stay open although both cases contain a write.
             scf::For& loop = p.loop(p.branch(if_else, "N < 2"), "i", "0", "i < N", "i + 1");
             read_into(p, loop.root(), "x", "A", {"i"}, "looped", "");
             read_into(p, p.branch(if_else, "2 <= N"), "x", "A", {"2"}, "else", "");
             read_into(p, p.root(), "y", "x", {}, "", "r");
         },
         {"before > r", "else > r", "looped > r"}},
        {"a complete branch writing A[0] in both cases hides no earlier array write (ordinary)",
         false,
         [](DependencyData& p) {
             write_element(p, p.root(), "A", {"0"}, "before");
             write_element(p, p.root(), "A", {"1"}, "other");
             // No array write closes another at this precision, not even one to the same element,
             // so four writes and two reads give all eight pairs.
             scf::IfElse& if_else = p.builder.add_if_else(p.root());
             write_element(p, p.branch(if_else, "N < 2"), "A", {"0"}, "then");
             write_element(p, p.branch(if_else, "2 <= N"), "A", {"0"}, "else");
             read_into(p, p.root(), "y", "A", {"1"}, "", "r1");
             read_into(p, p.root(), "y", "A", {"0"}, "", "r0");
         },
         {"before > r0", "before > r1", "else > r0", "else > r1", "other > r0", "other > r1", "then > r0",
          "then > r1"}},
        {"the same branch at the detailed precision: only the covered element's earlier write ends",
         true,
         [](DependencyData& p) {
             write_element(p, p.root(), "A", {"0"}, "before");
             write_element(p, p.root(), "A", {"1"}, "other");
             // Now the subsets count. Both cases write A[0], so "before" no longer reaches r0, and
             // each read is linked only to writes of its own element: "other" to r1, "then" and
             // "else" to r0.
             scf::IfElse& if_else = p.builder.add_if_else(p.root());
             write_element(p, p.branch(if_else, "N < 2"), "A", {"0"}, "then");
             write_element(p, p.branch(if_else, "2 <= N"), "A", {"0"}, "else");
             read_into(p, p.root(), "y", "A", {"1"}, "", "r1");
             read_into(p, p.root(), "y", "A", {"0"}, "", "r0");
         },
         {"else > r0", "other > r1", "then > r0"}},
        {"a read after a return in the same sequence is reached by nothing",
         false,
         [](DependencyData& p) {
             read_into(p, p.root(), "x", "A", {"0"}, "w", "");
             p.builder.add_return(p.root(), "");
             copy_block(p, p.root(), "y", {}, "x", {});
         },
         {}},
        {"a loop body that reads s, then writes it",
         false,
         [](DependencyData& p) {
             scf::AssignmentBlock& before = p.assign(p.root(), "s", "0");
             p.name("before", "s", before, Use::WRITE);
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.name_loop("L", loop);
             // One assignment is both read and write of s, and the read comes first. In the first
             // iteration it sees the value from before the loop, in later ones that of the
             // previous iteration, hence two definitions and an upward-exposed read.
             scf::AssignmentBlock& body = p.assign(loop.root(), "s", "s + i");
             p.name("r", "s", body, Use::READ);
             p.name("w", "s", body, Use::WRITE);
         },
         {"before > r", "esc L w", "up L r", "w > r"}},
        {"a loop's condition read of its induction variable is reached by both of its writes",
         false,
         [](DependencyData& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             // The same loop element is named three times and only the flags tell the uses apart:
             // init here, update next, condition last. The condition is tested once after the init
             // and then after each update, so both writes reach it.
             p.name("init", "i", loop, Use::WRITE, true);
             p.name("update", "i", loop, Use::WRITE, false, false, true);
             p.name("r", "i", loop, Use::READ, false, true);
         },
         {"init > r", "update > r"}},
        {"detailed, one node that writes A[0] and reads A[1]: not linked, upward-exposed",
         true,
         [](DependencyData& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.name_loop("L", loop);
             scf::Block& block = p.builder.add_block(loop.root());
             // The node is the target of the write and, through the pointer passed on the next
             // line, the source of the read. A[0] and A[1] are different elements, so no iteration
             // produces what the read needs and it is exposed to the code before the loop.
             df::AccessNode& node = copy(p, block, "A", {"0"}, "x", {});
             copy(p, block, "y", {}, "A", {"1"}, &node);
             p.name("w", "A", node, Use::WRITE);
             p.name("r", "A", node, Use::READ);
         },
         {"esc L w", "up L r"}},
        {"detailed, the same node reading A[0]: linked and covered",
         true,
         [](DependencyData& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.name_loop("L", loop);
             scf::Block& block = p.builder.add_block(loop.root());
             df::AccessNode& node = copy(p, block, "A", {"0"}, "x", {});
             // The only change from the row above is the index of the read. The write to A[0] now
             // supplies the value in the same iteration, so the read is linked and no longer
             // upward-exposed.
             copy(p, block, "y", {}, "A", {"0"}, &node);
             p.name("w", "A", node, Use::WRITE);
             p.name("r", "A", node, Use::READ);
         },
         {"esc L w", "w > r"}},
        {"detailed, an element written in every iteration but not the one read is loop-carried",
         true,
         [](DependencyData& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < 4", "i + 1");
             p.name_loop("L", loop);
             // Iteration 0 writes A[0] and then reads it, but iteration 1 writes A[1] and reads
             // the A[0] left by iteration 0. The write does reach the read, yet it does not cover
             // it within each iteration, so both "w > r" and "up L r" are expected.
             write_element(p, loop.root(), "A", {"i"}, "w");
             read_into(p, loop.root(), "y", "A", {"0"}, "", "r");
         },
         {"esc L w", "up L r", "w > r"}},
        {"detailed, a private element written before an inner loop reads it in each iteration",
         true,
         [](DependencyData& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.name_loop("L", loop);
             // The inner loop does not change i, so every read of B[i] in it finds the element
             // written just before in the same iteration of L. Nothing is needed from outside, and
             // the read is not exposed.
             write_element(p, loop.root(), "B", {"i"}, "w");
             scf::For& use = p.loop(loop.root(), "j", "0", "j < M", "j + 1");
             read_into(p, use.root(), "y", "B", {"i"}, "", "r");
         },
         {"esc L w", "w > r"}},
        {"detailed, sibling loops over one range: the read is covered, but the writes do not dominate it",
         true,
         [](DependencyData& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.name_loop("L", loop);
             // Both inner loops run j from 0 to M and touch the same elements. The write still
             // sits in the body of another loop, and the row expects the read to remain exposed
             // for that reason.
             scf::For& fill = p.loop(loop.root(), "j", "0", "j < M", "j + 1");
             write_element(p, fill.root(), "B", {"j"}, "w");
             scf::For& use = p.loop(loop.root(), "j", "0", "j < M", "j + 1");
             read_into(p, use.root(), "y", "B", {"j"}, "", "r");
         },
         {"esc L w", "up L r", "w > r"}},
        {"detailed, a read after an inner loop that writes a fixed range covering it",
         true,
         [](DependencyData& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.name_loop("L", loop);
             // The bounds are constants, so the loop surely runs and writes B[0] to B[3]. The read
             // of B[2] lies in that range and is covered, although the write is inside a loop.
             scf::For& fill = p.loop(loop.root(), "j", "0", "j < 4", "j + 1");
             write_element(p, fill.root(), "B", {"j"}, "w");
             read_into(p, loop.root(), "y", "B", {"2"}, "", "r");
         },
         {"esc L w", "w > r"}},
        {"detailed, the same inner loop over a range that may be empty does not cover",
         true,
         [](DependencyData& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.name_loop("L", loop);
             // With M equal to 0 the loop writes nothing, so B[0] may still hold a value from
             // before. The read is linked to the write and is exposed as well.
             scf::For& fill = p.loop(loop.root(), "j", "0", "j < M", "j + 1");
             write_element(p, fill.root(), "B", {"j"}, "w");
             read_into(p, loop.root(), "y", "B", {"0"}, "", "r");
         },
         {"esc L w", "up L r", "w > r"}},
    };
    for (const Shape& shape : shapes) {
        // A new program for each row, so names and loops recorded by one row cannot leak into the
        // next.
        DependencyData program;
        shape.build(program);
        EXPECT_EQ(claims(program, shape.detailed), shape.expected) << shape.label;
    }
}

TEST(DataDependencyAnalysis, QueriesAndTheirFailures) {
    DependencyData p;
    // Empty labels: this test asks Users directly and needs only the returned node of the write.
    df::AccessNode& written = read_into(p, p.root(), "x", "A", {"0"}, "", "");
    copy_block(p, p.root(), "y", {}, "x", {});
    // An empty loop outside the sequence added next; it serves to compare an analysis of the whole
    // function with one of that sequence.
    scf::For& outside = p.loop(p.root(), "i", "0", "i < N", "i + 1");
    scf::Sequence& region = p.builder.add_sequence(p.root());
    copy_block(p, region, "y", {}, "x", {});

    AnalysisManager manager(p.function);
    DataDependencyAnalysis& analysis = manager.get<DataDependencyAnalysis>();
    EXPECT_EQ(analysis.name(), "DataDependencyAnalysis");
    // Compares addresses: a second request must return the same object and not a second analysis.
    EXPECT_EQ(&manager.get<DataDependencyAnalysis>(), &analysis);
    const Users& users = manager.get<Users>();
    User* write = users.get_user("x", &written, Use::WRITE);

    const auto reads = analysis.defines(*write);
    // One read stands directly under the root and the other in the nested sequence; a definition
    // reaches into the sequence. The assertion also ends the test here if the count is wrong.
    ASSERT_EQ(reads.size(), 2u);
    for (User* read : reads) {
        // The reverse direction, once for a single read and once through the table for the whole
        // container, must lead back to the same write.
        EXPECT_EQ(analysis.defined_by(*read), krel::analysis::UserSet{write});
        EXPECT_EQ(analysis.defined_by("x").at(read), krel::analysis::UserSet{write});
        // The container x has definitions, but a read is not one of them, so the look-up fails
        // with an exception.
        EXPECT_THROW(analysis.defines(*read), std::out_of_range);
    }
    // A name the function does not know gives an empty result, not an exception.
    EXPECT_TRUE(analysis.definitions("nothing").empty());
    // B is never written: no entry, so defines answers empty.
    User* read_of_a = users.reads("A").front();
    // Also a read, but of A, which this program only reads. Without any definition recorded for
    // the container the answer is empty, in contrast to the exception for the reads of x.
    EXPECT_TRUE(analysis.defines(*read_of_a).empty());
    // The loop is recorded even though its body is empty.
    EXPECT_TRUE(analysis.has_loop_boundary(outside));

    // An analysis of one sequence has no record of a loop outside it.
    DataDependencyAnalysis part(p.function, region);
    // Uses the same manager but covers only the nested sequence.
    part.run(manager);
    // This query answers false for an unknown loop, while the two after it throw, so a caller
    // unsure whether a loop was analysed should ask here first.
    EXPECT_FALSE(part.has_loop_boundary(outside));
    EXPECT_THROW(part.upward_exposed_reads(outside), std::out_of_range);
    EXPECT_THROW(part.escaping_definitions(outside), std::out_of_range);
    // The sequence only reads x; its write lies outside and leaves no definition here.
    EXPECT_TRUE(part.definitions("x").empty());

    // The manager drops the analysis after a change.
    manager.invalidate_all();
    copy_block(p, p.root(), "y", {}, "x", {});
    DataDependencyAnalysis& fresh = manager.get<DataDependencyAnalysis>();
    // The user is looked up anew, since it belongs to a freshly built Users; the access node it is
    // looked up by is still the one in the program.
    User* again = manager.get<Users>().get_user("x", &written, Use::WRITE);
    // The two earlier reads and the one just added.
    EXPECT_EQ(fresh.defines(*again).size(), 3u);
}

TEST(DataDependencyAnalysis, AFailedRunIsNotCached) {
    DependencyData p;
    // A read of a container the function does not declare: the type look-up fails during the run.
    scf::Block& block = p.builder.add_block(p.root());
    copy(p, block, "x", {}, "A", {"0"});
    // Assembled by hand up to the output, because the input has to come from a container that was
    // never added.
    df::Tasklet& tasklet = p.builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
    p.builder.add_memlet(block, p.builder.add_access(block, "undeclared"), "void", tasklet, "_in", {},
                         float64());
    p.builder.add_computational_memlet(block, tasklet, "_out", p.builder.add_access(block, "y"), {});
    AnalysisManager manager(p.function);
    EXPECT_ANY_THROW(manager.get<DataDependencyAnalysis>());
    // The second request is the real check. Had the manager kept the object from the failed run,
    // it would return that one without running it, and nothing would be thrown.
    EXPECT_ANY_THROW(manager.get<DataDependencyAnalysis>());
}

}  // namespace
}  // namespace analysis_test
