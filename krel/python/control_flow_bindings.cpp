// The structured control-flow tree as read-only Python views, one class per node class. Every node
// arrives as the class of its most-derived C++ class, so a sequence's children are Blocks, Fors,
// IfElses and so on. AssignmentBlock has no Python base: parameters that take a ControlFlowNode refuse
// it. Symbolic values are the default printer's texts.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/ir/structured/block.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/python/bindings.h"
#include "krel/python/view_support.h"

namespace py = pybind11;

namespace krel::python {

namespace {

namespace scf = structured_control_flow;

// Takes the common Element type, not ControlFlowNode, because AssignmentBlock's text needs the id
// as well.
std::string element_id_text(const Element& element) {
    return std::to_string(element.element_id());
}

void bind_sequence(py::module_& m) {
    using scf::ControlFlowNode;
    using scf::Sequence;
    // at and child run the same lookup and hand the index on as it is; __getitem__ tests the range
    // first. The index parameter is a std::size_t, so pybind11 refuses a negative Python number
    // with a TypeError: sequence[-1] does not count from the end.
    view_class<Sequence, ControlFlowNode>(m, "Sequence")
        .def_property_readonly(
            "size", [](const Sequence& self) { return self.size(); }, "Get the number of children")
        .def(
            "at",
            [](const Sequence& self, std::size_t index) -> const ControlFlowNode& { return self.at(index); },
            view_policy, py::arg("index"), "Get child and transition at index")
        .def(
            "child",
            [](const Sequence& self, std::size_t index) -> const ControlFlowNode& { return self.at(index); },
            view_policy, py::arg("index"), "Get child node at index")
        .def(
            "children",
            [](const Sequence& self) {
                // Pointers, not values: pybind11 applies the policy of the def to each pointer in
                // the list, so the elements are views of the tree's own nodes. The list itself is
                // a new Python object, and appending to it leaves the sequence unchanged.
                std::vector<const ControlFlowNode*> children;
                for (std::size_t index = 0; index < self.size(); ++index) {
                    children.push_back(&self.at(index));
                }
                return children;
            },
            view_policy, "Get all child nodes")
        .def(
            "index", [](const Sequence& self, const ControlFlowNode& child) { return self.index(child); },
            py::arg("child"), "Find the index of a child node")
        .def(
            "__len__", [](const Sequence& self) { return self.size(); }, "Get the number of children")
        .def(
            "__getitem__",
            [](const Sequence& self, std::size_t index) -> const ControlFlowNode& {
                // No __iter__ is defined here, so Python iterates by calling this with 0, 1, 2 and
                // so on until an IndexError comes. With three children, 0 to 2 return a node and 3
                // raises; with none, the first call raises and a loop body runs zero times.
                if (index >= self.size()) {
                    // Raised straight as the Python error: iterating a sequence ends here, which is no
                    // failure to log.
                    PyErr_SetString(PyExc_IndexError, "Sequence index out of range");
                    // error_already_set picks up the error that is pending in the interpreter, so
                    // PyErr_SetString has to run first; pybind11 hands the same IndexError back to
                    // Python.
                    throw py::error_already_set();
                }
                return self.at(index);
            },
            view_policy, py::arg("index"), "Get child node at index")
        .def("__repr__", [](const Sequence& self) {
            return "<Sequence children=" + std::to_string(self.size()) + " id=" + element_id_text(self) + ">";
        });
}

void bind_leaf_nodes(py::module_& m) {
    using scf::AssignmentBlock;
    using scf::Block;
    using scf::ControlFlowNode;

    // The graph is returned by reference and looked up as a DataFlowGraph when Python reads the
    // property, so that class has to be registered by then, though not necessarily before this
    // line.
    view_class<Block, ControlFlowNode>(m, "Block")
        .def_property_readonly(
            "dataflow", [](const Block& self) -> const data_flow::DataFlowGraph& { return self.dataflow(); },
            view_policy, "Get the dataflow graph")
        .def("__repr__", [](const Block& self) { return "<Block id=" + element_id_text(self) + ">"; });

    // No Python base, so none of the ControlFlowNode members but the id.
    auto assignment_block = view_class<AssignmentBlock>(m, "AssignmentBlock");
    def_element_members(assignment_block, false)
        .def_property_readonly(
            "assignments",
            [](const AssignmentBlock& self) {
                // Both sides are turned into text and copied, so the result is a new dict and
                // changing it does not reach the block. An assignment of 4 to N arrives as {'N':
                // '4'}. The map is unordered: callers must not read an order of the assignments
                // out of the dict.
                std::unordered_map<std::string, std::string> assignments;
                for (const auto& [symbol, expression] : self.assignments()) {
                    assignments.emplace(symbol->__str__(), expression->__str__());
                }
                return assignments;
            },
            "Get the symbol assignments as a dictionary")
        .def_property_readonly(
            "empty", [](const AssignmentBlock& self) { return self.empty(); },
            "Check if this transition has no assignments")
        .def_property_readonly(
            "size", [](const AssignmentBlock& self) { return self.size(); }, "Get the number of assignments")
        .def("__repr__", [](const AssignmentBlock& self) {
            // Shows the number of assignments, not their texts; those come from the assignments
            // property.
            return "<AssignmentBlock assignments=" + std::to_string(self.size()) +
                   " id=" + element_id_text(self) + ">";
        });
}

void bind_if_else(py::module_& m) {
    using scf::ControlFlowNode;
    using scf::IfElse;
    using scf::Sequence;
    // Each case is a pair of a sequence and the condition that guards it, so case(i) and
    // condition(i) with the same index belong together. The sequence is handed out as a view of
    // the tree, the condition as a printed text that does not follow a later change.
    view_class<IfElse, ControlFlowNode>(m, "IfElse")
        .def_property_readonly(
            "size", [](const IfElse& self) { return self.size(); }, "Get the number of cases")
        .def(
            "case",
            [](const IfElse& self, std::size_t index) -> const Sequence& { return self.at(index).first; },
            view_policy, py::arg("index"), "Get case sequence at index")
        .def(
            "condition",
            [](const IfElse& self, std::size_t index) { return self.at(index).second->__str__(); },
            py::arg("index"), "Get condition at index as string")
        .def(
            "cases",
            [](const IfElse& self) {
                // The address of the pair's first member is the case sequence itself, so the list
                // refers to the sequences of the tree and copies none of them.
                std::vector<const Sequence*> cases;
                for (std::size_t index = 0; index < self.size(); ++index) {
                    cases.push_back(&self.at(index).first);
                }
                return cases;
            },
            view_policy, "Get all case sequences")
        .def(
            "conditions",
            [](const IfElse& self) {
                // Walks the indices in the same order as cases does, so zip(node.cases(),
                // node.conditions()) pairs each sequence with its own condition. The texts become
                // new Python strings, which is why this method needs no view policy.
                std::vector<std::string> conditions;
                for (std::size_t index = 0; index < self.size(); ++index) {
                    conditions.push_back(self.at(index).second->__str__());
                }
                return conditions;
            },
            "Get all conditions as strings")
        .def_property_readonly(
            "is_complete", [](const IfElse& self) { return self.is_complete(); },
            "Check if all cases are covered")
        .def(
            "__len__", [](const IfElse& self) { return self.size(); }, "Get the number of cases")
        .def("__repr__", [](const IfElse& self) {
            // The flag goes through python_bool because std::to_string would print a bool as 1 or
            // 0.
            return "<IfElse cases=" + std::to_string(self.size()) +
                   " is_complete=" + python_bool(self.is_complete()) + " id=" + element_id_text(self) + ">";
        });
}

// The loop body and header shared by For, Map and Reduce.
void bind_structured_loop(py::module_& m) {
    using scf::ControlFlowNode;
    using scf::Sequence;
    using scf::StructuredLoop;
    // Has to be registered before For, Map and Reduce, which name it as their base: pybind11
    // refuses a class whose base is unknown. The four header properties print their expression at
    // the time of the read, so a kept string goes stale when the loop changes, while body is a
    // view of the loop's own sequence. For a loop that starts i at 0, indvar is 'i' and init is
    // '0'.
    view_class<StructuredLoop, ControlFlowNode>(m, "StructuredLoop")
        .def_property_readonly(
            "indvar", [](const StructuredLoop& self) { return self.indvar()->__str__(); },
            "Get the induction variable")
        .def_property_readonly(
            "init", [](const StructuredLoop& self) { return self.init()->__str__(); },
            "Get the initialization expression")
        .def_property_readonly(
            "update", [](const StructuredLoop& self) { return self.update()->__str__(); },
            "Get the update expression")
        .def_property_readonly(
            "condition", [](const StructuredLoop& self) { return self.condition()->__str__(); },
            "Get the loop condition")
        .def_property_readonly(
            "body", [](const StructuredLoop& self) -> const Sequence& { return self.root(); }, view_policy,
            "Get the loop body sequence")
        .def("__repr__", [](const StructuredLoop& self) {
            // For, Map and Reduce each define a __repr__ of their own, which Python finds before
            // this one.
            return "<StructuredLoop indvar='" + self.indvar()->__str__() + "' id=" + element_id_text(self) +
                   ">";
        });
}

// Map and Reduce show their schedule: the loop's own record, so a later change of it shows too.
template <class Loop> void bind_scheduled_loop(py::module_& m, const char* name) {
    // The name is kept as a bare pointer in the __repr__ lambda below, which lives as long as the
    // class. The argument must therefore be a string literal, as "Map" and "Reduce" are, and not
    // the buffer of a temporary string.
    view_class<Loop, scf::StructuredLoop>(m, name)
        .def_property_readonly(
            "schedule_type",
            [](const Loop& self) -> const scf::ScheduleType& { return self.schedule_type(); }, view_policy,
            "Get the scheduling strategy")
        .def("__repr__", [name](const Loop& self) {
            // The first piece is made a std::string because two character pointers cannot be
            // added; the rest of the chain then appends to it.
            return std::string("<") + name + " indvar='" + self.indvar()->__str__() + "' schedule='" +
                   self.schedule_type().value() + "' id=" + element_id_text(self) + ">";
        });
}

void bind_jumps(py::module_& m) {
    using scf::Break;
    using scf::Continue;
    using scf::ControlFlowNode;
    using scf::Return;
    using scf::Sequence;
    using scf::While;

    // While derives straight from ControlFlowNode, so isinstance(node, StructuredLoop) is false
    // for it and it has no indvar, init, update or condition here. Python code that wants all
    // loops has to test for both classes; body has the same name in both.
    view_class<While, ControlFlowNode>(m, "While")
        .def_property_readonly(
            "body", [](const While& self) -> const Sequence& { return self.root(); }, view_policy,
            "Get the loop body sequence")
        .def("__repr__", [](const While& self) { return "<While id=" + element_id_text(self) + ">"; });

    // Break and Continue add nothing but their text. They are still bound as classes of their own,
    // so that Python can tell the two apart with isinstance.
    view_class<Break, ControlFlowNode>(m, "Break").def("__repr__", [](const Break& self) {
        return "<Break id=" + element_id_text(self) + ">";
    });

    view_class<Continue, ControlFlowNode>(m, "Continue").def("__repr__", [](const Continue& self) {
        return "<Continue id=" + element_id_text(self) + ">";
    });

    // One property, data, serves both kinds of return: it holds the container's name or the
    // constant's text. Callers should ask is_data or is_constant before they look the text up as a
    // container.
    view_class<Return, ControlFlowNode>(m, "Return")
        .def_property_readonly(
            "data", [](const Return& self) { return self.data(); },
            "Get the data or constant value being returned")
        .def_property_readonly(
            "type", [](const Return& self) { return self.type(); }, view_policy, "Get the return type")
        .def_property_readonly(
            "is_data", [](const Return& self) { return self.is_data(); },
            "Check if returning a data container")
        .def_property_readonly(
            "is_constant", [](const Return& self) { return self.is_constant(); },
            "Check if returning a constant")
        .def("__repr__", [](const Return& self) {
            // is_constant is part of the text because data alone does not tell a container's name
            // from a constant.
            return "<Return data='" + self.data() + "' is_constant=" + python_bool(self.is_constant()) +
                   " id=" + element_id_text(self) + ">";
        });
}

}  // namespace

void register_control_flow_bindings(py::module_& m) {
    using scf::ControlFlowNode;

    // The base of all node classes below except AssignmentBlock, so it comes first: registering a
    // derived class before its base fails when the module is imported.
    auto node = view_class<ControlFlowNode>(m, "ControlFlowNode");
    def_element_members(node)
        .def_property_readonly(
            "parent", [](const ControlFlowNode& self) { return self.get_parent(); }, view_policy,
            "Get the parent node if any")
        .def("__repr__", [](const ControlFlowNode& self) {
            return "<ControlFlowNode id=" + element_id_text(self) + ">";
        });

    // Sequence comes before the classes whose members return one. pybind11 writes a method's
    // signature text when it is defined, and a class not yet registered would appear there under
    // its C++ name.
    bind_sequence(m);
    bind_leaf_nodes(m);
    bind_if_else(m);
    bind_structured_loop(m);
    // Adds only a text; the header and the body come from StructuredLoop, which
    // bind_structured_loop has registered just before.
    view_class<scf::For, scf::StructuredLoop>(m, "For").def("__repr__", [](const scf::For& self) {
        return "<For indvar='" + self.indvar()->__str__() + "' init=" + self.init()->__str__() +
               " condition=" + self.condition()->__str__() + " id=" + element_id_text(self) + ">";
    });
    // Stands here because the schedule_type property of Map and Reduce returns a ScheduleType,
    // whose class should be known when their signatures are written.
    register_schedule_type_bindings(m);
    bind_scheduled_loop<scf::Map>(m, "Map");
    bind_scheduled_loop<scf::Reduce>(m, "Reduce");
    // Needs ControlFlowNode as the base and Sequence for the body of While, both registered above.
    bind_jumps(m);
}

}  // namespace krel::python
