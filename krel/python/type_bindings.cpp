// The value types of the IR as Python classes. Expressions cross as strings, read with the plain
// parser (no simplification) and printed with the default printer; the parts of a type (element and
// pointee types) are handed out as views that keep their owner alive.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/storage_type.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "krel/ir/types/type.h"
#include "krel/python/bindings.h"
#include "krel/python/enum_binding.h"
#include "krel/python/view_support.h"
#include "krel/symbolic/integer_expressions.h"
#include "krel/symbolic/symbolic.h"

namespace py = pybind11;

namespace krel::python {

namespace {

using symbolic::Expression;
using types::PrimitiveType;
using types::StorageType;

// Parsed in order, so the first bad string stops the call before anything is built.
std::vector<Expression> parse_type_expressions(const std::vector<std::string>& texts) {
    // The result has one expression per string, in the same order, and an empty list gives an
    // empty vector. Callers rely on the positions, since shape and strides are matched axis by
    // axis.
    std::vector<Expression> expressions;
    expressions.reserve(texts.size());
    for (const auto& text : texts) {
        expressions.push_back(symbolic::parse_integer_expression(text));
    }
    return expressions;
}

// The list is kept by hand: an enumerator reaches Python only through its row here, and the string
// is the name Python sees. IntegerEquality::Accepted lets members compare equal to plain integers,
// as for TaskletCode.
void bind_primitive_type(py::module_& m) {
    bind_enumeration<PrimitiveType>(
        m, "PrimitiveType",
        {
            {"Void", PrimitiveType::Void},           {"Bool", PrimitiveType::Bool},
            {"Int8", PrimitiveType::Int8},           {"Int16", PrimitiveType::Int16},
            {"Int32", PrimitiveType::Int32},         {"Int64", PrimitiveType::Int64},
            {"Int128", PrimitiveType::Int128},       {"UInt8", PrimitiveType::UInt8},
            {"UInt16", PrimitiveType::UInt16},       {"UInt32", PrimitiveType::UInt32},
            {"UInt64", PrimitiveType::UInt64},       {"UInt128", PrimitiveType::UInt128},
            {"Half", PrimitiveType::Half},           {"BFloat", PrimitiveType::BFloat},
            {"Float", PrimitiveType::Float},         {"Double", PrimitiveType::Double},
            {"X86_FP80", PrimitiveType::X86_FP80},   {"FP128", PrimitiveType::FP128},
            {"PPC_FP128", PrimitiveType::PPC_FP128},
        },
        IntegerEquality::Accepted);
}

// Python can build a StorageType from a name alone, or from a name and an allocation size given as
// an expression string. The argument count picks the overload, as neither has a default.
void bind_storage_type(py::module_& m) {
    py::class_<StorageType> storage_type(m, "StorageType");
    storage_type.def(py::init<std::string>(), py::arg("value"))
        .def(py::init([](std::string value, const std::string& allocation_size) {
                 // Python chooses only the name and the size; both allocation types are fixed to
                 // Unmanaged and the last expression is default-constructed. C++ leaves the order
                 // of evaluating these arguments open, which does no harm because the parser reads
                 // allocation_size and not the moved string.
                 return std::make_unique<StorageType>(
                     std::move(value), symbolic::parse_integer_expression(allocation_size),
                     types::AllocationType::Unmanaged, types::AllocationType::Unmanaged, Expression());
             }),
             py::arg("value"), py::arg("allocation_size"));
    // These are static methods, so Python calls them on the class, without an instance.
    storage_type.def_static("CPU_Stack", &StorageType::CPU_Stack)
        .def_static("CPU_Heap", &StorageType::CPU_Heap)
        .def_static("NV_Generic", &StorageType::NV_Generic)
        .def_static("NV_Global", &StorageType::NV_Global)
        .def_static("NV_Shared", &StorageType::NV_Shared)
        .def_static("NV_Constant", &StorageType::NV_Constant)
        .def_static("NV_Symbol", &StorageType::NV_Symbol)
        .def_static("AMD_Generic", &StorageType::AMD_Generic);
    // The getter returns a copy of the name. The representation shows the name alone, so two
    // storage types that differ only in allocation size print the same.
    storage_type.def_property_readonly("value", [](const StorageType& self) { return self.value(); })
        .def("__repr__",
             [](const StorageType& self) { return "<StorageType value='" + self.value() + "'>"; });
}

// IType must already be registered when this runs, because pybind11 refuses a class whose base it
// does not know. Both constructors take a Scalar, so an Array or a Pointer as element type ends in
// a TypeError.
void bind_tensor(py::module_& m) {
    using types::Scalar;
    using types::Tensor;
    py::class_<Tensor, types::IType> tensor(m, "Tensor");
    // The first overload serves calls without strides, the second those with them. Tensor(s, ["4",
    // "8"]) takes the first; Tensor(s, ["4", "8"], ["8", "1"]) takes the second with offset "0".
    // An offset cannot be given without strides.
    tensor
        .def(py::init([](const Scalar& element_type, const std::vector<std::string>& shape) {
                 return std::make_unique<Tensor>(element_type, parse_type_expressions(shape));
             }),
             py::arg("element_type"), py::arg("shape"))
        .def(py::init([](const Scalar& element_type, const std::vector<std::string>& shape,
                         const std::vector<std::string>& strides, const std::string& offset) {
                 // Separate statements fix the order of parsing: with several bad strings, the
                 // error reported is that of the shape, then the strides, then the offset. Written
                 // as constructor arguments, that order would be open.
                 auto parsed_shape = parse_type_expressions(shape);
                 auto parsed_strides = parse_type_expressions(strides);
                 auto parsed_offset = symbolic::parse_integer_expression(offset);
                 // The layout refuses strides that do not match the shape axis for axis.
                 return std::make_unique<Tensor>(element_type, parsed_shape, parsed_strides, parsed_offset);
             }),
             py::arg("element_type"), py::arg("shape"), py::arg("strides"), py::arg("offset") = "0");
    // The element type is a view that keeps the tensor alive. Shape and strides are new lists of
    // strings at each read, so changing such a list in Python does not change the tensor.
    tensor
        .def_property_readonly("element_type", &Tensor::element_type,
                               py::return_value_policy::reference_internal)
        .def_property_readonly("shape", [](const Tensor& self) { return expression_texts(self.shape()); })
        .def_property_readonly("strides", [](const Tensor& self) { return expression_texts(self.strides()); })
        .def_property_readonly("offset", [](const Tensor& self) { return self.offset()->__str__(); });
    // Both squeeze overloads share one name, so overload_cast has to pick the member by its
    // parameters. Calls are told apart by argument count. An axis of squeeze is unsigned:
    // squeeze(-1) raises a TypeError instead of counting from the end.
    tensor.def("total_elements", [](const Tensor& self) { return self.total_elements()->__str__(); })
        .def("total_size", [](const Tensor& self) { return self.total_size()->__str__(); })
        .def("newaxis", &Tensor::newaxis, py::arg("axis"))
        .def("flip", &Tensor::flip, py::arg("axis"))
        .def("unsqueeze", &Tensor::unsqueeze, py::arg("axis"))
        .def("squeeze", py::overload_cast<std::size_t>(&Tensor::squeeze, py::const_), py::arg("axis"))
        .def("squeeze", py::overload_cast<>(&Tensor::squeeze, py::const_))
        .def(
            "reshape",
            [](const Tensor& self, const std::vector<std::string>& new_shape) {
                // A string that does not parse raises here, before reshape is entered.
                return self.reshape(parse_type_expressions(new_shape));
            },
            py::arg("new_shape"))
        .def("is_contiguous", &Tensor::is_contiguous);
}

}  // namespace

// Registration order matters: Type has to come before Scalar, Array, Pointer, Structure and
// Tensor, which name it as their base, or importing the module fails. The enumeration and
// StorageType come first so that the signatures pybind11 generates for later constructors show
// their Python names.
void register_type_bindings(py::module_& m) {
    using types::Array;
    using types::IType;
    using types::Pointer;
    using types::Scalar;
    using types::Structure;

    bind_primitive_type(m);
    bind_storage_type(m);

    // No constructor is bound, so Python gets objects of this class only through its subclasses or
    // from bound functions. The members defined here are inherited by each of the type classes
    // below.
    py::class_<IType>(m, "Type")
        .def("print", &IType::print)
        .def("__repr__", &IType::print)
        .def_property_readonly("primitive_type", &IType::primitive_type);

    py::class_<Scalar, IType>(m, "Scalar").def(py::init<PrimitiveType>(), py::arg("primitive_type"));

    // Unlike a tensor, an array takes any bound type as its element, another array included. The
    // count goes in and comes out as text: an array made with "10" reports the string "10", not an
    // integer.
    py::class_<Array, IType>(m, "Array")
        .def(py::init([](const IType& element_type, const std::string& num_elements) {
                 return std::make_unique<Array>(element_type,
                                                symbolic::parse_integer_expression(num_elements));
             }),
             py::arg("element_type"), py::arg("num_elements"))
        .def_property_readonly("element_type", &Array::element_type,
                               py::return_value_policy::reference_internal)
        .def_property_readonly("num_elements",
                               [](const Array& self) { return self.num_elements()->__str__(); });

    py::class_<Pointer, IType>(m, "Pointer")
        .def(py::init<>())
        .def(py::init([](const IType& pointee_type) { return std::make_unique<Pointer>(pointee_type); }),
             py::arg("pointee_type"))
        .def(py::init([](const IType& pointee_type, const StorageType& storage_type) {
                 // Python names the pointee first, while the C++ constructor takes the storage
                 // type first and the pointee last. The two arguments between them are fixed here
                 // and cannot be set from Python.
                 return std::make_unique<Pointer>(storage_type, 0, "", pointee_type);
             }),
             py::arg("pointee_type"), py::arg("storage_type"))
        .def_property_readonly("pointee_type", &Pointer::pointee_type,
                               py::return_value_policy::reference_internal)
        .def("has_pointee_type", &Pointer::has_pointee_type);

    // Python can create a structure by name and read that name back; nothing else specific to
    // structures is bound here.
    py::class_<Structure, IType>(m, "Structure")
        .def(py::init<const std::string&>(), py::arg("name"))
        .def_property_readonly("name", [](const Structure& self) { return self.name(); });

    bind_tensor(m);
}

}  // namespace krel::python
