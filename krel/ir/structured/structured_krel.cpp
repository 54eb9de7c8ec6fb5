#include "krel/ir/structured/structured_krel.h"

#include <utility>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel {

StructuredKREL::StructuredKREL(const std::string& name, StringEnum type, const types::IType& return_type)
    : Function(name, std::move(type), return_type),
      root_(std::make_unique<structured_control_flow::Sequence>(element_counter_, DebugInfo(), nullptr)) {}

StructuredKREL::StructuredKREL(const std::string& name, StringEnum type)
    : Function(name, std::move(type)),
      root_(std::make_unique<structured_control_flow::Sequence>(element_counter_, DebugInfo(), nullptr)) {}

StructuredKREL::~StructuredKREL() = default;

namespace {

namespace scf = structured_control_flow;

bool can_reach_end(const scf::Sequence& sequence);

// Whether some case is taken whatever the values: the cases' conditions joined by "or" are true, or a
// case is the negation of those before it (what an else branch holds).
bool covers_every_case(const scf::IfElse& if_else) {
    symbolic::Condition before = symbolic::__false__();
    for (std::size_t index = 0; index < if_else.size(); ++index) {
        const symbolic::Condition& condition = if_else.at(index).second;
        if (symbolic::is_negation(before, condition)) {
            return true;
        }
        before = symbolic::Or(before, condition);
        if (symbolic::is_true(before)) {
            return true;
        }
    }
    return false;
}

// A Break in the sequence that leaves the loop whose body it is (one in a nested loop leaves that loop).
bool breaks_out(const scf::Sequence& sequence) {
    for (std::size_t index = 0; index < sequence.size(); ++index) {
        const scf::ControlFlowNode& node = sequence.at(index);
        switch (node.element_type()) {
        case ElementType_Break:
            return true;
        case ElementType_Sequence:
            if (breaks_out(static_cast<const scf::Sequence&>(node))) {
                return true;
            }
            break;
        case ElementType_IfElse: {
            const auto& if_else = static_cast<const scf::IfElse&>(node);
            for (std::size_t branch = 0; branch < if_else.size(); ++branch) {
                if (breaks_out(if_else.at(branch).first)) {
                    return true;
                }
            }
            break;
        }
        default:
            break;
        }
    }
    return false;
}

// Whether control can leave the node at its end. A return, break or continue jumps; a While is left only
// by a break; a counted loop may run no iteration at all.
bool can_pass(const scf::ControlFlowNode& node) {
    switch (node.element_type()) {
    case ElementType_Return:
    case ElementType_Break:
    case ElementType_Continue:
        return false;
    case ElementType_Sequence:
        return can_reach_end(static_cast<const scf::Sequence&>(node));
    case ElementType_IfElse: {
        const auto& if_else = static_cast<const scf::IfElse&>(node);
        if (!covers_every_case(if_else)) {
            return true;
        }
        for (std::size_t branch = 0; branch < if_else.size(); ++branch) {
            if (can_reach_end(if_else.at(branch).first)) {
                return true;
            }
        }
        return false;
    }
    case ElementType_While:
        return breaks_out(static_cast<const scf::While&>(node).root());
    default:
        return true;
    }
}

bool can_reach_end(const scf::Sequence& sequence) {
    for (std::size_t index = 0; index < sequence.size(); ++index) {
        if (!can_pass(sequence.at(index))) {
            return false;
        }
    }
    return true;
}

}  // namespace

void StructuredKREL::validate() const {
    Function::validate();
    root_->validate(*this);
    validate_return_values();
    // Falling off the end of a function that returns a value is undefined in C: the compiled call
    // crashes or returns garbage.
    const types::IType& returned = return_type();
    const bool returns_value = !(returned.type_id() == types::TypeID::Scalar &&
                                 returned.primitive_type() == types::PrimitiveType::Void);
    if (returns_value && can_reach_end(*root_)) {
        throw InvalidKRELException("Function " + name() + " returns " + returned.print() +
                                   ", but a path through its body ends without a return");
    }
}

void StructuredKREL::validate_return_values() const {
    // Control-flow nodes only: the data-flow graphs hold no return. The kind is switched on rather than
    // cast to, since this walk runs on every validate().
    std::vector<const scf::Sequence*> pending{root_.get()};
    while (!pending.empty()) {
        const scf::Sequence& sequence = *pending.back();
        pending.pop_back();
        for (std::size_t index = 0; index < sequence.size(); ++index) {
            const scf::ControlFlowNode& node = sequence.at(index);
            switch (node.element_type()) {
            case ElementType_Return: {
                const auto& returned = static_cast<const scf::Return&>(node);
                validate_return_value(returned.element_id(), returned.data(), returned.type());
                break;
            }
            case ElementType_Sequence:
                pending.push_back(&static_cast<const scf::Sequence&>(node));
                break;
            case ElementType_IfElse: {
                const auto& if_else = static_cast<const scf::IfElse&>(node);
                for (std::size_t branch = 0; branch < if_else.size(); ++branch) {
                    pending.push_back(&if_else.at(branch).first);
                }
                break;
            }
            case ElementType_For:
            case ElementType_Map:
            case ElementType_Reduce:
                pending.push_back(&static_cast<const scf::StructuredLoop&>(node).root());
                break;
            case ElementType_While:
                pending.push_back(&static_cast<const scf::While&>(node).root());
                break;
            default:
                break;
            }
        }
    }
}

}  // namespace krel
