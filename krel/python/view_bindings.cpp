// The checks behind every view class (view_support.h): where a view's record lives in its Python object,
// which program a newly handed-out view belongs to, and how an older view that lost its element gives up
// the address to a new one.
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <pybind11/pybind11.h>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/traced_exception.h"
#include "krel/python/bindings.h"
#include "krel/python/py_analysis_manager.h"
#include "krel/python/py_structured_krel.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/python/py_transformations.h"
#include "krel/python/view_support.h"
#include "krel/transformations/transformation.h"

namespace py = pybind11;

namespace krel::python {

namespace {

// The Python classes of views, by their type objects: a test asked of every object a view is reached
// from, so it compares addresses rather than hashing type names.
std::unordered_set<const PyTypeObject*>& view_class_types() {
    static std::unordered_set<const PyTypeObject*> types;
    return types;
}

bool is_view_object(py::handle object) {
    return view_class_types().count(Py_TYPE(object.ptr())) != 0;
}

py::detail::value_and_holder view_value_and_holder(py::handle view) {
    return reinterpret_cast<py::detail::instance*>(view.ptr())->get_value_and_holder();
}

// The records of the parts handed out from views, by Python object. An entry goes when its object dies
// (a weak reference's callback), so that a new object at the same address starts without one.
std::unordered_map<PyObject*, ViewRecord>& part_records() {
    static std::unordered_map<PyObject*, ViewRecord> records;
    return records;
}

void forget_part_on_death(py::handle object) {
    PyObject* key = object.ptr();
    py::cpp_function forget([key](py::handle weak) {
        part_records().erase(key);
        weak.dec_ref();
    });
    // The weak reference lives until its callback, which releases it.
    py::weakref(object, forget).release();
}

// The record of the view or part an object was reached from, null when it was reached from neither.
const ViewRecord* record_of_origin(py::handle parent) {
    if (!parent) {
        return nullptr;
    }
    if (is_view_object(parent)) {
        return &view_record(parent);
    }
    const auto found = part_records().find(parent.ptr());
    return found == part_records().end() ? nullptr : &found->second;
}

// The record of a type that the program's function owns, when it is one.
std::optional<ViewRecord> function_type_record(PyStructuredKREL& program, const types::IType& type) {
    if (&program.krel().return_type() == &type) {
        return ViewRecord::function_type(program.watch(), type, "");
    }
    for (const auto& [name, container_type] : program.krel().containers()) {
        if (&container_type == &type) {
            return ViewRecord::function_type(program.watch(), type, name);
        }
    }
    return std::nullopt;
}

// The watch of an analysis handle of class Handle, when the object is one.
template <class Handle> std::shared_ptr<ProgramWatch> handle_watch(py::handle object) {
    if (!py::isinstance<Handle>(object)) {
        return nullptr;
    }
    return object.cast<Handle&>().owner().watch();
}

}  // namespace

void register_view_class(py::handle type) {
    view_class_types().insert(reinterpret_cast<const PyTypeObject*>(type.ptr()));
}

const Element& view_subject(const Element& element) {
    return element;
}

const Element& view_subject(const data_flow::DataFlowGraph& graph) {
    const Element* block = graph.get_parent();
    if (block == nullptr) {
        throw Traced<std::logic_error>(
            "DataFlowGraph: a graph outside any block has no program to view it in");
    }
    return *block;
}

ViewRecord& view_record(py::handle view) {
    return view_value_and_holder(view).holder<ViewSlot>().record;
}

void check_view(py::handle view) {
    const ViewRecord& record = view_record(view);
    if (!record.is_valid()) {
        throw Traced<std::runtime_error>(record.stale_message());
    }
}

std::shared_ptr<ProgramWatch> watch_of(py::handle parent) {
    if (parent && is_view_object(parent)) {
        return view_record(parent).watch();
    }
    if (py::isinstance<PyStructuredKREL>(parent)) {
        return parent.cast<PyStructuredKREL&>().watch();
    }
    if (py::isinstance<PyStructuredKRELBuilder>(parent)) {
        return parent.cast<PyStructuredKRELBuilder&>().watch();
    }
    if (py::isinstance<PyAnalysisManager>(parent)) {
        return parent.cast<PyAnalysisManager&>().watch();
    }
    for (auto watch : {handle_watch<PyLoopAnalysis>(parent), handle_watch<PyArgumentsAnalysis>(parent)}) {
        if (watch) {
            return watch;
        }
    }
    // The loops a transformation made from Python hands out belong to the program of its nodes.
    if (py::isinstance<transformations::Transformation>(parent)) {
        const TransformationNodes* nodes =
            python_nodes(parent.cast<const transformations::Transformation&>());
        if (nodes != nullptr && nodes->watch()) {
            return nodes->watch();
        }
    }
    throw Traced<std::logic_error>("a view is handed out from an object that belongs to no program");
}

bool tie_view(py::handle view, const Element& subject, const char* part,
              const std::shared_ptr<ProgramWatch>& watch) {
    ViewRecord& record = view_record(view);
    if (!record.is_tied()) {
        record = ViewRecord(watch, subject, part);
        return true;
    }
    return record.watch() == watch && record.address() == &subject && record.is_valid();
}

void check_part(py::handle object) {
    const auto found = part_records().find(object.ptr());
    if (found != part_records().end() && !found->second.is_valid()) {
        throw Traced<std::runtime_error>(found->second.stale_message());
    }
}

bool tie_part(py::handle object, py::handle parent, const types::IType* type) {
    auto& records = part_records();
    const auto found = records.find(object.ptr());
    if (found != records.end()) {
        // Found again: still the part of a live element, or an older part whose element has gone.
        return found->second.is_valid();
    }
    std::optional<ViewRecord> record;
    if (const ViewRecord* origin = record_of_origin(parent)) {
        record = *origin;
    } else if (type != nullptr && parent && py::isinstance<PyStructuredKREL>(parent)) {
        record = function_type_record(parent.cast<PyStructuredKREL&>(), *type);
    }
    if (record) {
        records.emplace(object.ptr(), std::move(*record));
        forget_part_on_death(object);
    }
    return true;
}

void detach_view(py::handle view) {
    auto* instance = reinterpret_cast<py::detail::instance*>(view.ptr());
    // The registry is keyed by type as well: the record of the object's own class.
    const py::detail::type_info* type = py::detail::get_type_info(Py_TYPE(view.ptr()));
    py::detail::value_and_holder value_and_holder = instance->get_value_and_holder(type);
    if (value_and_holder.instance_registered()) {
        py::detail::deregister_instance(instance, value_and_holder.value_ptr(), value_and_holder.type);
        value_and_holder.set_instance_registered(false);
    }
}

}  // namespace krel::python
