// The edges of a block's data-flow graph as read-only Python views, and the memlet types that their
// connectors decide. Memlet types compare with plain integers, as the stored numbering is theirs.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/ir/data_flow/data_flow_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/python/bindings.h"
#include "krel/python/enum_binding.h"
#include "krel/python/view_support.h"

namespace py = pybind11;

namespace krel::python {

namespace {

// An edge from node 4 to node 7 with id 9 and only a destination connector "_in" gives <Memlet
// src=4 dst=7 dst_conn='_in' id=9>.
std::string memlet_repr(const data_flow::Memlet& memlet) {
    std::string text = "<Memlet src=" + std::to_string(memlet.src().element_id()) +
                       " dst=" + std::to_string(memlet.dst().element_id());
    // An empty connector name is left out altogether, so the text never shows src_conn=''.
    if (!memlet.src_conn().empty()) {
        text += " src_conn='" + memlet.src_conn() + "'";
    }
    if (!memlet.dst_conn().empty()) {
        text += " dst_conn='" + memlet.dst_conn() + "'";
    }
    return text + " id=" + std::to_string(memlet.element_id()) + ">";
}

}  // namespace

// The enumeration is bound before the class because pybind11 writes signatures while it defines a
// property: a type registered by then appears under its Python name.
void register_memlet_bindings(py::module_& m) {
    using data_flow::DataFlowNode;
    using data_flow::Memlet;
    using data_flow::MemletType;

    bind_enumeration<MemletType>(m, "MemletType",
                                 {
                                     {"Computational", MemletType::Computational},
                                     {"Reference", MemletType::Reference},
                                     {"Dereference_Src", MemletType::Dereference_Src},
                                     {"Dereference_Dst", MemletType::Dereference_Dst},
                                 },
                                 IntegerEquality::Accepted);

    auto memlet = view_class<Memlet>(m, "Memlet");
    // The lambdas for src, dst and base_type spell out their reference return types because a
    // deduced return type would be a value, not the program's own object. The connector lambdas
    // leave it to deduction and so hand out separate strings.
    def_element_members(memlet)
        .def_property_readonly(
            "type", [](const Memlet& self) { return self.type(); }, "Get the memlet type")
        .def_property_readonly(
            "src", [](const Memlet& self) -> const DataFlowNode& { return self.src(); }, view_policy,
            "Get the source data flow node")
        .def_property_readonly(
            "dst", [](const Memlet& self) -> const DataFlowNode& { return self.dst(); }, view_policy,
            "Get the destination data flow node")
        .def_property_readonly(
            "src_conn", [](const Memlet& self) { return self.src_conn(); }, "Get the source connector name")
        .def_property_readonly(
            "dst_conn", [](const Memlet& self) { return self.dst_conn(); },
            "Get the destination connector name")
        .def_property_readonly(
            "subset", [](const Memlet& self) { return expression_texts(self.subset()); },
            "Get the data access subset as string expressions")
        .def_property_readonly(
            "base_type", [](const Memlet& self) -> const types::IType& { return self.base_type(); },
            view_policy, "Get the base type of the data")
        .def("__repr__", &memlet_repr);
}

}  // namespace krel::python
