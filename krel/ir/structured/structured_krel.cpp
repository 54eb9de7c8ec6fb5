#include "krel/ir/structured/structured_krel.h"

#include <utility>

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
}

}  // namespace krel
