/*
 * Installs the comparison methods on an already bound enumeration as closures over one flag, so
 * the choice made at binding time decides every later comparison.
 */
#include "krel/python/enum_binding.h"

namespace py = pybind11;

namespace krel::python {

void set_enumeration_equality(py::handle enumeration, IntegerEquality equality) {
    const bool with_integers = equality == IntegerEquality::Accepted;
    auto equal = [with_integers](const py::object& self, const py::object& other) {
        if (py::type::handle_of(self).is(py::type::handle_of(other))) {
            return py::int_(self).equal(py::int_(other));
        }
        // PyLong_Check also accepts bool, so with integers accepted a member of value 1 equals
        // True; a float is unequal.
        return with_integers && PyLong_Check(other.ptr()) && py::int_(self).equal(other);
    };
    enumeration.attr("__eq__") =
        py::cpp_function(equal, py::name("__eq__"), py::is_method(enumeration), py::arg("other"));
    enumeration.attr("__ne__") = py::cpp_function(
        [equal](const py::object& self, const py::object& other) { return !equal(self, other); },
        py::name("__ne__"), py::is_method(enumeration), py::arg("other"));
}

}  // namespace krel::python
