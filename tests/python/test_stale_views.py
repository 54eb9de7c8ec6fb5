"""Views of elements that a change removed: every view taken before simplify, expand, schedule or the end of
its program either still reads its element (the same Python object that a new walk finds) or raises
RuntimeError "<Class> #<id> is no longer part of its program"; none reads freed memory. Builder methods and
the cut-out refuse a stale view before anything changes, and analysis handles answer from the program as
it is."""

import gc
import weakref

import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import with_implementation_types

I64 = krel.Scalar(krel.PrimitiveType.Int64)
F64 = krel.Scalar(krel.PrimitiveType.Double)
F64_PTR = krel.Pointer(F64)


def stale(name, element_id, part=None):
    text = f"{name} #{element_id} is no longer part of its program"
    return f"^{part} of {text}$" if part else f"^{text}$"


def build(builder=None):
    """A program whose pipelines remove some of its elements: consecutive blocks that block fusion merges,
    an empty block the clean-ups drop, a loop nest, a branch, and a DOT node that expand lowers (once read
    back with the empty implementation type)."""
    b = builder or krel.StructuredKRELBuilder("stale_views")
    b.add_container("n", I64, True)
    for name in ("A", "x", "y"):
        b.add_container(name, F64_PTR, True)
    for name in ("i", "j"):
        b.add_container(name, I64)
    b.add_container("r", F64)
    b.add_assignment("A(0)", "1.0")
    b.add_assignment("A(1)", "2.0")
    b.add_block()
    b.begin_map("i", "0", "n", "1")
    b.begin_for("j", "0", "n", "1")
    b.add_assignment("A(i*n + j)", "A(i*n + j) + 1.0")
    b.end_for()
    b.end_map()
    b.begin_if("n > 2")
    b.add_assignment("A(2)", "3.0")
    b.end_if()
    b.add_dot("x", "y", "r", "n", "1", "1", [], [])
    b.add_assignment("A(3)", "r")
    return b


def program_with_lowerable_dot():
    return with_implementation_types(build().move(), "DOT", [""])


def views_of(root):
    """Every view reachable from the root with its key and the message it raises once its element is gone:
    control-flow nodes, each block's graph, its nodes and memlets, and the parts they hand out (source
    locations, schedule types, memlet and constant types), which raise like the element they came from."""
    found = []

    def element(view):
        key = (type(view).__name__, view.element_id)
        # A library node of a class without a Python class of its own shows as a DataFlowNode; the
        # message names its kind.
        message = stale("LibraryNode" if key[0] == "DataFlowNode" else key[0], key[1])
        found.append((key, message, view))
        if not isinstance(view, krel.AssignmentBlock):
            found.append((("debug_info", key), message, view.debug_info))
        if isinstance(view, (krel.Map, krel.Reduce)):
            found.append((("schedule_type", key), message, view.schedule_type))
        if isinstance(view, krel.Memlet):
            found.append((("base_type", key), message, view.base_type))
        if isinstance(view, krel.ConstantNode):
            found.append((("type", key), message, view.type))
        return key

    def walk(node):
        key = element(node)
        if isinstance(node, krel.Sequence):
            for child in node:
                walk(child)
        elif isinstance(node, krel.IfElse):
            for case in node.cases():
                walk(case)
        elif isinstance(node, (krel.StructuredLoop, krel.While)):
            walk(node.body)
        elif isinstance(node, krel.Block):
            graph = node.dataflow
            found.append((("DataFlowGraph", key), stale(*key, part="DataFlowGraph"), graph))
            for data_node in graph.nodes:
                element(data_node)
            for memlet in graph.edges:
                element(memlet)

    walk(root)
    return found


def read(view):
    """A use of the view that reads its object and what hangs off it."""
    if isinstance(view, krel.DataFlowGraph):
        return repr(view), [repr(n) for n in view.nodes]
    if isinstance(view, krel.Memlet):
        return repr(view), repr(view.src), repr(view.dst), view.subset
    if isinstance(view, krel.DebugInfo):
        return view.filename, view.start_line, view.end_column
    if isinstance(view, krel.ScheduleType):
        return view.value, view.properties
    if isinstance(view, krel.Type):
        return repr(view)
    return repr(view), view.element_id


def check_after_change(before, program_root):
    """Kept views read and are the objects a new walk finds; removed ones raise. Returns (kept, removed)."""
    after = {key: view for key, _, view in views_of(program_root)} if program_root is not None else {}
    kept = removed = 0
    for key, message, view in before:
        if key in after:
            assert after[key] is view, key
            read(view)
            kept += 1
        else:
            with pytest.raises(RuntimeError, match=message):
                read(view)
            if not isinstance(view, krel.DebugInfo):
                # A source location has no representation of its own to refuse.
                with pytest.raises(RuntimeError, match=message):
                    repr(view)
            removed += 1
    return kept, removed


# ---- The road of the report -------------------------------------------------------------------------

def test_children_of_the_root_taken_before_simplify():
    program = build().move()
    children = program.root.children()
    ids = [child.element_id for child in children]
    program.simplify()
    now = {child.element_id: child for child in program.root.children()}
    kept = [c for c, i in zip(children, ids) if i in now]
    gone = [(c, i) for c, i in zip(children, ids) if i not in now]
    assert kept and gone
    for child in kept:
        assert now[child.element_id] is child and repr(child).endswith(f"id={child.element_id}>")
    for child, element_id in gone:
        with pytest.raises(RuntimeError, match=stale(type(child).__name__, element_id)):
            child.element_id
        with pytest.raises(RuntimeError, match=stale(type(child).__name__, element_id)):
            program.root.index(child)


# ---- Every kind of view across every change ---------------------------------------------------------

CHANGES = {
    "simplify": (build, lambda p: p.simplify()),
    "expand": (program_with_lowerable_dot, lambda p: p.expand()),
    "schedule": (build, lambda p: p.schedule("sequential", "")),
    "normalize": (build, lambda p: p.normalize()),
    "simplify_then_schedule": (build, lambda p: (p.simplify(), p.schedule("openmp", ""))),
}


@pytest.mark.parametrize("change", CHANGES)
def test_views_of_every_kind_after_a_change(change):
    make, apply = CHANGES[change]
    program = make()
    if isinstance(program, krel.StructuredKRELBuilder):
        program = program.move()
    before = views_of(program.root)
    assert {type(v) for _, _, v in before} >= {krel.Sequence, krel.Block, krel.Map, krel.For, krel.IfElse,
                                               krel.DataFlowGraph, krel.AccessNode, krel.Tasklet, krel.Memlet,
                                               krel.DebugInfo, krel.ScheduleType, krel.Scalar}
    apply(program)
    program.validate()
    kept, removed = check_after_change(before, program.root)
    assert kept > 0 and removed > 0, (kept, removed)


def test_loop_analysis_results_after_a_change():
    program = build().move()
    loops = krel.AnalysisManager(program).loop_analysis()
    map_before, for_before = loops.loops()
    ids = map_before.element_id, for_before.element_id
    program.expand()
    program.simplify()
    # The analysis is computed anew: what it hands out is part of the program now. For classification
    # made the For, whose iterations are independent, a Map.
    now = loops.loops()
    assert [type(loop) for loop in now] == [krel.Map, krel.Map]
    for view, element_id in zip((map_before, for_before), ids):
        current = next(loop for loop in now if loop.element_id == element_id) if element_id in [
            loop.element_id for loop in now] else None
        if current is not None:
            assert current is view
        else:
            with pytest.raises(RuntimeError, match=stale(type(view).__name__, element_id)):
                loops.loop_info(view)
    assert loops.loop_info(now[0]).num_loops == 2


def test_views_from_the_builder_follow_the_moved_program():
    builder = build()
    builder.add_container("k", I64)
    loop = builder.begin_map("k", "0", "n", "1")
    block = builder.add_block()
    access = builder.add_access(block, "A")
    builder.end_map()
    manager = krel.AnalysisManager(builder)
    program = builder.move()
    # The program holds the same IR: the views still read it, and are what the program hands out.
    assert repr(loop) == f"<Map indvar='k' schedule='SEQUENTIAL' id={loop.element_id}>"
    assert program.root.children()[-1] is loop and loop.body[0] is block and access.data == "A"
    assert manager.loop_analysis().loops()[-1] is loop
    alive = weakref.ref(program)
    del program
    gc.collect()
    # Through the builder the views keep the program alive.
    assert alive() is not None and block.dataflow.nodes == [access]
    alive().simplify()
    assert loop.parent is alive().root
    removed = [view for view in (block, access) if _raises(view)]
    assert all(view not in alive().root.children() for view in removed)


# ---- Stale views as arguments -----------------------------------------------------------------------

def test_builder_methods_and_the_cutout_refuse_a_stale_view_before_anything_changes():
    program = program_with_lowerable_dot()
    blocks = [(c, c.element_id) for c in program.root.children() if isinstance(c, krel.Block)]
    node = next(n for b, _ in blocks for n in b.dataflow.nodes if type(n) is krel.DataFlowNode)
    node_id = node.element_id
    program.simplify()
    program.expand()
    live = {c.element_id for c in program.root.children()}
    block, block_id = next(entry for entry in blocks if entry[1] not in live)
    kept = next(b for b in program.root.children() if isinstance(b, krel.Block))
    builder = krel.StructuredKRELBuilder(program)
    text = program.to_json()
    tasklet = kept.dataflow.tasklets[0]
    stale_block = stale("Block", block_id)
    calls = [
        (stale_block, lambda: builder.add_access(block, "A")),
        (stale_block, lambda: builder.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out"])),
        (stale("LibraryNode", node_id), lambda: builder.add_memlet(kept, node, "void", tasklet, "_in", "0")),
        (stale_block, lambda: krel.cutout(program, krel.AnalysisManager(program), block)),
        (stale_block, lambda: krel.AnalysisManager(program).arguments_analysis().arguments(block)),
        (stale_block, lambda: program.root.index(block)),
    ]
    for message, call in calls:
        with pytest.raises(RuntimeError, match=message):
            call()
        assert program.to_json() == text


def test_a_new_element_at_an_address_of_a_removed_one_gets_a_view_of_its_own():
    """Rounds of changes free and reuse addresses; views found again by a walk are never the stale ones."""
    program = build().move()
    stale_views = []
    for _ in range(3):
        stale_views.extend(view for _, _, view in views_of(program.root))
        program.simplify()
        program.expand()
        program.schedule("sequential", "")
        for _, _, view in views_of(program.root):
            read(view)
    assert any(_raises(v) for v in stale_views)


def _raises(view):
    try:
        read(view)
    except RuntimeError as error:
        assert "is no longer part of its program" in str(error)
        return True
    return False


def test_types_of_containers_and_the_return_type_follow_their_program():
    """A container's type is the function's own: a pass that replaces or removes it leaves a view that
    raises; types that Python made stay Python's."""
    program = build().move()
    types = {name: program.type(name) for name in program.containers}
    returned = program.return_type
    owned = krel.Pointer(F64)
    element = types["A"].pointee_type
    program.simplify()
    program.expand()
    for name, view in types.items():
        current = program.containers.get(name)
        if current is view:
            assert repr(view) == repr(program.type(name))
        else:
            message = f"^Type of container '{name}' is no longer part of its program$"
            with pytest.raises(RuntimeError, match=message):
                repr(view)
            with pytest.raises(RuntimeError, match=message):
                krel.StructuredKRELBuilder("other").add_container("copy", view)
    assert repr(returned) == repr(program.return_type) and returned is program.return_type
    assert repr(owned.pointee_type) == repr(F64)
    if program.containers.get("A") is types["A"]:
        assert repr(element) == repr(F64)
    # A borrowing builder replaces the return type: the old one is gone.
    krel.StructuredKRELBuilder(program).set_return_type(I64)
    with pytest.raises(RuntimeError, match="^Return type is no longer part of its program$"):
        repr(returned)
    assert repr(program.return_type) == repr(I64) and repr(types["n"]) == repr(I64)
