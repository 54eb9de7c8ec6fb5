// Type minimization: which 32-bit truncations of subsets and loop conditions it drops, and, for every one
// it drops, that its argument stayed within 0 .. 2^31 - 1 at every point where a run of the program
// evaluated it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/types/array.h"
#include "krel/passes/type_minimization.h"
#include "krel/passes/visitor_pass.h"
#include "structure_fixture.h"

namespace krel::testing::type_minimization_test {
namespace {

const sym::Symbol n = sym::symbol("n");
const sym::Symbol i = sym::symbol("i");
const sym::Symbol j = sym::symbol("j");

sym::Expression c(long value) {
    return sym::integer(value);
}

// B = X[index].
scf::Block& read_element(Tree& f, scf::Sequence& parent, const sym::Expression& index) {
    // The memlet from X is the one with a non-empty subset, while the one to B has none.
    // read_memlet() tells them apart by this.
    scf::Block& block = f.builder.add_block(parent);
    auto& tasklet = f.builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
    f.builder.add_computational_memlet(block, f.builder.add_access(block, "X"), tasklet, "_in", {index});
    f.builder.add_computational_memlet(block, tasklet, "_out", f.builder.add_access(block, "B"), {});
    return block;
}

scf::For& count(Tree& f, scf::Sequence& parent, const sym::Symbol& v, long from,
                const sym::Expression& below) {
    // The counter takes the values from .. below - 1 in steps of one, so count(f, parent, i, 0,
    // c(100)) keeps i within 0 .. 99.
    return f.builder.add_for(parent, v, sym::Lt(v, below), c(from), sym::add(v, c(1)));
}

struct Case {
    const char* name;
    std::function<void(Tree&)> build;
    bool changed;
    // The subsets of the read (one block per case) and the condition of the innermost loop afterwards.
    const char* subset;
    const char* condition;
};

// Wraps an expression in the truncation that the pass may remove; truncated() later finds it by
// its function name trunc_i32.
sym::Expression t(const sym::Expression& x) {
    return sym::trunc_i32(x);
}

// The boundary cases hinge on the strict comparison: i < 2147483648 lets i reach 2147483647, the
// largest value accepted, and one more in the bound lets it reach 2147483648. Both loops start at
// 2147483640, so a run takes only 8 or 9 iterations.
const std::vector<Case> cases = {
    {"a counter within 0 .. 99",
     [](Tree& f) { read_element(f, count(f, f.root, i, 0, c(100)).root(), t(i)); }, true, "i", "i < 100"},
    {"a counter from -1 stays",
     [](Tree& f) { read_element(f, count(f, f.root, i, -1, c(100)).root(), t(i)); }, false, "trunc_i32(i)",
     "i < 100"},
    {"a counter without an upper bound stays",
     [](Tree& f) { read_element(f, count(f, f.root, i, 0, n).root(), t(i)); }, false, "trunc_i32(i)",
     "i < n"},
    {"an upper bound of exactly 2^31 - 1 is accepted",
     [](Tree& f) { read_element(f, count(f, f.root, i, 2147483640, c(2147483648L)).root(), t(i)); }, true,
     "i", "i < 2147483648"},
    {"an upper bound of 2^31 is not",
     [](Tree& f) { read_element(f, count(f, f.root, i, 2147483640, c(2147483649L)).root(), t(i)); }, false,
     "trunc_i32(i)", "i < 2147483649"},
    {"a difference that may be negative stays, the sum of two counters goes",
     [](Tree& f) {
         // With i in 0 .. 4 and j in 0 .. 3, the difference spans -3 .. 4 and the sum 0 .. 7. One
         // subset holds both truncations, so the case also shows that they are decided one by one.
         auto& outer = count(f, f.root, i, 0, c(5));
         auto& inner = count(f, outer.root(), j, 0, c(4));
         read_element(f, inner.root(), sym::add(t(sym::sub(i, j)), t(sym::add(i, j))));
     },
     true, "i + j + trunc_i32(i - j)", "j < 4"},
    {"the condition of an inner loop over an outer counter",
     [](Tree& f) {
         // The truncation stands in the inner loop's condition, but the range 0 .. 5 of its
         // argument comes from the outer loop. That n is unbounded does not matter, as n is not
         // truncated.
         auto& outer = count(f, f.root, i, 0, c(6));
         auto& inner =
             f.builder.add_for(outer.root(), j, sym::Lt(sym::add(t(i), j), n), c(0), sym::add(j, c(1)));
         read_element(f, inner.root(), j);
     },
     true, "j", "i + j < n"},
    {"other functions, map headers and for inits and updates are not looked at",
     [](Tree& f) {
         // The counter i stays in 0 .. 5 and j in 0 .. 2, so the ranges alone would allow a
         // removal. What keeps these truncations is where they stand: in a map condition, a loop's
         // start value and its update.
         auto& map = f.builder.add_map(f.root, i, sym::Lt(t(i), c(6)), c(0), sym::add(i, c(1)),
                                       scf::ScheduleType_Sequential::create());
         auto& inner = f.builder.add_for(map.root(), j, sym::Lt(j, c(3)), t(i), sym::add(t(j), c(1)));
         read_element(f, inner.root(), sym::zext_i64(j));
     },
     false, "zext_i64(j)", "j < 3"},
};

// Every argument value of a truncation in the read's subset, as runs evaluate it.
class TruncationArguments : public InterpreterObserver {
public:
    explicit TruncationArguments(std::vector<sym::Expression> arguments) : arguments_(std::move(arguments)) {}
    // Evaluates the arguments with the symbol values at entry to a block, so the counters of all
    // enclosing loops have their current values. Loops and sequences are passed over.
    void enter(const scf::ControlFlowNode& node, const symcore::SymbolValues& values) override {
        if (node.element_type() != ElementType_Block) {
            return;
        }
        for (const auto& argument : arguments_) {
            seen[argument->__str__()].push_back(StructuredInterpreter::value(*argument, values));
        }
    }
    // Keyed by the printed form of the argument, so the lookup in the test has to print the same
    // expression. An argument gets one value per block entry and no entry at all if no block was
    // reached.
    std::map<std::string, std::vector<mpz_class>> seen;

private:
    std::vector<sym::Expression> arguments_;
};

const data_flow::Memlet& read_memlet(Tree& f) {
    // An explicit stack takes the place of recursion. It returns the first memlet with a non-empty
    // subset; since a case has one block with one such memlet, the order of the visit is
    // irrelevant. Only sequences and structured loops are descended into, so a case that puts its
    // read under another kind of node ends in the exception.
    std::vector<const scf::ControlFlowNode*> work{&f.root};
    while (!work.empty()) {
        const auto* node = work.back();
        work.pop_back();
        if (node->element_type() == ElementType_Block) {
            for (const auto& memlet : static_cast<const scf::Block*>(node)->dataflow().edges()) {
                if (!memlet.subset().empty()) {
                    return memlet;
                }
            }
        }
        if (const auto* sequence = dynamic_cast<const scf::Sequence*>(node)) {
            for (std::size_t k = 0; k < sequence->size(); ++k) {
                work.push_back(&sequence->at(k));
            }
        }
        if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node)) {
            work.push_back(&loop->root());
        }
    }
    throw std::logic_error("no read");
}

const scf::StructuredLoop& innermost(const data_flow::Memlet& memlet) {
    // The memlet's parent is the dataflow graph and the graph's parent is the block. From there
    // the walk climbs until it meets a loop, so the read has to stand inside one, as it does in
    // each case.
    const auto* node = static_cast<const scf::ControlFlowNode*>(memlet.get_parent().get_parent());
    while (dynamic_cast<const scf::StructuredLoop*>(node) == nullptr) {
        node = node->get_parent();
    }
    return *static_cast<const scf::StructuredLoop*>(node);
}

// The arguments of the truncations in e.
void truncated(const sym::Expression& e, std::vector<sym::Expression>& out) {
    if (symcore::is_a<symcore::FunctionSymbol>(*e) &&
        symcore::down_cast<const symcore::FunctionSymbol&>(*e).get_name() == "trunc_i32") {
        out.push_back(e->get_args().front());
    }
    // The search continues into the argument of a truncation already found, so a truncation nested
    // in another is collected too.
    for (const auto& argument : e->get_args()) {
        truncated(argument, out);
    }
}

TEST(TypeMinimization, DropsTruncationsOnlyWhereRunsStayInTheSignedRange) {
    passes::VisitorPass<passes::TypeMinimization> pass;
    EXPECT_EQ(pass.name(), "TypeMinimization");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Tree f;
        f.builder.add_container("X", types::Array(types::Scalar(types::PrimitiveType::Double), c(100)));
        test.build(f);
        // Collected before the pass runs, because the dropped truncations can no longer be found
        // in the program afterwards. Subset and innermost condition go into one list.
        std::vector<sym::Expression> before;
        truncated(read_memlet(f).subset().front(), before);
        truncated(innermost(read_memlet(f)).condition(), before);

        EXPECT_EQ(pass.run(f.builder, f.manager, false), test.changed);
        // Looked up again after the run, so the test does not depend on the pass keeping the same
        // memlet object.
        const data_flow::Memlet& memlet = read_memlet(f);
        EXPECT_EQ(memlet.subset().front()->__str__(), test.subset);
        EXPECT_EQ(innermost(memlet).condition()->__str__(), test.condition);

        std::vector<sym::Expression> after;
        truncated(memlet.subset().front(), after);
        truncated(innermost(memlet).condition(), after);
        // The observer is given the old arguments while the interpreter runs the converted
        // program. This works because the observer evaluates them itself and does not need them to
        // occur in the program.
        TruncationArguments observer(before);
        // The values of n give loops bounded by n no iteration, three and seven; with zero, such a
        // loop contributes no observed value.
        for (const long value : {0L, 3L, 7L}) {
            StructuredInterpreter(f.builder.subject(), &observer).run({{"n", value}, {"B", 0}});
        }
        for (const auto& argument : before) {
            // An argument counts as dropped when no remaining truncation has an equal one. In the
            // case with i - j and i + j only the sum is checked; the difference, which does reach
            // -3, is still truncated and is skipped.
            const bool dropped =
                std::none_of(after.begin(), after.end(), [&](const auto& e) { return sym::eq(e, argument); });
            if (!dropped) {
                continue;
            }
            for (const mpz_class& v : observer.seen[argument->__str__()]) {
                // The limits are 0 and 2^31 - 1, the range in which truncating to 32 bits leaves
                // the value unchanged whether the result is read as signed or unsigned.
                EXPECT_TRUE(v >= 0 && v <= 2147483647) << *argument << " = " << v.get_str();
            }
        }
    }
}

}  // namespace
}  // namespace krel::testing::type_minimization_test
