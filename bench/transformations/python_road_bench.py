#!/usr/bin/python3
"""The recipes of transformations_bench.py run from Python, through the transformation classes, beside
the C++ road (the recipe tool) in the same run: for each kernel and recipe the program is built with the
Python builder, transformed with LoopTiling, LoopInterchange, LoopPeeling, UnrollTransform, LoopSkewing,
MapCollapse, TileFusion, OMPTransform and VectorizeTransform as the tool's recipe does it, compiled with
_compile for the "openmp" target, checked against NumPy and timed (median of later calls); the same
program is then written as JSON, rewritten by build/bench/transformations/transformation_recipe and timed
the same way. Both roads must give the same generated code. NumPy's row, and Numba's where
transformations_bench.py has one, come from the same run.

    kernel      recipe              what the Python road applies
    gemm_*      tiled_32            every loop of the nest tiled by 32, the tile loops moved outwards
    gemm_*      register_tile_4x4   i, j tiled by 4, ordered i_tile, j_tile, k, i, j, the tile peeled and
                                    its constant loops marked for full unrolling
    matmul      cpu_schedule        OMPTransform on the outer map, VectorizeTransform inside (built with
                                    sequential maps)
    rows4       collapse_outer      the two maps collapsed into one
    jacobi_chain tile_fused_32      both row maps tiled by 32, then fused
    stencil_ne  skew_interchange    the inner loop skewed by 1, then the two interchanged

Columns: build, the Python builder's time for the program; transform, the recipe's time through the
Python classes; compile, _compile's; call, the median call of the code; tool, the recipe tool's wall time
(a process of its own: it reads the JSON, transforms, validates and writes it back); applied, the number of
transformations each road applied.

Usage, from the source tree after scripts/setup (which builds the tool):
    PYTHONPATH=build/python VEXO_BACKEND_COMPILER=clang++-22 /usr/bin/python3 bench/transformations/python_road_bench.py [kernel...]"""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import transformations_bench as tb  # noqa: E402
from transformations_bench import e2e, krel  # noqa: E402

TARGET = "openmp"


# ---- Walking the tree through the views ----

def children(node):
    """The direct children of a control-flow node, as the analyses walk them."""
    if isinstance(node, krel.Sequence):
        return node.children()
    if isinstance(node, krel.IfElse):
        return node.cases()
    if isinstance(node, (krel.StructuredLoop, krel.While)):
        return [node.body]
    return []


def child_loops(node):
    """The loops below the node reached without passing through another loop."""
    loops = []
    for child in children(node):
        if isinstance(child, krel.StructuredLoop):
            loops.append(child)
        else:
            loops.extend(child_loops(child))
    return loops


def perfect_nests(node):
    """The outermost loops of the perfect nests of two or more loops below the node."""
    nests = []
    for child in children(node):
        if isinstance(child, krel.StructuredLoop) and child.body.size == 1 and isinstance(
                child.body.child(0), krel.StructuredLoop):
            nests.append(child)
        else:
            nests.extend(perfect_nests(child))
    return nests


def nest_chain(top):
    chain = [top]
    while chain[-1].body.size == 1 and isinstance(chain[-1].body.child(0), krel.StructuredLoop):
        chain.append(chain[-1].body.child(0))
    return chain


# ---- The recipes, as the tool applies them ----

class Road:
    """The program with its builder and manager; loops are found again by their variables, since an
    interchange replaces the loops it exchanges."""

    def __init__(self, program):
        self.program = program
        self.b, self.am = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)

    def loop(self, indvar):
        return self.am.loop_analysis().find_loop_by_indvar(indvar)

    def apply(self, transformation):
        return 1 if transformation.try_apply(self.b, self.am) else 0


def move_into_levels(road, head, level):
    """Neighbours of the chain under `head` (a variable) exchanged until the levels are in order; a
    refused interchange stops. The interchanges applied."""
    applied = 0
    moved = True
    while moved:
        moved = False
        chain = nest_chain(road.loop(head))
        for k in range(len(chain) - 1):
            outer, inner = chain[k].indvar, chain[k + 1].indvar
            if level[outer] <= level[inner]:
                continue
            if not road.apply(krel.LoopInterchange(chain[k], chain[k + 1])):
                return applied
            # The headers keep their variables: the new outer loop carries the inner one's.
            head = inner if k == 0 else head
            applied += 1
            moved = True
            break
    return applied


def tile_nests(road, size):
    applied = 0
    for top in perfect_nests(road.program.root):
        level, head = {}, None
        for name in [loop.indvar for loop in nest_chain(top)]:
            tiling = krel.LoopTiling(road.loop(name), size)
            if road.apply(tiling):
                level[tiling.outer_loop.indvar] = 0
                head = head or tiling.outer_loop.indvar
                applied += 1
            level[name] = 2
            head = head or name
        applied += move_into_levels(road, head, level)
    return applied


def unroll_constant_loops(road, node):
    applied = 0
    for loop in child_loops(node):
        applied += unroll_constant_loops(road, loop)
        applied += road.apply(krel.UnrollTransform(loop))
    return applied


def register_tile(road, edge):
    applied = 0
    for top in perfect_nests(road.program.root):
        names = [loop.indvar for loop in nest_chain(top)]
        if len(names) < 3:
            continue
        level, head = {}, None
        for k, name in enumerate(names):
            level[name] = 2 if k < 2 else 1
            if k < 2:
                tiling = krel.LoopTiling(road.loop(name), edge)
                if not road.apply(tiling):
                    return applied
                level[tiling.outer_loop.indvar] = 0
                head = head or tiling.outer_loop.indvar
                applied += 1
        applied += move_into_levels(road, head, level)
        for loop in nest_chain(road.loop(head)):
            if loop.indvar == names[0]:
                parent = loop.parent
                if road.apply(krel.LoopPeeling(loop)):
                    applied += 1 + unroll_constant_loops(road, parent)
                break
    return applied


def innermost_parallel_loops(node, found):
    for child in children(node):
        before = len(found)
        inside = child_loops(child)
        innermost_parallel_loops(child, found)
        if isinstance(child, (krel.Map, krel.Reduce)) and not inside and len(found) == before:
            found.append(child)


def outermost_maps(node):
    maps = []
    for child in children(node):
        maps.extend([child] if isinstance(child, krel.Map) else outermost_maps(child))
    return maps


def cpu_schedule(road):
    outer = outermost_maps(road.program.root)
    inner = []
    for loop in outer:
        innermost_parallel_loops(loop, inner)
    return sum(road.apply(krel.OMPTransform(loop)) for loop in outer) + sum(
        road.apply(krel.VectorizeTransform(loop)) for loop in inner)


def collapse_outer(road):
    first = child_loops(road.program.root)[0]
    return road.apply(krel.MapCollapse(first, 2)) if isinstance(first, krel.Map) else 0


def tile_fused(road, size):
    applied = sum(road.apply(krel.LoopTiling(loop, size)) for loop in child_loops(road.program.root)
                  if isinstance(loop, krel.Map))
    k = 0
    while k + 1 < road.program.root.size:
        producer, consumer = road.program.root.child(k), road.program.root.child(k + 1)
        if isinstance(producer, krel.Map) and isinstance(consumer, krel.Map):
            applied += road.apply(krel.TileFusion(producer, consumer))
        k += 1
    return applied


def skew_interchange(road):
    outer = child_loops(road.program.root)[0]
    if outer.body.size != 1 or not isinstance(outer.body.child(0), krel.StructuredLoop):
        return 0
    names = outer.indvar, outer.body.child(0).indvar
    applied = road.apply(krel.LoopSkewing(outer, outer.body.child(0), 1))
    return applied + road.apply(krel.LoopInterchange(road.loop(names[0]), road.loop(names[1])))


# (kernel, recipe of the tool, the Python road, built with parallel maps)
PAIRS = [
    ("gemm_for_nest", "tiled_32", lambda road: tile_nests(road, 32), True),
    ("gemm_for_nest", "register_tile_4x4", lambda road: register_tile(road, 4), True),
    ("gemm_map_nest", "tiled_32", lambda road: tile_nests(road, 32), True),
    ("gemm_map_nest", "register_tile_4x4", lambda road: register_tile(road, 4), True),
    ("matmul", "cpu_schedule", cpu_schedule, False),
    ("rows4", "collapse_outer", collapse_outer, True),
    ("jacobi_chain", "tile_fused_32", lambda road: tile_fused(road, 32), True),
    ("stencil_ne", "skew_interchange", skew_interchange, True),
]


# ---- Measuring ----

def run_code(kernel, program, folder, label):
    """(seconds of _compile, median call, agrees with NumPy)."""
    return tb.run_program(kernel, program, str(Path(folder) / label), TARGET)


def python_road(kernel, recipe, schedule):
    """(program, build seconds, transform seconds, transformations applied)."""
    start = time.perf_counter()
    program = kernel.build(schedule)
    built = time.perf_counter()
    applied = recipe(Road(program))
    transformed = time.perf_counter()
    program.validate()
    return program, built - start, transformed - built, applied


def cpp_road(kernel, recipe_name, schedule, folder):
    """(program, tool seconds, transformations applied) for the tool's recipe on a fresh build."""
    program = kernel.build(schedule)
    start = time.perf_counter()
    rewritten, applied = tb.rewritten(program, recipe_name, folder)
    return rewritten, time.perf_counter() - start, applied


def numba_seconds(kernel):
    """Numba's parallel=True median (its own process), None when it does not run or has no row here."""
    if not kernel.numba:
        return None
    size = {"dot": tb.N_DOT, "jacobi_chain": tb.N_CHAIN, "chain3": tb.N_CHAIN3}.get(kernel.name, tb.N_MM)
    done = subprocess.run([sys.executable, "-c", tb.NUMBA_ROW_SCRIPT, str(tb.ROOT / "bench" / "e2e"), kernel.name,
                           str(size)], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])[1]


def main():
    if not tb.TOOL.exists():
        sys.exit(f"{tb.TOOL} is not built (cmake --build build --target transformation_recipe)")
    kernels = {k.name: k for k in tb.kernels()}
    chosen = set(sys.argv[1:])
    unknown = chosen - {name for name, *_ in PAIRS}
    if unknown:
        sys.exit(f"unknown kernels: {', '.join(sorted(unknown))}")
    print(f"CPUs: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}; target {TARGET};"
          f" median of {e2e.REPEATS} later calls")
    header = (f"{'kernel':14} {'recipe':18} {'build ms':>8} {'transform ms':>12} {'compile s':>9} {'call s':>8}"
              f" | {'tool ms':>8} {'compile s':>9} {'call s':>8} | same code  agrees  applied")
    print(f"{'':33} {'Python road':^40} | {'C++ road (recipe tool)':^27} |")
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory(prefix="python_road_bench_") as folder:
        done_kernels = []
        for name, recipe_name, recipe, parallel in PAIRS:
            if chosen and name not in chosen:
                continue
            kernel = kernels[name]
            schedule = krel.ScheduleType.omp() if parallel else krel.ScheduleType.sequential()
            program, build_s, transform_s, applied = python_road(kernel, recipe, schedule)
            compile_s, call_s, agrees = run_code(kernel, program, folder, f"{name}_{recipe_name}_py")
            tool_program, tool_s, tool_applied = cpp_road(kernel, recipe_name, schedule, folder)
            tool_compile_s, tool_call_s, tool_agrees = run_code(kernel, tool_program, folder,
                                                                f"{name}_{recipe_name}_cpp")
            same = program.to_cpp() == tool_program.to_cpp()
            print(f"{name:14} {recipe_name:18} {1e3 * build_s:8.2f} {1e3 * transform_s:12.2f} {compile_s:9.2f}"
                  f" {call_s:8.4f} | {1e3 * tool_s:8.1f} {tool_compile_s:9.2f} {tool_call_s:8.4f} |"
                  f" {'yes' if same else 'NO':9}  {'yes' if agrees and tool_agrees else 'NO':6}"
                  f"  {applied}/{tool_applied}", flush=True)
            if name not in done_kernels:
                done_kernels.append(name)
        for name in done_kernels:
            kernel = kernels[name]
            data = kernel.make_inputs()
            numpy_s = e2e.later(lambda: kernel.numpy_call(data))
            numba_s = numba_seconds(kernel)
            numba_text = f", Numba parallel=True {numba_s:.4f}" if numba_s is not None else ""
            print(f"{name:14} NumPy {numpy_s:.4f}{numba_text}", flush=True)
    print("(call: seconds of one call; same code: the two roads generate identical C++)")


if __name__ == "__main__":
    main()
