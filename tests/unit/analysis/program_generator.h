// Random structured programs over integer symbols for soundness tests: loop nests (ascending, descending
// and doubling counted loops, while loops with a counter and break), branches on random conditions,
// assignments, jumps and returns, built top-down from a seeded generator with a small statement budget.
// A start value may read the induction variable's old value: runs give every symbol an initial value.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/analysis/analysis_fixture.h"

namespace analysis_test {

// Random loop nests over N, M (arguments; M is written by some programs), a and b (scratch), loop
// variables i, j, k and one while counter per depth, built top-down with a small statement budget.
class ProgramGenerator {
public:
    // Called for every block made, with the symbols readable there (enclosing induction variables and
    // counters, parameters, scratch values), so that a caller can fill it.
    using BlockHook = std::function<void(scf::Block&, const std::vector<std::string>&)>;

    // The program and the random engine are held by reference and must outlive the generator.
    // Drawing advances the caller's engine, so successive generators on one engine continue its
    // sequence.
    ProgramGenerator(Program& program, std::mt19937& random, bool writes_m, BlockHook on_block = {})
        : program_(program), random_(random), writes_m_(writes_m), on_block_(std::move(on_block)) {}

    // The budget is not refilled here, so a second call would only append what the first left
    // unspent.
    void generate() { statements(program_.root(), 0); }

private:
    // For a while loop, indvar holds the name of its counter, which makes the counter readable in
    // the body like an induction variable.
    struct Loop {
        std::string indvar;
        bool ascending;
        bool is_while;
    };

    // Uniform over 0 to n - 1; n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    // The result refers into the argument. Callers often pass a temporary vector, so the chosen
    // string has to be copied or used within the same full expression. Listing a choice twice
    // doubles its chance.
    template <class T> const T& one_of(const std::vector<T>& choices) {
        return choices[static_cast<std::size_t>(pick(static_cast<int>(choices.size())))];
    }

    // The symbols readable here, enclosing induction variables twice so that they are picked more often.
    std::vector<std::string> readables() const {
        // Inside loops i and j the list has 4 + 2*2 = 8 entries, so i is drawn with chance 2/8 and
        // N with 1/8.
        std::vector<std::string> names = {"N", "M", "a", "b"};
        for (const Loop& loop : loops_) {
            names.push_back(loop.indvar);
            names.push_back(loop.indvar);
        }
        return names;
    }
    std::string readable() { return one_of(readables()); }

    void block(scf::Sequence& sequence) {
        scf::Block& made = program_.builder.add_block(sequence);
        if (on_block_) {
            on_block_(made, readables());
        }
    }

    // Yields -1 to 5, so comparisons also meet a negative constant and zero.
    std::string constant() { return std::to_string(pick(7) - 1); }

    std::string condition() {
        const std::string x = readable();
        const std::string y = readable();
        const std::string c = constant();
        return one_of(std::vector<std::string>{x + " < " + c, c + " <= " + x, x + " == " + c, x + " != " + c,
                                               x + " < " + y, x + " + " + y + " < N", "2*" + x + " <= N",
                                               x + " == " + y, x + " < 3 || " + y + " > 4",
                                               x + " < N && 2 <= " + x, x + " <= " + y + " + 1"});
    }

    // The budget is shared by all depths. Once it is spent, sequences still to be filled stay
    // empty, so loops and branch cases may have no statements from here.
    void statements(scf::Sequence& sequence, int depth) {
        const int count = 1 + pick(3);
        for (int n = 0; n < count && budget_ > 0; ++n) {
            // Paid before descending, which is what ends the recursion: branches may still nest
            // below the depth where loops stop.
            --budget_;
            // From depth 3 on, only the first three kinds can be drawn: block, assignment and
            // branches. Above that, counted loops take 3 of 8 chances.
            switch (pick(depth >= 3 ? 3 : 8)) {
            case 0:
                block(sequence);
                break;
            case 1:
                assignment(sequence);
                break;
            case 2:
                branches(sequence, depth);
                break;
            case 3:
            case 4:
            case 5:
                counted_loop(sequence, depth);
                break;
            case 6:
                while_loop(sequence, depth);
                break;
            default:
                jump(sequence);
                break;
            }
        }
    }

    void assignment(scf::Sequence& sequence) {
        // N and the loop variables are not among the targets, so an assignment made here cannot
        // disturb a loop's progress directly, though it can move a bound that reads a, b or M.
        std::vector<std::string> targets = {"a", "a", "b"};
        if (writes_m_) {
            targets.push_back("M");
        }
        const std::string x = readable();
        program_.assign(sequence, one_of(targets),
                        one_of(std::vector<std::string>{x + " + 1", "N - " + x, "a + 1", "b - 1", "0",
                                                        "2*" + x, "a + b", x}));
    }

    void branches(scf::Sequence& sequence, int depth) {
        scf::IfElse& if_else = program_.builder.add_if_else(sequence);
        const int cases = 1 + pick(3);
        for (int k = 0; k < cases; ++k) {
            // One or two cases may leave an input that matches none of them; a third case is
            // "true" and catches whatever the earlier ones let through.
            statements(program_.branch(if_else, k == 2 ? "true" : condition()), depth + 1);
        }
    }

    void counted_loop(scf::Sequence& sequence, int depth) {
        std::vector<std::string> free;
        for (const char* name : {"i", "j", "k"}) {
            bool used = false;
            for (const Loop& loop : loops_) {
                used = used || loop.indvar == name;
            }
            // A name already used by an enclosing loop stays out, except for a 1 in 12 chance that
            // lets a nested loop overwrite an outer loop's variable.
            if (!used || pick(12) == 0) {
                free.push_back(name);
            }
        }
        // one_of cannot draw from an empty list, so a plain block takes the loop's place.
        if (free.empty()) {
            block(sequence);
            return;
        }
        const std::string v = one_of(free);
        // Ends up as the innermost enclosing counted loop's variable, or N without one. While
        // counters are passed over.
        std::string outer = "N";
        for (const Loop& loop : loops_) {
            if (!loop.is_while) {
                outer = loop.indvar;
            }
        }
        std::string init;
        std::string test;
        std::string update;
        bool ascending = true;
        // One draw in seven gives a descending loop, one a doubling loop, and five an ascending
        // loop with a constant step.
        switch (pick(7)) {
        case 0:
            ascending = false;
            init = one_of(std::vector<std::string>{"N", "M", "a", outer});
            // Inequalities rather than != let a step of 2 jump past the bound: from 5, "0 < v"
            // admits 5, 3 and 1, then fails at -1.
            test = one_of(std::vector<std::string>{"0 < " + v, "0 <= " + v, "-2 < " + v, "a < " + v});
            update = v + " - " + std::to_string(1 + pick(2));
            break;
        case 1:
            // Doubling must not start at 0, which would stay 0; from 1 it runs 1, 2, 4, 8.
            init = one_of(std::vector<std::string>{"1", "2"});
            test = one_of(std::vector<std::string>{v + " < N", v + " < M"});
            update = "2*" + v;
            break;
        default:
            init = one_of(
                std::vector<std::string>{"0", "1", "a", "N - 2", outer, outer + " + 1", "M", v + " + 1"});
            // Bounds on a, b or M can change in the body, so the number of iterations is not
            // always fixed on entry.
            test = one_of(std::vector<std::string>{v + " < N", v + " < M", v + " <= N",
                                                   v + " < N && " + v + " < M", "2*" + v + " < N",
                                                   v + " < " + outer + " + 2", v + " < a", v + " < b + 3"});
            update = v + " + " + std::to_string(1 + pick(3));
            break;
        }
        // The cast to the common base gives both arms of the conditional one type.
        scf::StructuredLoop& loop =
            pick(2) == 0 ? static_cast<scf::StructuredLoop&>(program_.loop(sequence, v, init, test, update))
                         : program_.map(sequence, v, init, test, update);
        // Pushed after init, test and update are chosen and popped after the body, so only
        // statements inside the loop see its variable.
        loops_.push_back({v, ascending, false});
        // A second increment in the body makes the real step differ from the update, for example 1
        // + 1 = 2. Descending loops are left out: with "v - 1" the extra + 1 would cancel the
        // update and the loop would not advance.
        if (ascending && pick(8) == 0) {
            program_.assign(loop.root(), v, v + " + 1");
        }
        statements(loop.root(), depth + 1);
        loops_.pop_back();
    }

    void while_loop(scf::Sequence& sequence, int depth) {
        // Nested while loops have different depths and so different counters. Siblings at one
        // depth share a name, hence the reset to 0 before each loop.
        const std::string w = "w" + std::to_string(depth);
        program_.assign(sequence, w, "0");
        scf::While& loop = program_.builder.add_while(sequence);
        // The exit test comes first. With N = 3 and "N <= w0", the body sees w0 as 1, 2 and 3, and
        // the test then breaks at 3.
        scf::IfElse& stop = program_.builder.add_if_else(loop.root());
        program_.builder.add_break(
            program_.branch(stop, one_of(std::vector<std::string>{"N <= ", "M < "}) + w));
        // Incremented before the random statements, so a continue among them cannot skip it and
        // keep the loop from reaching its exit.
        program_.assign(loop.root(), w, w + " + 1");
        loops_.push_back({w, true, true});
        statements(loop.root(), depth + 1);
        loops_.pop_back();
    }

    void jump(scf::Sequence& sequence) {
        // Break and continue need an enclosing loop, so at the top level a block is made instead.
        if (loops_.empty()) {
            block(sequence);
            return;
        }
        // The jump sits under a condition, so the statements after it in the sequence are not cut
        // off outright.
        scf::IfElse& if_else = program_.builder.add_if_else(sequence);
        scf::Sequence& branch = program_.branch(if_else, condition());
        switch (pick(3)) {
        case 0:
            program_.builder.add_break(branch);
            break;
        case 1:
            program_.builder.add_continue(branch);
            break;
        default:
            program_.builder.add_return(branch, "");
            break;
        }
    }

    Program& program_;
    std::mt19937& random_;
    bool writes_m_;
    BlockHook on_block_;
    // Counts statements drawn, not nodes built: a while loop costs 1 although it also adds a
    // counter reset, an exit branch and an increment.
    int budget_ = 14;
    // A stack of the loops around the current position, outermost first.
    std::vector<Loop> loops_;
};

}  // namespace analysis_test
