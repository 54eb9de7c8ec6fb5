#include "krel/ir/types/structure.h"

#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "krel/ir/traced_exception.h"

namespace krel::types {

namespace {

constexpr std::string_view shared_pointer_prefix = "std::shared_ptr";

}  // namespace

Structure::Structure(const std::string& name) : Structure(StorageType::CPU_Stack(), 0, "", name) {}

Structure::Structure(StorageType storage_type, std::size_t alignment, const std::string& initializer,
                     const std::string& name)
    : IType(std::move(storage_type), alignment, initializer), name_(name) {}

bool Structure::is_pointer_like() const {
    return name_.starts_with(shared_pointer_prefix);
}

bool Structure::operator==(const IType& other) const {
    const auto* structure = dynamic_cast<const Structure*>(&other);
    return structure != nullptr && structure->name_ == name_;
}

std::unique_ptr<IType> Structure::clone() const {
    return std::make_unique<Structure>(storage_type(), alignment(), initializer(), name_);
}

std::string Structure::print() const {
    return "Structure(" + name_ + ")";
}

StructureDefinition::StructureDefinition(const std::string& name, bool is_packed)
    : name_(name), is_packed_(is_packed) {}

void StructureDefinition::add_member(const IType& member_type) {
    members_.push_back(member_type.clone());
}

const IType& StructureDefinition::member_type(symcore::RCP<const symcore::Integer> index) const {
    const unsigned long position = index->as_uint();
    if (position >= members_.size()) {
        throw Traced<std::out_of_range>("Structure " + name_ + ": member index " + std::to_string(position) +
                                        " out of range for " + std::to_string(members_.size()) + " members");
    }
    return *members_[position];
}

bool StructureDefinition::is_vector() const {
    if (members_.empty() || members_.front()->type_id() != TypeID::Scalar) {
        return false;
    }
    for (std::size_t i = 1; i < members_.size(); ++i) {
        if (!(*members_[i] == *members_.front())) {
            return false;
        }
    }
    return true;
}

std::uint64_t StructureDefinition::vector_size() const {
    return is_vector() ? num_members() : 0;
}

const Scalar& StructureDefinition::vector_element_type() const {
    if (members_.empty()) {
        throw Traced<std::out_of_range>("Structure " + name_ + " has no members");
    }
    const auto* scalar = dynamic_cast<const Scalar*>(members_.front().get());
    if (scalar == nullptr) {
        throw Traced<std::bad_cast>();
    }
    return *scalar;
}

std::unique_ptr<StructureDefinition> StructureDefinition::clone() const {
    auto copy = std::make_unique<StructureDefinition>(name_, is_packed_);
    for (const auto& member : members_) {
        copy->add_member(*member);
    }
    return copy;
}

void StructureDefinition::replace_symbols(symbolic::Expression old_expression,
                                          symbolic::Expression new_expression) {
    for (auto& member : members_) {
        member->replace_symbols(old_expression, new_expression);
    }
}

void StructureDefinition::replace_symbols(const symbolic::ExpressionMap& replacements) {
    for (auto& member : members_) {
        member->replace_symbols(replacements);
    }
}

}  // namespace krel::types
