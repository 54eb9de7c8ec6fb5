"""The IR reached from Python: control-flow nodes, data-flow graphs, nodes and memlets as views of the
program that owns them."""

import gc
import json
import weakref

import pytest

from vexo import _krel as krel

from corpus_walk import CORPUS_NAMES, check_program, corpus_document, corpus_path

NO_CONSTRUCTOR = "No constructor defined!$"


def kitchen_sink():
    return krel.StructuredKREL.from_file(str(corpus_path("kitchen_sink")))


def parsed(document):
    return krel.StructuredKREL.parse(json.dumps(document))


def first_graph_document():
    document = corpus_document("kitchen_sink")
    return document, document["root"]["children"][0]["dataflow"]


# ---- The corpus, walked end to end ------------------------------------------------------------------

@pytest.mark.parametrize("name", CORPUS_NAMES)
@pytest.mark.parametrize("load", ["from_file", "parse"])
def test_every_view_matches_the_document(name, load):
    document = corpus_document(name)
    if load == "from_file":
        program = krel.StructuredKREL.from_file(str(corpus_path(name)))
    else:
        program = krel.StructuredKREL.parse(corpus_path(name).read_text())
    assert check_program(program, document) > 0


def test_the_corpus_holds_every_kind():
    assert CORPUS_NAMES == ["empty", "gpu_kernel", "kitchen_sink"]
    seen = set()

    def walk(node):
        seen.add(type(node))
        if isinstance(node, krel.Sequence):
            for child in node:
                walk(child)
        elif isinstance(node, krel.IfElse):
            for case in node.cases():
                walk(case)
        elif isinstance(node, (krel.StructuredLoop, krel.While)):
            walk(node.body)
        elif isinstance(node, krel.Block):
            seen.update(type(n) for n in node.dataflow.nodes)

    for name in CORPUS_NAMES:
        walk(krel.StructuredKREL.from_file(str(corpus_path(name))).root)
    assert seen == {krel.Sequence, krel.Block, krel.AssignmentBlock, krel.IfElse, krel.For, krel.Map,
                    krel.Reduce, krel.While, krel.Break, krel.Continue, krel.Return, krel.AccessNode,
                    krel.ConstantNode, krel.Tasklet}


# ---- Classes, representations and identity ----------------------------------------------------------

def test_representations():
    root = kitchen_sink().root
    block, assignments, outer, parallel, reduce, empty_branch, nested, constant_return = root.children()
    graph = block.dataflow
    by_id = {node.element_id: node for node in graph.nodes}
    tasklet, array, constant = by_id[2], by_id[3], by_id[5]
    memlet = graph.in_edges(tasklet)[0]
    branch = outer.body[0]
    spin = outer.body[1]
    cases = [
        (root, "<Sequence children=8 id=0>"),
        (block, "<Block id=1>"),
        (assignments, "<AssignmentBlock assignments=2 id=15>"),
        (outer, "<For indvar='i' init=0 condition=And(0 <= i, i < N) id=16>"),
        (branch, "<IfElse cases=2 is_complete=True id=18>"),
        (branch.case(1)[0][0], "<Return data='w' is_constant=False id=28>"),
        (spin, "<While id=29>"),
        (spin.body[0].case(0)[0], "<Break id=33>"),
        (spin.body[2], "<Continue id=35>"),
        (parallel, "<Map indvar='j' schedule='CPU_PARALLEL' id=36>"),
        (reduce, "<Reduce indvar='k' schedule='SEQUENTIAL' id=46>"),
        (empty_branch, "<IfElse cases=0 is_complete=False id=56>"),
        (constant_return, "<Return data='0' is_constant=True id=59>"),
        (graph, "<DataFlowGraph nodes=6 edges=3>"),
        (nested[0].dataflow, "<DataFlowGraph nodes=0 edges=0>"),
        (array, "<AccessNode data='A' id=3>"),
        (constant, "<ConstantNode value='2.5' id=5>"),
        (tasklet, "<Tasklet code=4 id=2>"),
        (memlet, "<Memlet src=3 dst=2 src_conn='void' dst_conn='_in0' id=4>"),
    ]
    for view, text in cases:
        assert repr(view) == text and str(view) == text
    # The base classes' own forms.
    assert krel.ControlFlowNode.__repr__(block) == "<ControlFlowNode id=1>"
    assert krel.StructuredLoop.__repr__(outer) == "<StructuredLoop indvar='i' id=16>"
    assert krel.DataFlowNode.__repr__(tasklet) == "<DataFlowNode id=2>"
    assert krel.CodeNode.__repr__(tasklet) == "<CodeNode id=2 inputs=['_in0', '_in1'] outputs=['_out']>"


def test_memlet_representation_leaves_out_empty_connectors():
    document, graph = first_graph_document()
    graph["edges"][0]["src_conn"] = ""
    graph["edges"][0]["dst_conn"] = ""
    graph = parsed(document).root[0].dataflow
    texts = sorted(repr(m) for m in graph.in_edges(graph.tasklets[0]))
    assert texts == ["<Memlet src=3 dst=2 id=4>", "<Memlet src=5 dst=2 src_conn='void' dst_conn='_in1' id=6>"]


def test_class_hierarchy():
    root = kitchen_sink().root
    block, assignments, outer = root[0], root[1], root[2]
    assert isinstance(outer, krel.StructuredLoop) and isinstance(outer, krel.ControlFlowNode)
    assert not isinstance(assignments, krel.ControlFlowNode)
    with pytest.raises(AttributeError):
        assignments.debug_info
    with pytest.raises(AttributeError):
        outer.schedule_type
    constant = next(n for n in block.dataflow.nodes if isinstance(n, krel.ConstantNode))
    assert isinstance(constant, krel.AccessNode) and isinstance(constant, krel.DataFlowNode)
    assert issubclass(krel.Tasklet, krel.CodeNode) and issubclass(krel.LibraryNode, krel.CodeNode)


@pytest.mark.parametrize("cls", [
    krel.ControlFlowNode, krel.Sequence, krel.Block, krel.AssignmentBlock, krel.IfElse,
    krel.StructuredLoop, krel.For, krel.Map, krel.Reduce, krel.While, krel.Break, krel.Continue,
    krel.Return, krel.DataFlowNode, krel.AccessNode, krel.ConstantNode, krel.CodeNode, krel.Tasklet,
    krel.LibraryNode, krel.DataFlowGraph, krel.Memlet,
])
def test_no_class_has_a_constructor(cls):
    with pytest.raises(TypeError, match=NO_CONSTRUCTOR):
        cls()


def test_properties_are_read_only():
    root = kitchen_sink().root
    memlet = root[0].dataflow.edges[0]
    for view, name in [(root, "size"), (root[2], "indvar"), (root[2], "body"), (memlet, "subset"),
                       (memlet.src, "element_id"), (root[1], "assignments")]:
        with pytest.raises(AttributeError):
            setattr(view, name, getattr(view, name))


def test_the_same_object_is_the_same_view():
    program = kitchen_sink()
    root = program.root
    assert program.root is root
    assert root[0] is root.at(0) is root.child(0) is root.children()[0]
    assert root[2].body[0].parent.parent is root[2]
    graph = root[0].dataflow
    assert graph is root[0].dataflow
    tasklets = graph.tasklets
    assert graph.in_edges(tasklets[0])[0].dst is tasklets[0]
    assert tasklets[0] in graph.nodes
    schedule = root[3].schedule_type
    assert schedule is root[3].schedule_type and schedule.value == "CPU_PARALLEL"
    # Lists are new every time; their elements are not.
    assert root.children() is not root.children()
    assert tasklets[0].inputs is not tasklets[0].inputs


# ---- Sequences, branches and loops ------------------------------------------------------------------

def test_sequence_indexing():
    root = kitchen_sink().root
    assert list(root) == root.children() and len(root.children()) == 8
    with pytest.raises(IndexError, match="^Sequence index out of range$"):
        root[8]
    with pytest.raises(IndexError):
        root.at(8)
    with pytest.raises(IndexError):
        root.child(100)
    for bad in (-1, 1.0, "0", None):
        with pytest.raises(TypeError):
            root[bad]
        with pytest.raises(TypeError):
            root.at(bad)
    assert root.at(index=1) is root[1]


def test_sequence_index_of_a_child():
    root = kitchen_sink().root
    nested = root[6]
    assert root.index(root[2]) == 2
    assert root.index(nested[0]) == -1
    assert root.index(child=root) == -1
    for refused in (root[1], None, 3, root[0].dataflow):
        with pytest.raises(TypeError):
            root.index(refused)


def test_empty_containers():
    empty = krel.StructuredKREL.from_file(str(corpus_path("empty"))).root
    assert empty.size == 0 and len(empty) == 0 and empty.children() == [] and list(empty) == []
    with pytest.raises(IndexError, match="^Sequence index out of range$"):
        empty[0]
    with pytest.raises(IndexError):
        empty.at(0)
    branch = kitchen_sink().root[5]
    assert branch.size == 0 and len(branch) == 0 and branch.cases() == [] and branch.conditions() == []
    assert not branch.is_complete
    with pytest.raises(IndexError):
        branch.case(0)
    with pytest.raises(IndexError):
        branch.condition(0)


def test_branches():
    outer = kitchen_sink().root[2]
    branch = outer.body[0]
    assert branch.conditions() == ["i < 4", "Or(w == 0, 4 <= i)"]
    assert branch.condition(index=0) == "i < 4"
    assert branch.is_complete
    assert [case.parent for case in branch.cases()] == [branch, branch]
    with pytest.raises(TypeError):
        iter(branch)
    assert not outer.body[1].body[0].is_complete


def test_loops_and_parents():
    program = kitchen_sink()
    root = program.root
    outer, parallel, reduce = root[2], root[3], root[4]
    assert root.parent is None
    assert (outer.indvar, outer.init, outer.update, outer.condition) == ("i", "0", "1 + i", "And(0 <= i, i < N)")
    assert (reduce.update, reduce.condition) == ("2 + k", "k < max(N, w)")
    for loop in (outer, parallel, reduce, outer.body[1]):
        assert loop.body.parent is loop
    assert parallel.schedule_type.properties == {"chunk": "dynamic", "num_threads": "8"}
    assert parallel.schedule_type.category == krel.ScheduleTypeCategory.Parallelizer
    assert reduce.schedule_type.value == "SEQUENTIAL"


def test_assignment_blocks():
    root = kitchen_sink().root
    assignments = root[1]
    assert assignments.assignments == {"k": "1 + 2*N", "w": "idiv(N, 4)"}
    assert assignments.assignments is not assignments.assignments
    assert assignments.size == 2 and not assignments.empty and assignments.element_id == 15
    document = corpus_document("kitchen_sink")
    document["root"]["children"][1]["assignments"] = []
    empty = parsed(document).root[1]
    assert (empty.assignments, empty.size, empty.empty) == ({}, 0, True)
    assert repr(empty) == "<AssignmentBlock assignments=0 id=15>"


def test_returns():
    root = kitchen_sink().root
    data_return = root[2].body[0].case(1)[0][0]
    assert (data_return.data, data_return.type, data_return.is_data, data_return.is_constant) == \
        ("w", None, True, False)
    constant_return = root[7]
    assert constant_return.data == "0" and constant_return.is_constant and not constant_return.is_data
    assert type(constant_return.type) is krel.Scalar and constant_return.type.primitive_type == krel.Int32


# ---- Data-flow nodes, memlets and graphs ------------------------------------------------------------

def test_first_block_queries():
    graph = kitchen_sink().root[0].dataflow
    ids = lambda views: sorted(view.element_id for view in views)
    by_id = {node.element_id: node for node in graph.nodes}
    tasklet = by_id[2]
    assert ids(graph.reads) == [3, 5]
    assert ids(graph.writes) == [7]
    assert ids(graph.sources) == [3, 5, 10, 13]
    assert ids(graph.sinks) == [7, 10, 13]
    assert ids(graph.data_nodes) == [3, 5, 7, 10, 13]
    assert graph.tasklets == [tasklet] and graph.library_nodes == []
    assert ids(graph.predecessors(node=tasklet)) == [3, 5]
    assert ids(graph.successors(tasklet)) == [7]
    assert [m.element_id for m in graph.in_edges(tasklet)] == [4, 6]
    assert [n.element_id for n in graph.topological_sort()][:4] == [3, 5, 2, 7]
    assert by_id[7].side_effect and not by_id[3].side_effect and not by_id[5].side_effect


def test_code_node_connectors():
    graph = kitchen_sink().root[0].dataflow
    tasklet = graph.tasklets[0]
    assert tasklet.inputs == ["_in0", "_in1"] and tasklet.outputs == ["_out"]
    assert tasklet.input(1) == "_in1" and tasklet.output(index=0) == "_out"
    tasklet.inputs.append("changed")
    assert tasklet.inputs == ["_in0", "_in1"]
    with pytest.raises(IndexError, match=r"^vector::_M_range_check: __n \(which is 2\) >= this->size\(\) "
                                         r"\(which is 2\)$"):
        tasklet.input(2)
    with pytest.raises(IndexError):
        tasklet.output(1)
    for bad in (-1, 0.5, "0"):
        with pytest.raises(TypeError):
            tasklet.input(bad)
    assert tasklet.code == krel.TaskletCode.fp_mul == 4


def test_graph_refuses_nodes_of_another_graph():
    program = kitchen_sink()
    graph = program.root[0].dataflow
    foreign = program.root[3].body[0].dataflow.nodes[0]
    other_program_node = kitchen_sink().root[0].dataflow.nodes[0]
    for method in ("in_edges", "out_edges", "in_degree", "out_degree", "predecessors", "successors"):
        for node in (foreign, other_program_node):
            with pytest.raises(ValueError, match=f"^DataFlowGraph.{method}: node {node.element_id} is not "
                                                 "in this graph$"):
                getattr(graph, method)(node)
        for bad in (None, graph, program.root[0]):
            with pytest.raises(TypeError):
                getattr(graph, method)(bad)


def test_memlets():
    graph = kitchen_sink().root[0].dataflow
    memlets = {m.element_id: m for m in graph.edges}
    read = memlets[4]
    assert (read.src_conn, read.dst_conn, read.subset) == ("void", "_in0", ["0"])
    assert type(read.base_type) is krel.Pointer and read.base_type.pointee_type.primitive_type == krel.Double
    assert read.subset is not read.subset
    assert memlets[6].subset == []
    assert read.type == krel.Computational and type(read.src) is krel.AccessNode
    assert type(memlets[6].src) is krel.ConstantNode and type(read.dst) is krel.Tasklet
    assert read.debug_info.filename == ""


@pytest.mark.parametrize("src_conn, dst_conn, expected", [
    ("void", "_in0", krel.MemletType.Computational),
    ("void", "ref", krel.MemletType.Reference),
    ("void", "deref", krel.MemletType.Dereference_Src),
    ("deref", "deref", krel.MemletType.Dereference_Src),
    ("deref", "_in0", krel.MemletType.Dereference_Dst),
])
def test_memlet_types_follow_the_connectors(src_conn, dst_conn, expected):
    document, graph = first_graph_document()
    graph["edges"][0].update(src_conn=src_conn, dst_conn=dst_conn)
    memlet = next(m for m in parsed(document).root[0].dataflow.edges if m.element_id == 4)
    assert memlet.type == expected and memlet.type == expected.value


def test_memlet_type_enumeration():
    names = ["Computational", "Reference", "Dereference_Src", "Dereference_Dst"]
    assert list(krel.MemletType.__members__) == names
    for value, name in enumerate(names):
        member = getattr(krel.MemletType, name)
        assert member.value == value and getattr(krel, name) is member and member == value
    assert krel.MemletType(2) == krel.Dereference_Src and krel.MemletType(2).name == "Dereference_Src"
    assert krel.Reference != krel.PrimitiveType.Bool
    with pytest.raises(TypeError):
        krel.MemletType(-1)


# ---- Lifetime ---------------------------------------------------------------------------------------

def test_views_keep_their_program_alive():
    program = kitchen_sink()
    alive = weakref.ref(program)
    root = program.root
    schedule = root[3].schedule_type
    del program
    gc.collect()
    assert alive() is not None
    # The whole tree can still be walked through the root alone.
    assert check_program_tree(root) == 56
    del root
    gc.collect()
    assert alive() is not None
    assert schedule.value == "CPU_PARALLEL" and schedule.properties["num_threads"] == "8"
    del schedule
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("reach", [
    lambda p: p.root[0].dataflow.edges[0].base_type,
    lambda p: p.root[0].dataflow.tasklets[0].debug_info,
    lambda p: p.root[0].dataflow.edges,
    lambda p: p.containers["tmp"].element_type,
    lambda p: p.type("cb"),
    lambda p: p.root[2].body[0].cases(),
    lambda p: p.root[7].type,
    lambda p: p.return_type,
])
def test_any_view_keeps_its_program_alive(reach):
    program = kitchen_sink()
    alive = weakref.ref(program)
    view = reach(program)
    text = repr(view)
    del program
    gc.collect()
    assert alive() is not None
    assert repr(view) == text
    del view
    gc.collect()
    assert alive() is None


def check_program_tree(root):
    """The number of elements reached from the root: control-flow nodes, graph nodes and memlets."""
    count = 1
    if isinstance(root, krel.Sequence):
        count += sum(check_program_tree(child) for child in root)
    elif isinstance(root, krel.IfElse):
        count += sum(check_program_tree(case) for case in root.cases())
    elif isinstance(root, (krel.StructuredLoop, krel.While)):
        count += check_program_tree(root.body)
    elif isinstance(root, krel.Block):
        graph = root.dataflow
        count += len(graph.nodes) + len(graph.edges)
        repr([(m.src, m.dst, m.base_type, m.debug_info) for m in graph.edges])
    return count
