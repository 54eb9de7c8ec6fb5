#include "krel/builder/structured_krel_builder.h"

#include <utility>

#include "krel/ir/exceptions.h"

namespace krel::builder {

namespace scf = structured_control_flow;

StructuredKRELBuilder::StructuredKRELBuilder(StructuredKREL& function) : owned_(false), subject_(&function) {}

StructuredKRELBuilder::StructuredKRELBuilder(std::unique_ptr<StructuredKREL>& function)
    : owned_(true), subject_(function.release()) {}

StructuredKRELBuilder::StructuredKRELBuilder(const std::string& name, StringEnum type)
    : owned_(true), subject_(new StructuredKREL(name, std::move(type))) {}

StructuredKRELBuilder::StructuredKRELBuilder(const std::string& name, StringEnum type,
                                             const types::IType& return_type)
    : owned_(true), subject_(new StructuredKREL(name, std::move(type), return_type)) {}

StructuredKRELBuilder::~StructuredKRELBuilder() {
    if (owned_) {
        delete subject_;
    }
}

Function& StructuredKRELBuilder::function() const {
    return *subject_;
}

StructuredKREL& StructuredKRELBuilder::subject() const {
    return *subject_;
}

std::unique_ptr<StructuredKREL> StructuredKRELBuilder::move() {
    if (!owned_) {
        throw InvalidKRELException("StructuredKRELBuilder: Cannot move a non-owned KREL");
    }
    return std::unique_ptr<StructuredKREL>(std::exchange(subject_, nullptr));
}

template <class Node> Node& StructuredKRELBuilder::append(scf::Sequence& parent, std::unique_ptr<Node> node) {
    Node& result = *node;
    parent.children_.push_back(std::move(node));
    return result;
}

scf::Sequence& StructuredKRELBuilder::add_sequence(scf::Sequence& parent, const DebugInfo& debug_info) {
    return append(parent, std::make_unique<scf::Sequence>(new_element_id(), debug_info, &parent));
}

scf::Block& StructuredKRELBuilder::add_block(scf::Sequence& parent, const DebugInfo& debug_info) {
    return append(parent, std::make_unique<scf::Block>(new_element_id(), debug_info, &parent));
}

scf::AssignmentBlock& StructuredKRELBuilder::add_assignments(scf::Sequence& parent,
                                                             const scf::Assignments& assignments,
                                                             const DebugInfo& debug_info) {
    return append(parent,
                  std::make_unique<scf::AssignmentBlock>(new_element_id(), debug_info, &parent, assignments));
}

scf::IfElse& StructuredKRELBuilder::add_if_else(scf::Sequence& parent, const DebugInfo& debug_info) {
    return append(parent, std::make_unique<scf::IfElse>(new_element_id(), debug_info, &parent));
}

scf::Sequence& StructuredKRELBuilder::add_case(scf::IfElse& if_else, symbolic::Condition condition,
                                               const DebugInfo& debug_info) {
    auto branch = std::make_unique<scf::Sequence>(new_element_id(), debug_info, &if_else);
    scf::Sequence& result = *branch;
    if_else.cases_.push_back(std::move(branch));
    if_else.conditions_.push_back(std::move(condition));
    return result;
}

scf::While& StructuredKRELBuilder::add_while(scf::Sequence& parent, const DebugInfo& debug_info) {
    return append(parent, std::make_unique<scf::While>(new_element_id_batch(2), debug_info, &parent));
}

scf::For& StructuredKRELBuilder::add_for(scf::Sequence& parent, symbolic::Symbol indvar,
                                         symbolic::Condition condition, symbolic::Expression init,
                                         symbolic::Expression update, const DebugInfo& debug_info) {
    return append(parent,
                  std::make_unique<scf::For>(new_element_id_batch(2), debug_info, &parent, std::move(indvar),
                                             std::move(init), std::move(update), std::move(condition)));
}

scf::Map& StructuredKRELBuilder::add_map(scf::Sequence& parent, symbolic::Symbol indvar,
                                         symbolic::Condition condition, symbolic::Expression init,
                                         symbolic::Expression update, const scf::ScheduleType& schedule_type,
                                         const DebugInfo& debug_info) {
    return append(parent, std::make_unique<scf::Map>(new_element_id_batch(2), debug_info, &parent,
                                                     std::move(indvar), std::move(init), std::move(update),
                                                     std::move(condition), schedule_type));
}

scf::Reduce& StructuredKRELBuilder::add_reduce(scf::Sequence& parent, symbolic::Symbol indvar,
                                               symbolic::Condition condition, symbolic::Expression init,
                                               symbolic::Expression update,
                                               const std::vector<scf::ReductionInfo>& reductions,
                                               const scf::ScheduleType& schedule_type,
                                               const DebugInfo& debug_info) {
    return append(parent, std::make_unique<scf::Reduce>(new_element_id_batch(2), debug_info, &parent,
                                                        std::move(indvar), std::move(init), std::move(update),
                                                        std::move(condition), reductions, schedule_type));
}

scf::Continue& StructuredKRELBuilder::add_continue(scf::Sequence& parent, const DebugInfo& debug_info) {
    return append(parent, std::make_unique<scf::Continue>(new_element_id(), debug_info, &parent));
}

scf::Break& StructuredKRELBuilder::add_break(scf::Sequence& parent, const DebugInfo& debug_info) {
    return append(parent, std::make_unique<scf::Break>(new_element_id(), debug_info, &parent));
}

scf::Return& StructuredKRELBuilder::add_return(scf::Sequence& parent, const std::string& data,
                                               const DebugInfo& debug_info) {
    return append(parent, std::make_unique<scf::Return>(new_element_id(), debug_info, &parent, data));
}

scf::Return& StructuredKRELBuilder::add_constant_return(scf::Sequence& parent, const std::string& data,
                                                        const types::IType& type,
                                                        const DebugInfo& debug_info) {
    return append(parent, std::make_unique<scf::Return>(new_element_id(), debug_info, &parent, data, type));
}

}  // namespace krel::builder
