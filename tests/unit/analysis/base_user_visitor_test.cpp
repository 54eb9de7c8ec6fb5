// The user walk: the order, locations, indices and expressions of its reports for every kind of node,
// as tables of the reports one walk makes, and a subclass that chains to the default reports.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/base_user_visitor.h"
#include "krel/analysis/pointer_analyzers.h"
#include "tests/unit/analysis/dependency_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::BaseUserAnalyzer;
using krel::analysis::BaseUserVisitor;

// One line per report: "read N @loop 1/0 [N]", "write i @loop", "src A", "dst B", "return r".
class Recorder : public BaseUserVisitor {
public:
    // The two numbers are the integer value of the location and the index, so the expected strings
    // in the tables depend on the order of the SymbolReadLocation enumerators. The part after the
    // slash is added only when the reading element differs from the control-flow node: a memlet in
    // a block gives "@block/memlet", a loop header just "@for". A null element would print
    // "/null".
    void use_as_symbol_read(const std::string& symbol, const scf::ControlFlowNode* node,
                            const krel::Element* element, SymbolReadLocation location, int index,
                            sym::Expression expression) override {
        reports.push_back("read " + symbol + " @" + kind(node) +
                          (element == node ? "" : "/" + kind(element)) + " " +
                          std::to_string(static_cast<int>(location)) + "/" + std::to_string(index) + " [" +
                          text(expression) + "]");
    }
    // The written symbol arrives as a symbol rather than as a name, unlike the reads. The element
    // is left unnamed and is not recorded, so a wrong one would go unnoticed here.
    void use_as_symbol_write(const sym::Symbol& symbol, const scf::ControlFlowNode* node,
                             const krel::Element*, SymbolWriteLocation location) override {
        reports.push_back("write " + symbol->get_name() + " @" + kind(node) + " " +
                          std::to_string(static_cast<int>(location)));
    }
    void use_as_src_node(const std::string& container, const df::AccessNode& node, const df::Memlet& memlet,
                         const scf::Block&) override {
        // Compares addresses, not container names: the memlet must start at this very access node,
        // even if the block holds another node for the same container.
        EXPECT_EQ(&memlet.src(), &node);
        reports.push_back("src " + container);
    }
    void use_as_dst_node(const std::string& container, const df::AccessNode& node, const df::Memlet& memlet,
                         const scf::Block&) override {
        // The mirror check for destinations, again by identity of the node.
        EXPECT_EQ(&memlet.dst(), &node);
        reports.push_back("dst " + container);
    }
    void use_as_return_src(const std::string& container, const scf::Return&) override {
        reports.push_back("return " + container);
    }

    // Kept in call order and compared as a whole, so a missing, an extra or a reordered report
    // fails a row.
    std::vector<std::string> reports;

private:
    // Accepts null because a report may carry no element; callers can print it without a check of
    // their own.
    static std::string kind(const krel::Element* element) {
        return element == nullptr ? "null" : krel::element_type_to_string(element->element_type());
    }
};

// Adds the loop's own reports around the default ones.
class ChainingRecorder : public Recorder {
public:
    // The marker is pushed before the call to the parent, so it must come out ahead of the loop's
    // own write of its induction variable. Without the chained call the default reports of the
    // loop header would be lost, since this override replaces them.
    void handle_structured_loop_before_body(scf::StructuredLoop& loop) override {
        reports.push_back("before " + loop.indvar()->get_name());
        Recorder::handle_structured_loop_before_body(loop);
    }
};

// One row of a table: build fills a new program, then expected is called on that same program,
// after build, and gives the full list of reports.
struct Walk {
    std::string label;
    std::function<void(Program&)> build;
    // Filled in from the program where the order of an atom set matters.
    std::function<std::vector<std::string>(Program&)> expected;
};

// Names come in the iteration order of the atom set and are deliberately not sorted. An expected
// list built from them matches only when the visitor goes through the atoms of the same expression
// in the same order.
std::vector<std::string> atom_names(const sym::Expression& e) {
    std::vector<std::string> names;
    for (const sym::Symbol& atom : sym::atoms(e)) {
        names.push_back(atom->get_name());
    }
    return names;
}

// The names shared by the rows: A and B are pointers to float64 and take subsets, x is a plain
// float64 accessed without one, and the symbols serve as bounds, indices and assignment targets.
class WalkData : public Program {
public:
    WalkData() : Program({"N", "M", "S"}, {"i", "j", "k", "a"}) {
        builder.add_container("A", types::Pointer(float64()), true);
        builder.add_container("B", types::Pointer(float64()), true);
        builder.add_container("x", float64());
    }
};

// Uses a new Recorder for each call, so no reports carry over from one program to the next.
std::vector<std::string> walk(Program& program) {
    Recorder recorder;
    recorder.visit(program.root());
    return recorder.reports;
}

TEST(BaseUserVisitor, ReportsInProgramOrder) {
    const std::vector<Walk> walks = {
        {"an empty sequence, a branch without cases and an empty block",
         [](Program& p) {
             // Three nodes with nothing inside: the walk has to enter or pass each of them without
             // making a report.
             p.builder.add_sequence(p.root());
             p.builder.add_if_else(p.root());
             p.builder.add_block(p.root());
         },
         [](Program&) {
             return std::vector<std::string>{};
         }},
        {"a memlet between two access nodes: source, subset reads by dimension, destination",
         [](Program& p) {
             scf::Block& block = p.builder.add_block(p.root());
             // One memlet with a two-dimensional subset. The index in a report is the dimension: i
             // belongs to dimension 0 and gives "3/0", while j and k belong to dimension 1 and
             // both give "3/1".
             p.builder.add_memlet(block, p.builder.add_access(block, "A"), "void",
                                  p.builder.add_access(block, "B"), "void", indices({"i", "2*j + k"}),
                                  float64());
         },
         [](Program&) {
             std::vector<std::string> expected = {"src A", "read i @block/memlet 3/0 [i]"};
             // Each symbol of 2*j + k gets its own report, but both carry the whole expression of
             // the dimension, not just the part they occur in. Their order follows the atom set,
             // hence the loop instead of fixed strings.
             for (const std::string& name : atom_names(e("2*j + k"))) {
                 expected.push_back("read " + name + " @block/memlet 3/1 [" + text(e("2*j + k")) + "]");
             }
             expected.push_back("dst B");
             return expected;
         }},
        {"memlets into and out of a tasklet",
         [](Program& p) { copy_block(p, p.root(), "B", {"j"}, "A", {"i"}); },
         [](Program&) {
             // The tasklet itself adds no line. The memlet into it reports its source and then its
             // subset, the memlet out of it its subset and then its destination, so the two index
             // reads sit between "src A" and "dst B".
             return std::vector<std::string>{"src A", "read i @block/memlet 3/0 [i]",
                                             "read j @block/memlet 3/0 [j]", "dst B"};
         }},
        {"the null pointer is a destination, never a source",
         [](Program& p) {
             scf::Block& block = p.builder.add_block(p.root());
             const std::string null_name = sym::__nullptr__()->get_name();
             // The source is the null pointer, so this memlet contributes only "dst A". Its empty
             // subset gives no symbol reads.
             p.builder.add_memlet(block, p.builder.add_access(block, null_name), "void",
                                  p.builder.add_access(block, "A"), "void", {}, float64());
             // Here the null pointer is the destination and is reported like any other container,
             // after "src x".
             p.builder.add_memlet(block, p.builder.add_access(block, "x"), "void",
                                  p.builder.add_access(block, null_name), "void", {}, float64());
         },
         [](Program&) {
             return std::vector<std::string>{"dst A", "src x", "dst " + sym::__nullptr__()->get_name()};
         }},
        {"a loop header around its body, every read passing the init",
         [](Program& p) {
             // The parts of the header have distinct symbols, so each report can be traced back: N
             // comes from the init, M from the condition and S from the update.
             scf::For& loop = p.loop(p.root(), "i", "N", "i < M", "i + S");
             p.assign(loop.root(), "a", "i");
         },
         [](Program&) {
             // The write of i is reported before the read in its own init. The index then tells
             // the header parts apart: 0 for the init, 1 for the condition and 2 for the update.
             std::vector<std::string> expected = {"write i @for 1", "read N @for 1/0 [N]"};
             // The brackets show [N] although the symbols come from i < M, because the header
             // passes its init expression with every read.
             for (const std::string& name : atom_names(cond("i < M"))) {
                 expected.push_back("read " + name + " @for 1/1 [N]");
             }
             // The body's read stands between those of the condition and those of the update,
             // which is what fixes the position of the update after the body. It has no index, so
             // -1, and its expression is the assigned symbol a, not the right-hand side i.
             expected.push_back("read i @assignment_block 0/-1 [a]");
             for (const std::string& name : atom_names(e("i + S"))) {
                 expected.push_back("read " + name + " @for 1/2 [N]");
             }
             return expected;
         }},
        {"each case's condition right before its body",
         [](Program& p) {
             // The index of a condition read is the position of its case, so N is reported with 0
             // and S with 1. Each case's body follows its own condition; the conditions are not
             // gathered at the front.
             scf::IfElse& if_else = p.builder.add_if_else(p.root());
             p.assign(p.branch(if_else, "N < 0"), "a", "M");
             p.assign(p.branch(if_else, "0 <= S"), "a", "k");
         },
         [](Program&) {
             // The condition texts are made with the same helpers as the reports, so the row does
             // not depend on how the symbolic library chooses to print an inequality.
             return std::vector<std::string>{
                 "read N @if_else 2/0 [" + text(cond("N < 0")) + "]", "read M @assignment_block 0/-1 [a]",
                 "read S @if_else 2/1 [" + text(cond("0 <= S")) + "]", "read k @assignment_block 0/-1 [a]"};
         }},
        {"returns of data and constants, breaks and continues",
         [](Program& p) {
             // Neither jump makes a report, and the loop around them adds none of its own.
             scf::While& loop = p.builder.add_while(p.root());
             p.builder.add_continue(loop.root());
             p.builder.add_break(loop.root());
             // Three returns stand in a row, and only the last names a container. The constant and
             // the empty name are passed over, and the walk goes on past a return, otherwise
             // "return x" would never be seen.
             p.builder.add_constant_return(p.root(), "0", types::Scalar(types::PrimitiveType::Int64));
             p.builder.add_return(p.root(), "");
             p.builder.add_return(p.root(), "x");
         },
         [](Program&) {
             return std::vector<std::string>{"return x"};
         }},
        {"library-node symbols without the null pointer, before the node's memlets",
         [](Program& p) {
             scf::Block& block = p.builder.add_block(p.root());
             // The node hands out two symbols, but only N is reported. Its read has index -1 and
             // no expression, which prints as [null].
             auto& node = p.builder.add_library_node<SymbolReader>(
                 block, krel::DebugInfo(), sym::SymbolSet{s("N"), sym::__nullptr__()});
             p.builder.add_memlet(block, node, "_out", p.builder.add_access(block, "A"), "void",
                                  indices({"M"}), float64());
         },
         [](Program&) {
             // The node's own symbol comes ahead of the subset read of its outgoing memlet,
             // although both belong to the same block.
             return std::vector<std::string>{"read N @block/library_node 4/-1 [null]",
                                             "read M @block/memlet 3/0 [M]", "dst A"};
         }},
    };
    for (const Walk& w : walks) {
        WalkData program;
        w.build(program);
        // The label is printed on failure, since all rows share one test and the line number alone
        // would not tell which one broke.
        EXPECT_EQ(walk(program), w.expected(program)) << w.label;
    }
}

TEST(BaseUserVisitor, SubclassesChainToTheDefaultReports) {
    WalkData program;
    program.loop(program.root(), "i", "0", "i < N", "i + 1");
    // Only the first two reports matter here; the reads that follow from the header are covered by
    // the table above.
    ChainingRecorder recorder;
    // A walk may start at any node, through its accept.
    program.root().at(0).accept(recorder);
    // An assertion rather than an expectation: it ends the test before the indexing below could
    // run past a shorter list.
    ASSERT_GE(recorder.reports.size(), 2u);
    EXPECT_EQ(recorder.reports[0], "before i");
    EXPECT_EQ(recorder.reports[1], "write i @for 1");
}

// The used analyzer over the walk: "read A" / "write B" per memlet through a pointer, nothing else.
class UsedRecorder : public BaseUserVisitor, private krel::analysis::PointerUsedAnalyzer<UsedRecorder> {
public:
    // The visitor base is listed first and is thus constructed before the analyzer base is given
    // *this. The member reports is not constructed until both bases are, so no report may be made
    // from a base constructor.
    explicit UsedRecorder(const krel::Function& function)
        : krel::analysis::PointerUsedAnalyzer<UsedRecorder>(function, *this) {}

    // Not an override of a virtual method of the visitor: the analyzer template knows this class
    // through its parameter. Both pointers are checked because each access in this table runs
    // through a memlet inside a control-flow node.
    void on_read_via(const std::string& container, const scf::ControlFlowNode* node,
                     const df::Memlet* memlet) {
        EXPECT_NE(node, nullptr);
        EXPECT_NE(memlet, nullptr);
        reports.push_back("read " + container);
    }
    void on_write_via(const std::string& container, const scf::ControlFlowNode*, const df::Memlet*) {
        reports.push_back("write " + container);
    }

    std::vector<std::string> reports;
};

TEST(PointerUsedAnalyzer, ReportsMemoryAccessedThroughAContainer) {
    const std::vector<Walk> walks = {
        {"an element read and an element written",
         [](Program& p) { copy_block(p, p.root(), "B", {"j"}, "A", {"i"}); },
         [](Program&) {
             // The subset symbols i and j are read as well, but they are not accesses through a
             // container and leave no line.
             return std::vector<std::string>{"read A", "write B"};
         }},
        {"the scalar itself: no memory behind it",
         [](Program& p) { copy_block(p, p.root(), "x", {}, "x", {}); },
         [](Program&) {
             return std::vector<std::string>{};
         }},
        {"an address taken: neither read nor written through",
         [](Program& p) { point(p, p.builder.add_block(p.root()), "B", "A", {"i"}); },
         [](Program&) {
             // Making B point to A[i] only computes an address, so A is not read through; B itself
             // receives a new value, so the memory behind it is not written.
             return std::vector<std::string>{};
         }},
        {"a symbol read and a loop variable written",
         [](Program& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             // All uses in this row are of symbols, in the loop header and in an assignment, with
             // no memlet at all.
             p.assign(loop.root(), "a", "N + i");
         },
         [](Program&) {
             return std::vector<std::string>{};
         }},
    };
    for (const Walk& w : walks) {
        WalkData program;
        w.build(program);
        // Created after build, because its constructor takes the function that the walk then goes
        // through.
        UsedRecorder recorder(program.function);
        recorder.visit(program.root());
        EXPECT_EQ(recorder.reports, w.expected(program)) << w.label;
    }
}

}  // namespace
}  // namespace analysis_test
