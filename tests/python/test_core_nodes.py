"""Core library nodes from Python: a call of a C library function read from JSON computes what NumPy
computes, a metadata node travels through JSON and stops compilation, and the barrier block exists only
for kernel code."""
import ctypes
import json

import numpy as np
import pytest

from vexo import _krel as krel

# The compiler fixture and the types of the compile tests.
from test_compile import DOUBLE_PTR, INT64, P, backend  # noqa: F401
from krel_testing.library_nodes import graphs, with_library_node


def binary_map(name):
    """res[i] = x[i] + y[i] over i < n, as a document to edit."""
    builder = krel.StructuredKRELBuilder(name)
    for arg, type_ in (("n", INT64), ("x", DOUBLE_PTR), ("y", DOUBLE_PTR), ("res", DOUBLE_PTR)):
        builder.add_container(arg, type_, True)
    builder.add_container("i", INT64)
    builder.begin_map("i", "0", "n", "1")
    block = builder.add_block()
    add = builder.add_tasklet(block, krel.TaskletCode.fp_add, ["_in1", "_in2"], ["_out"])
    builder.add_memlet(block, builder.add_access(block, "x"), "void", add, "_in1", "i")
    builder.add_memlet(block, builder.add_access(block, "y"), "void", add, "_in2", "i")
    builder.add_memlet(block, add, "_out", builder.add_access(block, "res"), "void", "i")
    builder.end_map()
    return json.loads(builder.move().to_json())


def hypot_program():
    document = binary_map("hypot_map")
    scalar = document["containers"]["x"]["pointee_type"]
    function = dict(scalar)
    function.pop("primitive_type")
    function.update({"type": "function", "params": [scalar, scalar], "return_type": scalar, "is_var_arg": False})
    document["containers"]["hypot"] = function
    document["externals"].append({"name": "hypot", "linkage_type": 0})
    return with_library_node(document, {"code": "Call", "callee_name": "hypot", "inputs": ["_in1", "_in2"],
                                        "outputs": ["_ret"], "ptr_access_meta": []}, {"_out": "_ret"})


def test_a_call_of_a_c_function_computes_what_numpy_computes(backend, tmp_path):
    program = krel.StructuredKREL.parse(json.dumps(hypot_program()))
    program.validate()
    library = ctypes.CDLL(program._compile(str(tmp_path), "sequential"))
    entry = library.hypot_map
    entry.argtypes = [ctypes.c_int64, P(np.float64), P(np.float64), P(np.float64)]
    entry.restype = None
    rng = np.random.default_rng(11)
    for n in (0, 1, 37):
        x, y, res = rng.standard_normal(n), rng.standard_normal(n), np.full(n, np.nan)
        entry(n, x, y, res)
        np.testing.assert_array_equal(res, np.hypot(x, y))


@pytest.mark.parametrize("callee, message", [
    ("hypot); system(\"id\"", "Function name"),
    ("1hypot", "begins with a digit"),
])
def test_a_callee_that_is_no_identifier_is_refused_on_reading(callee, message):
    document = hypot_program()
    _, call = next((g, n) for g in graphs(document) for n in g["nodes"] if n.get("code") == "Call")
    call["callee_name"] = callee
    with pytest.raises(Exception, match=message):
        krel.StructuredKREL.parse(json.dumps(document))


def metadata_program():
    return with_library_node(binary_map("tagged"), {
        "code": "Metadata", "inputs": ["_in1", "_in2"], "outputs": ["_out"], "side_effect": True,
        "metadata": {"origin": "front end", "note": "line\nbreak"}}, {})


def test_a_metadata_node_travels_through_json_and_stops_compilation(backend, tmp_path):
    program = krel.StructuredKREL.parse(json.dumps(metadata_program()))
    program.validate()
    _, node = next((g, n) for g in graphs(json.loads(program.to_json())) for n in g["nodes"]
                   if n.get("code") == "Metadata")
    assert node["metadata"] == {"origin": "front end", "note": "line\nbreak"}
    assert node["inputs"] == ["_in1", "_in2"] and node["outputs"] == ["_out"]
    assert node["side_effect"] is False
    with pytest.raises(RuntimeError, match="^MetadataNode is not supported$"):
        program._compile(str(tmp_path), "sequential")


def test_the_barrier_block_holds_one_barrier_and_host_code_refuses_it(backend, tmp_path):
    assert krel.StructuredKRELBuilder.add_barrier_local_block.__doc__.splitlines()[-1].strip() == \
        "Add a block-local thread barrier (__syncthreads) to the current sequence"
    builder = krel.StructuredKRELBuilder("barrier")
    builder.add_barrier_local_block(krel.DebugInfo("k.py", "kernel", 3, 1, 3, 9))
    document = json.loads(builder.move().to_json())
    (graph,) = list(graphs(document))
    assert [node["code"] for node in graph["nodes"]] == ["barrier_local"] and graph["edges"] == []
    program = krel.StructuredKREL.parse(json.dumps(document))
    with pytest.raises(RuntimeError, match=r"^ThreadBarrierDispatcher is not supported for C\+\+ language extension\. "
                                           r"Use CUDA or ROCM language extension instead\.$"):
        program._compile(str(tmp_path), "sequential")
