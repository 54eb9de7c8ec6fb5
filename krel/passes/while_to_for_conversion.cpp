#include "krel/passes/while_to_for_conversion.h"

#include <optional>
#include <set>
#include <unordered_set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/integer_values.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/passes/structural_walk.h"
#include "krel/passes/symbolic_facts.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace while_to_for_detail {

struct Shape {
    std::string indvar;
    scf::AssignmentBlock* update_block = nullptr;
    // The update block's position in the body.
    std::size_t update_index = 0;
    symbolic::Expression update;
    symbolic::Condition continue_condition;
};

// The final if/else: one case continues, the other breaks, on complementary conditions. The continue
// condition, or null.
symbolic::Condition final_choice(const scf::Sequence& body) {
    if (body.size() < 2 || body.at(body.size() - 1).element_type() != ElementType_IfElse) {
        return symbolic::Condition();
    }
    const auto& choice = static_cast<const scf::IfElse&>(body.at(body.size() - 1));
    if (choice.size() != 2) {
        return symbolic::Condition();
    }
    int continues = -1;
    int breaks = -1;
    for (std::size_t k = 0; k < 2; ++k) {
        const scf::Sequence& branch = choice.at(k).first;
        if (branch.size() != 1) {
            return symbolic::Condition();
        }
        const ElementType type = branch.at(0).element_type();
        if (type == ElementType_Continue) {
            continues = static_cast<int>(k);
        } else if (type == ElementType_Break) {
            breaks = static_cast<int>(k);
        } else {
            return symbolic::Condition();
        }
    }
    if (continues < 0 || breaks < 0) {
        return symbolic::Condition();
    }
    const symbolic::Condition first = choice.at(0).second;
    const symbolic::Condition second = choice.at(1).second;
    if (!symbolic::is_negation(first, second)) {
        return symbolic::Condition();
    }
    return choice.at(static_cast<std::size_t>(continues)).second;
}

// No break, continue or return outside the final if/else, but in nested loops.
bool only_final_jumps(const scf::Sequence& body) {
    for (std::size_t k = 0; k + 1 < body.size(); ++k) {
        if (has_jump_outside_loops(body.at(k), true)) {
            return false;
        }
    }
    return true;
}

std::optional<Shape> match(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                           scf::While& loop) {
    scf::Sequence& body = loop.root();
    Shape shape;
    shape.continue_condition = final_choice(body);
    if (shape.continue_condition == nullptr || !only_final_jumps(body)) {
        return std::nullopt;
    }
    const StructuredKREL& function = builder.subject();
    // The test becomes the header of the for loop, which every loop analysis reads as a comparison of
    // integers (i < x as i <= x - 1): a test of a value that need not be an integer keeps the while loop.
    if (!analysis::integer_valued(function, *shape.continue_condition)) {
        return std::nullopt;
    }
    const auto& choice = static_cast<const scf::IfElse&>(body.at(body.size() - 1));
    auto& users = manager.get<analysis::Users>();
    const analysis::UsersView view(users, body);
    analysis::User* candidate = nullptr;
    for (const symbolic::Symbol& atom : symbolic::atoms(choice.at(0).second)) {
        const std::string& name = atom->get_name();
        if (symbolic::is_pointer(atom) || !function.exists(name) ||
            function.type(name).type_id() != types::TypeID::Scalar) {
            return std::nullopt;
        }
        const auto writes = view.writes(name);
        if (writes.size() > 1 || (writes.size() == 1 && candidate != nullptr)) {
            return std::nullopt;
        }
        if (writes.size() == 1) {
            if (writes.front()->element() == nullptr ||
                writes.front()->element()->element_type() != ElementType_AssignmentBlock) {
                return std::nullopt;
            }
            candidate = writes.front();
            shape.indvar = name;
        }
    }
    if (candidate == nullptr) {
        return std::nullopt;
    }
    // Once per iteration: the update block is a child of the body, not of a branch or a loop in it.
    shape.update_block = static_cast<scf::AssignmentBlock*>(candidate->element());
    const int index = body.index(*shape.update_block);
    if (index < 0) {
        return std::nullopt;
    }
    shape.update_index = static_cast<std::size_t>(index);
    const symbolic::Symbol indvar = symbolic::symbol(shape.indvar);
    const auto found = shape.update_block->assignments().find(indvar);
    if (found == shape.update_block->assignments().end()) {
        return std::nullopt;
    }
    shape.update = found->second;
    // The for loop applies the update at the end of the body: what it reads must not change after the
    // update block, nor in the block itself, whose assignments read the values from before it.
    std::set<std::string> read;
    for (const symbolic::Symbol& atom : symbolic::atoms(shape.update)) {
        read.insert(atom->get_name());
        if (atom->get_name() != shape.indvar && shape.update_block->assignments().count(atom) > 0) {
            return std::nullopt;
        }
    }
    for (analysis::User* user : view.all_uses_after(*candidate)) {
        if (user->use() == analysis::Use::WRITE && read.count(user->container()) > 0) {
            return std::nullopt;
        }
    }
    return shape;
}

// The continue condition holds as the loop is entered: with the values that the assignment block right
// before the loop gives, under the assumptions in effect at the loop.
bool enters_first_iteration(analysis::AnalysisManager& manager, const Function& function,
                            const scf::While& loop, const Shape& shape) {
    const auto* parent = dynamic_cast<const scf::Sequence*>(loop.get_parent());
    if (parent == nullptr) {
        return false;
    }
    symbolic::Condition entry = shape.continue_condition;
    const int index = parent->index(loop);
    if (index > 0 &&
        parent->at(static_cast<std::size_t>(index - 1)).element_type() == ElementType_AssignmentBlock) {
        const auto& before =
            static_cast<const scf::AssignmentBlock&>(parent->at(static_cast<std::size_t>(index - 1)));
        symbolic::ExpressionMap values;
        for (const auto& [symbol, value] : before.assignments()) {
            values.emplace(symbol, value);
        }
        entry = symbolic::subs(entry, values);
    }
    return provably_holds(entry, facts_at(manager, function, loop, symbolic::atoms(entry)));
}

}  // namespace while_to_for_detail

bool WhileToForConversion::can_be_applied(builder::StructuredKRELBuilder& builder,
                                          analysis::AnalysisManager& analysis_manager, scf::While& loop) {
    const auto shape = while_to_for_detail::match(builder, analysis_manager, loop);
    return shape.has_value() &&
           while_to_for_detail::enters_first_iteration(analysis_manager, builder.subject(), loop, *shape);
}

void WhileToForConversion::apply(builder::StructuredKRELBuilder& builder,
                                 analysis::AnalysisManager& analysis_manager, scf::Sequence& parent,
                                 scf::While& loop) {
    const auto shape = while_to_for_detail::match(builder, analysis_manager, loop);
    if (!shape) {
        throw InvalidKRELException("WhileToForConversion: while loop #" + std::to_string(loop.element_id()) +
                                   " has no counter that a final continue or break tests");
    }
    const symbolic::Symbol indvar = symbolic::symbol(shape->indvar);
    const std::string fresh = builder.find_new_name(shape->indvar);
    builder.add_container(fresh, builder.subject().type(shape->indvar), false, false);
    const symbolic::Symbol renamed = symbolic::symbol(fresh);

    // What follows the update in the body reads the updated value under the new name, as the for loop
    // keeps the old value in the counter until the body's end.
    scf::Sequence& body = loop.root();
    for (std::size_t k = shape->update_index + 1; k + 1 < body.size(); ++k) {
        body.at(k).replace(indvar, renamed);
    }
    shape->update_block->assignments().erase(indvar);
    shape->update_block->assignments()[renamed] = shape->update;

    scf::For& converted =
        builder.convert_while(parent, loop, indvar, shape->continue_condition, indvar, shape->update);
    builder.remove_child(converted.root(), converted.root().size() - 1);
}

bool WhileToForConversion::run_pass(builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager) {
    // In rounds, each with the analyses of the tree as the round found it: a conversion changes only
    // the loop it converts (renamed uses, a removed branch, a new node), so the other loops can be
    // tested on the same analyses, except those inside it, which wait for the next round. Rounds are as
    // many as converted loops are nested, instead of one fresh analysis per conversion.
    bool changed = false;
    for (bool again = true; again;) {
        again = false;
        std::unordered_set<const scf::ControlFlowNode*> converted;
        const auto inside_converted = [&](const scf::ControlFlowNode& node) {
            for (const scf::ControlFlowNode* up = &node; up != nullptr; up = up->get_parent()) {
                if (converted.count(up) > 0) {
                    return true;
                }
            }
            return false;
        };
        sweep_sequences(builder.subject().root(), [&](scf::Sequence& sequence) {
            if (inside_converted(sequence)) {
                again = true;
                return false;
            }
            for (std::size_t i = 0; i < sequence.size(); ++i) {
                if (sequence.at(i).element_type() != ElementType_While) {
                    continue;
                }
                auto& loop = static_cast<scf::While&>(sequence.at(i));
                if (can_be_applied(builder, analysis_manager, loop)) {
                    apply(builder, analysis_manager, sequence, loop);
                    converted.insert(&sequence.at(i));
                    changed = true;
                }
            }
            return false;
        });
        if (again) {
            analysis_manager.invalidate_all();
        }
    }
    return changed;
}

}  // namespace krel::passes
