// Every enumeration of the module is bound the same way: a pybind11 enum_ with explicit values, its
// members exported into the module right away, no arithmetic. What differs is whether a member equals
// a plain integer: the numbered vocabularies (primitive types, tasklet codes) do, the rest never do.
#pragma once

#include <initializer_list>
#include <utility>

#include <pybind11/pybind11.h>

namespace krel::python {

enum class IntegerEquality {
    Accepted,  // a member equals the plain integer of its value
    Refused,   // a member equals only a member of its own enumeration with the same value
};

// Replaces the enumeration's __eq__ and __ne__: pybind11 decides from the C++ declaration (scoped or
// not), while the Python surface is fixed per enumeration. Anything that is neither a member of the
// same enumeration nor (when accepted) an integer compares unequal.
void set_enumeration_equality(pybind11::handle enumeration, IntegerEquality equality);

// `members` is a braced list of (name, value) pairs, or any range of them that a table provides.
template <class Enumeration, class Members = std::initializer_list<std::pair<const char*, Enumeration>>>
pybind11::enum_<Enumeration> bind_enumeration(pybind11::module_& m, const char* name, const Members& members,
                                              IntegerEquality equality) {
    pybind11::enum_<Enumeration> enumeration(m, name);
    for (const auto& [member_name, value] : members) {
        enumeration.value(member_name, value);
    }
    enumeration.export_values();
    set_enumeration_equality(enumeration, equality);
    return enumeration;
}

}  // namespace krel::python
