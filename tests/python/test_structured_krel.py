"""The program class: loading from JSON, the accessors, metadata and validation."""

import json

import pytest

from vexo import _krel as krel

from corpus_walk import CORPUS_NAMES, corpus_document, corpus_path


def load(name):
    return krel.StructuredKREL.from_file(str(corpus_path(name)))


def test_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        krel.StructuredKREL()


@pytest.mark.parametrize("name", CORPUS_NAMES)
def test_corpus_documents_are_valid(name):
    assert load(name).validate() is None
    assert krel.StructuredKREL.parse(corpus_path(name).read_text()).validate() is None


def test_accessors():
    program = load("kitchen_sink")
    assert program.name == "corpus"
    assert repr(program.return_type) == "Scalar(Int32)"
    assert program.arguments == ["N", "A", "P"]
    assert program.arguments is not program.arguments
    assert isinstance(program._ptr, int) and program._ptr != 0
    assert program._ptr == program._ptr and program._ptr != load("kitchen_sink")._ptr
    kernel = load("gpu_kernel")
    assert kernel.name == "kernel" and repr(kernel.return_type) == "Scalar(Float)"
    assert kernel.arguments == []
    empty = load("empty")
    assert empty.containers == {} and empty.arguments == [] and repr(empty.return_type) == "Scalar(Void)"


def test_containers_and_their_types():
    program = load("kitchen_sink")
    containers = program.containers
    texts = {name: repr(type_) for name, type_ in containers.items()}
    assert texts == {
        "A": "Pointer(Scalar(Double))", "N": "Scalar(Int64)", "P": "Pointer(Structure(pair))",
        "acc": "Scalar(Double)", "cb": "Pointer(Function(Scalar(Int32), (Pointer(), ...)))",
        "ext_count": "Scalar(Int64)", "ext_table": "Pointer(Scalar(Int32))", "flag": "Scalar(Bool)",
        "i": "Scalar(Int64)", "j": "Scalar(Int64)", "k": "Scalar(Int64)", "t": "Scalar(Double)",
        "tmp": "Array(Scalar(Double))", "w": "Scalar(Int64)",
    }
    # Function types have no class of their own.
    assert type(containers["cb"].pointee_type) is krel.Type
    assert type(containers["tmp"]) is krel.Array and containers["tmp"].num_elements == "2*N"
    for name, type_ in containers.items():
        assert program.type(name=name) is type_
    assert program.containers is not containers
    # The null-pointer symbol has a type without being a container.
    assert repr(program.type("__tavio_nullptr")) == "Pointer()"
    assert not program.exists("__tavio_nullptr")


@pytest.mark.parametrize("name, exists, argument, transient", [
    ("N", True, True, False),
    ("A", True, True, False),
    ("ext_table", True, False, False),
    ("ext_count", True, False, False),
    ("tmp", True, False, True),
    ("i", True, False, True),
    ("nope", False, False, True),
    ("", False, False, True),
])
def test_container_questions(name, exists, argument, transient):
    program = load("kitchen_sink")
    assert program.exists(name) == exists
    assert program.is_argument(name) == argument
    assert program.is_transient(name) == transient


def test_type_of_a_missing_container():
    program = load("kitchen_sink")
    with pytest.raises(RuntimeError, match="^Type: Container nope not found$"):
        program.type("nope")


def test_metadata():
    program = load("kitchen_sink")
    assert program.metadata("source") == "corpus.py" and program.metadata(key="opt_level") == "3"
    assert program.metadata("missing") == ""
    program.add_metadata("stage", "first")
    program.add_metadata(key="stage", value="second")
    assert program.metadata("stage") == "second"
    assert program.output_dir == ""
    program.output_dir = "out/stages"
    assert program.output_dir == "out/stages" and program.metadata("output_dir") == "out/stages"
    program.output_dir = ""
    assert program.output_dir == "" and program.metadata("output_dir") == ""


@pytest.mark.parametrize("call", [
    lambda p: p.type(3),
    lambda p: p.exists(None),
    lambda p: p.is_argument(["N"]),
    lambda p: p.metadata(1),
    lambda p: p.add_metadata("key", 2),
    lambda p: setattr(p, "output_dir", None),
    lambda p: krel.StructuredKREL.parse(5),
    lambda p: krel.StructuredKREL.from_file(None),
])
def test_wrong_argument_types(call):
    program = load("kitchen_sink")
    before = program.metadata("source"), program.output_dir
    with pytest.raises(TypeError):
        call(program)
    assert (program.metadata("source"), program.output_dir) == before


def test_read_only_properties():
    program = load("kitchen_sink")
    for name in ("name", "root", "return_type", "arguments", "containers", "_ptr"):
        with pytest.raises(AttributeError):
            setattr(program, name, None)


def corrupt(change):
    document = corpus_document("kitchen_sink")
    change(document)
    return json.dumps(document)


def graph(document):
    return document["root"]["children"][0]["dataflow"]


VALID_TEXT = corpus_path("kitchen_sink").read_text()

MALFORMED = [
    pytest.param("", r"^\[json.exception.parse_error.101\] parse error at line 1, column 1: syntax error "
                     r"while parsing value - unexpected end of input; expected '\[', '\{', or a literal$",
                 id="empty text"),
    pytest.param("not json", r"^\[json.exception.parse_error.101\] .*invalid literal; last read: 'no'$",
                 id="not JSON"),
    pytest.param(VALID_TEXT + VALID_TEXT, r"^\[json.exception.parse_error.101\] .*expected end of input$",
                 id="two documents"),
    pytest.param(VALID_TEXT + "// comment", r"^\[json.exception.parse_error.101\] .*invalid literal",
                 id="comment after"),
    pytest.param("/* comment */" + VALID_TEXT, r"^\[json.exception.parse_error.101\] .*invalid literal",
                 id="comment before"),
    pytest.param("[]", "^JSON document: expected an object, found array$", id="array"),
    pytest.param(corrupt(lambda d: d.pop("name")), '^JSON document: missing key "name"$', id="no name"),
    pytest.param(corrupt(lambda d: graph(d)["nodes"][0].update(code=99)),
                 '^JSON tasklet 2: "code" is out of range: 99$', id="tasklet code"),
    pytest.param(corrupt(lambda d: graph(d)["edges"][0]["subset"].__setitem__(0, "1 +")),
                 r'^Parsing Unsuccessful in "1 \+"$', id="expression"),
    pytest.param(corrupt(lambda d: graph(d)["edges"][0].update(dst=9999)),
                 '^JSON memlet 4: "dst" 9999 is no node of the data-flow graph of block 1$', id="memlet end"),
    # A node renumbered to a control-flow element's id while its memlets still name the old one.
    pytest.param(corrupt(lambda d: graph(d)["nodes"][1].update(element_id=16)),
                 '^JSON memlet 4: "src" 3 is no node of the data-flow graph of block 1$', id="node takes a loop's id"),
    pytest.param(corrupt(lambda d: graph(d)["nodes"][1].update(element_id=1)),
                 "^JSON data-flow node 1: element id 1 is the id of its block$", id="node takes its block's id"),
    pytest.param(corrupt(lambda d: graph(d)["nodes"][1].update(element_id=2 ** 64 - 1)),
                 '^JSON data-flow node: "element_id" is out of range: 18446744073709551615$', id="node id 2^64 - 1"),
    pytest.param(corrupt(lambda d: d["containers"]["t"].update(primitive_type=14.7)),
                 '^JSON scalar type: "primitive_type" must be an integer, found 14.7$', id="fractional type"),
    pytest.param(corrupt(lambda d: d["containers"].update({"x;y": d["containers"]["N"]})), "x;y",
                 id="container name"),
    pytest.param(corrupt(lambda d: graph(d)["nodes"].append(
        dict(graph(d)["nodes"][1], type="library_node", code="CorpusNode", implementation_type="",
             element_id=99))),
        "^Unknown library node code: CorpusNode$", id="library node"),
]


@pytest.mark.parametrize("text, message", MALFORMED)
def test_malformed_documents_are_refused(text, message, tmp_path):
    with pytest.raises(RuntimeError, match=message) as parse_failure:
        krel.StructuredKREL.parse(text)
    path = tmp_path / "document.json"
    path.write_text(text)
    with pytest.raises(RuntimeError, match=message) as file_failure:
        krel.StructuredKREL.from_file(str(path))
    assert type(parse_failure.value) is RuntimeError and type(file_failure.value) is RuntimeError


def test_a_missing_file(tmp_path):
    missing = str(tmp_path / "missing.json")
    with pytest.raises(RuntimeError, match=f"^Failed to open KREL file: {missing}$"):
        krel.StructuredKREL.from_file(missing)
    with pytest.raises(RuntimeError, match="^Failed to open KREL file: $"):
        krel.StructuredKREL.from_file("")


def child(document, index):
    return document["root"]["children"][index]


def retyped(name, **members):
    return lambda d: d["containers"][name].update(members)


def pointee(name, kind):
    """The pointer container's element retyped to the primitive type numbered `kind`."""
    return lambda d: d["containers"][name]["pointee_type"].update(primitive_type=kind)


def loop_16(document):
    """The For of element 16, over i from 0 while 0 <= i < N."""
    def walk(x):
        if isinstance(x, dict):
            if x.get("element_id") == 16:
                return x
            x = list(x.values())
        if isinstance(x, list):
            for value in x:
                found = walk(value)
                if found is not None:
                    return found
        return None

    return walk(document)


def with_array(size, inner=None):
    """A transient T of `size` elements (arrays of `inner` Int64 elements where given, else Int64)."""
    def scalar(kind):
        return {"type": "scalar", "primitive_type": kind, "alignment": 0, "initializer": "",
                "storage_type": {"allocation": 0, "deallocation": 0, "value": "CPU_Stack"}}

    def array(element, count):
        return {"type": "array", "element_type": element, "num_elements": count, "alignment": 0,
                "initializer": "", "storage_type": {"allocation": 0, "deallocation": 0, "value": "CPU_Stack"}}

    element = scalar(5) if inner is None else array(scalar(5), inner)
    return lambda d: d["containers"].update(T=array(element, size), x=scalar(15))


SCALAR_DOUBLE = {"type": "scalar", "primitive_type": 15, "alignment": 0, "initializer": "",
                 "storage_type": {"allocation": 0, "deallocation": 0, "value": "CPU_Stack"}}


# Documents that read, but whose program no C compiler would take, or would take and then compute
# something else than a reader expects (each named by its element).
@pytest.mark.parametrize("change, message", [
    (lambda d: d["root"]["children"].pop(),
     "Function corpus returns Scalar(Int32), but a path through its body ends without a return"),
    # A return before the other statements ends every path.
    (lambda d: d.update(element_counter=90) or d["root"]["children"].insert(0, dict(child(d, 7), element_id=90)),
     None),
    (retyped("i", primitive_type=15),
     "StructuredLoop #16: Induction variable i has type Scalar(Double), not an integer scalar"),
    (retyped("i", primitive_type=1),
     "StructuredLoop #16: Induction variable i has type Scalar(Bool), not an integer scalar"),
    (retyped("j", primitive_type=7), None),
    (retyped("w", primitive_type=0), "Container w is of type Void, which holds no value"),
    (retyped("A", alignment=3), "Container A has alignment 3, which is not a power of two"),
    (retyped("A", alignment=64), None),
    (retyped("tmp", alignment=24), "Container tmp has alignment 24, which is not a power of two"),
    (lambda d: d["containers"].update(A=SCALAR_DOUBLE),
     "Memlet #4: a subset on the scalar container A of type Scalar(Double), which has no elements"),
    (lambda d: graph(d)["edges"][2].update(base_type=dict(d["containers"]["A"])),
     "Memlet #8: the base type Pointer(Scalar(Double)) disagrees with the scalar container t of type "
     "Scalar(Double)"),
    (lambda d: graph(d)["edges"][1].update(subset=["0"], base_type=dict(d["containers"]["A"])),
     "Memlet #6: a subset on the constant 2.5 of type Scalar(Double), which has no elements"),
    # Another scalar type is a conversion as the value moves, which expansions use.
    (retyped("t", primitive_type=4), None),
    # Array sizes: declared integers, not negative, their bytes within the signed 64-bit range.
    (with_array("N"), None),
    (with_array("0"), None),
    (with_array("M"), "Container T: array size M holds the name M, which is no container of the program"),
    (with_array("x"), "Container T: array size x holds the floating-point container x; an integer expression "
     "holds integers only"),
    (with_array("-1"), "Container T has an array of -1 elements"),
    (with_array("1152921504606846976"), "Container T has arrays of 1152921504606846976 elements of 8 bytes, more "
     "than the signed 64-bit range of bytes"),
    (with_array("1073741824", inner="1073741824"), "Container T has arrays of 1152921504606846976 elements of 8 "
     "bytes, more than the signed 64-bit range of bytes"),
    (with_array("1152921504606846975"), None),
    (with_array("4", inner="-2"), "Container T has an array of -2 elements"),
    # Subscripts past the levels of the base type.
    (lambda d: graph(d)["edges"][0].update(subset=["i", "0", "1"]),
     "Memlet #4: 3 subscripts on the base type Pointer(Scalar(Double)) of container A, which selects 1 levels "
     "of elements at most"),
    # Elements wider than the container's reach past what its declared type holds; narrower ones, and
    # any element of a buffer of bytes, are views.
    (pointee("A", 4), "Memlet #4: the base type Pointer(Scalar(Double)) reaches elements of 8 bytes in container "
     "A of type Pointer(Scalar(Int32)), whose elements have 4"),
    (pointee("A", 14), "Memlet #4: the base type Pointer(Scalar(Double)) reaches elements of 8 bytes in container "
     "A of type Pointer(Scalar(Float)), whose elements have 4"),
    (pointee("A", 5), None),
    (pointee("A", 2), None),
    (pointee("A", 7), None),
    (lambda d: graph(d)["edges"][0]["base_type"]["pointee_type"].update(primitive_type=14), None),
    # A loop variable that no expression of the header reads.
    (lambda d: loop_16(d).update(indvar="v"), "StructuredLoop #16: Induction variable v is no container of the "
     "program"),
])
def test_documents_that_would_not_compile_are_refused_by_validate(change, message):
    program = krel.StructuredKREL.parse(corrupt(change))
    if message is None:
        program.validate()
    else:
        with pytest.raises(RuntimeError) as refused:
            program.validate()
        assert str(refused.value) == message


@pytest.mark.parametrize("change, message", [
    (lambda d: graph(d)["nodes"][1].update(data="missing"), "^Access node missing uses non-existent variable$"),
    (lambda d: graph(d)["edges"][0].update(dst_conn="ref"),
     "^Memlet: Reference memlets must have an access node destination$"),
    (lambda d: d.update(type="GPU"), "^Function type must be CPU or NV_GLOBAL$"),
])
def test_validate_raises_the_first_violation(change, message):
    program = krel.StructuredKREL.parse(corrupt(change))
    before = program.root[0].dataflow.edges
    with pytest.raises(RuntimeError, match=message):
        program.validate()
    # Validation changes nothing.
    assert [repr(m) for m in program.root[0].dataflow.edges] == [repr(m) for m in before]
    with pytest.raises(RuntimeError, match=message):
        program.validate()
