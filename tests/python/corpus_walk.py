"""The corpus documents of tests/python/corpus/ (written by the C++ serializer tests) and a walk that
compares every view of a loaded program with the document it was read from."""

import json
import pathlib

from vexo import _krel as krel

CORPUS = pathlib.Path(__file__).parent / "corpus"
CORPUS_NAMES = sorted(path.stem for path in CORPUS.glob("*.json"))


def corpus_path(name):
    return CORPUS / f"{name}.json"


def corpus_document(name):
    return json.loads(corpus_path(name).read_text())


def same_expression(view_text, document_text):
    """Views print expressions with the default printer, documents with their own, which puts every
    relation in parentheses; apart from that and spacing the two texts agree."""
    def tokens(text):
        return text.replace("(", "").replace(")", "").replace(" ", "")
    return tokens(view_text) == tokens(document_text)


TYPE_CLASSES = {
    "scalar": krel.Scalar,
    "pointer": krel.Pointer,
    "array": krel.Array,
    "structure": krel.Structure,
    "tensor": krel.Tensor,
}


def check_type(view, document):
    # Types without a bound class of their own (function types) arrive as the base class.
    assert type(view) is TYPE_CLASSES.get(document["type"], krel.Type)
    if "primitive_type" in document:
        assert view.primitive_type == document["primitive_type"]
    if document["type"] == "pointer":
        assert view.has_pointee_type() == ("pointee_type" in document)
        if "pointee_type" in document:
            check_type(view.pointee_type, document["pointee_type"])
    elif document["type"] == "array":
        check_type(view.element_type, document["element_type"])
        assert same_expression(view.num_elements, document["num_elements"])
    elif document["type"] == "structure":
        assert view.name == document["name"]


def check_debug_info(view, document):
    assert isinstance(view, krel.DebugInfo)
    for key in ("filename", "function", "start_line", "start_column", "end_line", "end_column"):
        assert getattr(view, key) == document[key], key


NODE_CLASSES = {
    "access_node": krel.AccessNode,
    "constant_node": krel.ConstantNode,
    "tasklet": krel.Tasklet,
    # graph.nodes hands library nodes out as their base class; graph.library_nodes as LibraryNode.
    "library_node": krel.DataFlowNode,
}


def check_graph(graph, document):
    assert isinstance(graph, krel.DataFlowGraph)
    nodes = {node.element_id: node for node in graph.nodes}
    assert sorted(nodes) == sorted(entry["element_id"] for entry in document["nodes"])
    for entry in document["nodes"]:
        node = nodes[entry["element_id"]]
        assert type(node) is NODE_CLASSES[entry["type"]]
        check_debug_info(node.debug_info, entry["debug_info"])
        if entry["type"] == "tasklet":
            assert node.code == entry["code"]
            assert node.inputs == entry["inputs"] and node.outputs == [entry["output"]]
            assert not node.side_effect
        elif entry["type"] == "library_node":
            library_node = {n.element_id: n for n in graph.library_nodes}[entry["element_id"]]
            assert library_node.code == entry["code"]
            assert library_node.implementation_type == entry["implementation_type"]
        else:
            assert node.data == entry["data"]
        if entry["type"] == "constant_node":
            check_type(node.type, entry["data_type"])
            assert not node.side_effect

    edges = {memlet.element_id: memlet for memlet in graph.edges}
    assert sorted(edges) == sorted(entry["element_id"] for entry in document["edges"])
    for entry in document["edges"]:
        memlet = edges[entry["element_id"]]
        # The endpoints are the very node objects the graph hands out.
        assert memlet.src is nodes[entry["src"]] and memlet.dst is nodes[entry["dst"]]
        assert memlet.src_conn == entry["src_conn"] and memlet.dst_conn == entry["dst_conn"]
        assert len(memlet.subset) == len(entry["subset"])
        assert all(map(same_expression, memlet.subset, entry["subset"]))
        check_type(memlet.base_type, entry["base_type"])
        check_debug_info(memlet.debug_info, entry["debug_info"])
        assert memlet in graph.in_edges(memlet.dst) and memlet in graph.out_edges(memlet.src)

    ids = lambda views: sorted(view.element_id for view in views)
    for element_id, node in nodes.items():
        incoming = [e for e in document["edges"] if e["dst"] == element_id]
        outgoing = [e for e in document["edges"] if e["src"] == element_id]
        assert graph.in_degree(node) == len(incoming) == len(graph.in_edges(node))
        assert graph.out_degree(node) == len(outgoing) == len(graph.out_edges(node))
        assert ids(graph.in_edges(node)) == sorted(e["element_id"] for e in incoming)
        assert ids(graph.predecessors(node)) == sorted({e["src"] for e in incoming})
        assert ids(graph.successors(node)) == sorted({e["dst"] for e in outgoing})
        if isinstance(node, krel.AccessNode) and not isinstance(node, krel.ConstantNode):
            assert node.side_effect == bool(incoming)
    assert ids(graph.sources) == sorted(i for i in nodes if graph.in_degree(nodes[i]) == 0)
    assert ids(graph.sinks) == sorted(i for i in nodes if graph.out_degree(nodes[i]) == 0)
    data_nodes = [n for n in nodes.values() if isinstance(n, krel.AccessNode)]
    assert ids(graph.data_nodes) == ids(data_nodes)
    assert ids(graph.reads) == ids(n for n in data_nodes if graph.out_degree(n) > 0)
    assert ids(graph.writes) == ids(n for n in data_nodes if graph.in_degree(n) > 0)
    assert ids(graph.tasklets) == ids(n for n in nodes.values() if isinstance(n, krel.Tasklet))
    assert ids(graph.library_nodes) == sorted(e["element_id"] for e in document["nodes"] if e["type"] == "library_node")
    order = graph.topological_sort()
    assert ids(order) == sorted(nodes)
    position = {node.element_id: index for index, node in enumerate(order)}
    assert all(position[e["src"]] < position[e["dst"]] for e in document["edges"])


CONTROL_FLOW_CLASSES = {
    "sequence": krel.Sequence,
    "block": krel.Block,
    "assignment_block": krel.AssignmentBlock,
    "if_else": krel.IfElse,
    "while": krel.While,
    "break": krel.Break,
    "continue": krel.Continue,
    "return": krel.Return,
    "for": krel.For,
    "map": krel.Map,
    "reduce": krel.Reduce,
}


def check_control_flow(node, document, parent):
    """Compares the node and everything below it; returns the number of nodes compared."""
    kind = document.get("sub_type", document["type"])
    assert type(node) is CONTROL_FLOW_CLASSES[kind]
    assert node.element_id == document["element_id"]
    count = 1
    if isinstance(node, krel.AssignmentBlock):
        expected = {entry["symbol"]: entry["expression"] for entry in document["assignments"]}
        assert sorted(node.assignments) == sorted(expected)
        assert all(same_expression(node.assignments[s], expected[s]) for s in expected)
        assert node.size == len(expected) and node.empty == (not expected)
        return count
    check_debug_info(node.debug_info, document["debug_info"])
    assert node.parent is parent

    if isinstance(node, krel.Sequence):
        children = node.children()
        assert len(node) == node.size == len(children) == len(document["children"])
        for index, (child, entry) in enumerate(zip(children, document["children"])):
            assert node[index] is child and node.at(index) is child and node.child(index) is child
            if not isinstance(child, krel.AssignmentBlock):
                assert node.index(child) == index
            count += check_control_flow(child, entry, node)
    elif isinstance(node, krel.Block):
        check_graph(node.dataflow, document["dataflow"])
    elif isinstance(node, krel.IfElse):
        branches = document["branches"]
        assert len(node) == node.size == len(branches)
        assert len(node.conditions()) == len(branches)
        for index, (case, entry) in enumerate(zip(node.cases(), branches)):
            assert node.case(index) is case
            assert same_expression(node.condition(index), entry["condition"])
            assert same_expression(node.conditions()[index], entry["condition"])
            count += check_control_flow(case, entry["root"], node)
    elif isinstance(node, krel.StructuredLoop):
        assert node.indvar == document["indvar"]
        for key in ("init", "update", "condition"):
            assert same_expression(getattr(node, key), document[key]), key
        if not isinstance(node, krel.For):
            schedule = node.schedule_type
            assert schedule.value == document["schedule_type"]["value"]
            assert schedule.category.value == document["schedule_type"]["category"]
            assert schedule.properties == document["schedule_type"]["properties"]
        count += check_control_flow(node.body, document["root"], node)
    elif isinstance(node, krel.While):
        count += check_control_flow(node.body, document["root"], node)
    elif isinstance(node, krel.Return):
        assert node.data == document["data"]
        assert node.is_constant == ("data_type" in document) != node.is_data
        if node.is_constant:
            check_type(node.type, document["data_type"])
        else:
            assert node.type is None
    return count


def check_program(program, document):
    """Compares the program and its whole tree with the document; returns the number of control-flow
    nodes compared."""
    assert program.name == document["name"]
    check_type(program.return_type, document["return_type"])
    assert program.arguments == document["arguments"]
    containers = program.containers
    assert sorted(containers) == sorted(document["containers"])
    externals = {entry["name"] for entry in document["externals"]}
    for name, type_ in containers.items():
        check_type(type_, document["containers"][name])
        # The same C++ type object, hence the same view.
        assert program.type(name) is type_
        assert program.exists(name)
        assert program.is_argument(name) == (name in document["arguments"])
        assert program.is_transient(name) == (name not in document["arguments"] and name not in externals)
    for key, value in document["metadata"].items():
        assert program.metadata(key) == value
    return check_control_flow(program.root, document["root"], None)
