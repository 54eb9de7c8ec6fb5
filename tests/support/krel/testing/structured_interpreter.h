// A reference interpreter of the structured control flow over integer symbols: counted loops, while loops
// with break and continue, branches, assignment blocks and returns, run for given symbol values with
// exact integer arithmetic. Tests run small programs through it and check, at every node entered, what
// an analysis claims about the symbols there. Blocks are entered but their data flow is not executed.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/testing/integer_functions.h"
#include "symcore/symcore.h"
#include "symcore/testing/evaluate.h"

namespace krel::testing {

// Told about every node as control enters it and as control leaves it (also when a break, continue or
// return passes through it), with the symbol values of that moment.
class InterpreterObserver {
public:
    virtual ~InterpreterObserver() = default;
    virtual void enter(const structured_control_flow::ControlFlowNode&, const symcore::SymbolValues&) {}
    virtual void leave(const structured_control_flow::ControlFlowNode&, const symcore::SymbolValues&) {}
    // Told as a loop header or a case condition is evaluated, with the values it reads: a loop's init
    // (the induction variable is written right after), every test of its condition, every update after
    // the body ran to its end or continued (the variable is written right after), and each case
    // condition of a branch in the order they are tried.
    virtual void loop_init(const structured_control_flow::StructuredLoop&, const symcore::SymbolValues&) {}
    virtual void loop_condition(const structured_control_flow::StructuredLoop&,
                                const symcore::SymbolValues&) {}
    virtual void loop_update(const structured_control_flow::StructuredLoop&, const symcore::SymbolValues&) {}
    virtual void branch_condition(const structured_control_flow::IfElse&, std::size_t,
                                  const symcore::SymbolValues&) {}
};

// More nodes entered than the interpreter's limit: the program probably does not terminate.
class StepLimitExceeded : public std::runtime_error {
public:
    StepLimitExceeded() : std::runtime_error("interpreter: step limit exceeded") {}
};

struct InterpreterResult {
    symcore::SymbolValues values;
    // A Return node ended the run; returned is its data.
    bool returned = false;
    std::string returned_data;
    std::size_t steps = 0;
};

class StructuredInterpreter {
public:
    explicit StructuredInterpreter(const StructuredKREL& function, InterpreterObserver* observer = nullptr,
                                   std::size_t max_steps = 200000)
        : function_(function), observer_(observer), max_steps_(max_steps) {}

    // Runs the body from the given values (parameters, and any symbol set beforehand). Throws
    // StepLimitExceeded, and symcore's errors for a symbol read before any value was given to it.
    InterpreterResult run(symcore::SymbolValues values) const {
        State state{std::move(values), 0};
        InterpreterResult result;
        const Signal signal = execute(function_.root(), state);
        result.values = std::move(state.values);
        result.steps = state.steps;
        result.returned = signal.kind == Signal::Return;
        result.returned_data = signal.data;
        return result;
    }

    // The value of an integer expression; std::runtime_error when it has no integer value.
    static mpz_class value(const symcore::Basic& e, const symcore::SymbolValues& values) {
        const mpq_class v = symcore::evaluate(e, values, integer_functions());
        if (v.get_den() != 1) {
            throw std::runtime_error("interpreter: " + e.__str__() + " has no integer value");
        }
        return v.get_num();
    }

    static bool holds(const symcore::Basic& condition, const symcore::SymbolValues& values) {
        return symcore::evaluate(condition, values, integer_functions()) != 0;
    }

private:
    struct State {
        symcore::SymbolValues values;
        std::size_t steps;
    };
    struct Signal {
        enum Kind { Normal, Break, Continue, Return } kind = Normal;
        std::string data;
    };

    Signal execute(const structured_control_flow::ControlFlowNode& node, State& state) const {
        if (++state.steps > max_steps_) {
            throw StepLimitExceeded();
        }
        if (observer_ != nullptr) {
            observer_->enter(node, state.values);
        }
        const Signal signal = execute_inside(node, state);
        if (observer_ != nullptr) {
            observer_->leave(node, state.values);
        }
        return signal;
    }

    Signal execute_inside(const structured_control_flow::ControlFlowNode& node, State& state) const {
        namespace scf = structured_control_flow;
        switch (node.element_type()) {
        case ElementType_Sequence: {
            const auto& sequence = static_cast<const scf::Sequence&>(node);
            for (std::size_t i = 0; i < sequence.size(); ++i) {
                const Signal signal = execute(sequence.at(i), state);
                if (signal.kind != Signal::Normal) {
                    return signal;
                }
            }
            return {};
        }
        case ElementType_AssignmentBlock: {
            // All right-hand sides read the values from before the block.
            std::vector<std::pair<std::string, mpz_class>> results;
            for (const auto& [symbol, expression] :
                 static_cast<const scf::AssignmentBlock&>(node).assignments()) {
                results.emplace_back(symbol->get_name(), value(*expression, state.values));
            }
            for (auto& [name, v] : results) {
                state.values[name] = v;
            }
            return {};
        }
        case ElementType_IfElse: {
            const auto& if_else = static_cast<const scf::IfElse&>(node);
            for (std::size_t i = 0; i < if_else.size(); ++i) {
                const auto [branch, condition] = if_else.at(i);
                if (observer_ != nullptr) {
                    observer_->branch_condition(if_else, i, state.values);
                }
                if (holds(*condition, state.values)) {
                    return execute(branch, state);
                }
            }
            return {};
        }
        case ElementType_While: {
            const auto& loop = static_cast<const scf::While&>(node);
            while (true) {
                const Signal signal = execute(loop.root(), state);
                if (signal.kind == Signal::Break) {
                    return {};
                }
                if (signal.kind == Signal::Return) {
                    return signal;
                }
                if (++state.steps > max_steps_) {
                    throw StepLimitExceeded();
                }
            }
        }
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce: {
            const auto& loop = static_cast<const scf::StructuredLoop&>(node);
            const std::string indvar = loop.indvar()->get_name();
            if (observer_ != nullptr) {
                observer_->loop_init(loop, state.values);
            }
            state.values[indvar] = value(*loop.init(), state.values);
            while (true) {
                if (observer_ != nullptr) {
                    observer_->loop_condition(loop, state.values);
                }
                if (!holds(*loop.condition(), state.values)) {
                    break;
                }
                const Signal signal = execute(loop.root(), state);
                if (signal.kind == Signal::Break) {
                    return {};
                }
                if (signal.kind == Signal::Return) {
                    return signal;
                }
                if (observer_ != nullptr) {
                    observer_->loop_update(loop, state.values);
                }
                state.values[indvar] = value(*loop.update(), state.values);
                if (++state.steps > max_steps_) {
                    throw StepLimitExceeded();
                }
            }
            return {};
        }
        case ElementType_Break:
            return {Signal::Break, ""};
        case ElementType_Continue:
            return {Signal::Continue, ""};
        case ElementType_Return:
            return {Signal::Return, static_cast<const scf::Return&>(node).data()};
        default:
            // A block: its data flow does not touch the symbols.
            return {};
        }
    }

    const StructuredKREL& function_;
    InterpreterObserver* observer_;
    std::size_t max_steps_;
};

}  // namespace krel::testing
