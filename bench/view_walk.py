#!/usr/bin/python3
"""Walking every element of a program through Python views: what the checks of the views cost.

The program has about 10**4 elements (blocks, their access nodes, tasklets and memlets, and the root): BLOCKS
assignments A(k) = B(k) + 1.0, each a block of two access nodes, one tasklet and two memlets, and one empty
block at the end. Each row is the median of REPEATS runs, in milliseconds:

    first walk      every view made anew: root, children, each block's graph, its nodes and memlets
    held, unchanged every held view read again (element id and representation) while nothing changed
    held, changed   the same after schedule("sequential") dropped the empty block: the first use of a view
                    after a change looks its element up once (the index of the program is rebuilt once)
    walk, changed   a new walk after the change, which finds the same Python objects
    build by views  a program of the same size built as a front end does: each block's access nodes and
                    tasklet passed back to add_memlet as views (every argument is checked)

Usage, from the source tree after scripts/setup (the module of another tree gives the figures before a
change of the bindings):
    PYTHONPATH=build/python /usr/bin/python3 bench/view_walk.py [BLOCKS]"""

import statistics
import sys
import time

from vexo import _krel as krel

BLOCKS = int(sys.argv[1]) if len(sys.argv) > 1 else 1111
REPEATS = 11


def build():
    b = krel.StructuredKRELBuilder("walk")
    doubles = krel.Pointer(krel.Scalar(krel.PrimitiveType.Double))
    b.add_container("A", doubles, True)
    b.add_container("B", doubles, True)
    for k in range(BLOCKS):
        b.add_assignment(f"A({k})", f"B({k}) + 1.0")
    b.add_block()
    return b.move()


def build_by_views():
    b = krel.StructuredKRELBuilder("by_views")
    doubles = krel.Pointer(krel.Scalar(krel.PrimitiveType.Double))
    b.add_container("A", doubles, True)
    b.add_container("B", doubles, True)
    for k in range(BLOCKS):
        block = b.add_block()
        tasklet = b.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out"])
        b.add_memlet(block, b.add_access(block, "B"), "void", tasklet, "_in", str(k))
        b.add_memlet(block, tasklet, "_out", b.add_access(block, "A"), "void", str(k))
    return b


def walk(root):
    views = [root]
    for child in root:
        views.append(child)
        graph = child.dataflow
        views.append(graph)
        views.extend(graph.nodes)
        views.extend(graph.edges)
    return views


def read(views):
    total = 0
    for view in views:
        if isinstance(view, krel.DataFlowGraph):
            total += len(repr(view))
        else:
            total += view.element_id + len(repr(view))
    return total


def timed(work):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        work()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def main():
    rows = []
    programs = [build() for _ in range(REPEATS)]
    elements = None

    def first_walk():
        nonlocal elements
        views = walk(programs.pop().root)
        elements = len(views)

    rows.append(("first walk", timed(first_walk)))
    program = build()
    views = walk(program.root)
    rows.append(("held, unchanged", timed(lambda: read(views))))
    changed = []
    for _ in range(REPEATS):
        p = build()
        held = walk(p.root)[:-2]
        p.schedule("sequential", "")
        start = time.perf_counter()
        read(held)
        changed.append((time.perf_counter() - start) * 1000.0)
        changed_walk = time.perf_counter()
        walk(p.root)
        changed.append(-(time.perf_counter() - changed_walk) * 1000.0)
    rows.append(("held, changed", statistics.median(t for t in changed if t >= 0)))
    rows.append(("walk, changed", statistics.median(-t for t in changed if t < 0)))
    rows.append(("build by views", timed(build_by_views)))
    print(f"{elements} views per walk, median of {REPEATS} runs")
    for name, milliseconds in rows:
        print(f"  {name:<16} {milliseconds:8.2f} ms  {milliseconds * 1e6 / elements:8.0f} ns/view")


if __name__ == "__main__":
    main()
