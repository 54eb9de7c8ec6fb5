"""The CUDA and ROCm offloading adders from Python: the blocks they build for every direction and
lifecycle, their JSON form read back, and end to end a program that copies arrays to the device and back
and allocates and frees scratch buffers through both runtimes, its C++ text compiled against the GPU host
stand-in, loaded and run, as built and after schedule("cuda") and schedule("rocm"): the copies equal the
sources and every allocation is freed. Then schedule("cuda") runs the transfer minimisation and the device
buffer reuse before its clean-up."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.gpu_emulation import StandIn, build_against_stand_in
from krel_testing.library_nodes import graphs
from krel_testing.loaded_library import LoadedLibrary
from test_compile import COMPILER, DOUBLE_PTR, INT64

H2D, D2H, NONE = krel.DataTransferDirection.H2D, krel.DataTransferDirection.D2H, krel.DataTransferDirection.NONE
ALLOC, FREE, KEEP = krel.BufferLifecycle.ALLOC, krel.BufferLifecycle.FREE, krel.BufferLifecycle.NO_CHANGE
ADDERS = {"CUDAOffloading": "add_cuda_offloading_block", "ROCMOffloading": "add_rocm_offloading_block"}


def test_docstrings_and_defaults():
    for method, runtime in (("add_cuda_offloading_block", "cudaMalloc/cudaMemcpy/cudaFree"),
                            ("add_rocm_offloading_block", "hipMalloc/hipMemcpy/hipFree")):
        doc = getattr(krel.StructuredKRELBuilder, method).__doc__
        target = "CUDA" if "cuda" in method else "ROCm"
        assert doc.splitlines()[-1].strip() == f"Add a {target} data-offloading block ({runtime}) to the current sequence"
        assert "device_id: str = '0'" in doc


def one_block(code, direction, lifecycle, **keywords):
    """The JSON graph of a program holding one offloading block, and the program."""
    builder = krel.StructuredKRELBuilder("f")
    builder.add_container("N", INT64, True)
    builder.add_container("A", DOUBLE_PTR, True)
    builder.add_container("dA", DOUBLE_PTR)
    getattr(builder, ADDERS[code])("A", "dA", direction, lifecycle, DOUBLE_PTR, "8*N", **keywords)
    program = builder.move()
    (graph,) = list(graphs(json.loads(program.to_json())))
    return graph, program


# (direction, lifecycle): the access nodes in order, the memlets as (source, destination connector) pairs.
WIRING = [
    (H2D, ALLOC, ["A", "dA"], [("A", "_hst"), ("_dev", "dA")]),
    (H2D, KEEP, ["A", "dA"], [("A", "_hst"), ("dA", "_dev")]),
    (H2D, FREE, ["A", "dA"], [("A", "_hst"), ("dA", "_dev")]),
    (D2H, ALLOC, ["A", "dA", "dA"], [("A", "_hst"), ("dA", "_dev"), ("_dev", "dA")]),
    (D2H, KEEP, ["A", "dA"], [("A", "_hst"), ("dA", "_dev")]),
    (D2H, FREE, ["A", "dA"], [("A", "_hst"), ("dA", "_dev")]),
    (NONE, ALLOC, ["dA"], [("_dev", "dA")]),
    (NONE, KEEP, [], []),
    (NONE, FREE, ["dA"], [("dA", "_dev")]),
]


@pytest.mark.parametrize("code", sorted(ADDERS))
@pytest.mark.parametrize("direction, lifecycle, accesses, memlets", WIRING)
def test_the_adders_wire_every_combination(code, direction, lifecycle, accesses, memlets):
    located = krel.DebugInfo("k.py", "copy", 3, 1, 3, 9)
    graph, program = one_block(code, direction, lifecycle, debug_info=located)
    by_id = {node["element_id"]: node for node in graph["nodes"]}
    assert [node["data"] for node in graph["nodes"] if node["type"] == "access_node"] == accesses
    (node,) = [node for node in graph["nodes"] if node["type"] == "library_node"]
    assert (node["code"], node["transfer_direction"], node["buffer_lifecycle"]) == \
           (code, int(direction), int(lifecycle))
    assert node["size"] == "8*N" and node["device_id"] == "0" and node["debug_info"]["filename"] == "k.py"
    wired = []
    for edge in graph["edges"]:
        source, destination = by_id[edge["src"]], by_id[edge["dst"]]
        assert edge["subset"] == [] and edge["base_type"]["type"] == "pointer"
        assert not edge["debug_info"]["has"]
        wired.append((source["data"], edge["dst_conn"]) if source["type"] == "access_node"
                     else (edge["src_conn"], destination["data"]))
    assert wired == memlets
    for access in (n for n in graph["nodes"] if n["type"] == "access_node"):
        assert not access["debug_info"]["has"]
    # The adders do not validate; validation judges the node.
    valid = (direction, lifecycle) not in ((H2D, FREE), (D2H, ALLOC), (NONE, KEEP))
    if valid:
        program.validate()
    else:
        with pytest.raises(RuntimeError, match="DataOffloadingNode: Combination"):
            program.validate()


@pytest.mark.parametrize("code", sorted(ADDERS))
def test_a_device_id_is_kept_and_read_back(code):
    graph, program = one_block(code, H2D, ALLOC, device_id="1")
    (node,) = [node for node in graph["nodes"] if node["type"] == "library_node"]
    assert node["device_id"] == "1"
    read = krel.StructuredKREL.parse(program.to_json())
    assert read.to_json() == program.to_json()
    name = "CUDADataOffloadingNode" if code == "CUDAOffloading" else "ROCMDataOffloadingNode"
    with pytest.raises(RuntimeError, match=f"^{name}: only device 0 is supported$"):
        read.validate()
    with pytest.raises(RuntimeError, match=r'^Parsing Unsuccessful in "0 \+"$'):
        one_block(code, H2D, ALLOC, device_id="0 +")


def transfers_program():
    """offload(N, A, B, err, C): B = A through a CUDA device buffer, C = err through a HIP one, each with a
    scratch buffer allocated and freed on the device; err is a host array named like the old status
    variable."""
    builder = krel.StructuredKRELBuilder("offload")
    builder.add_container("N", INT64, True)
    for name in ("A", "B", "err", "C"):
        builder.add_container(name, DOUBLE_PTR, True)
    for name in ("dA", "d_err", "scratch_cuda", "scratch_hip"):
        builder.add_container(name, DOUBLE_PTR)
    for adder, host_in, device, host_out, scratch in (
            (builder.add_cuda_offloading_block, "A", "dA", "B", "scratch_cuda"),
            (builder.add_rocm_offloading_block, "err", "d_err", "C", "scratch_hip")):
        adder(host_in, device, H2D, ALLOC, DOUBLE_PTR, "8*N")
        adder("", scratch, NONE, ALLOC, DOUBLE_PTR, "4*N")
        adder("", scratch, NONE, FREE, DOUBLE_PTR, "4*N")
        adder(host_out, device, D2H, FREE, DOUBLE_PTR, "8*N")
    program = builder.move()
    program.validate()
    return program


# None: the program as built; a target: after schedule(target), whose transfer minimisation must keep both
# copies, since each copy back goes into another container than the one copied in.
@pytest.mark.parametrize("schedule", [None, "cuda", "rocm"])
def test_copies_through_both_runtimes_end_to_end(tmp_path, schedule):
    program = transfers_program()
    if schedule is not None:
        program.schedule(schedule, "")
        program.validate()
    source = program.to_cpp()
    assert source.count("#include <hip/hip_runtime.h>") == 1
    assert "__tavio_err = cudaMalloc(&_dev, 8*N);" in source and "hipError_t __tavio_err;" in source
    stand_in = StandIn()
    with LoadedLibrary(build_against_stand_in(source, tmp_path, "offload", COMPILER)) as library:
        entry = library.entry(program)
        rng = np.random.default_rng(7)
        for n in (1, 5, 1000):
            a, e = rng.standard_normal(n), rng.standard_normal(n)
            b, c = np.zeros(n), np.zeros(n)
            stand_in.reset()
            entry(n, a, b, e, c)
            np.testing.assert_array_equal(b, a)
            np.testing.assert_array_equal(c, e)
            for api in ("cuda", "hip"):
                assert stand_in.calls(f"{api}Memcpy") == 2, api
                if schedule is None:
                    assert stand_in.calls(f"{api}Malloc") == 2 and stand_in.calls(f"{api}Free") == 2, api
            assert stand_in.live_allocations() == 0
            # One array in and one out through each runtime; nothing copied within the device, no kernel.
            moved = stand_in.counts()
            assert {key: moved[key] for key in ("copies_to_device", "bytes_to_device", "copies_to_host",
                                                "bytes_to_host", "copies_on_device", "launches")} == {
                "copies_to_device": 2, "bytes_to_device": 16 * n, "copies_to_host": 2, "bytes_to_host": 16 * n,
                "copies_on_device": 0, "launches": 0}
            if schedule is None:
                assert (moved["allocations"], moved["allocated_bytes"]) == (4, 24 * n)


# In a fresh interpreter, since statistics stay on once enabled: two scratch buffers of the CUDA runtime,
# one after the other, through schedule("cuda"); prints the report and the program.
SCHEDULE_SCRIPT = textwrap.dedent("""
    import json
    from vexo import _krel as krel
    INT64 = krel.Scalar(krel.PrimitiveType.Int64)
    DOUBLE_PTR = krel.Pointer(krel.Scalar(krel.PrimitiveType.Double))
    krel._enable_statistics()
    builder = krel.StructuredKRELBuilder("scratch")
    builder.add_container("N", INT64, True)
    for name in ("dA", "dB"):
        builder.add_container(name, DOUBLE_PTR)
        for lifecycle in (krel.BufferLifecycle.ALLOC, krel.BufferLifecycle.FREE):
            builder.add_cuda_offloading_block("", name, krel.DataTransferDirection.NONE, lifecycle, DOUBLE_PTR,
                                              "8*N")
    program = builder.move()
    program.schedule("cuda", "")
    program.validate()
    print(json.dumps({"report": krel._statistics_report(2), "program": program.to_json()}))
""")


def test_schedule_for_cuda_minimises_transfers_and_reuses_buffers_before_its_clean_up():
    result = subprocess.run([sys.executable, "-c", SCHEDULE_SCRIPT], capture_output=True, text=True,
                            env=dict(os.environ), check=True)
    seen = json.loads(result.stdout)
    lines = [line.split()[:2] for line in seen["report"].splitlines()]
    stage = lines.index(["Stage", "schedule"])
    passes = [name for kind, name in (line for line in lines[stage + 1:] if len(line) == 2) if kind == "Pass"]
    assert passes[passes.index("DataTransferMinimization") + 1] == "DeviceBufferReuse"
    assert passes[passes.index("DeviceBufferReuse") + 1] == "DeadDataElimination"
    program = json.loads(seen["program"])
    # The second buffer took the first one's allocation: one name, one allocation, one free.
    assert sorted(program["containers"]) == ["N", "dA"]
    offloads = [node["buffer_lifecycle"] for graph in graphs(program) for node in graph["nodes"]
                if node.get("code") == "CUDAOffloading"]
    assert sorted(offloads) == [-1, 1]
