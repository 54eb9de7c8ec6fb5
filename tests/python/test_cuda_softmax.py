"""The CUDA softmax from the Python road: expand("cuda", "") gives the softmax nodes that the CUDA kernels
serve "CUDAWithTransfers" and expands the others (non-adjacent axes, transposed views, a result past its
array's start) as every target does; expand("rocm", "") expands them all. The program so
expanded prints (to_cpp) with one kernel declaration and launch per served node, the strided kernel only
where the inner extent is not 1. The kernels themselves run on the kernel emulation in the C++ tests
(tests/unit/library_nodes/cuda_softmax_dispatchers_test.cpp), which the to_cpp text cannot reach: it has
no kernel files."""
import json

import numpy as np

from vexo import _krel as krel

from krel_testing.library_nodes import library_node_entries
from test_tensor_builder import dense, scalar, view_of

# name, dtype, base shape, axes, view of X, view of Y, served by the CUDA kernels, has the strided kernel
CASES = [
    ("[4, 10] axis -1", np.float32, (4, 10), [-1], None, None, True, False),
    ("[2, 3, 5] axis 1", np.float64, (2, 3, 5), [1], None, None, True, True),
    ("[2, 3, 5] axes 1, 2", np.float32, (2, 3, 5), [1, 2], None, None, True, False),
    ("[2, 3, 5] axes 0, 2", np.float64, (2, 3, 5), [0, 2], None, None, False, False),
    ("a transposed X and Y", np.float32, (4, 6), [1], lambda x: x.T, lambda y: y.T, False, False),
    ("Y past its array's start", np.float64, (5, 4), [1], lambda x: x[1:], lambda y: y[1:], False, False),
]


def program():
    b = krel.StructuredKRELBuilder("cuda_softmax")
    for k, (_, dtype, shape, axes, x_view, y_view, _, _) in enumerate(CASES):
        x, y = np.zeros(shape, dtype), np.zeros(shape, dtype)
        b.add_container(f"x{k}", krel.Pointer(scalar(dtype)), True)
        b.add_container(f"y{k}", krel.Pointer(scalar(dtype)), True)
        x_type = view_of(x, x_view(x)) if x_view else dense(x)
        y_type = view_of(y, y_view(y)) if y_view else dense(y)
        b.add_reduce_op("softmax", f"x{k}", x_type, f"y{k}", y_type, axes, False)
    return b.move()


def softmax_nodes(document):
    return sorted(library_node_entries(document, "ml::Softmax"), key=lambda node: node["element_id"])


def test_cuda_gives_the_served_nodes_their_kernels_and_expands_the_rest():
    text = program().to_json()
    cuda = krel.StructuredKREL.parse(text)
    cuda.expand("cuda", "")
    cuda.validate()
    nodes = softmax_nodes(json.loads(cuda.to_json()))
    served = [case for case in CASES if case[6]]
    assert len(nodes) == len(served)
    assert {node["implementation_type"] for node in nodes} == {"CUDAWithTransfers"}

    source = cuda.to_cpp()
    for node, case in zip(nodes, served):
        kernel = f"softmax_kernel_{node['element_id']}"
        element = "float" if case[1] == np.float32 else "double"
        assert f"__global__ void {kernel}(const {element}* __restrict__ input" in source, case[0]
        assert f"{kernel}<<<__tavio_softmax_num_rows, __tavio_softmax_block_size, __tavio_softmax_smem>>>(" \
            "__tavio_d_input, __tavio_d_output" in source, case[0]
        assert (f"{kernel}_strided<<<" in source) == case[7], case[0]
    assert source.count("if (__tavio_softmax_num_rows > 0 && __tavio_softmax_row_size > 0) {") == len(served)

    rocm = krel.StructuredKREL.parse(text)
    rocm.expand("rocm", "")
    rocm.validate()
    assert not softmax_nodes(json.loads(rocm.to_json()))
    assert "softmax_kernel_" not in rocm.to_cpp()
