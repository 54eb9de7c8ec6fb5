// The use graph: the chain of a loop with its header flags and back edge, the kinds of uses that each
// shape of program makes per container, the structural edges of every node kind, where breaks and
// continues lead, one source and one sink for every valid tree, and the lookups over the users.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "tests/unit/analysis/program_fixture.h"
#include "tests/unit/analysis/users_fixture.h"

namespace krel::testing {
namespace {

using krel::analysis::Users;

// The chain from a node's entry to its exit, following the edge added last at every user: along a loop
// header that is the way into the body rather than the condition's edge to the exit.
std::vector<std::string> chain(const UsersProbe& users, const scf::ControlFlowNode& node) {
    // Both ends of the walk are looked up with entry() and exit(), so the node must have been
    // traversed and its exit must be reachable over last-added edges. A node whose entry and exit
    // are the same user gives a chain of one name.
    std::vector<std::string> result;
    const User* exit = users.exit(node);
    // The loop has no condition of its own and stops only at the exit. Every user before it needs
    // at least one successor, since back() on an empty vector is undefined. A cycle of last-added
    // edges that misses the exit would never end.
    for (const User* user = users.entry(node);; user = users.successors(*user).back()) {
        result.push_back(describe(user));
        // The test comes after the push, so the exit's own name closes the chain and the back edge
        // that leaves a loop's exit is not followed.
        if (user == exit) {
            return result;
        }
    }
}

// Keeps the iteration order of the set. The tests rely on that: front() of the result names the
// first read that is made for a condition and back() names the last.
std::vector<std::string> names(const sym::SymbolSet& symbols) {
    std::vector<std::string> result;
    for (const auto& symbol : symbols) {
        result.push_back(symbol->get_name());
    }
    return result;
}

// The expected chain is put together around the condition's symbols, as their order belongs to the
// set and is not written down here. With two condition symbols it has 2 + 2 + 11 = 15 names.
TEST(Users, ChainHeaderFlagsAndBackEdgeToTheFirstConditionReadOfACopyLoop) {
    UsersProgram p;
    const auto [made, copy] = p.copy_loop();
    scf::For& loop = *made;
    UsersProbe& users = p.users();

    // The condition's symbols are read in the order of their set.
    std::vector<std::string> expected = {"-@for", "W i@for[init]"};
    const std::vector<std::string> condition = names(sym::atoms(loop.condition()));
    for (const std::string& name : condition) {
        expected.push_back("R " + name + "@for[cond]");
    }
    // The body's part runs from the sequence's entry to its exit with the block nested inside. The
    // two equal reads of i are separate users, one for the memlet into the tasklet and one for the
    // memlet out of it. The update reads i before it writes it.
    expected.insert(expected.end(), {"-@sequence", "-@block", "R A@access_node", "R i@memlet", "R i@memlet",
                                     "W B@access_node", "-@block", "-@sequence", "R i@for[update]",
                                     "W i@for[update]", "-@for"});
    EXPECT_EQ(chain(users, loop), expected);

    // The last three arguments select the init, condition and update part of the header, in that
    // order. They are needed because i is read in both the condition and the update and written in
    // both the init and the update, all with the same loop as element.
    User* init = users.get_user("i", &loop, Use::WRITE, true, false, false);
    User* first_condition = users.get_user(condition.front(), &loop, Use::READ, false, true, false);
    User* last_condition = users.get_user(condition.back(), &loop, Use::READ, false, true, false);
    User* update_read = users.get_user("i", &loop, Use::READ, false, false, true);
    User* update_write = users.get_user("i", &loop, Use::WRITE, false, false, true);
    User* exit = users.exit(loop);
    // Every condition read may leave the loop; the exit leads back to the first of them, and only the
    // last leads into the body.
    ASSERT_GE(condition.size(), 2u);
    // The order of the two successors matters: the exit comes first and the way onward second.
    // That is why chain() follows back() to stay in the loop.
    for (const std::string& name : condition) {
        const auto next = users.successors(*users.get_user(name, &loop, Use::READ, false, true, false));
        ASSERT_EQ(next.size(), 2u);
        EXPECT_EQ(next.front(), exit);
    }
    // The back edge enters behind the init, so another iteration evaluates the condition again
    // without passing the write of the start value.
    EXPECT_EQ(users.successors(*exit).front(), first_condition);
    // The vectors are compared in order, so this also fixes that the edge from the init was added
    // before the back edge from the exit.
    EXPECT_EQ(users.predecessors(*first_condition), (std::vector<User*>{init, exit}));
    // Only the first condition read receives the back edge. With a single condition symbol first
    // and last would be one user with two predecessors, which is why at least two symbols are
    // asserted above.
    EXPECT_EQ(users.predecessors(*last_condition).size(), 1u);
    EXPECT_EQ(users.predecessors(*users.entry(loop.root())), std::vector<User*>{last_condition});
    EXPECT_EQ(users.successors(*update_write), std::vector<User*>{exit});
    EXPECT_EQ(users.predecessors(*update_read), std::vector<User*>{users.exit(loop.root())});

    // Header users are handed out as plain User pointers, so the flags are reached by a cast that
    // yields null for any other kind. Adding the three flags as integers and expecting 1 rules out
    // both a user with no flag and one with several.
    for (User* header : {init, last_condition, update_read, update_write}) {
        const auto* flags = dynamic_cast<ForUser*>(header);
        ASSERT_NE(flags, nullptr) << describe(header);
        EXPECT_EQ(int(flags->is_init()) + int(flags->is_condition()) + int(flags->is_update()), 1);
        EXPECT_EQ(flags->element(), &loop);
    }
    // The value is read before the indices: the access node of A is the first user behind the
    // block's entry, in front of the reads of i at the memlets.
    EXPECT_EQ(users.get_user("A", copy.src, Use::READ), users.successors(*users.entry(*copy.block))[0]);
    EXPECT_EQ(users.get_user("i", copy.in, Use::READ)->element(), copy.in);
    EXPECT_EQ(users.get_user("i", copy.out, Use::READ)->element(), copy.out);
    // Without flags the lookup finds none of the header's users, although the loop writes i twice,
    // once with the init flag and once with the update flag.
    EXPECT_FALSE(users.has_user("i", &loop, Use::WRITE));
    // Only a write of i carries the init flag here, as the start value does not read i.
    EXPECT_FALSE(users.has_user("i", &loop, Use::READ, true, false, false));
}

// The field order is the order of the braces in the table of shapes, so {2, 0, 0, 0} means two
// reads. Reordering the fields would silently change the meaning of every row. The defaulted
// comparison lets a whole row be checked with one EXPECT_EQ.
struct Counts {
    std::size_t reads, writes, views, moves;
    bool operator==(const Counts&) const = default;
};

// Lets a failed comparison print the four numbers of both sides in place of raw bytes. It has to
// stay in the namespace of Counts to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << "{" << c.reads << ", " << c.writes << ", " << c.views << ", " << c.moves << "}";
}

// A library node that reads the symbols it is given.
class SymbolReader : public df::LibraryNode {
public:
    // The symbols come last because add_library_node is called with just the debug info and the
    // symbols; the id, the vertex and the graph are supplied by the builder.
    SymbolReader(std::size_t id, const DebugInfo& info, graph::Vertex vertex, df::DataFlowGraph& graph,
                 sym::SymbolSet symbols)
        : LibraryNode(id, info, vertex, graph, StringEnum("SymbolReader"), {}, {}, true, StringEnum("")),
          symbols_(std::move(symbols)) {}

    // Substitution leaves the node as it is, so symbols_ stays what the constructor was given. The
    // using declaration below keeps the other overloads of replace visible, which this override
    // would otherwise hide.
    void replace(sym::Expression, sym::Expression) override {}
    using Element::replace;
    // The copy takes its id, vertex and graph from the caller, who also owns it, and keeps the
    // debug info and its own copy of the symbols.
    std::unique_ptr<df::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                            df::DataFlowGraph& graph) const override {
        return std::make_unique<SymbolReader>(id, debug_info(), vertex, graph, symbols_);
    }
    // The reads that the analysis records for this node come from this set: for {N, k} the table
    // expects one read of each.
    sym::SymbolSet symbols() const override { return symbols_; }

private:
    sym::SymbolSet symbols_;
};

// One row of the table for UseKindsPerContainer: a name for the trace, a function that adds
// control flow to a program, and the counts that must come out.
struct Shape {
    const char* name;
    // Runs on a fresh program in which declare_everything has already declared the containers, so
    // it may use those names without declaring them.
    std::function<void(UsersProgram&)> build;
    // Container -> reads, writes, views, moves; every other container of the program has none.
    std::map<std::string, Counts> expected;
};

// Declares A, B, C (arrays), p, q, r (pointers), x, y, T (doubles), N (argument), i, j, k (symbols).
void declare_everything(UsersProgram& p) {
    for (const char* name : {"A", "B", "C"}) {
        p.array(name, true);
    }
    // The cast to IType is needed for a pointer to a pointer. Without it types::Pointer(pointer)
    // would choose the copy constructor and p and q would be plain pointers to double, like r.
    const types::Pointer pointer{types::Scalar(types::PrimitiveType::Double)};
    for (const char* name : {"p", "q"}) {
        p.builder.add_container(name, types::Pointer(static_cast<const types::IType&>(pointer)));
    }
    p.builder.add_container("r", pointer);
    for (const char* name : {"x", "y", "T"}) {
        p.scalar(name);
    }
    p.symbol("N", true);
    for (const char* name : {"i", "j", "k"}) {
        p.symbol(name);
    }
}

// The table is built at the first call and then shared. Its build functions capture nothing, so
// one row cannot influence another.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> table = {
        {"IfElse",
         [](UsersProgram& p) {
             auto& branch = p.builder.add_if_else(p.root);
             const sym::Condition taken = sym::Lt(s("i"), s("N"));
             p.copy(p.builder.add_case(branch, taken), "B", {s("i")}, "A", {s("i")});
             // The indices 0 and 1 are constants, so this copy adds no read of i. The 3 reads of i
             // are 1 for the conditions and 2 for the memlets of the first copy. A is read in both
             // cases, which gives 2.
             p.copy(p.builder.add_case(branch, sym::Not(taken)), "C", {sym::zero()}, "A", {sym::one()});
         },
         // i: once for both conditions, once per memlet.
         {{"A", {2, 0, 0, 0}},
          {"B", {0, 1, 0, 0}},
          {"C", {0, 1, 0, 0}},
          {"i", {3, 0, 0, 0}},
          {"N", {1, 0, 0, 0}}}},
        {"While",
         [](UsersProgram& p) {
             // The 3 reads of j are one per memlet of the copy and one on the right side of j + 1.
             // The loop itself and its break use no container.
             auto& loop = p.builder.add_while(p.root);
             p.copy(loop.root(), "B", {s("j")}, "A", {s("j")});
             p.builder.add_assignments(loop.root(), {{sym::symbol("j"), sym::add(s("j"), sym::one())}});
             p.builder.add_break(loop.root());
         },
         {{"A", {1, 0, 0, 0}}, {"B", {0, 1, 0, 0}}, {"j", {3, 1, 0, 0}}}},
        {"ReturnInTheMiddle",
         [](UsersProgram& p) {
             p.copy(p.root, "x", {}, "A", {sym::zero()});
             p.builder.add_return(p.root, "x");
             // This copy stands behind the return and is not traversed. So B is missing from the
             // expected counts, and the one read of x belongs to the return, not to this copy.
             p.copy(p.root, "B", {sym::zero()}, "x", {});
         },
         {{"A", {1, 0, 0, 0}}, {"x", {1, 1, 0, 0}}}},
        {"NullPointer",
         [](UsersProgram& p) {
             scf::Block& block = p.builder.add_block(p.root);
             // The null pointer's access node leaves no use. What remains of this memlet is the
             // move of r, whose pointer is set, and the read of k in the index.
             auto& null = p.builder.add_access(block, sym::__nullptr__()->get_name());
             auto& target = p.builder.add_access(block, "r");
             p.builder.add_memlet(block, null, "void", target, "ref", {s("k")},
                                  types::Pointer(types::Scalar(types::PrimitiveType::Double)));
             // The null pointer on the right side is no read either, so the assignment leaves only
             // the write of j.
             p.builder.add_assignments(p.root, {{sym::symbol("j"), sym::__nullptr__()}});
         },
         {{"r", {0, 0, 0, 1}}, {"k", {1, 0, 0, 0}}, {"j", {0, 1, 0, 0}}}},
        {"ViewsAndMoves",
         [](UsersProgram& p) {
             const types::Pointer pointer{types::Scalar(types::PrimitiveType::Double)};
             scf::Block& take = p.builder.add_block(p.root);
             // Taking the address of an element counts as a view of A and a move of r, not as a
             // read and a write, because no element is transferred. The index still reads i.
             p.builder.add_reference_memlet(take, p.builder.add_access(take, "A"),
                                            p.builder.add_access(take, "r"), {s("i")}, pointer);
             // Into q through the pointer p, then out of what q points to.
             scf::Block& load = p.builder.add_block(p.root);
             // The pointer found behind p is stored in q itself, which makes a read of p and a
             // move of q. The index 0 contains no symbol and adds nothing.
             p.builder.add_memlet(load, p.builder.add_access(load, "p"), "void",
                                  p.builder.add_access(load, "q"), "deref", {sym::zero()},
                                  types::Pointer(static_cast<const types::IType&>(pointer)));
             scf::Block& store = p.builder.add_block(p.root);
             // Here q is the source and r the destination. This gives q its view and r its write,
             // beside the move of q in the block before and the move of r in the first block.
             p.builder.add_memlet(store, p.builder.add_access(store, "q"), "deref",
                                  p.builder.add_access(store, "r"), "void", {sym::zero()},
                                  types::Pointer(static_cast<const types::IType&>(pointer)));
             // T is written and then read at one access node.
             scf::Block& through = p.builder.add_block(p.root);
             auto& t = p.builder.add_access(through, "T");
             auto& first = p.builder.add_tasklet(through, df::TaskletCode::assign, "_out", {"_in"});
             auto& second = p.builder.add_tasklet(through, df::TaskletCode::assign, "_out", {"_in"});
             // The memlets of this block have empty subsets, so they add no symbol reads. What is
             // left is one read of x, a write and a read of T, and one write of y.
             p.builder.add_computational_memlet(through, p.builder.add_access(through, "x"), first, "_in",
                                                {});
             p.builder.add_computational_memlet(through, first, "_out", t, {});
             p.builder.add_computational_memlet(through, t, second, "_in", {});
             p.builder.add_computational_memlet(through, second, "_out", p.builder.add_access(through, "y"),
                                                {});
         },
         {{"A", {0, 0, 1, 0}},
          {"r", {0, 1, 0, 1}},
          {"p", {1, 0, 0, 0}},
          {"q", {0, 0, 1, 1}},
          {"i", {1, 0, 0, 0}},
          {"x", {1, 0, 0, 0}},
          {"T", {1, 1, 0, 0}},
          {"y", {0, 1, 0, 0}}}},
        {"LibraryNodeAndConstant",
         [](UsersProgram& p) {
             scf::Block& block = p.builder.add_block(p.root);
             // The node is connected to nothing. Its symbols alone make users.
             p.builder.add_library_node<SymbolReader>(block, DebugInfo(),
                                                      sym::SymbolSet{sym::symbol("N"), sym::symbol("k")});
             // A constant makes no user, nor do the symbols of its memlets.
             auto& one = p.builder.add_constant(block, "1.0", types::Scalar(types::PrimitiveType::Double));
             auto& tasklet = p.builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
             p.builder.add_computational_memlet(block, one, tasklet, "_in", {});
             // This memlet leaves the tasklet and does not touch the constant, so its index does
             // count: it is the one read of j.
             p.builder.add_computational_memlet(block, tasklet, "_out", p.builder.add_access(block, "B"),
                                                {s("j")});
         },
         {{"N", {1, 0, 0, 0}}, {"k", {1, 0, 0, 0}}, {"B", {0, 1, 0, 0}}, {"j", {1, 0, 0, 0}}}},
        {"Assignments",
         [](UsersProgram& p) {
             // Both right sides contain i, yet one read is expected, since a symbol is read once
             // for the whole assignment block. Each left side is a write of its own.
             p.builder.add_assignments(
                 p.root, {{sym::symbol("i"), sym::add(s("i"), sym::one())}, {sym::symbol("j"), s("i")}});
         },
         {{"i", {1, 1, 0, 0}}, {"j", {0, 1, 0, 0}}}},
        {"ForLoop",
         [](UsersProgram& p) {
             // The 4 reads of i are one in the condition, one in the update and one for each of
             // the two memlets. The 2 writes are the init and the update. N is read by the
             // condition only.
             scf::For& loop = p.loop(p.root, "i", s("N"));
             p.copy(loop.root(), "B", {s("i")}, "A", {s("i")});
         },
         {{"A", {1, 0, 0, 0}}, {"B", {0, 1, 0, 0}}, {"i", {4, 2, 0, 0}}, {"N", {1, 0, 0, 0}}}},
    };
    return table;
}

// Goes through all containers of the function, not only those named in the row, so that a use of a
// container that should have none is caught as well.
TEST(Users, UseKindsPerContainer) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        UsersProgram p;
        declare_everything(p);
        shape.build(p);
        const Users& users = p.users();
        std::size_t total = 0;
        for (const auto& [name, type] : p.function.containers()) {
            const auto it = shape.expected.find(name);
            // A container without a row is held to four zeros, not skipped.
            const Counts expected = it != shape.expected.end() ? it->second : Counts{0, 0, 0, 0};
            const Counts actual{users.num_reads(name), users.num_writes(name), users.num_views(name),
                                users.num_moves(name)};
            EXPECT_EQ(actual, expected) << name;
            EXPECT_EQ(users.num_uses(name),
                      expected.reads + expected.writes + expected.views + expected.moves);
            EXPECT_EQ(users.uses(name).size(), users.num_uses(name));
            for (const User* user : users.reads(name)) {
                EXPECT_EQ(user->container(), name);
                EXPECT_EQ(user->use(), Use::READ);
            }
            total += users.num_uses(name);
        }
        // Equal totals show that no use belongs to a name outside the function's containers and
        // that the structural users, whose kind is NONE, are left out of uses().
        EXPECT_EQ(users.uses().size(), total);
        EXPECT_EQ(users.reads().size() + users.writes().size() + users.views().size() + users.moves().size(),
                  total);
        // The null pointer is no container for the analysis, so counting its reads throws. The
        // access node built in the NullPointer shape does not change that.
        EXPECT_THROW(users.num_reads(sym::__nullptr__()->get_name()), std::out_of_range);
    }
}

// Every valid tree, also one whose loops always return and a tree that is one loop, has exactly one
// user without predecessors (the source: the analysed node's entry or a joint source in front of it)
// and exactly one without successors (the sink).
TEST(Users, OneSourceAndOneSink) {
    // The build function returns the node to analyse, which is either the whole function or a part
    // of it. In the second case everything around that part must stay out of the graph.
    struct Case {
        const char* name;
        std::function<scf::ControlFlowNode&(UsersProgram&)> build;
    };
    const std::vector<Case> cases = {
        {"EmptyFunction",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             return p.root;
         }},
        {"LoopBodyReturns",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             // The loop can be left at its condition, so the copy behind it is traversed although
             // the body returns. The return and the function's exit are then two ends that have to
             // be brought together in one sink.
             scf::For& loop = p.loop(p.root, "i", s("N"));
             p.builder.add_return(loop.root(), "x");
             p.copy(p.root, "B", {sym::zero()}, "x", {});
             return p.root;
         }},
        {"LoopBodyReturnsOnEveryBranch",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             // i < k and k <= i cover all values between them, so the branch is complete. As both
             // cases return, the copy behind it in the body is not traversed.
             scf::For& loop = p.loop(p.root, "i", s("N"));
             auto& branch = p.builder.add_if_else(loop.root());
             p.builder.add_return(p.builder.add_case(branch, sym::Lt(s("i"), s("k"))), "x");
             p.builder.add_return(p.builder.add_case(branch, sym::Le(s("k"), s("i"))), "");
             p.copy(loop.root(), "B", {s("i")}, "A", {s("i")});
             return p.root;
         }},
        {"WhileBodyReturns",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             auto& loop = p.builder.add_while(p.root);
             p.builder.add_return(loop.root(), "x");
             return p.root;
         }},
        {"SubtreeOfOneLoop",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             // The loop's exit keeps its back edge to the condition even when nothing follows the
             // loop. It therefore has a successor and cannot be the sink itself.
             scf::For& loop = p.loop(p.root, "i", s("N"));
             p.copy(loop.root(), "B", {s("i")}, "A", {s("i")});
             return loop;
         }},
        {"SubtreeOfOneLoopThatMayReturn",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             scf::For& loop = p.loop(p.root, "i", s("N"));
             auto& branch = p.builder.add_if_else(loop.root());
             p.builder.add_return(p.builder.add_case(branch, sym::Lt(s("i"), s("k"))), "x");
             return loop;
         }},
        {"SubtreeOfOneWhile",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             // A while leads from its exit back to its entry, so the entry has a predecessor and
             // the exit a successor. Neither can serve as the single source or sink here.
             auto& loop = p.builder.add_while(p.root);
             p.copy(loop.root(), "B", {sym::zero()}, "A", {sym::zero()});
             p.builder.add_break(loop.root());
             return loop;
         }},
        {"SubtreeOfOneReturn",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             // The whole tree is one user, the read of x. It is source and sink at once, and the
             // source is itself a use.
             return p.builder.add_return(p.root, "x");
         }},
        {"LoopBodyBreaks",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             scf::For& loop = p.loop(p.root, "i", s("N"));
             p.copy(loop.root(), "B", {s("i")}, "A", {s("i")});
             p.builder.add_break(loop.root());
             p.copy(p.root, "C", {sym::zero()}, "A", {sym::zero()});
             return p.root;
         }},
        {"LoopBodyContinues",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             scf::For& loop = p.loop(p.root, "i", s("N"));
             p.copy(loop.root(), "B", {s("i")}, "A", {s("i")});
             p.builder.add_continue(loop.root());
             return p.root;
         }},
        {"LoopBodyBreaksOrContinuesOnEveryBranch",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             // One case breaks and the other continues, so no path reaches the copy behind the
             // branch, and the body's end is only reached through jumps.
             scf::For& loop = p.loop(p.root, "i", s("N"));
             auto& branch = p.builder.add_if_else(loop.root());
             p.builder.add_break(p.builder.add_case(branch, sym::Lt(s("i"), s("k"))));
             p.builder.add_continue(p.builder.add_case(branch, sym::Le(s("k"), s("i"))));
             p.copy(loop.root(), "B", {s("i")}, "A", {s("i")});
             return p.root;
         }},
        {"WhileBodyContinues",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             // The body never leaves the loop, but the while can still be skipped from its entry,
             // so the function's exit stays reachable.
             auto& loop = p.builder.add_while(p.root);
             p.copy(loop.root(), "B", {sym::zero()}, "A", {sym::zero()});
             p.builder.add_continue(loop.root());
             return p.root;
         }},
        {"WhileBodyBreaksOrReturnsOnEveryBranch",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             auto& loop = p.builder.add_while(p.root);
             auto& branch = p.builder.add_if_else(loop.root());
             p.builder.add_break(p.builder.add_case(branch, sym::Lt(s("i"), s("k"))));
             p.builder.add_return(p.builder.add_case(branch, sym::Le(s("k"), s("i"))), "x");
             p.copy(p.root, "C", {sym::zero()}, "A", {sym::zero()});
             return p.root;
         }},
        {"NestedLoopsLeftByBreaks",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             // The inner break leads to what follows the inner loop, which is the outer break, and
             // that one leads past the outer loop.
             scf::For& outer = p.loop(p.root, "i", s("N"));
             scf::For& inner = p.loop(outer.root(), "j", s("N"));
             p.builder.add_break(inner.root());
             p.builder.add_break(outer.root());
             return p.root;
         }},
        {"SubtreeLeftByABreak",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             scf::For& loop = p.loop(p.root, "i", s("N"));
             p.copy(loop.root(), "x", {}, "A", {s("i")});
             auto& branch = p.builder.add_if_else(loop.root());
             p.builder.add_break(p.builder.add_case(branch, sym::Lt(s("i"), s("k"))));
             p.copy(loop.root(), "B", {s("i")}, "x", {});
             // The loop is outside the analysed tree, so the target of the break does not exist in
             // this graph.
             return loop.root();
         }},
        {"SubtreeLeftByJumpsOnEveryBranch",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             scf::For& loop = p.loop(p.root, "i", s("N"));
             auto& branch = p.builder.add_if_else(loop.root());
             p.copy(p.builder.add_case(branch, sym::Lt(s("i"), s("k"))), "B", {s("i")}, "A", {s("i")});
             // at(0).first is the sequence of the first case, so the break is appended behind the
             // copy that is already in it.
             p.builder.add_break(branch.at(0).first);
             p.builder.add_continue(p.builder.add_case(branch, sym::Le(s("k"), s("i"))));
             return branch;
         }},
        {"SubtreeOfOneLoopLeftByABreak",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             // The break leads past the loop, but the loop is all that is analysed, so there is no
             // following user for it to reach.
             scf::For& loop = p.loop(p.root, "i", s("N"));
             auto& branch = p.builder.add_if_else(loop.root());
             p.builder.add_break(p.builder.add_case(branch, sym::Lt(s("i"), s("k"))));
             p.copy(loop.root(), "B", {s("i")}, "A", {s("i")});
             return loop;
         }},
        {"SubtreeOfOneBreak",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             auto& loop = p.builder.add_while(p.root);
             return p.builder.add_break(loop.root());
         }},
        {"JumpOutsideAnyLoop",
         [](UsersProgram& p) -> scf::ControlFlowNode& {
             p.copy(p.root, "B", {sym::zero()}, "A", {sym::zero()});
             // No loop surrounds this continue. The run must neither throw nor leave a second end
             // behind.
             p.builder.add_continue(p.root);
             return p.root;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsersProgram p;
        declare_everything(p);
        scf::ControlFlowNode& node = c.build(p);
        // A probe of its own is built over the returned node, since that may be a subtree, while
        // p.users() is used by the other tests for the whole function.
        UsersProbe users(p.function, node);
        ASSERT_NO_THROW(users.run(p.manager));
        // Comparing with a vector of one element checks two things together: that there is exactly
        // one such user and that source() names it. The sink is checked the same way.
        EXPECT_EQ(users.without_predecessors(), std::vector<User*>{users.source()});
        EXPECT_EQ(users.without_successors(), std::vector<User*>{users.sink()});
        // Every use is reached from the source.
        auto reached = users.all_uses_after(*users.source());
        // The source is counted as well when it is a use, as in SubtreeOfOneReturn, where the read
        // of x is the only user. A set is filled, so adding it twice would do no harm.
        if (users.source()->use() != Use::NONE) {
            reached.insert(users.source());
        }
        EXPECT_EQ(reached.size(), users.uses().size());
    }
}

// No path of the body arrives at the update, but the loop's header still writes i there. The users
// of the update must exist and be connected so that this write is not lost.
TEST(Users, LoopWhoseBodyReturnsKeepsItsUpdate) {
    UsersProgram p;
    declare_everything(p);
    scf::For& loop = p.loop(p.root, "i", s("N"));
    p.builder.add_return(loop.root(), "x");
    UsersProbe& users = p.users();
    User* update = users.get_user("i", &loop, Use::WRITE, false, false, true);
    EXPECT_EQ(users.successors(*update), std::vector<User*>{users.exit(loop)});
    // The update follows the body's exit, which hangs on the body's entry.
    User* update_read = users.get_user("i", &loop, Use::READ, false, false, true);
    EXPECT_EQ(users.predecessors(*update_read), std::vector<User*>{users.exit(loop.root())});
    EXPECT_EQ(users.predecessors(*users.exit(loop.root())), std::vector<User*>{users.entry(loop.root())});
    // The return's read and the function's exit are both sinks, joined.
    EXPECT_EQ(describe(users.sink()), "-@joint");
    // The two names stand for two ends of different kinds: the read of x is a use, the sequence's
    // exit is only structural.
    EXPECT_EQ(describe_all(users.predecessors(*users.sink())), sorted({"-@sequence", "R x@return"}));
}

TEST(Users, StructuralEdgesOfEachNodeKindWithABreakLeadingPastItsLoop) {
    UsersProgram p;
    declare_everything(p);
    scf::Block& empty = p.builder.add_block(p.root);
    auto& repeat = p.builder.add_while(p.root);
    scf::Break& leave = p.builder.add_break(repeat.root());
    // This branch has one case, so it can be passed without entering any. The second branch covers
    // k < N and N <= k and so cannot.
    auto& open = p.builder.add_if_else(p.root);
    p.copy(p.builder.add_case(open, sym::Lt(s("i"), s("N"))), "B", {s("i")}, "A", {s("i")});
    auto& closed = p.builder.add_if_else(p.root);
    p.builder.add_return(p.builder.add_case(closed, sym::Lt(s("k"), s("N"))), "x");
    // A returned constant reads no container, so this return shows up as a structural user,
    // "-@return", unlike the return of x.
    p.builder.add_constant_return(p.builder.add_case(closed, sym::Le(s("N"), s("k"))), "0",
                                  types::Scalar(types::PrimitiveType::Int64));
    scf::Block& unreached = p.builder.add_block(p.root);
    UsersProbe& users = p.users();

    EXPECT_EQ(users.successors(*users.entry(empty)), std::vector<User*>{users.exit(empty)});
    // A while can be skipped and repeated.
    const auto into_while = users.successors(*users.entry(repeat));
    // The size is asserted first because the elements are accessed by index. The body comes before
    // the exit, the opposite of the order at the condition of a for.
    ASSERT_EQ(into_while.size(), 2u);
    EXPECT_EQ(into_while[0], users.entry(repeat.root()));
    EXPECT_EQ(into_while[1], users.exit(repeat));
    EXPECT_EQ(users.successors(*users.exit(repeat))[0], users.entry(repeat));
    // A jump is one user; a break leads past its loop, as does the exit of the body it ends.
    EXPECT_EQ(users.entry(leave), users.exit(leave));
    EXPECT_EQ(describe(users.entry(leave)), "-@break");
    EXPECT_EQ(users.successors(*users.entry(leave)), std::vector<User*>{users.entry(open)});
    EXPECT_EQ(users.successors(*users.exit(repeat.root())), std::vector<User*>{users.entry(open)});
    // The body ends in a break and does not lead to the while's exit, so skipping the loop is the
    // only way there.
    EXPECT_EQ(users.predecessors(*users.exit(repeat)), std::vector<User*>{users.entry(repeat)});
    // The incomplete branch can be passed after its last condition read.
    const std::vector<std::string> open_reads = names(sym::atoms(open.at(0).second));
    const User* last = users.get_user(open_reads.back(), &open, Use::READ);
    EXPECT_EQ(users.successors(*last), (std::vector<User*>{users.entry(open.at(0).first), users.exit(open)}));
    // A complete branch whose cases all return ends the sequence: nothing after it is traversed.
    EXPECT_FALSE(users.has_exit(closed));
    EXPECT_FALSE(users.has_entry(unreached));
    // The second branch never completes, so the function's exit hangs on the last node that did,
    // the first branch.
    EXPECT_EQ(users.predecessors(*users.exit(p.root)), std::vector<User*>{users.exit(open)});
    // The symbols of the first condition serve for both, as both conditions name k and N and the
    // branch reads them once. The last of these reads then leads into each case and, with no exit,
    // nowhere else.
    const std::vector<std::string> closed_reads = names(sym::atoms(closed.at(0).second));
    EXPECT_EQ(users.successors(*users.get_user(closed_reads.back(), &closed, Use::READ)),
              (std::vector<User*>{users.entry(closed.at(0).first), users.entry(closed.at(1).first)}));
    // The sinks: the function's exit, both returns and the exits of the two cases, which hang on the
    // starts of the cases.
    EXPECT_EQ(describe_all(users.predecessors(*users.sink())),
              sorted({"-@sequence", "-@sequence", "-@sequence", "R x@return", "-@return"}));
}

// Where each jump leads. Nothing after a jump in its sequence is traversed, and the exit of the sequence
// that it ends leads the same way (a loop body's exit leads to the update, where a continue goes too).
TEST(Users, JumpsLeadPastOrIntoTheNextIterationOfTheirLoops) {
    using Targets = std::function<std::vector<User*>(const Program&, const UsersProbe&)>;
    // These helpers return a function and not the users, because the program and its graph exist
    // only later, once per case. The name is captured as a pointer, so it has to be a string that
    // outlives the table, as a literal does.
    const auto entry_of = [](const char* name) -> Targets {
        return [name](const Program& program, const UsersProbe& users) {
            return std::vector<User*>{users.entry(*program.node(name))};
        };
    };
    const auto exit_of = [](const char* name) -> Targets {
        return [name](const Program& program, const UsersProbe& users) {
            return std::vector<User*>{users.exit(*program.node(name))};
        };
    };
    // A for loop's label is also the name of its symbol, so the same text finds both the node and
    // the container. The update's read is the target, since the update reads before it writes.
    const auto update_of = [](const char* loop) -> Targets {
        return [loop](const Program& program, const UsersProbe& users) {
            return std::vector<User*>{
                users.get_user(loop, program.node(loop), Use::READ, false, false, true)};
        };
    };
    struct Case {
        const char* name;
        // A small program text. X labels the jump under test, and "dead" labels a node placed
        // behind the jump in the same sequence, where the case has one, so that the test can show
        // it was left out.
        const char* program;
        Targets targets;
    };
    // The target depends on what follows the loop that is left. In BreakInFor that is c. In
    // BreakOfTheLastLoopOfABody nothing follows j inside i, so the break of j leads to the exit of
    // the body of i. In ContinueInWhile there is no update, so the continue goes to the exit of W.
    const std::vector<Case> cases = {
        {"BreakInFor", "for i { if H { break X assign dead } assign b } assign c", entry_of("c")},
        {"BreakInWhile", "while W { assign a break X assign dead } assign c", entry_of("c")},
        {"BreakOfAnInnerLoop", "for i { for j { if H { break X assign dead } } assign b }", entry_of("b")},
        {"BreakOfTheLastLoopOfABody", "for i { assign a for j { if H { break X assign dead } } }",
         exit_of("i.body")},
        {"ContinueInFor", "for i { if H { continue X assign dead } assign b }", update_of("i")},
        {"ContinueInWhile", "while W { if H { continue X assign dead } assign b }", exit_of("W")},
        {"ContinueOfAnInnerLoop", "for i { for j { continue X assign dead } assign b }", update_of("j")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(c.program);
        analysis::AnalysisManager manager(program.function());
        UsersProbe users(program.function());
        users.run(manager);
        const User* jump = users.entry(*program.node("X"));
        const std::vector<User*> targets = users.successors(*jump);
        EXPECT_EQ(targets, c.targets(program, users));
        EXPECT_FALSE(users.has_entry(*program.node("dead")));
        // The parent of the jump is the sequence that it ends.
        const std::vector<User*> after_ended =
            users.successors(*users.exit(*program.node("X")->get_parent()));
        // Checked in one direction only: each target of the jump must also follow the exit of the
        // ended sequence, but that exit may have further successors.
        for (User* target : targets) {
            EXPECT_NE(std::find(after_ended.begin(), after_ended.end(), target), after_ended.end());
        }
        EXPECT_EQ(users.without_successors(), std::vector<User*>{users.sink()});
    }
    // The exit of a while, where a continue leads, goes back to its entry first.
    Program program("while W { continue X }");
    analysis::AnalysisManager manager(program.function());
    UsersProbe users(program.function());
    users.run(manager);
    EXPECT_EQ(users.successors(*users.exit(*program.node("W"))).front(), users.entry(*program.node("W")));
}

// A Users over a loop's body has nowhere to jump to inside it: a break or continue ends at the body's exit,
// the sink, like the end of the body does.
TEST(Users, SubtreeLeftByAJumpEndsAtItsExit) {
    for (const bool breaks : {true, false}) {
        SCOPED_TRACE(breaks ? "break" : "continue");
        UsersProgram p;
        declare_everything(p);
        scf::For& loop = p.loop(p.root, "i", s("N"));
        p.copy(loop.root(), "x", {}, "A", {s("i")});
        auto& branch = p.builder.add_if_else(loop.root());
        scf::Sequence& taken = p.builder.add_case(branch, sym::Lt(s("i"), s("k")));
        // T is written right before the jump and read only behind the loop, outside the analysed
        // body. This gives the last check of the test a write whose later read must not show up.
        const Copy saved = p.copy(taken, "T", {}, "x", {});
        // The cast gives both arms of the conditional a common type. Break and Continue are
        // different classes, so without it the expression would not compile.
        scf::ControlFlowNode& jump = breaks ? static_cast<scf::ControlFlowNode&>(p.builder.add_break(taken))
                                            : p.builder.add_continue(taken);
        p.copy(loop.root(), "B", {s("i")}, "x", {});
        // Present in the function but not in the subtree that the probe is built over.
        p.copy(p.root, "C", {sym::zero()}, "T", {});

        UsersProbe body(p.function, loop.root());
        ASSERT_NO_THROW(body.run(p.manager));
        User* end = body.exit(loop.root());
        EXPECT_EQ(body.successors(*body.entry(jump)), std::vector<User*>{end});
        // The case's own exit leads to the same place as the jump, as it does for a jump whose
        // loop is inside the graph.
        EXPECT_EQ(body.successors(*body.exit(taken)), std::vector<User*>{end});
        EXPECT_EQ(body.sink(), end);
        EXPECT_EQ(body.without_successors(), std::vector<User*>{end});
        EXPECT_EQ(body.without_predecessors(), std::vector<User*>{body.entry(loop.root())});
        // From the write of T the way goes over the jump straight to the end. The copy into B is
        // passed by, and the read of T behind the loop is not part of this graph.
        EXPECT_TRUE(body.all_uses_after(*body.get_user("T", saved.dst, Use::WRITE)).empty());
    }
}

TEST(Users, SequenceEndingInAReturn) {
    UsersProgram p;
    declare_everything(p);
    const Copy first = p.copy(p.root, "x", {}, "A", {sym::zero()});
    scf::Return& ret = p.builder.add_return(p.root, "x");
    const Copy after = p.copy(p.root, "B", {sym::zero()}, "x", {});
    UsersProbe& users = p.users();
    EXPECT_FALSE(users.has_entry(*after.block));
    EXPECT_FALSE(users.has_user("B", after.dst, Use::WRITE));
    // The function's exit takes the place behind the last node before the return. It does not
    // follow the return itself, so the first block's exit leads both to the return and to the
    // function's exit.
    EXPECT_EQ(users.predecessors(*users.exit(p.root)), std::vector<User*>{users.exit(*first.block)});
    EXPECT_EQ(users.entry(ret), users.exit(ret));
    EXPECT_EQ(users.predecessors(*users.entry(ret)), std::vector<User*>{users.exit(*first.block)});
    EXPECT_EQ(users.successors(*users.entry(ret)), std::vector<User*>{users.sink()});
}

// One block with the path A, first, T, second, B, where T is a single access node between the two
// tasklets.
TEST(Users, AccessNodeWrittenAndReadAndSubsetReads) {
    UsersProgram p;
    declare_everything(p);
    scf::Block& block = p.builder.add_block(p.root);
    auto& a = p.builder.add_access(block, "A");
    auto& t = p.builder.add_access(block, "T");
    auto& first = p.builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
    auto& second = p.builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
    auto& b = p.builder.add_access(block, "B");
    const df::Memlet& load = p.builder.add_computational_memlet(block, a, first, "_in", {s("i")});
    p.builder.add_computational_memlet(block, first, "_out", t, {});
    p.builder.add_computational_memlet(block, t, second, "_in", {});
    // Three array dimensions take the three indices i, i + 1 and i * j. Together they name i three
    // times and j once.
    const df::Memlet& store = p.builder.add_memlet(
        block, second, "_out", b, "void", {s("i"), sym::add(s("i"), sym::one()), sym::mul(s("i"), s("j"))},
        types::Array(types::Array(types::Array(types::Scalar(types::PrimitiveType::Double), sym::integer(4)),
                                  sym::integer(4)),
                     sym::integer(4)));
    UsersProbe& users = p.users();

    User* write = users.get_user("T", &t, Use::WRITE);
    User* read = users.get_user("T", &t, Use::READ);
    // The write comes before the read at the shared node, so the second tasklet reads what the
    // first one has just produced.
    EXPECT_EQ(users.successors(*write), std::vector<User*>{read});
    // A scalar has one subset without indices, which is not the same as having no subset at all.
    EXPECT_EQ(write->subsets(), std::vector<std::vector<sym::Expression>>{{}});
    // Access nodes give the subsets of their memlets on the side of the use.
    const User* a_read = users.get_user("A", &a, Use::READ);
    ASSERT_EQ(a_read->subsets().size(), 1u);
    ASSERT_EQ(a_read->subsets()[0].size(), 1u);
    EXPECT_TRUE(sym::eq(a_read->subsets()[0][0], s("i")));
    EXPECT_EQ(users.get_user("B", &b, Use::WRITE)->subsets()[0].size(), 3u);
    // Equal addresses show that subsets() returns a reference to a stored object and does not
    // build a new one at each call, so a reference to it can be kept between calls.
    EXPECT_EQ(&a_read->subsets(), &a_read->subsets());

    // The three indices of the store read i and j once each; any other element's use is of the whole.
    EXPECT_TRUE(users.has_user("i", const_cast<df::Memlet*>(&load), Use::READ));
    std::vector<std::string> store_reads;
    for (const User* user : users.uses()) {
        if (user->element() == &store) {
            store_reads.push_back(describe(user));
            EXPECT_EQ(user->subsets(), std::vector<std::vector<sym::Expression>>{{}});
        }
    }
    EXPECT_EQ(sorted(store_reads), sorted({"R i@memlet", "R j@memlet"}));
}

TEST(Users, LookupsScopesAndReruns) {
    UsersProgram p;
    declare_everything(p);
    scf::For& loop = p.loop(p.root, "i", s("N"));
    const Copy copy = p.copy(loop.root(), "B", {s("i")}, "A", {s("i")});
    scf::AssignmentBlock& step = p.builder.add_assignments(p.root, {{sym::symbol("j"), s("k")}});
    UsersProbe& users = p.users();

    // A declared container without uses gives an empty list, while a name that was never declared
    // throws.
    EXPECT_TRUE(users.reads("x").empty());
    EXPECT_THROW(users.reads("nothing"), std::out_of_range);
    EXPECT_THROW(users.writes("nothing"), std::out_of_range);
    // Unlike reads() and writes(), num_uses() answers 0 for an unknown name. A caller cannot use
    // it to tell an unknown container from an unused one.
    EXPECT_EQ(users.num_uses("nothing"), 0u);
    EXPECT_FALSE(users.has_user("", copy.block, Use::NONE));
    EXPECT_FALSE(users.has_user("A", nullptr, Use::READ));
    // The element has to match the container too: this access node belongs to A, so asking it for
    // B fails. For such misses, and for a null element, has_user answers false and get_user
    // throws.
    EXPECT_THROW(users.get_user("B", copy.src, Use::READ), std::out_of_range);
    EXPECT_THROW(users.get_user("A", nullptr, Use::READ), std::out_of_range);

    // The scope of a use in the data flow is its block, for an access node as well as for a
    // memlet. A use in an assignment block resolves to the sequence around it, and one in a loop's
    // header to the loop itself.
    EXPECT_EQ(Users::scope(users.get_user("A", copy.src, Use::READ)), copy.block);
    EXPECT_EQ(Users::scope(users.get_user("i", copy.in, Use::READ)), copy.block);
    EXPECT_EQ(Users::scope(users.get_user("j", &step, Use::WRITE)), &p.root);
    EXPECT_EQ(Users::scope(users.get_user("N", &loop, Use::READ, false, true, false)), &loop);
    EXPECT_EQ(Users::scope(users.entry(p.root)), &p.root);
    // The sink is either the function's exit or a joint user. A joint user belongs to no node and
    // so has no scope.
    EXPECT_EQ(Users::scope(users.sink()), users.sink() == users.exit(p.root) ? &p.root : nullptr);
    EXPECT_EQ(Users::scope(nullptr), nullptr);

    // A second run starts afresh and finds the same uses.
    const std::size_t before = users.size();
    // If users of the first run were kept, the size would grow with each run and the counts would
    // double.
    users.run(p.manager);
    EXPECT_EQ(users.size(), before);
    // Same sum as for the plain loop: one read in the condition, one in the update and two at the
    // memlets. The added assignment reads k and not i.
    EXPECT_EQ(users.num_reads("i"), 4u);
    EXPECT_EQ(users.get_user("A", copy.src, Use::READ)->element(), copy.src);

    // Over one subtree: only its users, its entry as source, and still an entry per container.
    UsersProbe body(p.function, loop.root());
    body.run(p.manager);
    EXPECT_EQ(body.source(), body.entry(loop.root()));
    // The reads and writes of the loop's header are gone, so the only uses of i left are those at
    // the two memlets.
    EXPECT_EQ(describe_all(body.uses()),
              sorted({"R A@access_node", "R i@memlet", "R i@memlet", "W B@access_node"}));
    EXPECT_FALSE(body.has_entry(loop));
    // j is written outside this body and C is not used at all, yet both give an empty list and do
    // not throw, as they are containers of the function.
    EXPECT_TRUE(body.writes("j").empty());
    EXPECT_TRUE(body.moves("C").empty());
}

// A node of a kind the structured tree does not have.
class Stranger : public scf::ControlFlowNode {
public:
    Stranger() : ControlFlowNode(99, DebugInfo(), nullptr) {}
    // Any kind that the traversal does not handle would do; this one keeps the class abstract-free
    // without adding a new kind.
    ElementType element_type() const override { return ElementType_State; }
    void validate(const Function&) const override {}
    void replace(sym::Expression, sym::Expression) override {}
    using Element::replace;
    // Returns without calling the visitor, so a visitor learns nothing about this node.
    bool accept(visitor::ActualStructuredKRELVisitor&) override { return false; }
};

TEST(Users, UnknownNodeKindIsRefused) {
    UsersProgram p;
    Stranger stranger;
    // Construction stands outside the EXPECT_THROW, so it has to succeed: the node's kind is
    // looked at during run() and not before. The node is declared before the analysis and
    // therefore outlives it.
    Users users(p.function, stranger);
    EXPECT_THROW(users.run(p.manager), std::invalid_argument);
}

}  // namespace
}  // namespace krel::testing
