"""Library nodes in a program's JSON document: finding them, and reading a program back with their
implementation types changed, which is how Python reaches a node's expansion when its builder method
chose a dispatcher (add_dot makes CBLAS nodes)."""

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
