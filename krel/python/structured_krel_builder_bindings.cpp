// The Python class StructuredKRELBuilder. Lifetimes are tied so that no node object can outlive the IR
// it points into: every node or block handed out keeps the builder alive; a builder over an existing
// program keeps that program alive; and the program returned by move is kept alive by the builder, so
// nodes obtained before the move stay valid while either the builder or a node exists. The emptied
// builder refuses every further call.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/python/bindings.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/python/view_support.h"

namespace py = pybind11;

namespace krel::python {

namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using Builder = PyStructuredKRELBuilder;

// The debug_info parameter that every statement- or node-adding method ends with.
py::arg_v debug_info_arg() {
    // pybind11 turns a default value into a Python object while the method is being defined, so
    // DebugInfo has to be registered before any of these bindings run, or the import fails. The
    // parameter stays last so that a call can simply leave it out.
    return py::arg("debug_info") = DebugInfo();
}

// Conversions of the parameters whose default is None: the binding layer hands on a null pointer.
const types::IType* optional_type(const py::object& type) {
    // The pointer refers to the C++ object inside the Python one and is borrowed: it is good for
    // the call that received the argument, not longer. Casting to a reference keeps null for None
    // alone; any other object yields an address or fails in the cast.
    return type.is_none() ? nullptr : &cast_argument<const types::IType&>(type);
}

// None of these methods passes view_policy, since no node or block is handed out here. A builder
// created from a name alone can still be given its return type through set_return_type.
void bind_declarations(py::class_<Builder>& builder) {
    builder
        .def("add_metadata", &Builder::add_metadata, py::arg("key"), py::arg("value"),
             "Add metadata to the KREL")
        .def("remove_metadata", &Builder::remove_metadata, py::arg("key"), "Remove metadata from the KREL")
        .def("has_metadata", &Builder::has_metadata, py::arg("key"),
             "True iff the key exists in the metadata of the KREL")
        .def("get_metadata", &Builder::get_metadata, py::arg("key"),
             "Gets the metadata value corresponding to the provided key in the KREL")
        .def("metadata", &Builder::metadata, "Returns all the metadata")
        .def("add_container", &Builder::add_container, py::arg("name"), py::arg("type"),
             py::arg("is_argument") = false, "Add a container to the KREL")
        .def("exists", &Builder::exists, py::arg("name"), "Check if a container exists in the KREL")
        .def("set_return_type", &Builder::set_return_type, py::arg("type"), "Set the return type of the KREL")
        .def("find_new_name", &Builder::find_new_name, py::arg("prefix") = "tmp_",
             "Find a new unique name in the KREL with the given prefix")
        .def("add_assumption_lb", &Builder::add_assumption_lb, py::arg("symbol"), py::arg("bound"),
             "Add a lower bound assumption for a symbolic variable")
        .def("add_assumption_ub", &Builder::add_assumption_ub, py::arg("symbol"), py::arg("bound"),
             "Add an upper bound assumption for a symbolic variable")
        .def("add_assumption_const", &Builder::add_assumption_const, py::arg("symbol"), py::arg("constant"),
             "Add a constancy assumption for a symbolic variable");
}

// The begin and end calls must nest like brackets: the end methods name no construct, so which one
// is closed follows from the order of the calls. begin_else belongs between begin_if and end_if
// and, unlike the other begin methods, is bound without a view.
void bind_control_flow(py::class_<Builder>& builder) {
    // A method that returns a node needs view_policy. Under pybind11's default policy a returned
    // pointer would be owned, and later deleted, by Python, and a returned reference would be
    // copied, so that changes to it would miss the IR. In begin_map and begin_reduce schedule_type
    // stands before debug_info, so a caller who passes the latter by position has to fill both.
    builder
        .def("add_return", &Builder::add_return, py::arg("data"), debug_info_arg(),
             "Add a return statement to the KREL")
        .def("add_constant_return", &Builder::add_constant_return, py::arg("value"), py::arg("type"),
             debug_info_arg(), "Add a constant return statement to the KREL")
        .def("add_assignment", &Builder::add_assignment, py::arg("target"), py::arg("value"),
             debug_info_arg(), "Add an assignment to the KREL")
        .def("begin_if", &Builder::begin_if, view_policy, py::arg("condition"), debug_info_arg())
        .def("begin_else", &Builder::begin_else, debug_info_arg())
        .def("end_if", &Builder::end_if)
        .def("begin_while", &Builder::begin_while, view_policy, debug_info_arg())
        .def("add_break", &Builder::add_break, debug_info_arg())
        .def("add_continue", &Builder::add_continue, debug_info_arg())
        .def("end_while", &Builder::end_while)
        .def("begin_for", &Builder::begin_for, view_policy, py::arg("var"), py::arg("start"), py::arg("end"),
             py::arg("step"), debug_info_arg())
        .def("end_for", &Builder::end_for)
        .def("begin_map", &Builder::begin_map, view_policy, py::arg("var"), py::arg("start"), py::arg("end"),
             py::arg("step"), py::arg("schedule_type") = py::none(), debug_info_arg())
        .def("end_map", &Builder::end_map)
        .def("begin_reduce", &Builder::begin_reduce, view_policy, py::arg("var"), py::arg("start"),
             py::arg("end"), py::arg("step"), py::arg("reductions"), py::arg("schedule_type") = py::none(),
             debug_info_arg())
        .def("end_reduce", &Builder::end_reduce)
        .def("add_assignments", &Builder::add_assignments, py::arg("lhs"), py::arg("rhs"), debug_info_arg())
        .def("add_empty_assignments", &Builder::add_empty_assignments, debug_info_arg());
}

void bind_blas(py::class_<Builder>& builder) {
    // Despite its name this is an empty list, not Python's None, which would not convert to a
    // vector of strings. The default list is converted to a new vector at each call, so one call
    // cannot change it for the next.
    const std::vector<std::string> none;
    // The scalars and m, n and k must be given, while the transposition flags, subsets and leading
    // dimensions may be left out. The defaults form an unbroken tail, so passing lda by position
    // means writing both flags and all three subsets first.
    builder.def("add_gemm", &Builder::add_gemm, py::arg("A"), py::arg("B"), py::arg("C"), py::arg("alpha"),
                py::arg("beta"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("trans_a") = false,
                py::arg("trans_b") = false, py::arg("a_subset") = none, py::arg("b_subset") = none,
                py::arg("c_subset") = none, py::arg("lda") = "", py::arg("ldb") = "", py::arg("ldc") = "",
                debug_info_arg());
    // Unlike the leading dimensions of add_gemm, the increments have no default: a caller with
    // contiguous vectors still has to write them out.
    builder.def("add_dot", &Builder::add_dot, py::arg("X"), py::arg("Y"), py::arg("result"), py::arg("n"),
                py::arg("incx"), py::arg("incy"), py::arg("x_subset") = none, py::arg("y_subset") = none,
                debug_info_arg());
}

// A list of Tensor objects, every element converted before the method checks or adds anything; None
// is refused as the binding layer refuses it for a single argument.
std::vector<const types::Tensor*> tensor_list(const py::list& types, const char* method,
                                              const char* what = "an input type") {
    // The pointers are borrowed from the objects in the Python list, so the vector is meant for
    // the running call and must not be stored beyond it. The order of the list is kept, and an
    // empty list gives an empty vector, not an error.
    std::vector<const types::Tensor*> tensors;
    tensors.reserve(types.size());
    for (const py::handle entry : types) {
        if (entry.is_none()) {
            // A parameter of type std::vector<const types::Tensor*> would let pybind11 turn a None
            // element into a null pointer. Here a list [t, None] given to add_einsum converts t
            // and then raises TypeError with "add_einsum: an input type is None".
            throw py::type_error(std::string(method) + ": " + what + " is None");
        }
        tensors.push_back(&cast_argument<const types::Tensor&>(entry));
    }
    return tensors;
}

// The element-wise, activation, layer, cast, copy, shape, fill and arange adders, in this order.
void bind_tensor(py::class_<Builder>& builder) {
    // pybind11 checks that the number of py::arg entries matches the parameters, but not their
    // order. Two swapped names would still compile and send keyword arguments to the wrong
    // parameter, so each list has to follow the C++ declaration. The names are also what Python
    // callers write, so renaming one breaks their keyword calls.
    builder.def("add_elementwise_op", &Builder::add_elementwise_op, py::arg("op_type"), py::arg("A"),
                py::arg("A_type"), py::arg("B"), py::arg("B_type"), py::arg("C"), py::arg("C_type"),
                debug_info_arg());
    // A lambda replaces the method pointer so that the type list can go through tensor_list. As a
    // py::list parameter, input_types accepts a real Python list only; a tuple is refused before
    // the lambda runs, whereas inputs may be a list or a tuple of strings.
    builder.def(
        "add_elementwise_tasklet_op",
        [](Builder& self, df::TaskletCode tasklet_code, const std::vector<std::string>& inputs,
           const py::list& input_types, const std::string& output, const types::Tensor& output_type,
           const DebugInfo& debug_info) {
            self.add_elementwise_tasklet_op(tasklet_code, inputs,
                                            tensor_list(input_types, "add_elementwise_tasklet_op"), output,
                                            output_type, debug_info);
        },
        py::arg("tasklet_code"), py::arg("inputs"), py::arg("input_types"), py::arg("output"),
        py::arg("output_type"), debug_info_arg());
    builder.def("add_elementwise_cmath_op", &Builder::add_elementwise_cmath_op, py::arg("func"), py::arg("A"),
                py::arg("A_type"), py::arg("B"), py::arg("B_type"), py::arg("C"), py::arg("C_type"),
                debug_info_arg());
    // The result is called C as in the binary form, so a keyword caller drops B and B_type and
    // keeps the other names.
    builder.def("add_elementwise_unary_op", &Builder::add_elementwise_unary_op, py::arg("op_type"),
                py::arg("A"), py::arg("A_type"), py::arg("C"), py::arg("C_type"), debug_info_arg());
    builder.def("add_elementwise_unary_cmath_op", &Builder::add_elementwise_unary_cmath_op, py::arg("func"),
                py::arg("A"), py::arg("A_type"), py::arg("C"), py::arg("C_type"), debug_info_arg());
    builder.def("add_relu", &Builder::add_relu, py::arg("X"), py::arg("X_type"), py::arg("Y"),
                py::arg("Y_type"), debug_info_arg());
    // tanh_approx precedes debug_info, so the fifth positional argument differs from add_relu,
    // where that place holds the debug information.
    builder.def("add_gelu", &Builder::add_gelu, py::arg("X"), py::arg("X_type"), py::arg("Y"),
                py::arg("Y_type"), py::arg("tanh_approx") = false, debug_info_arg());
    // The whole geometry is required, group included; no default is supplied for strides, pads or
    // dilations.
    builder.def("add_conv", &Builder::add_conv, py::arg("X"), py::arg("X_type"), py::arg("W"),
                py::arg("W_type"), py::arg("Y"), py::arg("Y_type"), py::arg("shape"), py::arg("kernel_shape"),
                py::arg("strides"), py::arg("pads"), py::arg("dilations"), py::arg("output_channels"),
                py::arg("group"), debug_info_arg());
    // B and B_type take the seventh and eighth place and push shape from seventh, as in add_conv,
    // to ninth. A positional call therefore cannot be switched between the two methods by adding
    // or dropping the bias at the end.
    builder.def("add_conv_with_bias", &Builder::add_conv_with_bias, py::arg("X"), py::arg("X_type"),
                py::arg("W"), py::arg("W_type"), py::arg("Y"), py::arg("Y_type"), py::arg("B"),
                py::arg("B_type"), py::arg("shape"), py::arg("kernel_shape"), py::arg("strides"),
                py::arg("pads"), py::arg("dilations"), py::arg("output_channels"), py::arg("group"),
                debug_info_arg());
    // epsilon comes with a type of its own, in the same name-and-type pairing as the tensors;
    // add_layernorm_with_bias does the same.
    builder.def("add_batchnorm_with_bias", &Builder::add_batchnorm_with_bias, py::arg("Batch"),
                py::arg("Batch_type"), py::arg("Var"), py::arg("Var_type"), py::arg("E"), py::arg("E_type"),
                py::arg("Gamma"), py::arg("Gamma_type"), py::arg("Beta"), py::arg("Beta_type"),
                py::arg("epsilon"), py::arg("epsilon_type"), py::arg("B_out"), py::arg("B_out_type"),
                debug_info_arg());
    builder.def("add_layernorm_with_bias", &Builder::add_layernorm_with_bias, py::arg("X"), py::arg("X_type"),
                py::arg("Gamma"), py::arg("Gamma_type"), py::arg("Beta"), py::arg("Beta_type"),
                py::arg("epsilon"), py::arg("epsilon_type"), py::arg("Y_out"), py::arg("Y_out_type"),
                py::arg("num_normalized_dims"), debug_info_arg());
    // The window arguments are those of add_conv, without weights, output_channels and group.
    // mode_type comes first and selects the kind of pooling, so one method covers them.
    builder.def("add_pooling", &Builder::add_pooling, py::arg("mode_type"), py::arg("X"), py::arg("X_type"),
                py::arg("Y"), py::arg("Y_type"), py::arg("shape"), py::arg("kernel_shape"),
                py::arg("strides"), py::arg("pads"), py::arg("dilations"), debug_info_arg());
    builder.def("add_upsample_bilinear2d", &Builder::add_upsample_bilinear2d, py::arg("X"), py::arg("X_type"),
                py::arg("Y"), py::arg("Y_type"), py::arg("input_shape"), py::arg("output_shape"),
                py::arg("align_corners"), py::arg("scale_factors"), debug_info_arg());
    // There is no separate argument for the wanted element type: the conversion is described by
    // A_type against C_type alone.
    builder.def("add_cast_op", &Builder::add_cast_op, py::arg("A"), py::arg("A_type"), py::arg("C"),
                py::arg("C_type"), debug_info_arg());
    builder.def("add_copy_op", &Builder::add_copy_op, py::arg("X"), py::arg("X_type"), py::arg("Y"),
                py::arg("Y_type"), debug_info_arg());
    builder.def("add_conditional_copy_op", &Builder::add_conditional_copy_op, py::arg("Mask"),
                py::arg("Mask_type"), py::arg("X1"), py::arg("X1_type"), py::arg("X2"), py::arg("X2_type"),
                py::arg("Y"), py::arg("Y_type"), debug_info_arg());
    builder.def(
        "add_concat_op",
        [](Builder& self, const std::vector<std::string>& tensors, const py::list& tensor_types,
           const std::string& result, const types::Tensor& result_type, std::int64_t dim,
           const DebugInfo& debug_info) {
            // The third argument replaces the helper's default wording, so a None in tensor_types
            // is reported as "add_concat_op: a tensor type is None".
            self.add_concat_op(tensors, tensor_list(tensor_types, "add_concat_op", "a tensor type"), result,
                               result_type, dim, debug_info);
        },
        py::arg("tensors"), py::arg("tensor_types"), py::arg("result"), py::arg("result_type"),
        py::arg("dim"), debug_info_arg());
    builder.def(
        "add_index_op",
        [](Builder& self, const std::string& x, const types::Tensor& x_type,
           const std::vector<std::string>& indices, const py::list& index_types, const std::string& y,
           const types::Tensor& y_type, std::int64_t dim_offset, const DebugInfo& debug_info) {
            // Only index_types needs the explicit None test: x_type and y_type are reference
            // parameters, for which pybind11 itself refuses None.
            self.add_index_op(x, x_type, indices, tensor_list(index_types, "add_index_op"), y, y_type,
                              dim_offset, debug_info);
        },
        py::arg("X"), py::arg("X_type"), py::arg("indices"), py::arg("index_types"), py::arg("Y"),
        py::arg("Y_type"), py::arg("dim_offset"), debug_info_arg());
    builder.def("add_slice_op", &Builder::add_slice_op, py::arg("X"), py::arg("X_type"), py::arg("Y"),
                py::arg("Y_type"), py::arg("dim"), py::arg("start"), py::arg("end"), py::arg("step"),
                debug_info_arg());
    builder.def("add_reduce_op", &Builder::add_reduce_op, py::arg("op_type"), py::arg("input"),
                py::arg("input_type"), py::arg("output"), py::arg("output_type"), py::arg("axes"),
                py::arg("keepdims"), debug_info_arg());
    builder.def("add_broadcast_op", &Builder::add_broadcast_op, py::arg("X"), py::arg("X_type"), py::arg("Y"),
                py::arg("Y_type"), py::arg("input_shape"), py::arg("output_shape"), debug_info_arg());
    builder.def("add_matmul_op", &Builder::add_matmul_op, py::arg("A"), py::arg("A_type"), py::arg("B"),
                py::arg("B_type"), py::arg("Y"), py::arg("Y_type"), debug_info_arg());
    builder.def("add_fill_op", &Builder::add_fill_op, py::arg("X"), py::arg("X_type"), py::arg("Y"),
                py::arg("Y_type"), debug_info_arg());
    // start, end and step each carry a type, just as out does. step has no default, so even a
    // range that counts by one has to name it.
    builder.def("add_arange", &Builder::add_arange, py::arg("start"), py::arg("start_type"), py::arg("end"),
                py::arg("end_type"), py::arg("step"), py::arg("step_type"), py::arg("out"),
                py::arg("out_type"), debug_info_arg());
    // in_indices is nested so that each operand can have an index list of its own: a matrix
    // product could pair out_indices ["i", "j"] with in_indices [["i", "k"], ["k", "j"]].
    builder.def(
        "add_einsum",
        [](Builder& self, const std::vector<std::string>& inputs, const std::string& output,
           const std::vector<Builder::EinsumDim>& dims, const std::vector<std::string>& out_indices,
           const std::vector<std::vector<std::string>>& in_indices, const py::list& input_types,
           const types::Tensor& output_type, const DebugInfo& debug_info) {
            self.add_einsum(inputs, output, dims, out_indices, in_indices,
                            tensor_list(input_types, "add_einsum"), output_type, debug_info);
        },
        py::arg("inputs"), py::arg("output"), py::arg("dims"), py::arg("out_indices"), py::arg("in_indices"),
        py::arg("input_types"), py::arg("output_type"), debug_info_arg());
}

void bind_data_flow(py::class_<Builder>& builder) {
    // The usual order is add_block, then the nodes inside that block, then the memlets between
    // them, because each step takes the views returned by the one before. The methods with a block
    // parameter add to that block, while add_malloc_block, add_memcpy_block and add_free_block
    // take container names instead and are bound without a view.
    builder.def("add_block", &Builder::add_block, view_policy, debug_info_arg())
        .def("add_access", &Builder::add_access, view_policy, py::arg("block"), py::arg("name"),
             debug_info_arg())
        .def("add_constant", &Builder::add_constant, view_policy, py::arg("block"), py::arg("value"),
             py::arg("type"), debug_info_arg())
        .def("add_tasklet", &Builder::add_tasklet, view_policy, py::arg("block"), py::arg("code"),
             py::arg("inputs"), py::arg("outputs"), debug_info_arg());
    builder.def("add_cmath", &Builder::add_cmath, view_policy, py::arg("block"), py::arg("func"),
                py::arg("primitive_type"), debug_info_arg());
    builder
        .def("add_malloc", &Builder::add_malloc, view_policy, py::arg("block"), py::arg("size"),
             debug_info_arg())
        .def("add_malloc_block", &Builder::add_malloc_block, py::arg("container"), py::arg("size"),
             debug_info_arg())
        .def("add_memset", &Builder::add_memset, view_policy, py::arg("block"), py::arg("value"),
             py::arg("num"), debug_info_arg())
        .def("add_memcpy", &Builder::add_memcpy, view_policy, py::arg("block"), py::arg("count"),
             debug_info_arg())
        .def("add_memcpy_block", &Builder::add_memcpy_block, py::arg("src_container"),
             py::arg("dst_container"), py::arg("count"), debug_info_arg())
        .def("add_free", &Builder::add_free, view_policy, py::arg("block"), debug_info_arg())
        .def("add_free_block", &Builder::add_free_block, py::arg("container"), debug_info_arg());
    builder.def("add_barrier_local_block", &Builder::add_barrier_local_block, debug_info_arg(),
                "Add a block-local thread barrier (__syncthreads) to the current sequence");
    // The CUDA and ROCm methods have the same argument names, order and defaults, so a caller can
    // pick the method by platform and pass identical arguments. A change to one list has to be
    // made in the other to keep this true. device_id defaults to the text "0", not to a number.
    builder
        .def("add_cuda_offloading_block", &Builder::add_cuda_offloading_block, py::arg("host_container"),
             py::arg("dev_container"), py::arg("direction"), py::arg("lifecycle"), py::arg("data_type"),
             py::arg("size"), py::arg("device_id") = "0", debug_info_arg(),
             "Add a CUDA data-offloading block (cudaMalloc/cudaMemcpy/cudaFree) to the current sequence")
        .def("add_rocm_offloading_block", &Builder::add_rocm_offloading_block, py::arg("host_container"),
             py::arg("dev_container"), py::arg("direction"), py::arg("lifecycle"), py::arg("data_type"),
             py::arg("size"), py::arg("device_id") = "0", debug_info_arg(),
             "Add a ROCm data-offloading block (hipMalloc/hipMemcpy/hipFree) to the current sequence");
    // is_hoistable_size is the question to ask before placing an allocation with
    // insert_block_at_root_start. At function entry the arguments already have values, so a size
    // computed from an argument n can be evaluated there, while one that uses a loop variable
    // cannot. The insertion is not given the size and so cannot make this check itself.
    builder
        .def("is_hoistable_size", &Builder::is_hoistable_size, py::arg("size_expr"),
             "Check if a size expression only depends on function arguments (can be hoisted to function "
             "entry)")
        .def("insert_block_at_root_start", &Builder::insert_block_at_root_start, view_policy,
             debug_info_arg(), "Insert a block at the very beginning of the root sequence")
        .def("get_sizeof", &Builder::get_sizeof, py::arg("type"));
    // Reference and dereference memlets join two access nodes, and a node of another kind is
    // refused while pybind11 matches the arguments. add_memlet accepts the general DataFlowNode at
    // both ends and therefore also takes a connector name for each.
    builder
        .def(
            "add_reference_memlet",
            [](Builder& self, scf::Block& block, df::AccessNode& src, df::AccessNode& dst,
               const std::string& subset, const types::IType* type, const DebugInfo& debug_info) {
                self.add_reference_memlet(block, src, dst, subset, type, debug_info);
            },
            py::arg("block"), py::arg("src"), py::arg("dst"), py::arg("subset") = "",
            py::arg("type") = py::none(), debug_info_arg())
        .def(
            "add_dereference_memlet",
            [](Builder& self, scf::Block& block, df::AccessNode& src, df::AccessNode& dst, bool derefs_src,
               const types::IType* type, const DebugInfo& debug_info) {
                self.add_dereference_memlet(block, src, dst, derefs_src, type, debug_info);
            },
            py::arg("block"), py::arg("src"), py::arg("dst"), py::arg("derefs_src") = true,
            py::arg("type") = py::none(), debug_info_arg())
        .def(
            "add_memlet",
            [](Builder& self, scf::Block& block, df::DataFlowNode& src, const std::string& src_conn,
               df::DataFlowNode& dst, const std::string& dst_conn, const std::string& subset,
               const py::object& type, const DebugInfo& debug_info) {
                // type arrives here as a plain object, so a wrong type is reported by
                // cast_argument; in the two methods above, which take a pointer, pybind11's
                // argument matching refuses it. None ends as a null pointer in all three.
                self.add_memlet(block, src, src_conn, dst, dst_conn, subset, optional_type(type), debug_info);
            },
            py::arg("block"), py::arg("src"), py::arg("src_conn"), py::arg("dst"), py::arg("dst_conn"),
            py::arg("subset") = "", py::arg("type") = py::none(), debug_info_arg());
}

void bind_structure(py::class_<Builder>& builder) {
    builder.def(
        "add_structure",
        [](Builder& self, const std::string& name, const py::list& member_types) {
            // Every member is converted before anything is defined.
            std::vector<const types::IType*> members;
            // tensor_list cannot serve here because it accepts Tensor alone, while a member may be
            // an object of any bound class derived from IType. The collected pointers are borrowed
            // from the list in the same way.
            members.reserve(member_types.size());
            for (const py::handle member : member_types) {
                if (member.is_none()) {
                    throw py::type_error("add_structure: a member type is None");
                }
                members.push_back(&cast_argument<const types::IType&>(member));
            }
            // This is reached only after the whole list has been converted, so a bad third member
            // does not leave a structure with two members behind. Members are handed on in list
            // order.
            self.add_structure(name, members);
        },
        py::arg("name"), py::arg("member_types"),
        "Define a structure type with the given name and member types");
}

}  // namespace

void register_structured_krel_builder_bindings(py::module_& m) {
    py::class_<Builder> builder(m, "StructuredKRELBuilder");
    // The three constructors are told apart by their argument types. In keep_alive, 0 stands for
    // the returned object, 1 for the builder and 2 for the first argument after it: <1, 2> makes
    // the builder hold the given program, and <1, 0> makes it hold the program that move returns.
    // With <0, 1> on move, the program could be destroyed while a node, which holds only the
    // builder, still points into it.
    builder
        .def(py::init<const std::string&>(), py::arg("name"),
             "Create a StructuredKRELBuilder with the given name")
        .def(py::init<const std::string&, const types::IType&>(), py::arg("name"), py::arg("return_type"),
             "Create a StructuredKRELBuilder with the given name and return type")
        .def(py::init<PyStructuredKREL&>(), py::keep_alive<1, 2>(), py::arg("krel"),
             "Create a StructuredKRELBuilder to modify an existing KREL")
        .def("move", &Builder::move, py::keep_alive<1, 0>(), "Move the built StructuredKREL and return it");
    // The helpers all extend the same class object. No method name is registered by two of them,
    // so their order decides no overload.
    bind_declarations(builder);
    bind_control_flow(builder);
    bind_blas(builder);
    bind_tensor(builder);
    bind_data_flow(builder);
    bind_structure(builder);
}

}  // namespace krel::python
