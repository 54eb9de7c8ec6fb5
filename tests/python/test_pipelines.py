"""The optimisation methods of StructuredKREL on whole programs, in the front end's order (expand,
simplify, normalize, schedule): the kernels of the kernel table, compiled, loaded and run on NumPy arrays,
must still give NumPy's results (the kernel table itself runs them as built); the stage dumps of simplify
land in the output folder; einsum turns loop nests of a matrix and a dot product into BLAS calls that agree
with NumPy; the stages that are not built yet, and remote tuning without a credential, refuse with a
RuntimeError before anything changes. Then a
tensor program of a small network, compiled after each of the four methods, and a while loop around a for
loop whose branches compare the loop index with a double, or with an integer, taken through all four.

Each prepared library holds every kernel of the table for one target and dtype, so the compiler runs once
per row of PIPELINED."""

import json
import os
import re

import numpy as np
import pytest

import test_kernel_table as table
from test_buffer_reuse import Program, numpy_chain
from test_compile import backend  # noqa: F401
from vexo import _krel as krel
from krel_testing.loaded_library import LoadedLibrary
# The backend fixture sets the compiler that the compile tests use.
from test_compile import backend  # noqa: F401

# (target, dtype): expand, simplify, normalize, then schedule for the target, then compile for it.
PIPELINED = [("sequential", "float64"), ("sequential", "int32"), ("openmp", "float32"), ("openmp", "float64")]
KERNELS = ["test_elementwise", "test_nest_with_row_sums", "test_reduction", "test_loop_with_a_branch",
           "test_scalar_return"]
STAGE_DUMPS = sorted(f"kernels.{stage}.{kind}" for stage in ("py3.1.pre-fusion", "py3.2.post-fusion")
                     for kind in ("json", "dot"))


def block_count(program):
    """The blocks of the program's tree, at every depth."""
    def count(value):
        if isinstance(value, dict):
            return ("dataflow" in value) + sum(count(v) for v in value.values())
        if isinstance(value, list):
            return sum(count(v) for v in value)
        return 0
    return count(json.loads(program.to_json())["root"])


class FrontEndOrder:
    """Prepares each program of the kernel table as a front end does: expand, simplify with an output folder,
    normalize, then schedule for the target; keeps what the stage dumps wrote and the block counts before
    and after."""

    def __init__(self, tmp_path_factory):
        self.tmp_path_factory = tmp_path_factory
        self.dumps = {}
        self.blocks = {}

    def __call__(self, program, target, dtype):
        dumps = self.tmp_path_factory.mktemp(f"dumps_{target}_{dtype}")
        program.output_dir = str(dumps)
        before = block_count(program)
        for stage in (program.expand, program.simplify, program.normalize, lambda: program.schedule(target, "")):
            stage()
            program.validate()
        self.blocks[target, dtype] = before, block_count(program)
        self.dumps[target, dtype] = sorted(path.name for path in dumps.iterdir())


@pytest.fixture(scope="module")
def pipelined(tmp_path_factory):
    """The kernel table's libraries of the programs prepared in the front end's order."""
    yield from table.built_libraries(tmp_path_factory, FrontEndOrder(tmp_path_factory))


@pytest.mark.parametrize("target, dtype", PIPELINED)
@pytest.mark.parametrize("size", list(table.SIZES_1D))
@pytest.mark.parametrize("kernel", KERNELS)
def test_prepared_kernels_match_numpy(pipelined, target, dtype, size, kernel):
    # The kernel table's own checks, run on the library of the prepared program.
    getattr(table.TestKernels(), kernel)(pipelined, target, dtype, size)


@pytest.mark.parametrize("target, dtype", PIPELINED)
def test_simplify_fuses_blocks_and_dumps_around_loop_fusion(pipelined, target, dtype):
    pipelined.library(target, dtype)
    assert pipelined.prepare.dumps[target, dtype] == STAGE_DUMPS
    before, after = pipelined.prepare.blocks[target, dtype]
    # Every statement of the builder is a block of its own; neighbours with one data flow become one.
    assert after < before


def test_the_stage_dumps_show_the_program_before_and_after_loop_fusion(tmp_path):
    program = table.Kernels("float64", "sequential").build()
    program.output_dir = str(tmp_path)
    program.simplify()
    for stage in ("py3.1.pre-fusion", "py3.2.post-fusion"):
        dumped = krel.StructuredKREL.from_file(str(tmp_path / f"kernels.{stage}.json"))
        dumped.validate()
        assert dumped.name == "kernels"
        assert (tmp_path / f"kernels.{stage}.dot").read_text().startswith("digraph")


def test_simplify_without_an_output_folder_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    program = table.Kernels("int32", "sequential").build()
    program.simplify()
    assert list(tmp_path.iterdir()) == []


def test_simplify_twice_changes_nothing_more():
    program = table.Kernels("float32", "openmp").build()
    program.simplify()
    once = program.to_json()
    program.simplify()
    assert program.to_json() == once


# The einsum road: C[:M, :N] += A[:M, :K] @ B[:K, :N] inside rows of WIDE, and out[0] += x . y.
EINSUM_INT64 = krel.Scalar(krel.PrimitiveType.Int64)
EINSUM_DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
M, N, K, WIDE, LENGTH = 5, 4, 6, 9, 13


def einsum_fma_block(builder, reads, write):
    """write = reads[0] * reads[1] + reads[2] in one block: (container, subset) pairs."""
    block = builder.add_block()
    tasklet = builder.add_tasklet(block, krel.TaskletCode.fp_fma, ["_in0", "_in1", "_in2"], ["_out"])
    for connector, (name, subset) in zip(["_in0", "_in1", "_in2"], reads):
        builder.add_memlet(block, builder.add_access(block, name), "void", tasklet, connector, subset)
    builder.add_memlet(block, tasklet, "_out", builder.add_access(block, write[0]), "void", write[1])


def einsum_assign_block(builder, source, target):
    block = builder.add_block()
    tasklet = builder.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out"])
    builder.add_memlet(block, builder.add_access(block, source[0]), "void", tasklet, "_in", source[1])
    builder.add_memlet(block, tasklet, "_out", builder.add_access(block, target[0]), "void", target[1])


def einsum_products():
    """C[i][j] += A[i][k] * B[k][j] over a sub-block of rows WIDE long, and out[0] += x . y."""
    builder = krel.StructuredKRELBuilder("products")
    rows = krel.Pointer(krel.Array(EINSUM_DOUBLE, str(WIDE)))
    for name, type_ in (("A", rows), ("B", rows), ("C", rows), ("x", krel.Pointer(EINSUM_DOUBLE)),
                        ("y", krel.Pointer(EINSUM_DOUBLE)), ("out", krel.Pointer(EINSUM_DOUBLE))):
        builder.add_container(name, type_, True)
    for name in ("i", "j", "k", "l"):
        builder.add_container(name, EINSUM_INT64)
    builder.add_container("s", EINSUM_DOUBLE)
    builder.begin_for("i", "0", str(M), "1")
    builder.begin_for("j", "0", str(N), "1")
    builder.begin_for("k", "0", str(K), "1")
    einsum_fma_block(builder, [("A", "i, k"), ("B", "k, j"), ("C", "i, j")], ("C", "i, j"))
    builder.end_for()
    builder.end_for()
    builder.end_for()
    einsum_assign_block(builder, ("out", "0"), ("s", ""))
    builder.begin_for("l", "0", str(LENGTH), "1")
    einsum_fma_block(builder, [("x", "l"), ("y", "l"), ("s", "")], ("s", ""))
    builder.end_for()
    einsum_assign_block(builder, ("s", ""), ("out", "0"))
    program = builder.move()
    program.validate()
    return program


def einsum_library_nodes(program, code):
    found = []

    def walk(value):
        if isinstance(value, dict):
            if value.get("code") == code:
                found.append(value)
            for item in value.values():
                walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)

    walk(json.loads(program.to_json()))
    return found


def test_einsum_turns_loop_nests_into_blas_calls_that_agree_with_numpy(backend, tmp_path):
    program = einsum_products()
    program.einsum()
    assert len(einsum_library_nodes(program, "GEMM")) == 1
    assert len(einsum_library_nodes(program, "DOT")) == 1
    assert einsum_library_nodes(program, "Einsum") == []
    program.expand()
    program.simplify()
    program.validate()
    generator = np.random.default_rng(20261218)
    a, b, c = (generator.uniform(-1, 1, (rows, WIDE)) for rows in (M, K, M))
    x, y = generator.uniform(-1, 1, LENGTH), generator.uniform(-1, 1, LENGTH)
    out = np.array([2.5])
    expected_c = c.copy()
    expected_c[:M, :N] += a[:M, :K] @ b[:K, :N]
    expected_out = 2.5 + x @ y
    with LoadedLibrary(program._compile(str(tmp_path / "out"), "sequential")) as library:
        # Pointers to rows are passed as the rows' first elements.
        pointer = np.ctypeslib.ndpointer(np.float64, flags="C_CONTIGUOUS")
        library.function("products", [pointer] * 6)(a, b, c, x, y, out)
    np.testing.assert_allclose(c, expected_c, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out, [expected_out], rtol=1e-12)


def flat_matrix_product(n):
    """C[i*n + j] += A[i*n + k] * B[k*n + j] over flat pointers: no row length for a GEMM to read."""
    builder = krel.StructuredKRELBuilder("flat_product")
    for name in "ABC":
        builder.add_container(name, krel.Pointer(EINSUM_DOUBLE), True)
    for name in "ijk":
        builder.add_container(name, EINSUM_INT64)
    for name in "ijk":
        builder.begin_for(name, "0", str(n), "1")
    builder.add_assignment(f"C(i*{n} + j)", f"C(i*{n} + j) + A(i*{n} + k) * B(k*{n} + j)")
    for _ in "ijk":
        builder.end_for()
    return builder.move()


# einsum() as the last pass: alone, and after the front end's order.
@pytest.mark.parametrize("road", [["einsum"], ["expand", "simplify", "normalize", "schedule", "einsum"]])
def test_an_einsum_node_no_conversion_takes_is_lowered_by_einsum_itself(backend, tmp_path, road):
    n = 5
    program = flat_matrix_product(n)
    for stage in road:
        program.schedule("openmp", "") if stage == "schedule" else getattr(program, stage)()
    assert einsum_library_nodes(program, "Einsum") == []
    program.validate()
    generator = np.random.default_rng(20261231)
    a, b, c = (generator.uniform(-1, 1, n * n) for _ in range(3))
    expected = c + (a.reshape(n, n) @ b.reshape(n, n)).ravel()
    with LoadedLibrary(program._compile(str(tmp_path / "out"), "openmp")) as library:
        library.entry(program)(a, b, c)
    np.testing.assert_allclose(c, expected, rtol=1e-12, atol=1e-12)


def test_normalize_rewrites_the_program_and_cached_analyses_follow_it():
    program = table.Kernels("float64", "sequential").build()
    analysis = krel.AnalysisManager(program).loop_analysis()
    loops = len(analysis.loops())
    # A loop after the return, which normalize's dead-code clean-up removes. The builder's edit leaves
    # the cached answers as they were ...
    editor = krel.StructuredKRELBuilder(program)
    late = editor.begin_for("k", "0", "n", "1")
    editor.end_for()
    assert len(analysis.loops()) == loops
    program.normalize()
    program.validate()
    # ... normalize, which works beside any stage frame, drops them, and the view of the removed loop
    # refuses instead of reading freed memory.
    assert len(analysis.loops()) == len(krel.AnalysisManager(program).loop_analysis().loops())
    with pytest.raises(RuntimeError, match="is no longer part of its program"):
        late.element_id


NO_CREDENTIAL = ("VEXO access token not found. Please set VEXO_JOB_TOKEN or VEXO_ACCESS_TOKEN, or place a "
                 "token in $HOME/.config/vexo/token")
# The credential file of an installed system, which the lookup reads when $HOME has no token file.
SESSION_FILE = "/var/lib/kestrovane/session"


@pytest.mark.parametrize("stage, message", [
    (lambda p: p.schedule("sequential", "", True), NO_CREDENTIAL),
    (lambda p: p.schedule("openmp", "", remote_tuning=True), NO_CREDENTIAL),
    (lambda p: p.schedule(krel.TargetOptions("cuda", "perf", True), False), NO_CREDENTIAL),
    (lambda p: p.schedule(krel.TargetOptions("no_such_target", "", True)), NO_CREDENTIAL),
])
def test_refused_stages_leave_the_program_as_it_was(capfd, monkeypatch, tmp_path, stage, message):
    if message == NO_CREDENTIAL and os.path.exists(SESSION_FILE):
        pytest.skip(f"{SESSION_FILE} holds a credential on this machine (the C++ tests cover the refusal)")
    monkeypatch.setenv("HOME", str(tmp_path))
    for name in ("VEXO_JOB_TOKEN", "VEXO_ACCESS_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    program = table.Kernels("float64", "sequential").build()
    before = program.to_json()
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        stage(program)
    assert program.to_json() == before
    # Refused before the target was even looked up: no warning about an unknown name.
    assert "[WARNING]" not in capfd.readouterr().err


@pytest.mark.parametrize("schedule", [
    lambda p: p.schedule("none", ""),
    lambda p: p.schedule("none", "", True),
    lambda p: p.schedule(krel.TargetOptions("none", "", True, True)),
])
def test_the_target_none_leaves_the_program_untouched(schedule):
    # "none" returns before anything else, remote tuning included.
    program = table.Kernels("int32", "openmp").build()
    before = program.to_json()
    schedule(program)
    assert program.to_json() == before


@pytest.mark.parametrize("target, warned", [
    ("sequential", False), ("openmp", False), ("cuda", False), ("rocm", False), ("no_such_target", True),
])
@pytest.mark.parametrize("schedule_loops", [True, False])
def test_schedule_warns_only_for_a_target_without_a_record(capfd, target, warned, schedule_loops):
    program = table.Kernels("float32", "sequential").build()
    capfd.readouterr()
    program.schedule(krel.TargetOptions(target, "category"), schedule_loops)
    program.validate()
    warning = f"[WARNING] Target '{target}' is unknown, ignoring!\n"
    assert capfd.readouterr().err == (warning if warned else "")


def test_schedule_takes_its_arguments_by_keyword():
    program = table.Kernels("float64", "openmp").build()
    program.schedule(target="openmp", category="", remote_tuning=False)
    program.schedule(options=krel.TargetOptions("sequential", ""), schedule_loops=False)
    program.validate()


# ---- A tensor program through the front end's order -----------------------------------------------------

F64 = krel.Scalar(krel.PrimitiveType.Double)
ROWS, COLUMNS = 4, 6


def tensor(shape, strides=None):
    if strides is None:
        strides = [int(np.prod(shape[k + 1:])) for k in range(len(shape))]
    return krel.Tensor(F64, [str(n) for n in shape], [str(s) for s in strides], "0")


def quarters(rng, *shape):
    """Multiples of a quarter in [-3, 3]: sums and products of a few of them are exact in binary."""
    return rng.integers(-12, 13, shape) / 4.0


class TensorProgram:
    """One program of the tensor statements a front end emits for a small network: an element-wise chain,
    softmax, layer normalisation (mean, centre, variance, rsqrt, scale, the row statistics broadcast by
    stride 0), a (Conv, BatchNorm, ReLU, Conv, BatchNorm) chain whose buffers the buffer reuse shares, an
    einsum and a batched matmul. Temporaries are transient buffers, allocated before and freed after their
    statements."""

    def __init__(self, rng):
        self.b = krel.StructuredKRELBuilder("tensor_program")
        self.rng = rng
        self.arrays, self.arguments, self.temporaries = {}, [], []

    def argument(self, name, array):
        self.b.add_container(name, krel.Pointer(F64), True)
        self.arrays[name] = array
        self.arguments.append(array)
        return name

    def output(self, name, shape):
        return self.argument(name, np.full(shape, 7.0))

    def temporary(self, name, elements):
        self.b.add_container(name, krel.Pointer(F64))
        self.b.add_malloc_block(name, str(8 * elements))
        self.temporaries.append(name)
        return name

    def build(self):
        b, rng = self.b, self.rng
        matrix, row_values = tensor([ROWS, COLUMNS]), tensor([ROWS])
        by_row = tensor([ROWS, COLUMNS], [1, 0])
        scalar = krel.Tensor(F64, [])

        x, y = self.argument("x", quarters(rng, ROWS, COLUMNS)), self.argument("y", quarters(rng, ROWS, COLUMNS))
        t0, t1 = self.temporary("t0", ROWS * COLUMNS), self.temporary("t1", ROWS * COLUMNS)
        b.add_elementwise_op("max", x, matrix, y, matrix, t0, matrix)
        b.add_elementwise_op("mul", t0, matrix, "2", scalar, t1, matrix)
        b.add_elementwise_op("add", t1, matrix, "1", scalar, self.output("chain", (ROWS, COLUMNS)), matrix)

        b.add_reduce_op("softmax", x, matrix, self.output("softmax", (ROWS, COLUMNS)), matrix, [-1], False)

        mean, centred = self.temporary("mean", ROWS), self.temporary("centred", ROWS * COLUMNS)
        squares, variance = self.temporary("squares", ROWS * COLUMNS), self.temporary("variance", ROWS)
        shifted, scale = self.temporary("shifted", ROWS), self.temporary("scale", ROWS)
        b.add_reduce_op("mean", y, matrix, mean, row_values, [-1], False)
        b.add_elementwise_op("sub", y, matrix, mean, by_row, centred, matrix)
        b.add_elementwise_op("mul", centred, matrix, centred, matrix, squares, matrix)
        b.add_reduce_op("mean", squares, matrix, variance, row_values, [-1], False)
        b.add_elementwise_op("add", variance, row_values, "0.25", scalar, shifted, row_values)
        b.add_elementwise_unary_op("rsqrt", shifted, row_values, scale, row_values)
        b.add_elementwise_op("mul", centred, matrix, scale, by_row, self.output("layernorm", (ROWS, COLUMNS)),
                             matrix)

        for name in reversed(self.temporaries):
            b.add_free_block(name)

        self.network = BufferChain(self)
        self.network.chain("net", ["conv", "bn", "relu", "conv", "bn"], early_free=False)

        a, c = self.argument("a", quarters(rng, 3, 4)), self.argument("c", quarters(rng, 4, 5))
        b.add_einsum([a, c], self.output("einsum", (3, 5)), [("i", "0", "3"), ("j", "0", "4"), ("k", "0", "5")],
                     ["i", "k"], [["i", "j"], ["j", "k"]], [tensor([3, 4]), tensor([4, 5])], tensor([3, 5]))
        p, q = self.argument("p", quarters(rng, 2, 3, 4)), self.argument("q", quarters(rng, 2, 4, 5))
        b.add_matmul_op(p, tensor([2, 3, 4]), q, tensor([2, 4, 5]), self.output("bmm", (2, 3, 5)),
                        tensor([2, 3, 5]))
        program = b.move()
        program.validate()
        return program

    def expected(self):
        a = self.arrays
        x, y = a["x"], a["y"]
        centred = y - y.mean(axis=-1, keepdims=True)
        shifted = np.exp(x - x.max(axis=-1, keepdims=True))
        return {
            "chain": (np.maximum(x, y) * 2 + 1, 0.0),
            "softmax": (shifted / shifted.sum(axis=-1, keepdims=True), 1e-12),
            "layernorm": (centred / np.sqrt((centred * centred).mean(axis=-1, keepdims=True) + 0.25), 1e-12),
            "net_y": (numpy_chain(self.network, "net", ["conv", "bn", "relu", "conv", "bn"]), 1e-10),
            # The einsum adds to what its output held.
            "einsum": (7.0 + a["a"] @ a["c"], 0.0),
            "bmm": (np.matmul(a["p"], a["q"]), 0.0),
        }


class BufferChain(Program):
    """test_buffer_reuse's layer chain, built into the tensor program's builder and arguments."""

    def __init__(self, owner):
        self.b, self.rng = owner.b, owner.rng
        self.arguments, self.arrays = owner.arguments, owner.arrays


def run_tensor_program(program, built, folder, target):
    """Runs the compiled program on fresh copies of the arguments; the outputs by name."""
    arguments = [array.copy() for array in built.arguments]
    with LoadedLibrary(program._compile(str(folder), target)) as library:
        library.entry(program)(*arguments)
    by_name = dict(zip(built.arrays, arguments))
    return {name: by_name[name] for name in built.expected()}


def test_a_tensor_program_computes_what_numpy_computes_after_every_stage(backend, tmp_path):
    built = TensorProgram(np.random.default_rng(75))
    program = built.build()
    expected = built.expected()
    stages = [("expand", lambda: program.expand(), "sequential"),
              ("simplify", lambda: program.simplify(), "sequential"),
              ("normalize", lambda: program.normalize(), "sequential"),
              ("schedule", lambda: program.schedule("openmp", ""), "openmp")]
    for stage, run, target in stages:
        run()
        program.validate()
        got = run_tensor_program(program, built, tmp_path / stage, target)
        for name, (want, tolerance) in expected.items():
            np.testing.assert_allclose(got[name], want, rtol=tolerance, atol=tolerance,
                                       err_msg=f"{name} after {stage}")


# ---- Map fusion in simplify and normalize ----------------------------------------------------------------

DOUBLE = krel.Scalar(krel.PrimitiveType.Double)


def chains_program():
    """chains(which, n, A, B, C, D, E) over doubles, n >= 2, each loop over a variable of its own:

    which 0  B = 2A, C = B + 1, D = C * C                   three maps over n
    which 1  B[i] = 2A[i] and E[2i + j] = A[j] for j < 2,    a map over n holding an inner map
             then D[k] = B[k + 1] + 1                       a map over n - 1

    The second pair only map fusion joins (its consumer moves into the producer, under a guard)."""
    b = krel.StructuredKRELBuilder("chains")
    for name in ("which", "n"):
        b.add_container(name, table.INT64, True)
    for name in "ABCDE":
        b.add_container(name, krel.Pointer(DOUBLE), True)
    for name in ("i", "j", "k", "l", "m"):
        b.add_container(name, table.INT64)
    schedule = krel.ScheduleType.sequential()

    def statement(code, inputs, out, index):
        table.add_statement(b, code, inputs, out, index, DOUBLE)

    b.begin_if("which == 0")
    b.begin_map("i", "0", "n", "1", schedule)
    statement(krel.TaskletCode.fp_mul, [("2.0", None), ("A", "i")], "B", "i")
    b.end_map()
    b.begin_map("j", "0", "n", "1", schedule)
    statement(krel.TaskletCode.fp_add, [("B", "j"), ("1.0", None)], "C", "j")
    b.end_map()
    b.begin_map("k", "0", "n", "1", schedule)
    statement(krel.TaskletCode.fp_mul, [("C", "k"), ("C", "k")], "D", "k")
    b.end_map()
    b.end_if()

    b.begin_if("which == 1")
    b.begin_map("l", "0", "n", "1", schedule)
    statement(krel.TaskletCode.fp_mul, [("2.0", None), ("A", "l")], "B", "l")
    b.begin_map("j", "0", "2", "1")
    statement(krel.TaskletCode.assign, [("A", "j")], "E", "2*l + j")
    b.end_map()
    b.end_map()
    b.begin_map("m", "0", "n - 1", "1", schedule)
    statement(krel.TaskletCode.fp_add, [("B", "m + 1"), ("1.0", None)], "D", "m")
    b.end_map()
    b.end_if()
    program = b.move()
    program.validate()
    return program


def outermost_loops(program):
    """The number of loops that no other loop holds, in each branch of the program's if/else nodes."""
    counts = []

    def loops(value):
        if isinstance(value, dict):
            if "indvar" in value:
                return 1
            return sum(loops(v) for v in value.values())
        if isinstance(value, list):
            return sum(loops(v) for v in value)
        return 0

    def walk(value):
        if isinstance(value, dict):
            if "branches" in value:
                counts.extend(loops(branch) for branch in value["branches"])
                return
            for v in value.values():
                walk(v)
        elif isinstance(value, list):
            for v in value:
                walk(v)

    walk(json.loads(program.to_json())["root"])
    return counts


@pytest.mark.parametrize("stage", ["simplify", "normalize"])
def test_map_fusion_joins_chains_and_they_still_compute_what_numpy_does(backend, tmp_path, stage):
    program = chains_program()
    assert outermost_loops(program) == [3, 2]
    getattr(program, stage)()
    program.validate()
    # Loop fusion in both stages joins the plain chain; only map fusion joins the imperfect producer's pair.
    assert outermost_loops(program) == [1, 1]
    with LoadedLibrary(program._compile(str(tmp_path), "sequential")) as library:
        chains = library.entry(program)
        for n in (2, 3, 17):
            A = np.linspace(-1.0, 2.0, n)
            B, C, D, E = (np.full(2 * n + 1, -7.0) for _ in range(4))
            chains(0, n, A, B, C, D, E)
            assert np.array_equal(D[:n], (2.0 * A + 1.0) * (2.0 * A + 1.0)) and D[n] == -7.0
            D[:] = -7.0
            chains(1, n, A, B, C, D, E)
            assert np.array_equal(D[:n - 1], 2.0 * A[1:] + 1.0) and D[n - 1] == -7.0
            assert np.array_equal(E[:2 * n], np.tile(A[:2], n))


# ---- Comparisons of real values in conditions ------------------------------------------------------------

def repeated_program():
    """repeated(which, n, x, m, A, B, C) over doubles; with the bound b = x (which 0, a double) or m
    (which 1, an int64):

    j = 0; while: { for i < n: { for k < 2: C[i] = C[i - 1] + B[i] where b < i;
                                 C[i] = A[i] where i < b };
                    j = j + 1; continue while j < 1 | j < b }

    Every run of the while loop computes the same values. For a double b the branches split the range at
    a real number: i < 0.75 holds for i = 0 alone, so the first sum reads C[0] after the second branch
    has set it, and neither branch says i <= b - 1 or b + 1 <= i. The while test must not become a loop
    header either, which is an integer text."""
    b = krel.StructuredKRELBuilder("repeated")
    for name, type_ in (("which", table.INT64), ("n", table.INT64), ("x", DOUBLE), ("m", table.INT64)):
        b.add_container(name, type_, True)
    for name in "ABC":
        b.add_container(name, krel.Pointer(DOUBLE), True)
    for name in "ijk":
        b.add_container(name, table.INT64)
    for which, bound in enumerate(("x", "m")):
        b.begin_if(f"which == {which}")
        b.add_assignments("j", "0")
        b.begin_while()
        b.begin_for("i", "0", "n", "1")
        b.begin_for("k", "0", "2", "1")
        b.begin_if(f"{bound} < i")
        table.add_statement(b, krel.TaskletCode.fp_add, [("C", "i - 1"), ("B", "i")], "C", "i", DOUBLE)
        b.end_if()
        b.end_for()
        b.begin_if(f"i < {bound}")
        table.add_statement(b, krel.TaskletCode.assign, [("A", "i")], "C", "i", DOUBLE)
        b.end_if()
        b.end_for()
        b.add_assignments("j", "j + 1")
        b.begin_if(f"(j < 1) | (j < {bound})")
        b.add_continue()
        b.begin_else()
        b.add_break()
        b.end_if()
        b.end_while()
        b.end_if()
    program = b.move()
    program.validate()
    return program


def repeated_reference(n, bound, A, B, C):
    C = C.tolist()
    for i in range(n):
        if bound < i:
            C[i] = C[i - 1] + B[i]
        if i < bound:
            C[i] = A[i]
    return C


def test_branches_on_a_double_keep_their_order_through_the_pipeline(backend, tmp_path):
    program = repeated_program()
    for stage in (program.expand, program.simplify, program.normalize, lambda: program.schedule("openmp", "")):
        stage()
        program.validate()
    # The integer bound still splits the for loop in two (the sums, then the copies, the only order its
    # facts allow); the double bound leaves it whole inside its while loop.
    assert outermost_loops(program) == [1, 2]
    rng = np.random.default_rng(162)
    with LoadedLibrary(program._compile(str(tmp_path), "openmp")) as library:
        repeated = library.entry(program)
        for n in (0, 1, 5, 37):
            A, B = rng.integers(-8, 9, n) / 4, rng.integers(-8, 9, n) / 4
            for which, bounds in ((0, (0.5, 0.75, 2.5, 3.0, 36.5)), (1, (0, 3, 36))):
                for bound in bounds:
                    C = np.full(n + 1, -7.0)
                    want = repeated_reference(n, bound, A, B, C)
                    x, m = (bound, 0) if which == 0 else (0.0, bound)
                    repeated(which, n, x, m, A, B, C)
                    assert C.tolist() == want, f"which {which}, n {n}, bound {bound}"
