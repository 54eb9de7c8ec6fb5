"""Local buffer reuse through expand(), end to end: one program, built as a front end builds layers (per
stage a malloc block, a block copying the buffer's pointer into the stage's output container, the node
block; frees after the chain), holds a (Conv, BatchNorm, ReLU, Conv, BatchNorm) chain, the same chain
with each buffer freed after its last read, a grouped convolution of batch 3 whose X and Y are one buffer,
and a (BatchNorm, ReLU) pair. expand() rewrites the chain and the pair and leaves the early-free chain
alone (the counts of allocations and frees are read from the IR); the compiled program computes what
NumPy computes."""
import json

import numpy as np

from vexo import _krel as krel

from krel_testing.library_nodes import json_entries, library_node_entries
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401
from test_conv_builder import Case, numpy_conv
from test_norm_builder import BatchCase, numpy_batch_norm
from test_tensor_builder import dense

F64 = krel.Scalar(krel.PrimitiveType.Double)
SHAPE = [2, 3, 4, 4]
BYTES = 8 * int(np.prod(SHAPE))
EPSILON = "1e-05"
# 3 x 3 kernels with pads 1 keep the extents: every stage's tensor has SHAPE.
CONV = Case("3 to 3 channels", np.float64, (2, 3, 3, 1), [4, 4], [3, 3], [1, 1], [1, 1, 1, 1], [1, 1], False)
GROUPED = Case("batch 3, 4 channels in 2 groups", np.float64, (3, 4, 4, 2), [5, 5], [3, 3], [1, 1],
               [1, 1, 1, 1], [1, 1], False)
BN = BatchCase("[2, 3, 4, 4]", np.float64, SHAPE, False, False, EPSILON)


class Program:
    def __init__(self, rng):
        self.b = krel.StructuredKRELBuilder("buffer_reuse")
        self.rng = rng
        self.arguments, self.arrays = [], {}

    def argument(self, name, array):
        self.b.add_container(name, krel.Pointer(F64), True)
        self.arguments.append(array)
        self.arrays[name] = array
        return name

    def stage(self, chain, j, kind, source, frees_after):
        """Stage j of the chain: malloc, pointer copy, node; returns the stage's output container."""
        buffer, output = f"{chain}_b{j}", f"{chain}_t{j}"
        for name in (buffer, output):
            self.b.add_container(name, krel.Pointer(F64))
        self.b.add_malloc_block(buffer, str(BYTES))
        copy = self.b.add_block()
        self.b.add_reference_memlet(copy, self.b.add_access(copy, buffer), self.b.add_access(copy, output), "0",
                                    krel.Pointer(F64))
        tensor = krel.Tensor(F64, [str(n) for n in SHAPE])
        if kind == "conv":
            w = self.argument(f"{chain}_w{j}", self.rng.standard_normal([3, 3, 3, 3]))
            self.b.add_conv(source, tensor, w, dense(self.arrays[w]), output, tensor, [str(n) for n in SHAPE],
                            ["3", "3"], ["1", "1"], ["1", "1", "1", "1"], ["1", "1"], "3", "1")
        elif kind == "bn":
            params = []
            for role, values in (("var", self.rng.uniform(0.5, 2.0, 3)), ("mean", self.rng.standard_normal(3)),
                                 ("gamma", self.rng.standard_normal(3)), ("beta", self.rng.standard_normal(3))):
                name = self.argument(f"{chain}_{role}{j}", values)
                params += [name, dense(values)]
            self.b.add_batchnorm_with_bias(source, tensor, *params, EPSILON, F64, output, tensor)
        else:
            self.b.add_relu(source, tensor, output, tensor)
        for k in frees_after:
            self.b.add_free_block(f"{chain}_b{k}")
        return output

    def chain(self, name, kinds, early_free):
        """The stages over an input argument, the result copied into an output argument."""
        x = self.argument(f"{name}_x", self.rng.standard_normal(SHAPE))
        y = self.argument(f"{name}_y", np.full(SHAPE, 7.0))
        source = x
        for j, kind in enumerate(kinds):
            # Freed after its last read (by stage j + 1), or all after the chain, the first buffer last.
            frees = [j - 1] if early_free and j > 0 else []
            source = self.stage(name, j, kind, source, frees)
        self.b.add_memcpy_block(source, y, str(BYTES))
        for k in ([len(kinds) - 1] if early_free else reversed(range(len(kinds)))):
            self.b.add_free_block(f"{name}_b{k}")
        return x, y, kinds


def numpy_chain(program, name, kinds):
    value = program.arrays[f"{name}_x"]
    for j, kind in enumerate(kinds):
        if kind == "conv":
            value = numpy_conv(CONV, value, program.arrays[f"{name}_w{j}"], None)
        elif kind == "bn":
            value = numpy_batch_norm(BN, {"batch": value, "var": program.arrays[f"{name}_var{j}"],
                                          "mean": program.arrays[f"{name}_mean{j}"],
                                          "gamma": program.arrays[f"{name}_gamma{j}"],
                                          "beta": program.arrays[f"{name}_beta{j}"]})
        else:
            value = np.maximum(value, 0.0)
    return value


def counts(program, code):
    return len(library_node_entries(json.loads(program.to_json()), code))


def buffers_left(program, chain, stages):
    """The stage buffers of the chain that some access node still names."""
    document = json.loads(program.to_json())
    return [j for j in range(stages) if json_entries(
        document, lambda v: v.get("type") == "access_node" and v.get("data") == f"{chain}_b{j}")]


def test_chains_share_their_first_buffer_and_compute_what_numpy_computes(backend, tmp_path):
    rng = np.random.default_rng(63)
    p = Program(rng)
    layers = ["conv", "bn", "relu", "conv", "bn"]
    p.chain("chain", layers, early_free=False)
    p.chain("early", layers, early_free=True)
    p.chain("pair", ["bn", "relu"], early_free=False)
    # The convolution's contract with the buffer reuse: X and Y one buffer, in place per (batch, group).
    grouped = rng.standard_normal([3, 4, 5, 5])
    weights = rng.standard_normal([4, 2, 3, 3])
    expected_grouped = numpy_conv(GROUPED, grouped.copy(), weights, None)
    inplace, w = p.argument("inplace", grouped), p.argument("inplace_w", weights)
    # Y is a second pointer to the same buffer, as the rewritten chains leave it.
    p.b.add_container("inplace_y", krel.Pointer(F64))
    alias = p.b.add_block()
    p.b.add_reference_memlet(alias, p.b.add_access(alias, inplace), p.b.add_access(alias, "inplace_y"), "0",
                             krel.Pointer(F64))
    tensor = krel.Tensor(F64, ["3", "4", "5", "5"])
    p.b.add_conv(inplace, tensor, w, dense(weights), "inplace_y", tensor, ["3", "4", "5", "5"], ["3", "3"],
                 ["1", "1"], ["1", "1", "1", "1"], ["1", "1"], "4", "2")
    program = p.b.move()
    program.validate()
    assert counts(program, "Malloc") == 12 and counts(program, "Free") == 12

    program.expand()
    program.validate()
    # The chain keeps its first buffer (four mallocs and four frees gone), the pair too; the early-free
    # chain keeps all five.
    assert buffers_left(program, "chain", 5) == [0]
    assert buffers_left(program, "early", 5) == [0, 1, 2, 3, 4]
    assert buffers_left(program, "pair", 2) == [0]
    assert not library_node_entries(json.loads(program.to_json()), "ml::Conv")

    with LoadedLibrary(program._compile(str(tmp_path), "sequential")) as library:
        library.entry(program)(*p.arguments)
    for name, kinds in (("chain", layers), ("early", layers), ("pair", ["bn", "relu"])):
        np.testing.assert_allclose(p.arrays[f"{name}_y"], numpy_chain(p, name, kinds), rtol=1e-10, atol=1e-10,
                                   err_msg=name)
    np.testing.assert_allclose(grouped, expected_grouped, rtol=1e-12, atol=1e-12)
