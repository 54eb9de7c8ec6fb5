// Named free variables. Any name is accepted unchecked (dots included, "threadIdx.x"); two symbols
// with one name are equal but distinct objects.
#pragma once

#include "symcore/basic.h"

namespace symcore {

class Symbol : public Basic {
public:
    static const TypeID type_code_id = SYMCORE_SYMBOL;

    explicit Symbol(std::string name);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {}; }
    void accept(Visitor& v) const override;

    const std::string& get_name() const noexcept { return name_; }

private:
    std::string name_;
};

// A new Symbol object on every call.
RCP<const Symbol> symbol(const std::string& name);

}  // namespace symcore
