// The nodes of a block's data-flow graph as read-only Python views. A node arrives as the class of its
// most-derived C++ class when that class is bound, else as the class it was handed out as: library
// nodes, whose own classes are not bound, are LibraryNode or DataFlowNode objects.
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/python/bindings.h"
#include "krel/python/view_support.h"

namespace py = pybind11;

namespace krel::python {

void register_data_flow_node_bindings(py::module_& m) {
    using data_flow::AccessNode;
    using data_flow::ConstantNode;
    using data_flow::DataFlowNode;

    // Registered first because AccessNode names it as its base, and ConstantNode in turn names
    // AccessNode: pybind11 refuses a class whose base it does not know.
    auto node = view_class<DataFlowNode>(m, "DataFlowNode");
    def_element_members(node)
        .def_property_readonly(
            "side_effect", [](const DataFlowNode& self) { return self.side_effect(); },
            "Check if this node has side effects")
        .def("__repr__", [](const DataFlowNode& self) {
            return "<DataFlowNode id=" + std::to_string(self.element_id()) + ">";
        });

    // side_effect is defined again here, so Python finds this property, with its own help text,
    // before the one of DataFlowNode.
    view_class<AccessNode, DataFlowNode>(m, "AccessNode")
        .def_property_readonly(
            "data", [](const AccessNode& self) { return self.data(); }, "Get the name of the data container")
        .def_property_readonly(
            "side_effect", [](const AccessNode& self) { return self.side_effect(); },
            "Check if this node has side effects (writes)")
        .def("__repr__", [](const AccessNode& self) {
            return "<AccessNode data='" + self.data() + "' id=" + std::to_string(self.element_id()) + ">";
        });

    // A constant is an AccessNode too, so isinstance(node, AccessNode) holds for it and the
    // inherited data gives the constant's text, not a container's name. Python code that looks
    // containers up by data has to sort out ConstantNode first. The lambda for type names its
    // reference return type because a lambda without one returns by value, which would ask for a
    // copy of the type.
    view_class<ConstantNode, AccessNode>(m, "ConstantNode")
        .def_property_readonly(
            "type", [](const ConstantNode& self) -> const types::IType& { return self.type(); }, view_policy,
            "Get the type of the constant")
        .def("__repr__", [](const ConstantNode& self) {
            return "<ConstantNode value='" + self.data() + "' id=" + std::to_string(self.element_id()) + ">";
        });
}

void register_code_node_bindings(py::module_& m) {
    using data_flow::CodeNode;
    using data_flow::DataFlowNode;
    using data_flow::LibraryNode;
    using data_flow::Tasklet;

    // The connector names are copied into new Python objects, so changing a returned list does not
    // rename a connector. The index of input and output is unsigned: a negative number is refused
    // with a TypeError.
    view_class<CodeNode, DataFlowNode>(m, "CodeNode")
        .def_property_readonly(
            "inputs", [](const CodeNode& self) { return self.inputs(); }, "Get the input connector names")
        .def_property_readonly(
            "outputs", [](const CodeNode& self) { return self.outputs(); }, "Get the output connector names")
        .def(
            "input", [](const CodeNode& self, std::size_t index) { return self.input(index); },
            py::arg("index"), "Get input connector name at index")
        .def(
            "output", [](const CodeNode& self, std::size_t index) { return self.output(index); },
            py::arg("index"), "Get output connector name at index")
        .def("__repr__", [](const CodeNode& self) {
            return "<CodeNode id=" + std::to_string(self.element_id()) +
                   " inputs=" + quoted_name_list(self.inputs()) +
                   " outputs=" + quoted_name_list(self.outputs()) + ">";
        });

    // code is converted to the Python enumeration when it is read, so TaskletCode has to be
    // registered by then.
    view_class<Tasklet, CodeNode>(m, "Tasklet")
        .def_property_readonly(
            "code", [](const Tasklet& self) { return self.code(); }, "Get the tasklet operation code")
        .def("__repr__", [](const Tasklet& self) {
            // The cast makes the text show the code's number; the code property gives the
            // enumeration value.
            return "<Tasklet code=" + std::to_string(static_cast<unsigned>(self.code())) +
                   " id=" + std::to_string(self.element_id()) + ">";
        });

    // code is a string here but an enumeration value on Tasklet, so Python code that handles both
    // kinds of CodeNode must check the class before it compares codes.
    view_class<LibraryNode, CodeNode>(m, "LibraryNode")
        .def_property_readonly(
            "code", [](const LibraryNode& self) { return self.code().value(); },
            "Get the library node operation code")
        .def_property_readonly(
            "implementation_type", [](const LibraryNode& self) { return self.implementation_type().value(); },
            "Get the implementation type")
        .def_property_readonly(
            "side_effect", [](const LibraryNode& self) { return self.side_effect(); },
            "Check if this node has side effects")
        .def("__repr__", [](const LibraryNode& self) {
            // Quotes the code because it is a text, unlike the bare number in a tasklet's text.
            return "<LibraryNode code='" + self.code().value() + "' id=" + std::to_string(self.element_id()) +
                   ">";
        });
}

}  // namespace krel::python
