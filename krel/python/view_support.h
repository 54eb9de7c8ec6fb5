// How IR objects reach Python: as views, objects of the bound class of their most-derived C++ class
// that point into the IR. Each view is tied to the Python object it was reached from (the policy
// reference_internal), so a view keeps the view or program it came from alive, and through that chain
// every view keeps the program that owns the IR alive. A list of views is returned as a vector of
// pointers, whose elements the binding layer ties the same way.
//
// Keeping the program alive does not keep an element in it: a pass may destroy the element a view shows.
// So the classes of elements (control-flow nodes, data-flow nodes, memlets) and of data-flow graphs hold
// each Python object's ViewRecord (program_watch.h) in its holder, and their casters check it: every
// argument of such a class, the view a method is called on included, is refused before the method runs
// when its element is no longer part of its program, and every view handed out is tied to the watch of
// the object it was reached from. The parts of elements whose classes Python can also create (types,
// schedule types, source locations) are checked like the element they were reached from: such an object
// handed out from a view carries that view's record in a table kept by Python object, and is refused
// like the view once the element is gone. Each file that binds or converts these classes includes this header
// (through bindings.h), so that every conversion goes through the same casters.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "krel/ir/debug_info.h"
#include "krel/ir/element.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/type.h"
#include "krel/python/program_watch.h"
#include "krel/symbolic/symbolic.h"

namespace krel::data_flow {
class DataFlowGraph;
}

namespace krel::python {

// The holder of every view: the viewed object's address and the record it is checked against. The record
// is filled when the view is handed out (view_caster below); the object is never owned.
struct ViewSlot {
    void* pointer = nullptr;
    ViewRecord record;
};

template <class T> class ViewHolder : public ViewSlot {
public:
    explicit ViewHolder(T* object) { pointer = const_cast<std::remove_const_t<T>*>(object); }
    T* get() const { return static_cast<T*>(pointer); }
};

// The classes whose Python objects are checked views.
template <class T>
inline constexpr bool is_view_class_v =
    std::is_base_of_v<Element, T> || std::is_same_v<T, data_flow::DataFlowGraph>;

// The element a view is checked against: the object itself, or for a graph the block that owns it.
const Element& view_subject(const Element& element);
const Element& view_subject(const data_flow::DataFlowGraph& graph);
inline const char* view_part(const Element*) {
    return nullptr;
}
inline const char* view_part(const data_flow::DataFlowGraph*) {
    return "DataFlowGraph";
}

// The record of a Python object of a view class.
ViewRecord& view_record(pybind11::handle view);
// Raises the record's message (RuntimeError) when the view's element is no longer part of its program.
void check_view(pybind11::handle view);
// The watch of the object a view is reached from: another view, a program, a builder, an analysis manager
// or one of its handles. std::logic_error for anything else: a binding that hands out views from
// elsewhere has to say which program they belong to.
std::shared_ptr<ProgramWatch> watch_of(pybind11::handle parent);
// Ties a view just handed out to its element. False when the Python object is an older view of an element
// that has gone, found again because a new element took its address: that object keeps raising, and
// detach_view lets the caller make a new one.
bool tie_view(pybind11::handle view, const Element& subject, const char* part,
              const std::shared_ptr<ProgramWatch>& watch);
void detach_view(pybind11::handle view);

template <class T> using ViewClass = pybind11::class_<T, ViewHolder<T>>;

// A bound view class: its holder is the view holder, and its objects count as views.
void register_view_class(pybind11::handle type);
template <class T, class... Bases>
pybind11::class_<T, Bases..., ViewHolder<T>> view_class(pybind11::handle scope, const char* name) {
    pybind11::class_<T, Bases..., ViewHolder<T>> bound(scope, name);
    register_view_class(bound);
    return bound;
}

// The classes of the parts of elements (and of other parts): types, schedule types, source locations.
template <class T>
inline constexpr bool is_part_class_v =
    std::is_base_of_v<types::IType, T> || std::is_same_v<T, structured_control_flow::ScheduleType> ||
    std::is_same_v<T, DebugInfo>;

// Raises like check_view for an object handed out as a part of an element that is gone; objects that
// Python owns pass.
void check_part(pybind11::handle object);
// Gives an object handed out by reference the record of the view or part it was reached from, when it
// was reached from one; a container's type or the return type reached from a program is checked against
// the program's own table. False, as for tie_view, for an older part found again at a reused address.
bool tie_part(pybind11::handle object, pybind11::handle parent, const types::IType* type);

inline bool by_reference(pybind11::return_value_policy policy) {
    return policy == pybind11::return_value_policy::reference ||
           policy == pybind11::return_value_policy::reference_internal;
}

// The caster of every view class and part class: checks on the way in, ties on the way out. Parts are
// also values that Python copies and owns; only those handed out by reference are tied.
template <class T> class view_caster : public pybind11::detail::type_caster_base<T> {
    using Base = pybind11::detail::type_caster_base<T>;
    static constexpr bool is_view = is_view_class_v<T>;

public:
    bool load(pybind11::handle source, bool convert) {
        if (!Base::load(source, convert)) {
            return false;
        }
        if (this->value != nullptr) {
            is_view ? check_view(source) : check_part(source);
        }
        return true;
    }

    static pybind11::handle cast(const T& object, pybind11::return_value_policy policy,
                                 pybind11::handle parent) {
        if (is_view || by_reference(policy)) {
            return cast(&object, policy, parent);
        }
        return Base::cast(object, policy, parent);
    }

    static pybind11::handle cast(T&& object, pybind11::return_value_policy policy, pybind11::handle parent) {
        return Base::cast(std::move(object), policy, parent);
    }

    static pybind11::handle cast(const T* object, pybind11::return_value_policy policy,
                                 pybind11::handle parent) {
        if (object == nullptr || (!is_view && !by_reference(policy))) {
            return Base::cast(object, policy, parent);
        }
        std::shared_ptr<ProgramWatch> watch;
        if constexpr (is_view) {
            watch = watch_of(parent);
        }
        const auto tie = [&](pybind11::handle view) {
            if constexpr (is_view) {
                return tie_view(view, view_subject(*object), view_part(object), watch);
            } else {
                if constexpr (std::is_base_of_v<types::IType, T>) {
                    return tie_part(view, parent, object);
                } else {
                    return tie_part(view, parent, nullptr);
                }
            }
        };
        pybind11::handle view = Base::cast(object, policy, parent);
        if (view && !tie(view)) {
            detach_view(view);
            view.dec_ref();
            view = Base::cast(object, policy, parent);
            if (view && !tie(view)) {
                view.dec_ref();
                throw pybind11::cast_error("a view could not be tied to its program");
            }
        }
        return view;
    }
};

}  // namespace krel::python

PYBIND11_DECLARE_HOLDER_TYPE(T, krel::python::ViewHolder<T>, true)

namespace pybind11::detail {

template <class T>
class type_caster<T, std::enable_if_t<krel::python::is_view_class_v<T> || krel::python::is_part_class_v<T>>>
    : public krel::python::view_caster<T> {};

}  // namespace pybind11::detail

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
