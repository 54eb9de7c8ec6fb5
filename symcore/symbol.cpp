/*
 * A named leaf node whose hash, equality and ordering all depend on the name alone, so separate
 * objects with one name hash alike and compare equal.
 */
#include "symcore/symbol.h"

#include "symcore/visitor.h"

namespace symcore {

Symbol::Symbol(std::string name) : name_(std::move(name)) {
    // Reads name_, so it must run after the initializer list has set it.
    hash_ = Symbol::__hash__();
}

hash_t Symbol::__hash__() const {
    hash_t h = hash_seed(SYMCORE_SYMBOL);
    hash_combine(h, hash_string(name_));
    return h;
}

bool Symbol::__eq__(const Basic& o) const {
    return is_a<Symbol>(o) && static_cast<const Symbol&>(o).name_ == name_;
}

int Symbol::compare(const Basic& o) const {
    // Byte-wise (std::string compares as unsigned char), so "M" < "N" < "i".
    int c = name_.compare(down_cast<const Symbol&>(o).name_);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void Symbol::accept(Visitor& v) const {
    v.visit(*this);
}

RCP<const Symbol> symbol(const std::string& name) {
    return make_rcp<const Symbol>(name);
}

}  // namespace symcore
