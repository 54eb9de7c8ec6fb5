"""Library nodes in a program's JSON document: finding them, reading a program back with their
implementation types changed, which is how Python reaches a node's expansion when its builder method
chose a dispatcher (add_dot makes CBLAS nodes), and the placeholder route, which reaches nodes that have
no builder method: the program is built with a tasklet where the node goes, its memlets already on the
node's connectors with the node's memlet types, and the tasklet's entry in the JSON is replaced by the
node's before the program is read back.

The placeholder route for a tensor node (its connectors are all inputs, the target first):

    t = b.add_tasklet(block, krel.TaskletCode.fp_add, ["C", "A", "B"], ["_out"])
    b.add_memlet(block, b.add_access(block, "c"), "void", t, "C", "", krel.Tensor(f32, ["3", "4"]))
    ... the same for "A" and "B" ...
    document = with_library_nodes(json.loads(b.move().to_json()),
                                  [{"code": "ml::Add", "shape": ["3", "4"], "result_quant": 0}])
    program = krel.StructuredKREL.parse(json.dumps(document))"""

import json

from vexo import _krel as krel


def json_entries(document, wanted):
    """The objects of a JSON document for which wanted(object) holds, in document order."""
    found = []

    def walk(value):
        if isinstance(value, dict):
            if wanted(value):
                found.append(value)
            for item in value.values():
                walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)

    walk(document)
    return found


def graphs(node):
    """Every data-flow graph below a JSON node, in document order."""
    return json_entries(node, lambda value: value.get("type") == "dataflow")


def tasklets(document):
    """(graph, tasklet entry) for every tasklet of the document, in document order."""
    return [(graph, node) for graph in graphs(document) for node in graph["nodes"] if node["type"] == "tasklet"]


def the_tasklet(document):
    found = tasklets(document)
    if not found:
        raise AssertionError("no tasklet")
    return found[0]


def replace_tasklet(graph, tasklet, fields, renamed_outputs):
    """The tasklet's entry becomes a library node of the given fields with the tasklet's id and debug
    information; memlets leaving the tasklet's connectors take the new names."""
    node = {"type": "library_node", "element_id": tasklet["element_id"], "debug_info": tasklet["debug_info"],
            "implementation_type": ""}
    node.update(fields)
    graph["nodes"][graph["nodes"].index(tasklet)] = node
    for edge in graph["edges"]:
        if edge["src"] == tasklet["element_id"] and edge["src_conn"] in renamed_outputs:
            edge["src_conn"] = renamed_outputs[edge["src_conn"]]


def with_library_node(document, fields, renamed_outputs):
    """The document with its first tasklet replaced by a library node of the given fields."""
    graph, tasklet = the_tasklet(document)
    replace_tasklet(graph, tasklet, fields, renamed_outputs)
    return document


def with_library_nodes(document, fields_list):
    """The document with its k-th tasklet replaced by a library node of fields_list[k], for every tasklet."""
    found = tasklets(document)
    if len(found) != len(fields_list):
        raise ValueError(f"{len(found)} tasklets, {len(fields_list)} library nodes")
    for (graph, tasklet), fields in zip(found, fields_list):
        replace_tasklet(graph, tasklet, fields, {})
    return document


def library_node_entries(document, code):
    """The entries of the library nodes with this code, in document order."""
    return json_entries(document, lambda value: value.get("type") == "library_node" and value.get("code") == code)


def with_implementation_types(program, code, implementation_types):
    """The program read back from its JSON with the k-th node of this code given the k-th implementation
    type ("" lowers it on expand); the list must name every such node."""
    document = json.loads(program.to_json())
    entries = library_node_entries(document, code)
    if len(entries) != len(implementation_types):
        raise ValueError(f"{len(entries)} {code} nodes, {len(implementation_types)} implementation types")
    for entry, implementation_type in zip(entries, implementation_types):
        entry["implementation_type"] = implementation_type
    return krel.StructuredKREL.parse(json.dumps(document))
