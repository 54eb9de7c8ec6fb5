// Record types come in two halves: a Structure value type only names a record, and the record's layout,
// a StructureDefinition, is registered once per function under that name. Containers thus share one
// definition, and a definition may refer to others (or to itself through a pointer) without owning them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/types/scalar.h"
#include "krel/ir/types/type.h"

namespace krel::types {

class Structure : public IType {
public:
    // Default storage ("CPU_Stack"), natural alignment, no initializer.
    explicit Structure(const std::string& name);
    Structure(StorageType storage_type, std::size_t alignment, const std::string& initializer,
              const std::string& name);

    const std::string& name() const { return name_; }

    TypeID type_id() const override { return TypeID::Structure; }
    // A shared pointer of the C++ library ("std::shared_ptr" with or without template arguments).
    bool is_pointer_like() const override;
    PrimitiveType primitive_type() const override { return PrimitiveType::Void; }
    bool is_symbol() const override { return false; }
    // Same name; the definitions behind the names are not consulted.
    bool operator==(const IType& other) const override;
    // Two Structures compare as types; without this, C++20 also finds the call with the operands reversed
    // through the base and calls the pair ambiguous.
    bool operator==(const Structure& other) const { return *this == static_cast<const IType&>(other); }
    std::unique_ptr<IType> clone() const override;
    // "Structure(name)".
    std::string print() const override;
    // The members live in the definition: nothing to replace here.
    void replace_symbols(symbolic::Expression, symbolic::Expression) override {}
    void replace_symbols(const symbolic::ExpressionMap&) override {}

private:
    std::string name_;
};

class StructureDefinition {
public:
    StructureDefinition(const std::string& name, bool is_packed);

    const std::string& name() const { return name_; }
    // Laid out without padding between members.
    bool is_packed() const { return is_packed_; }

    void add_member(const IType& member_type);
    std::uint64_t num_members() const { return members_.size(); }
    // The member at the index read as an unsigned 64-bit value (SymEngineException when negative or too
    // large); std::out_of_range past the last member.
    const IType& member_type(symcore::RCP<const symcore::Integer> index) const;

    // All members are scalars of one kind: a vector record, indexed like an array of that scalar.
    bool is_vector() const;
    // num_members() for a vector record, else 0.
    std::uint64_t vector_size() const;
    // Member 0 as a scalar, without asking is_vector(): std::out_of_range without members, std::bad_cast
    // when member 0 is no scalar.
    const Scalar& vector_element_type() const;

    std::unique_ptr<StructureDefinition> clone() const;
    void replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression);
    void replace_symbols(const symbolic::ExpressionMap& replacements);

private:
    std::string name_;
    bool is_packed_;
    std::vector<std::unique_ptr<IType>> members_;
};

}  // namespace krel::types
