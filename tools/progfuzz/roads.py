"""The roads a program takes (the optimisation methods a front end runs, in order) and the targets it is
scheduled and compiled for, each a closed vocabulary: nothing from a description reaches a command."""

import ctypes
import os
import re
import tempfile

ROADS = {
    "built": [],
    "simplify": ["simplify"],
    "normalize": ["normalize"],
    "expand": ["expand"],
    "readme": ["expand", "simplify", "normalize"],
    # A random sequence of transformations, recorded and then replayed on a fresh copy of the program.
    "replay": [],
}
# The transformations a replayed sequence draws from, each made from a loop by make_transformation.
SEQUENCE_STEPS = ["tile", "tile", "interchange", "skew", "collapse", "peel", "distribute", "unroll", "fuse"]
# target: (schedule run before the compile, or None; the compile's target)
TARGETS = {
    "sequential": (None, "sequential"),
    "vectorised": ("sequential", "sequential"),
    "openmp": ("openmp", "openmp"),
    "cuda": ("cuda", "cuda"),
    "rocm": ("rocm", "rocm"),
    "tenstorrent": ("tenstorrent", "tenstorrent"),
}
GPU_TARGETS = ["cuda", "rocm"]
CPU_TARGETS = ["sequential", "vectorised", "openmp"]
OPENMP_THREADS = [1, 2, 4, 7]


def road_methods(bundle, road):
    """The road's methods; a program holding tensor nodes is expanded first on every road, as a front end
    must (the code generator has no form for an unexpanded tensor node)."""
    methods = list(ROADS[road])
    has_nodes = any(s[0] == "lib" for kernel in bundle["kernels"] for s in kernel["body"])
    if has_nodes and "expand" not in methods:
        methods.insert(0, "expand")
    return methods


def apply_road(krel, program, bundle, road, target, failure):
    """The program after the road and the target's schedule (a replayed road gives a new program), and
    the sequence it replayed (None on the other roads)."""
    for method in road_methods(bundle, road):
        getattr(program, method)()
    sequence = None
    if road == "replay":
        program, sequence = replayed(krel, program, bundle["seed"], failure, arrays_of(bundle))
    schedule = TARGETS[target][0]
    if schedule:
        program.schedule(schedule, "")
    return program, sequence


def make_transformation(krel, step, loop, loops, rng):
    """The transformation of that step on the loop, or None where the loop has no such shape."""
    inner = [child for child in loops.children(loop) if isinstance(child, krel.StructuredLoop)]
    if step == "tile":
        return krel.LoopTiling(loop, rng.choice([2, 3, 4, 8, 16, 512]))
    if step == "peel":
        return krel.LoopPeeling(loop)
    if step == "distribute":
        return krel.LoopDistribute(loop)
    if step == "unroll":
        # Only loops of a few iterations known when the program is built: a full unroll of a long one
        # would hold the compile for minutes.
        bound = re.fullmatch(r".*<\s*(\d+)\s*", str(loop.condition))
        return krel.UnrollTransform(loop) if bound and int(bound.group(1)) <= 8 else None
    if step == "fuse":
        parent = loop.parent
        if isinstance(loop, krel.Map) and parent is not None:
            siblings = [parent.child(k) for k in range(parent.size)]
            at = next((k for k, node in enumerate(siblings) if node.element_id == loop.element_id), None)
            if at is not None and at + 1 < len(siblings) and isinstance(siblings[at + 1], krel.Map):
                return krel.TileFusion(loop, siblings[at + 1])
        return None
    if not inner:
        return None
    if step == "interchange":
        return krel.LoopInterchange(loop, inner[0])
    if step == "skew":
        return krel.LoopSkewing(loop, inner[0], rng.choice([1, 2]))
    if step == "collapse" and isinstance(loop, krel.Map) and isinstance(inner[0], krel.Map):
        return krel.MapCollapse(loop, 2)
    return None


def arrays_of(bundle):
    return {name for kernel in bundle["kernels"] for name in kernel["arrays"]}


def staged_accesses(krel, loop, arrays):
    """The access nodes of the caller's arrays in the loop's body: (node, whether it is read, written)."""
    def walk(node):
        if isinstance(node, krel.Block):
            graph = node.dataflow
            for data in graph.data_nodes:
                if data.data in arrays:
                    yield data, graph.out_degree(data) > 0, graph.in_degree(data) > 0
        elif isinstance(node, krel.Sequence):
            for k in range(node.size):
                yield from walk(node.child(k))
        elif isinstance(node, krel.IfElse):
            for k in range(node.size):
                yield from walk(node.case(k))
        elif hasattr(node, "body"):
            yield from walk(node.body)

    yield from walk(loop.body)


def local_storage_step(krel, builder, manager, recorder, rng, arrays):
    """A tile of one of the caller's arrays staged in local storage for a loop: read into it
    (InLocalStorage), written through it (OutLocalStorage) or either, as the data flow says (LocalStorage);
    the step applied, or None where none of a few loops drawn takes one."""
    classes = {"local-storage": krel.LocalStorage, "in-local-storage": krel.InLocalStorage,
               "out-local-storage": krel.OutLocalStorage}
    loops = [loop for loop in manager.loop_analysis().loops() if isinstance(loop, krel.StructuredLoop)]
    rng.shuffle(loops)
    for loop in loops[:8]:
        step = rng.choice(sorted(classes))
        fits = [node for node, read, written in staged_accesses(krel, loop, arrays)
                if step == "local-storage" or (read if step == "in-local-storage" else written)]
        if fits and recorder.apply(classes[step](loop, rng.choice(fits)), builder, manager, True):
            return step
    return None


def replayed(krel, program, seed, failure, arrays=(), steps=6):
    """Random transformations applied to the program through a recorder, then its history replayed on a
    fresh copy read from the program's JSON: that copy goes on, and it must be the program the recorder
    left. Half the sequences end with a tile of one of `arrays` staged in local storage. Returns (copy,
    {"steps": the steps applied, "history": the recorder's JSON history})."""
    import random

    rng = random.Random(seed * 7919 + 17)
    original = program.to_json()
    builder, manager = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)
    recorder = krel.Recorder()
    applied = []
    for _ in range(steps * 4):
        if len(applied) >= steps:
            break
        loops = manager.loop_analysis()
        candidates = [loop for loop in loops.loops() if isinstance(loop, krel.StructuredLoop)]
        if not candidates:
            break
        step = rng.choice(SEQUENCE_STEPS)
        transformation = make_transformation(krel, step, rng.choice(candidates), loops, rng)
        if transformation is None:
            continue
        if recorder.apply(transformation, builder, manager, True):
            applied.append(step)
    # From a stream of its own, so that the steps before are those every seed drew before (the seeds the
    # known failures name).
    staging = random.Random(f"{seed} local storage")
    if arrays and staging.random() < 0.5:
        step = local_storage_step(krel, builder, manager, recorder, staging, arrays)
        if step:
            applied.append(step)
    recorded = program.to_json()
    copy = krel.StructuredKREL.parse(original)
    try:
        krel.Replayer().apply(krel.StructuredKRELBuilder(copy), krel.AnalysisManager(copy), recorder.get_history())
    except Exception as error:
        raise failure("replay-refused", f"after {applied}: {str(error).strip().splitlines()[0][:300]}")
    if copy.to_json() != recorded:
        raise failure("replay-differs", f"the replay of {applied} gives another program than the recorder left")
    return copy, {"steps": applied, "history": recorder.get_history()}


def run_settings(target, threads=None):
    """The thread counts a compiled case runs with (None: the library's own, no OpenMP)."""
    if TARGETS[target][1] == "openmp":
        return threads or OPENMP_THREADS
    return [None]


class Library:
    """The loaded library of a case, with the OpenMP team size set before each call."""

    def __init__(self, path):
        from krel_testing.loaded_library import LoadedLibrary

        self.loaded = LoadedLibrary(path)

    def entry(self, program):
        return self.loaded.entry(program)

    def set_threads(self, threads):
        if threads is None:
            return
        setter = getattr(self.loaded.library, "omp_set_num_threads")
        setter.argtypes = [ctypes.c_int]
        setter.restype = None
        setter(threads)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.loaded.close()


def compile_target(program, target, folder, failure):
    """Compiles with the standard error of the compile (the compiler's diagnostics on generated code)
    caught: an error after validate() passed, or any warning, is a failure of its own kind."""
    folder.mkdir(parents=True, exist_ok=True)
    os.environ.setdefault("VEXO_BACKEND_COMPILER", "clang++-22")
    if target == "tenstorrent":
        os.environ["TT_METAL_HOME"] = str(tenstorrent_tests().STANDIN_HOME)
    if target == "rocm":
        blas_header_only(folder)
    saved = os.dup(2)
    with tempfile.TemporaryFile() as caught:
        os.dup2(caught.fileno(), 2)
        try:
            path = program._compile(str(folder), TARGETS[target][1])
            error = None
        except Exception as raised:
            error = raised
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        caught.seek(0)
        said = caught.read().decode(errors="replace")
    if error is not None:
        text = str(error).strip().splitlines()
        said_lines = [line for line in text + said.splitlines() if "error" in line and len(line) < 2000]
        shown = next((line for line in said_lines if "error:" in line), text[0] if text else repr(error))
        raise failure("compile-error", shown[:400])
    warnings = [line for line in said.splitlines() if "warning" in line.lower()]
    if warnings:
        raise failure("compile-warning", warnings[0][:400])
    if target in GPU_TARGETS:
        return Library(emulated_library(program, folder, failure))
    if target == "tenstorrent":
        return TenstorrentLibrary(path, folder, failure)
    return Library(path)


def blas_header_only(folder):
    """A convolution on ROCm calls hipBLAS, which this machine lacks: hipcc finds the emulation's header
    (written to compile host code beside the real HIP runtime), and only that header, after its own
    folders, as the C++ tests give it with -idirafter."""
    from pathlib import Path

    headers = folder / "blas-headers"
    headers.mkdir(exist_ok=True)
    link = headers / "hipblas"
    if not link.exists():
        link.symlink_to(Path(__file__).resolve().parents[2] / "tests" / "support" / "gpu_emulation" / "include" /
                        "hipblas")
    paths = [p for p in os.environ.get("CPLUS_INCLUDE_PATH", "").split(os.pathsep) if p]
    if str(headers) not in paths:
        os.environ["CPLUS_INCLUDE_PATH"] = os.pathsep.join(paths + [str(headers)])


def tenstorrent_tests():
    """The Tenstorrent tests' own stand-in helpers (tests/python/test_tenstorrent.py), reused as they are."""
    import sys
    from pathlib import Path

    tests = Path(__file__).resolve().parents[2] / "tests" / "python"
    if str(tests) not in sys.path:
        sys.path.insert(0, str(tests))
    import test_tenstorrent

    return test_tenstorrent


class TenstorrentLibrary(Library):
    """A library for the stand-in device: the data-movement kernel files it wrote built into a kernel
    library loaded first, the fixed compute kernels registered as the stand-in's models; a fault the
    stand-in records (an access outside a device buffer) fails the call."""

    def __init__(self, path, folder, failure):
        tt = tenstorrent_tests()
        self.stand_in = tt.StandIn()
        self.stand_in.faults()
        files = sorted(folder.glob("*.tt.cpp"))
        movement = [f for f in files if f.name not in tt.COMPUTE_MODELS]
        self.models = [self.stand_in.model(folder / name, model) for name, model in tt.COMPUTE_MODELS.items()
                       if (folder / name).exists()]
        self.kernels = None
        if movement:
            from krel_testing.loaded_library import LoadedLibrary

            self.kernels = LoadedLibrary(tt.build_kernel_library(folder, movement))
        self.failure = failure
        super().__init__(path)

    def entry(self, program):
        entry = super().entry(program)

        def checked(*args):
            result = entry(*args)
            faults = self.stand_in.faults()
            if faults:
                raise self.failure("device-fault", faults[0][:400])
            return result

        return checked

    def __exit__(self, *exc):
        super().__exit__(*exc)
        if self.kernels is not None:
            self.kernels.close()
        for handle in self.models:
            self.stand_in.release(handle)


def emulated_library(program, folder, failure):
    """The GPU program's sources built against the strict emulation (the stand-in loaded first, so that
    the library shares its records)."""
    import subprocess
    from pathlib import Path

    from krel_testing.gpu_emulation import StandIn
    from vexo import _krel as krel

    from .gpu import build_emulated

    StandIn()
    try:
        return build_emulated(folder, program.name, Path(krel.__file__).resolve().parents[2])
    except subprocess.CalledProcessError as error:
        said = (error.stderr or b"").decode(errors="replace").strip().splitlines()
        raise failure("compile-error", f"emulated build: {said[0] if said else error}"[:400])
