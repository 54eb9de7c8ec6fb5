// How IR objects reach Python: as views, objects of the bound class of their most-derived C++ class
// that point into the IR. Each view is tied to the Python object it was reached from (the policy
// reference_internal), so a view keeps the view or program it came from alive, and through that chain
// every view keeps the program that owns the IR alive. A list of views is returned as a vector of
// pointers, whose elements the binding layer ties the same way.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "krel/ir/debug_info.h"
#include "krel/symbolic/symbolic.h"

namespace krel::python {

inline constexpr auto view_policy = pybind11::return_value_policy::reference_internal;

// Converts an argument taken as a plain object, so that a wrong type is reported by the operation
// (RuntimeError) rather than by overload resolution (TypeError).
template <class T> T cast_argument(const pybind11::handle& argument) {
    pybind11::detail::make_caster<T> caster;
    if (!caster.load(argument, true)) {
        throw pybind11::cast_error("Unable to cast Python instance of type " +
                                   std::string(pybind11::str(pybind11::type::handle_of(argument))) +
                                   " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in "
                                   "debug mode for details)");
    }
    return pybind11::detail::cast_op<T>(std::move(caster));
}

// The members of every bound IR element: its id and, unless with_debug_info is false, a view of its
// source location.
template <class Class> Class& def_element_members(Class& element_class, bool with_debug_info = true) {
    using Element = typename Class::type;
    element_class.def_property_readonly(
        "element_id", [](const Element& self) { return self.element_id(); },
        "Get the unique element identifier");
    if (with_debug_info) {
        element_class.def_property_readonly(
            "debug_info", [](const Element& self) -> const DebugInfo& { return self.debug_info(); },
            view_policy, "Get the debug information");
    }
    return element_class;
}

// Python's spelling of a truth value in representations.
inline const char* python_bool(bool value) {
    return value ? "True" : "False";
}

// The objects of a range of references or pointers, as pointers to T.
template <class T, class Range> std::vector<const T*> view_list(const Range& range) {
    std::vector<const T*> views;
    for (const auto& element : range) {
        if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(element)>>) {
            views.push_back(element);
        } else {
            views.push_back(&element);
        }
    }
    return views;
}

// Expressions reach Python as the default printer's texts, in order.
inline std::vector<std::string> expression_texts(const std::vector<symbolic::Expression>& expressions) {
    std::vector<std::string> texts;
    texts.reserve(expressions.size());
    for (const auto& expression : expressions) {
        texts.push_back(expression->__str__());
    }
    return texts;
}

// "['a', 'b']": names in single quotes, as representations list connectors.
inline std::string quoted_name_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t index = 0; index < names.size(); ++index) {
        text += (index == 0 ? "'" : ", '") + names[index] + "'";
    }
    return text + "]";
}

}  // namespace krel::python
