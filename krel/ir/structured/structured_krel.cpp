#include "krel/ir/structured/structured_krel.h"

#include <utility>
#include <vector>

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

void StructuredKREL::validate() const {
    Function::validate();
    root_->validate(*this);
    validate_return_values();
}

void StructuredKREL::validate_return_values() const {
    namespace scf = structured_control_flow;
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
