"""The Python builder: scope stack, control flow, declarations, blocks, nodes, memlets and assignments.

Most checks look at the program that move hands out, through the IR views. A refusal must leave the
builder exactly as it was: those tests build the same program twice, once with the refused calls mixed
in, and compare snapshots of the two (element ids included, so a refused call that took an id shows)."""

import gc
import weakref

import numpy as np
import pytest

from krel_testing.loaded_library import compiled
from vexo import _krel as krel

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
INT32 = krel.Scalar(krel.PrimitiveType.Int32)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
FLOAT = krel.Scalar(krel.PrimitiveType.Float)
DOUBLE_PTR = krel.Pointer(DOUBLE)
INT32_PTR = krel.Pointer(INT32)


def declare(builder, **containers):
    for name, type_ in containers.items():
        builder.add_container(name, type_)


def new_builder(name="f", **containers):
    builder = krel.StructuredKRELBuilder(name)
    declare(builder, **containers)
    return builder


# ---- Snapshots of a program ----------------------------------------------------------------------

def snapshot_graph(graph):
    nodes = sorted((node.element_id, repr(node)) for node in graph.nodes)
    edges = sorted((e.element_id, repr(e), tuple(e.subset), repr(e.base_type)) for e in graph.edges)
    return nodes, edges


def snapshot_node(node):
    entry = [type(node).__name__, node.element_id, repr(node)]
    if isinstance(node, krel.Sequence):
        entry.append([snapshot_node(child) for child in node.children()])
    elif isinstance(node, krel.Block):
        entry.append(snapshot_graph(node.dataflow))
    elif isinstance(node, krel.IfElse):
        entry.append([(node.condition(i), snapshot_node(node.case(i))) for i in range(node.size)])
    elif isinstance(node, krel.AssignmentBlock):
        entry.append(sorted(node.assignments.items()))
    elif isinstance(node, (krel.StructuredLoop, krel.While)):
        if isinstance(node, krel.StructuredLoop):
            entry.append((node.indvar, node.init, node.condition, node.update))
            if not isinstance(node, krel.For):
                entry.append(repr(node.schedule_type))
        entry.append(snapshot_node(node.body))
    return entry


def snapshot(program):
    containers = sorted((name, repr(type_)) for name, type_ in program.containers.items())
    return program.name, repr(program.return_type), program.arguments, containers, snapshot_node(program.root)


def only_child(sequence):
    assert sequence.size == 1
    return sequence.child(0)


# ---- Construction and move -------------------------------------------------------------------------

def test_constructors_select_by_arguments():
    program = krel.StructuredKRELBuilder("plain").move()
    assert program.name == "plain" and repr(program.return_type) == "Scalar(Void)"
    assert program.root.size == 0
    program = krel.StructuredKRELBuilder("typed", INT32).move()
    assert repr(program.return_type) == "Scalar(Int32)"
    with pytest.raises(TypeError):
        krel.StructuredKRELBuilder(3)
    with pytest.raises(TypeError):
        krel.StructuredKRELBuilder("f", None)


def test_borrowing_builder_appends_to_the_program_and_cannot_move():
    program = new_builder(x=INT64).move()
    builder = krel.StructuredKRELBuilder(program)
    builder.add_empty_assignments()
    builder.add_container("y", DOUBLE)
    before = snapshot(program)
    with pytest.raises(RuntimeError, match="^StructuredKRELBuilder: Cannot move a non-owned KREL$"):
        builder.move()
    assert snapshot(program) == before
    # Still borrowing: more statements go to the end of the program's root.
    builder.add_break()
    assert [type(c).__name__ for c in program.root.children()] == ["AssignmentBlock", "Break"]
    assert program.exists("y")
    del builder
    gc.collect()
    assert program.root.size == 2


def test_borrowing_builder_keeps_its_program_alive():
    builder = krel.StructuredKRELBuilder(krel.StructuredKRELBuilder("f").move())
    gc.collect()
    block = builder.add_block()
    assert block.dataflow.nodes == []


def test_emptied_builder_refuses_every_call():
    builder = new_builder(x=INT64)
    loop = builder.begin_for("x", "0", "10", "1")
    program = builder.move()
    before = snapshot(program)
    calls = [
        lambda: builder.move(),
        lambda: builder.add_block(),
        lambda: builder.end_for(),
        lambda: builder.begin_else(),
        lambda: builder.add_container("y", INT64),
        lambda: builder.exists("x"),
        lambda: builder.metadata(),
        lambda: builder.find_new_name(),
        lambda: builder.add_assignment("x", "1"),
        lambda: builder.begin_while(),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^StructuredKRELBuilder: the KREL has been moved out of this builder$"):
            call()
    assert snapshot(program) == before
    assert loop.body.size == 0


def test_loop_objects_stay_usable_after_move():
    """The supported pattern: build, move, keep the program, use the loop objects."""
    builder = new_builder(i=INT64, N=INT64, A=DOUBLE_PTR)
    loop = builder.begin_for("i", "0", "N", "1")
    block = builder.add_block()
    access = builder.add_access(block, "A")
    builder.end_for()
    program = builder.move()
    program_ref = weakref.ref(program)
    del builder
    gc.collect()
    assert loop.condition == "i < N" and loop.body.child(0) is block
    assert block.dataflow.nodes[0] is access
    assert program.root.child(0) is loop
    # The node objects hold the builder, which holds the program it handed out.
    del program
    gc.collect()
    assert program_ref() is not None and loop.body.size == 1
    del loop, block, access
    gc.collect()
    assert program_ref() is None


def test_nodes_keep_the_builder_alive():
    builder = new_builder(i=INT64)
    loop = builder.begin_for("i", "0", "4", "1")
    builder_ref = weakref.ref(builder)
    del builder
    gc.collect()
    assert builder_ref() is not None and loop.indvar == "i"


# ---- Scope stack and control flow ------------------------------------------------------------------

def test_if_else_builds_one_case_or_the_condition_and_its_negation():
    builder = new_builder(i=INT64, n=INT64)
    both = builder.begin_if("i < n")
    builder.add_break()
    builder.begin_else()
    builder.add_continue()
    builder.end_if()
    alone = builder.begin_if("i == n")
    builder.end_if()
    program = builder.move()
    assert [node for node in program.root.children()] == [both, alone]
    assert both.size == 2 and both.condition(0) == "i < n" and both.condition(1) == "n <= i"
    assert type(only_child(both.case(0))) is krel.Break and type(only_child(both.case(1))) is krel.Continue
    assert alone.size == 1 and alone.case(0).size == 0


def test_statements_go_to_the_innermost_scope():
    builder = new_builder(i=INT64, j=INT64, k=INT64, N=INT64, acc=DOUBLE)
    outer = builder.begin_while()
    branch = builder.begin_if("i < N")
    builder.add_break()
    builder.begin_else()
    loop = builder.begin_for("j", "0", "N", "1")
    builder.add_continue()
    builder.end_for()
    builder.end_if()
    parallel = builder.begin_map("k", "0", "N", "1", krel.ScheduleType.omp())
    reduce = builder.begin_reduce("j", "0", "N", "1", [("add", "acc")])
    builder.add_empty_assignments()
    builder.end_reduce()
    builder.end_map()
    builder.end_while()
    builder.add_return("acc")
    program = builder.move()
    assert [type(c) for c in program.root.children()] == [krel.While, krel.Return]
    assert outer.body.children() == [branch, parallel]
    assert type(only_child(branch.case(0))) is krel.Break
    assert only_child(branch.case(1)) is loop and type(only_child(loop.body)) is krel.Continue
    assert parallel.schedule_type.value == "CPU_PARALLEL"
    assert only_child(parallel.body) is reduce and reduce.schedule_type.value == "SEQUENTIAL"
    assert type(only_child(reduce.body)) is krel.AssignmentBlock
    assert program.root.child(1).data == "acc"


@pytest.mark.parametrize("method, var, start, end, step, condition, update", [
    ("for", "i", "0", "N", "1", "i < N", "1 + i"),
    ("for", "i", "N - 1", "-1", "-1", "-1 < i", "-1 + i"),
    ("map", "i", "N - 1", "-1", "-1", "-1 < i", "-1 + i"),
    ("reduce", "i", "N - 1", "-1", "-2", "-1 < i", "-2 + i"),
    ("for", "i", "0", "N", "k", "i < N", "i + k"),
    ("map", "i", "0", "N", "k", "i < N", "i + k"),
    ("reduce", "i", "0", "N", "k", "i < N", "i + k"),
    # Expression texts are simplified and expanded.
    ("for", "i", "2*(N + 1)", "(N + 1)*(N + 1)", "2**1", "i < 1 + 2*N + N**2", "2 + i"),
])
def test_loop_headers(method, var, start, end, step, condition, update):
    builder = new_builder(i=INT64, N=INT64, k=INT64)
    if method == "for":
        loop = builder.begin_for(var, start, end, step)
    elif method == "map":
        loop = builder.begin_map(var, start, end, step)
    else:
        loop = builder.begin_reduce(var, start, end, step, [])
    assert (loop.indvar, loop.condition, loop.update) == (var, condition, update)
    if start == "2*(N + 1)":
        assert loop.init == "2 + 2*N"


def test_map_schedule_defaults_to_sequential_and_is_copied():
    builder = new_builder(i=INT64)
    assert builder.begin_map("i", "0", "4", "1").schedule_type.value == "SEQUENTIAL"
    builder.end_map()
    schedule = krel.ScheduleType.omp(4)
    loop = builder.begin_map("i", "0", "4", "1", schedule_type=schedule)
    assert loop.schedule_type.properties == {"num_threads": "4"}
    assert loop.schedule_type is not schedule


@pytest.mark.parametrize("return_type, add, message", [
    (None, lambda b: b.add_constant_return("5", INT64),
     r"^Return 1 \(constant '5'\) returns a value, but the function's return type Scalar\(Void\) is Void$"),
    (INT64, lambda b: b.add_return(""),
     r"^Return 1 \(data ''\) returns no value, but the function's return type Scalar\(Int64\) needs one$"),
    (INT64, lambda b: b.add_return("p"),
     r"^Return 1 \(data 'p'\) of type Pointer\(Scalar\(Double\)\) does not convert to the function's "
     r"return type Scalar\(Int64\)$"),
    (INT32_PTR, lambda b: b.add_return("p"),
     r"^Return 1 \(data 'p'\) of type Pointer\(Scalar\(Double\)\) does not convert to the function's "
     r"return type Pointer\(Scalar\(Int32\)\)$"),
    (DOUBLE, lambda b: b.add_return("x"), None),
    (DOUBLE_PTR, lambda b: b.add_constant_return("nullptr", INT32_PTR), None),
])
def test_a_return_must_fit_the_return_type(return_type, add, message):
    builder = new_builder(x=INT64, p=DOUBLE_PTR)
    if return_type is not None:
        builder.set_return_type(return_type)
    add(builder)
    program = builder.move()
    if message is None:
        program.validate()
    else:
        with pytest.raises(RuntimeError, match=message):
            program.validate()


def if_else(b, then, otherwise=None):
    b.begin_if("i < N")
    then(b)
    if otherwise is not None:
        b.begin_else()
        otherwise(b)
    b.end_if()


def loop(kind, body):
    def build(b):
        b.begin_while() if kind == "while" else b.begin_for("i", "0", "N", "1")
        body(b)
        b.end_while() if kind == "while" else b.end_for()
    return build


def returns(b):
    b.add_return("x")


# Falling off the end of a function that returns a value is undefined behaviour in C (the call crashed).
@pytest.mark.parametrize("body, every_path_returns", [
    (lambda b: None, False),
    (lambda b: b.add_empty_assignments(), False),
    (returns, True),
    # Statements after the return are never reached.
    (lambda b: (returns(b), b.add_empty_assignments()), True),
    (lambda b: if_else(b, returns, returns), True),
    (lambda b: if_else(b, returns), False),
    (lambda b: if_else(b, returns, lambda b: b.add_empty_assignments()), False),
    (lambda b: (if_else(b, returns), returns(b)), True),
    # A loop that counts may run no iteration at all.
    (loop("for", returns), False),
    # A While runs until a break: without one, it returns or runs forever.
    (loop("while", lambda b: if_else(b, returns)), True),
    (loop("while", lambda b: if_else(b, returns, lambda b: b.add_break())), False),
    (loop("while", lambda b: if_else(b, lambda b: b.add_continue(), returns)), True),
    # The break of the For inside leaves the For, not the While.
    (loop("while", lambda b: (loop("for", lambda b: b.add_break())(b), if_else(b, returns))), True),
])
def test_a_function_returning_a_value_returns_on_every_path(body, every_path_returns):
    builder = new_builder(x=INT64, i=INT64, N=INT64)
    builder.set_return_type(INT64)
    body(builder)
    program = builder.move()
    if every_path_returns:
        program.validate()
    else:
        with pytest.raises(RuntimeError) as refused:
            program.validate()
        assert str(refused.value) == (
            "Function f returns Scalar(Int64), but a path through its body ends without a return")
    # A Void function needs no return.
    krel.StructuredKRELBuilder(program).set_return_type(krel.Scalar(krel.PrimitiveType.Void))
    if not any(isinstance(node, krel.Return) for node in walk(program.root)):
        program.validate()


def walk(sequence):
    for node in sequence.children():
        yield node
        if isinstance(node, (krel.StructuredLoop, krel.While)):
            yield from walk(node.body)
        elif isinstance(node, krel.IfElse):
            for case in range(node.size):
                yield from walk(node.case(case))


def test_assignments_blocks():
    builder = new_builder(x=INT64, y=INT64)
    builder.add_assignments("x", "y + 1")
    builder.add_empty_assignments()
    program = builder.move()
    first, second = program.root.children()
    assert first.assignments == {"x": "1 + y"} and second.assignments == {}


def test_returns():
    builder = new_builder(x=INT64)
    builder.add_return("x")
    builder.add_constant_return("42", INT32)
    program = builder.move()
    data, constant = program.root.children()
    assert data.data == "x" and data.is_data
    assert constant.data == "42" and constant.is_constant and repr(constant.type) == "Scalar(Int32)"


def test_debug_info_reaches_the_elements():
    location = krel.DebugInfo("prog.py", "main", 3, 1, 4, 2)
    builder = new_builder(i=INT64, x=INT64)
    branch = builder.begin_if("i < 2", debug_info=location)
    block = builder.add_block(location)
    node = builder.add_access(block, "x", debug_info=location)
    for view in (branch, branch.case(0), block, node):
        info = view.debug_info
        assert (info.filename, info.function, info.start_line, info.end_column) == ("prog.py", "main", 3, 2)


def test_move_spreads_locations_up_the_tree():
    builder = new_builder(i=INT64, x=INT64)
    loop = builder.begin_for("i", "0", "4", "1", krel.DebugInfo("prog.py", "main", 2, 1, 2, 9))
    block = builder.add_block(krel.DebugInfo("prog.py", "main", 3, 5, 3, 12))
    builder.add_access(block, "x", debug_info=krel.DebugInfo("prog.py", "main", 4, 5, 4, 30))
    builder.end_for()
    untouched = builder.add_block()
    program = builder.move()
    spans = lambda view: (view.debug_info.start_line, view.debug_info.end_line, view.debug_info.end_column)
    assert spans(block) == (3, 4, 30)
    assert spans(loop) == (2, 4, 30) and spans(loop.body) == (2, 4, 30)
    assert spans(program.root) == (2, 4, 30)
    assert untouched.debug_info.filename == ""


# The failure table: each refused call with its message, after a setup that opens some scopes.
def open_then_branch(builder):
    builder.begin_if("i < N")


def open_else_branch(builder):
    builder.begin_if("i < N")
    builder.begin_else()


def open_loop_in_then_branch(builder):
    builder.begin_if("i < N")
    builder.begin_for("i", "0", "N", "1")


def open_reduce(builder):
    builder.begin_reduce("i", "0", "N", "1", [("add", "acc")])


def open_if_in_for(builder):
    builder.begin_for("i", "0", "N", "1")
    builder.begin_if("i < N")


def open_nothing(builder):
    pass


REFUSALS = [
    (open_nothing, lambda b: b.end_if(), "Cannot end_if: not in an if/else block"),
    (open_nothing, lambda b: b.end_while(), "Cannot end_while: not in a while loop"),
    (open_nothing, lambda b: b.end_for(), "Cannot end_for: not in a for loop"),
    (open_nothing, lambda b: b.end_map(), "Cannot end_map: not in a map"),
    (open_nothing, lambda b: b.end_reduce(), "Cannot end_reduce: not in a reduce"),
    (open_nothing, lambda b: b.begin_else(), "Cannot begin_else: not in an if block or already in else"),
    (open_else_branch, lambda b: b.begin_else(), "Cannot begin_else: not in an if block or already in else"),
    (open_loop_in_then_branch, lambda b: b.begin_else(),
     "Cannot begin_else: not in an if block or already in else"),
    (open_reduce, lambda b: b.end_map(), "Cannot end_map: not in a map"),
    (open_if_in_for, lambda b: b.end_for(), "Cannot end_for: not in a for loop"),
    (open_then_branch, lambda b: b.end_while(), "Cannot end_while: not in a while loop"),
    (open_nothing, lambda b: b.begin_if("i + 1"), "Condition must be a boolean expression: i + 1"),
    (open_nothing, lambda b: b.begin_if("true"), "Condition must be a boolean expression: true"),
    (open_nothing, lambda b: b.add_assignments("2*x", "1"), "rcp_dynamic_cast: cannot convert."),
    (open_nothing, lambda b: b.begin_reduce("i", "0", "N", "1", [("add", "acc"), ("sum", "acc")]),
     "Reduce: unknown reduction operation 'sum'"),
    (open_nothing, lambda b: b.begin_for("null", "0", "N", "1"), "null is not a valid symbol"),
    (open_nothing, lambda b: b.begin_map("NULL", "0", "N", "1"), "NULL is not a valid symbol"),
    (open_nothing, lambda b: b.begin_reduce("nullptr", "0", "N", "1", []), "nullptr is not a valid symbol"),
    # Names that reach generated code as identifiers are refused as container names are.
    (open_nothing, lambda b: b.begin_for("i.j", "0", "N", "1"), "Induction variable name i.j contains a dot"),
    (open_nothing, lambda b: b.begin_map("i j", "0", "N", "1"), "Induction variable name i j contains a space"),
    (open_nothing, lambda b: b.begin_reduce("i", "0", "N", "1", [("add", "acc"), ("add", "a[0]")]),
     "Reduction container name a[0] contains a bracket"),
    (open_nothing, lambda b: b.begin_for("int", "0", "N", "1"), "Induction variable name int is a keyword"),
    (open_nothing, lambda b: b.begin_reduce("i", "0", "N", "1", [("add", "class")]),
     "Reduction container name class is a keyword"),
    (open_nothing, lambda b: b.add_assignment("while(i)", "1"), "Container name while is a keyword"),
    (open_nothing, lambda b: b.begin_for("i", "0", "N +", "1"), None),
    (open_nothing, lambda b: b.begin_map("i", "0", "N", "(1"), None),
    (open_nothing, lambda b: b.add_assignments("x", "y +* 1"), None),
]


@pytest.mark.parametrize("setup, call, message", REFUSALS)
def test_refusals_change_nothing(setup, call, message):
    def build(with_refusal):
        builder = new_builder(i=INT64, N=INT64, x=INT64, y=INT64, acc=DOUBLE)
        builder.add_empty_assignments()
        setup(builder)
        if with_refusal:
            with pytest.raises(RuntimeError) as raised:
                call(builder)
            if message is not None:
                assert str(raised.value) == message
        # The scopes that were open stay open: this block lands in the innermost one.
        builder.add_block()
        return builder.move()
    assert snapshot(build(True)) == snapshot(build(False))


def test_refusals_on_a_borrowed_program_leave_its_document():
    """The borrowed IR itself stays exactly as loaded when every refusal hits it."""
    from corpus_walk import check_program, corpus_document, corpus_path
    program = krel.StructuredKREL.from_file(str(corpus_path("kitchen_sink")))
    builder = krel.StructuredKRELBuilder(program)
    names = sorted(program.containers)
    for _, call, _ in REFUSALS:
        with pytest.raises(RuntimeError):
            call(builder)
    with pytest.raises(RuntimeError):
        builder.add_assignment("no_such_container", "1")
    with pytest.raises(RuntimeError):
        builder.add_container(names[0], INT64)
    check_program(program, corpus_document("kitchen_sink"))


def test_break_and_continue_outside_loops_are_accepted():
    builder = new_builder()
    builder.add_break()
    builder.add_continue()
    assert [type(c) for c in builder.move().root.children()] == [krel.Break, krel.Continue]


def test_wrong_python_types_raise_type_error():
    builder = new_builder(i=INT64, N=INT64)
    block = builder.add_block()
    calls = [
        lambda: builder.begin_for("i", 0, "N", "1"),
        lambda: builder.begin_if(None),
        lambda: builder.begin_map("i", "0", "N", "1", "omp"),
        lambda: builder.begin_reduce("i", "0", "N", "1", [("add",)]),
        lambda: builder.add_container("x", "Scalar"),
        lambda: builder.add_constant(block, "1", None),
        lambda: builder.add_access(builder, "i"),
        lambda: builder.add_tasklet(block, 3, ["_in"], ["_out"]),
        lambda: builder.add_return("x", debug_info="here"),
        lambda: builder.add_structure("S", (INT64,)),
        lambda: builder.add_structure("S", [INT64, None]),
        lambda: builder.add_reference_memlet(block, block, block),
        lambda: builder.add_assumption_const("i", "yes"),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    program = builder.move()
    assert only_child(program.root) is block and block.dataflow.nodes == []


# ---- Declarations ---------------------------------------------------------------------------------

def test_metadata():
    builder = new_builder()
    builder.add_metadata("k", "one")
    builder.add_metadata("k", "two")
    builder.add_metadata("other", "x")
    assert builder.has_metadata("k") and builder.get_metadata("k") == "two"
    copy = builder.metadata()
    assert copy == {"k": "two", "other": "x"}
    copy["k"] = "changed"
    assert builder.metadata() == {"k": "two", "other": "x"} and builder.metadata() is not builder.metadata()
    builder.remove_metadata("k")
    builder.remove_metadata("never there")
    assert not builder.has_metadata("k")
    with pytest.raises(IndexError, match="^unordered_map::at$"):
        builder.get_metadata("k")
    assert builder.move().metadata("other") == "x"


def test_containers_and_names():
    builder = new_builder(tmp_0=INT64, tmp_1=INT64)
    assert builder.find_new_name() == "tmp_2"
    assert builder.find_new_name() == "tmp_2"
    assert builder.find_new_name("x") == "x0"
    builder.add_container("x", INT64)
    assert builder.find_new_name(prefix="x") == "x0"
    builder.add_container("A", DOUBLE_PTR, True)
    builder.add_container("n", INT32, is_argument=True)
    with pytest.raises(RuntimeError, match="^Container x already exists$"):
        builder.add_container("x", DOUBLE)
    with pytest.raises(RuntimeError, match="^Tensor types are virtual types, add a pointer instead"):
        builder.add_container("T", krel.Tensor(FLOAT, ["4"]))
    with pytest.raises(RuntimeError, match="^Container name a.b contains a dot$"):
        builder.add_container("a.b", INT64)
    assert builder.exists("x") and not builder.exists("a.b") and not builder.exists("T")
    builder.set_return_type(FLOAT)
    program = builder.move()
    assert program.arguments == ["A", "n"]
    assert repr(program.type("x")) == "Scalar(Int64)" and repr(program.return_type) == "Scalar(Float)"


def test_assumptions():
    builder = new_builder(N=INT64, M=INT32, x=DOUBLE)
    builder.add_assumption_lb("N", "1")
    builder.add_assumption_ub("N", "(M + 1)*(M + 1)")
    builder.add_assumption_const("N", True)
    builder.add_assumption_ub("M", "N")
    for call, message in [
        (lambda: builder.add_assumption_lb("x", "0"), "Assumption does not exist in KREL"),
        (lambda: builder.add_assumption_ub("never", "0"), "Assumption does not exist in KREL"),
        (lambda: builder.add_assumption_const("never", False), "Assumption does not exist in KREL"),
        (lambda: builder.add_assumption_lb("null", "0"), "null is not a valid symbol"),
        (lambda: builder.add_assumption_ub("nullptr", "+"), "nullptr is not a valid symbol"),
    ]:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            call()
    with pytest.raises(RuntimeError):
        builder.add_assumption_lb("N", "1 +")


def test_structures():
    builder = new_builder()
    builder.add_structure("S", [INT64, DOUBLE_PTR])
    builder.add_structure("S", [])
    builder.add_structure("Empty", [])

    class Members(list):
        pass
    builder.add_structure("T", Members([FLOAT]))
    builder.add_container("s", krel.Structure("S"))
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'int'> to C\+\+ type"):
        builder.add_structure("U", [INT64, 3])
    with pytest.raises(TypeError):
        builder.add_structure("U", [None])
    program = builder.move()
    assert repr(program.type("s")) == "Structure(S)"


# ---- Blocks, nodes and memlets --------------------------------------------------------------------

def test_nodes_of_a_block():
    builder = new_builder(x=DOUBLE, y=DOUBLE)
    block = builder.add_block()
    read = builder.add_access(block=block, name="x")
    constant = builder.add_constant(block, "2.0", DOUBLE)
    tasklet = builder.add_tasklet(block, krel.TaskletCode.fp_mul, ["_in1", "_in2"], ["_out", "ignored"])
    write = builder.add_access(block, "y")
    assert (type(read), type(constant), type(tasklet)) == (krel.AccessNode, krel.ConstantNode, krel.Tasklet)
    assert tasklet.inputs == ["_in1", "_in2"] and tasklet.outputs == ["_out"]
    with pytest.raises(RuntimeError, match="^Tasklet must have at least one output$"):
        builder.add_tasklet(block, krel.TaskletCode.assign, ["_in"], [])
    builder.add_memlet(block, read, "ignored", tasklet, "_in1")
    builder.add_memlet(block, constant, "void", tasklet, "_in2")
    builder.add_memlet(block, tasklet, "_out", write, "whatever")
    program = builder.move()
    by_id = sorted(block.dataflow.nodes, key=lambda node: node.element_id)
    assert by_id == [read, constant, tasklet, write]
    memlets = {(e.src.element_id, e.dst.element_id): e for e in block.dataflow.edges}
    first = memlets[(read.element_id, tasklet.element_id)]
    assert (first.src_conn, first.dst_conn, first.subset, repr(first.base_type)) == ("void", "_in1", [], "Scalar(Double)")
    out = memlets[(tasklet.element_id, write.element_id)]
    assert (out.src_conn, out.dst_conn) == ("_out", "void")
    program.validate()


def test_memlet_subsets_and_types():
    builder = new_builder(A=krel.Pointer(DOUBLE), B=DOUBLE_PTR, i=INT64, j=INT64, c=INT32)
    block = builder.add_block()
    tasklet = builder.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out"])
    other = builder.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out"])
    a = builder.add_access(block, "A")
    b = builder.add_access(block, "B")
    constant = builder.add_constant(block, "3", INT32)
    builder.add_memlet(block, a, "void", tasklet, "_in", "i,j+1")
    builder.add_memlet(block, tasklet, "_out", b, "void", "i,")
    builder.add_memlet(block, constant, "void", other, "_in")
    builder.add_memlet(block, other, "_out", b, "void", "", DOUBLE)
    by_dst = {}
    for memlet in block.dataflow.edges:
        by_dst.setdefault(memlet.dst.element_id, []).append(memlet)
    (into_tasklet,) = by_dst[tasklet.element_id]
    assert into_tasklet.subset == ["i", "1 + j"] and repr(into_tasklet.base_type) == "Pointer(Scalar(Double))"
    (into_other,) = by_dst[other.element_id]
    assert repr(into_other.base_type) == "Scalar(Int32)"
    written = sorted((m.subset, repr(m.base_type)) for m in by_dst[b.element_id])
    assert written == [([], "Scalar(Double)"), (["i"], "Pointer(Scalar(Double))")]

    for call, message in [
        (lambda: builder.add_memlet(block, tasklet, "_out", other, "_in"),
         r"Could not determine type for memlet \(neither src nor dst is AccessNode/ConstantNode\)"),
        (lambda: builder.add_memlet(block, tasklet, "_out", other, "_in", "", DOUBLE),
         r"Unsupported memlet connection \(must be Access<->Tasklet/LibraryNode\)"),
        (lambda: builder.add_memlet(block, a, "void", b, "void"),
         r"Unsupported memlet connection \(must be Access<->Tasklet/LibraryNode\)"),
        (lambda: builder.add_memlet(block, a, "void", tasklet, "_in", "", 3),
         r"Unable to cast Python instance of type <class 'int'> to C\+\+ type '\?'"),
        (lambda: builder.add_memlet(block, a, "void", tasklet, "_in", "i +"), None),
    ]:
        count = len(block.dataflow.edges)
        with pytest.raises(RuntimeError, match=None if message is None else f"^{message}"):
            call()
        assert len(block.dataflow.edges) == count


def test_memlet_of_a_container_that_does_not_exist():
    builder = new_builder()
    block = builder.add_block()
    ghost = builder.add_access(block, "ghost")
    tasklet = builder.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out"])
    with pytest.raises(RuntimeError, match="^Type: Container ghost not found$"):
        builder.add_memlet(block, ghost, "void", tasklet, "_in")
    assert block.dataflow.edges == []


def test_reference_and_dereference_memlets():
    builder = new_builder(A=DOUBLE_PTR, p=DOUBLE_PTR, q=krel.Pointer(DOUBLE_PTR), i=INT64)
    block = builder.add_block()
    a, p = builder.add_access(block, "A"), builder.add_access(block, "p")
    builder.add_reference_memlet(block, a, p, "i")
    q, r = builder.add_access(block, "q"), builder.add_access(block, "p")
    builder.add_dereference_memlet(block, q, r)
    s, t = builder.add_access(block, "p"), builder.add_access(block, "q")
    builder.add_dereference_memlet(block, s, t, derefs_src=False, type=DOUBLE_PTR)
    edges = {m.src.element_id: m for m in block.dataflow.edges}
    ref = edges[a.element_id]
    assert (ref.src_conn, ref.dst_conn, ref.subset, ref.type) == ("void", "ref", ["i"], krel.MemletType.Reference)
    assert repr(ref.base_type) == "Pointer(Scalar(Double))"
    load = edges[q.element_id]
    assert (load.src_conn, load.dst_conn, load.subset) == ("void", "deref", ["0"])
    assert load.type == krel.MemletType.Dereference_Src and repr(load.base_type) == "Pointer(Pointer(Scalar(Double)))"
    store = edges[s.element_id]
    assert (store.src_conn, store.dst_conn) == ("deref", "void") and store.type == krel.MemletType.Dereference_Dst
    # The destination's container when the destination is dereferenced.
    u, v = builder.add_access(block, "p"), builder.add_access(block, "q")
    builder.add_dereference_memlet(block, u, v, False)
    assert repr(next(m for m in block.dataflow.edges if m.src is u).base_type) == "Pointer(Pointer(Scalar(Double)))"
    with pytest.raises(TypeError):
        builder.add_reference_memlet(block, a, p, "", 3)


def test_names_of_functions_and_connectors_are_checked():
    with pytest.raises(RuntimeError, match="^Program name 2f begins with a digit$"):
        krel.StructuredKRELBuilder("2f")
    with pytest.raises(RuntimeError, match="^Program name f.g contains a dot$"):
        krel.StructuredKRELBuilder("f.g", INT32)
    with pytest.raises(RuntimeError, match="^Program name switch is a keyword$"):
        krel.StructuredKRELBuilder("switch")
    with pytest.raises(RuntimeError, match="^Program name f{40}\\.\\.\\. of 5000 characters is longer than 249: "
                                           "the library file lib<name>.so it names must fit a file name of 255 "
                                           "bytes$"):
        krel.StructuredKRELBuilder("f" * 5000)
    krel.StructuredKRELBuilder("f" * 249).move()
    builder = new_builder(x=DOUBLE)
    block = builder.add_block()
    access = builder.add_access(block, "x")
    for inputs, outputs, message in [
        (["_in"], ["out put"], "Connector name out put contains a space"),
        (["_in", "in;"], ["_out"], "Connector name in; contains a semicolon"),
        (["_in"], ["return"], "Connector name return is a keyword"),
    ]:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            builder.add_tasklet(block, krel.TaskletCode.assign, inputs, outputs)
    # Only the first output is used, so only it is checked.
    tasklet = builder.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out", "never used"])
    with pytest.raises(RuntimeError, match=r"^Connector name _in\+1 contains a plus sign$"):
        builder.add_memlet(block, access, "void", tasklet, "_in+1")
    with pytest.raises(RuntimeError, match=r"^Connector name o\(t\) contains a parenthesis$"):
        builder.add_memlet(block, tasklet, "o(t)", access, "void")
    # The connector on the access node's side is not used, so it is not read either.
    builder.add_memlet(block, access, "any text", tasklet, "_in")
    assert len(block.dataflow.nodes) == 2 and len(block.dataflow.edges) == 1


# Containers named like the connectors the builder gives its tasklets (_in1, _in2, ..., _in, _out): the
# connectors' declarations must not hide them from the subsets printed after them.
SHADOWING = [
    ("_in1", "2", "A(_in1)", "n + _in1", lambda n, B: ("A", 2, n + 2)),
    ("_in", "1", "A(_in)", "_in*10 + _in1", lambda n, B: ("A", 1, 12)),
    ("_out", "3", "A(_out)", "B(_out) + _out", lambda n, B: ("A", 3, B[3] + 3)),
    ("_in2", "4", "A(_in2 + _in1)", "_in2 - _in1 + n", lambda n, B: ("A", 6, 2 + n)),
    ("_in3", "0", "C(_in1 + _in3)", "B(_in2)*_in1 + _in3", lambda n, B: ("C", 2, B[4] * 2)),
]


@pytest.mark.parametrize("road", ["as built", "simplified and normalized"])
def test_containers_named_like_connectors_keep_their_values(tmp_path, road):
    b = krel.StructuredKRELBuilder("shadow")
    b.add_container("n", INT64, True)
    b.add_container("A", krel.Pointer(INT64), True)
    b.add_container("B", krel.Pointer(INT64), True)
    b.add_container("C", krel.Pointer(INT64), True)
    for name, value, _, _, _ in SHADOWING:
        b.add_container(name, INT64)
        b.add_assignment(name, value)
    for _, _, target, value, _ in SHADOWING:
        b.add_assignment(target, value)
    program = b.move()
    program.validate()
    if road != "as built":
        program.simplify()
        program.normalize()
        program.validate()
    n, B = 7, np.arange(10, 18, dtype=np.int64)
    # Fenced: a write past the first eight elements would show in the rest.
    arrays = {"A": np.zeros(16, np.int64), "C": np.zeros(16, np.int64)}
    with compiled(program, tmp_path, "sequential") as library:
        library.entry(program)(n, arrays["A"], B, arrays["C"])
    expected = {"A": np.zeros(16, np.int64), "C": np.zeros(16, np.int64)}
    for _, _, _, _, result in SHADOWING:
        array, index, value = result(n, B)
        expected[array][index] = value
    for name in arrays:
        np.testing.assert_array_equal(arrays[name], expected[name], err_msg=name)


def test_blocks_and_nodes_of_another_builder_are_refused():
    first, second = new_builder(x=INT64), new_builder(x=INT64)
    foreign = second.add_block()
    block = first.add_block()
    tasklet = first.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out"])
    stranger = second.add_access(foreign, "x")
    for call in [
        lambda: first.add_access(foreign, "x"),
        lambda: first.add_constant(foreign, "1", INT64),
        lambda: first.add_tasklet(foreign, krel.TaskletCode.assign, ["_in"], ["_out"]),
        lambda: first.add_memlet(foreign, stranger, "void", tasklet, "_in"),
    ]:
        with pytest.raises(RuntimeError, match=r"^Block #\d+ does not belong to this builder's KREL$"):
            call()
    with pytest.raises(RuntimeError):
        first.add_memlet(block, stranger, "void", tasklet, "_in")
    assert block.dataflow.edges == [] and foreign.dataflow.nodes == [stranger]


def test_returned_block_shows_later_changes():
    builder = new_builder(x=INT64)
    block = builder.add_block()
    assert block.dataflow.nodes == []
    node = builder.add_access(block, "x")
    assert block.dataflow.nodes == [node]


# ---- Assignments ----------------------------------------------------------------------------------

def single_assignment(containers, target, value):
    """The one block that add_assignment made, with its tasklet and a map from connector to the memlet
    that feeds it, after the program was moved out."""
    builder = new_builder(**containers)
    builder.add_assignment(target, value)
    program = builder.move()
    block = only_child(program.root)
    graph = block.dataflow
    (tasklet,) = graph.tasklets
    inputs = {m.dst_conn: m for m in graph.in_edges(tasklet)}
    (output,) = graph.out_edges(tasklet)
    program.validate()
    return graph, tasklet, inputs, output


def operand(memlet):
    node = memlet.src
    kind = "const" if isinstance(node, krel.ConstantNode) else "access"
    return kind, node.data, memlet.subset, repr(memlet.base_type)


FLOATS = dict(A=DOUBLE_PTR, B=DOUBLE_PTR, i=INT64, x=DOUBLE, y=DOUBLE, a=DOUBLE, b=DOUBLE)
INTS = dict(A=INT32_PTR, B=INT32_PTR, i=INT64, x=INT32, y=INT32, a=INT32, b=INT32)


@pytest.mark.parametrize("containers, target, value, code, inputs, output", [
    (FLOATS, "x", "y", "assign", {"_in": ("access", "y", [], "Scalar(Double)")}, ("x", [], "Scalar(Double)")),
    (FLOATS, "x", "2.5", "assign", {"_in": ("const", "2.5", [], "Scalar(Double)")}, ("x", [], "Scalar(Double)")),
    (INTS, "x", "7", "assign", {"_in": ("const", "7", [], "Scalar(Int32)")}, ("x", [], "Scalar(Int32)")),
    (FLOATS, "A(i)", "B(i)", "assign", {"_in": ("access", "B", ["i"], "Pointer(Scalar(Double))")},
     ("A", ["i"], "Pointer(Scalar(Double))")),
    (FLOATS, "A(i + 1)", "B(2*i)", "assign", {"_in": ("access", "B", ["2*i"], "Pointer(Scalar(Double))")},
     ("A", ["1 + i"], "Pointer(Scalar(Double))")),
    (FLOATS, "A(i)", "A(i) - B(i)", "fp_sub",
     {"_in1": ("access", "A", ["i"], "Pointer(Scalar(Double))"),
      "_in2": ("access", "B", ["i"], "Pointer(Scalar(Double))")}, ("A", ["i"], "Pointer(Scalar(Double))")),
    (INTS, "A(i)", "A(i) - B(i)", "int_sub",
     {"_in1": ("access", "A", ["i"], "Pointer(Scalar(Int32))"),
      "_in2": ("access", "B", ["i"], "Pointer(Scalar(Int32))")}, ("A", ["i"], "Pointer(Scalar(Int32))")),
    # The negated term comes first as the library stores it: still a - b.
    (FLOATS, "x", "-a + b", "fp_sub", {"_in1": ("access", "b", [], "Scalar(Double)"),
                                      "_in2": ("access", "a", [], "Scalar(Double)")}, ("x", [], "Scalar(Double)")),
    (FLOATS, "x", "a + b", "fp_add", {"_in1": ("access", "a", [], "Scalar(Double)"),
                                     "_in2": ("access", "b", [], "Scalar(Double)")}, ("x", [], "Scalar(Double)")),
    # Operands come in the order they are written.
    (INTS, "x", "a + 1", "int_add", {"_in1": ("access", "a", [], "Scalar(Int32)"),
                                    "_in2": ("const", "1", [], "Scalar(Int32)")}, ("x", [], "Scalar(Int32)")),
    (INTS, "x", "1 - a", "int_sub", {"_in1": ("const", "1", [], "Scalar(Int32)"),
                                    "_in2": ("access", "a", [], "Scalar(Int32)")}, ("x", [], "Scalar(Int32)")),
    (FLOATS, "A(i)", "B(i) / 2", "fp_div", {"_in1": ("access", "B", ["i"], "Pointer(Scalar(Double))"),
                                           "_in2": ("const", "2", [], "Scalar(Double)")},
     ("A", ["i"], "Pointer(Scalar(Double))")),
    (INTS, "A(i)", "B(i) / 4", "int_sdiv", {"_in1": ("access", "B", ["i"], "Pointer(Scalar(Int32))"),
                                           "_in2": ("const", "4", [], "Scalar(Int32)")},
     ("A", ["i"], "Pointer(Scalar(Int32))")),
    # The loop variable is an Int64: the quotient and remainder compute in its type.
    (INTS, "x", "idiv(i, 2)", "int_sdiv", {"_in1": ("access", "i", [], "Scalar(Int64)"),
                                          "_in2": ("const", "2", [], "Scalar(Int64)")}, ("x", [], "Scalar(Int32)")),
    (INTS, "x", "imod(a, -3)", "int_srem", {"_in1": ("access", "a", [], "Scalar(Int32)"),
                                           "_in2": ("const", "-3", [], "Scalar(Int32)")}, ("x", [], "Scalar(Int32)")),
    (dict(u=krel.Scalar(krel.PrimitiveType.UInt32), v=INT32), "v", "u / 3", "int_udiv",
     {"_in1": ("access", "u", [], "Scalar(UInt32)"), "_in2": ("const", "3", [], "Scalar(UInt32)")},
     ("v", [], "Scalar(Int32)")),
    (FLOATS, "x", "-y", "fp_neg", {"_in": ("access", "y", [], "Scalar(Double)")}, ("x", [], "Scalar(Double)")),
    (INTS, "x", "-a", "int_sub", {"_in1": ("const", "0", [], "Scalar(Int32)"),
                                 "_in2": ("access", "a", [], "Scalar(Int32)")}, ("x", [], "Scalar(Int32)")),
    (FLOATS, "x", "1/2", "fp_div", {"_in1": ("const", "1", [], "Scalar(Double)"),
                                   "_in2": ("const", "2", [], "Scalar(Double)")}, ("x", [], "Scalar(Double)")),
    # A floating-point number written for an integer is converted as C converts it.
    (INTS, "x", "2.5", "assign", {"_in": ("const", "2.5", [], "Scalar(Double)")}, ("x", [], "Scalar(Int32)")),
    (INTS, "x", "-7", "assign", {"_in": ("const", "-7", [], "Scalar(Int32)")}, ("x", [], "Scalar(Int32)")),
    (FLOATS, "x", "a/b", "fp_div", {"_in1": ("access", "a", [], "Scalar(Double)"),
                                   "_in2": ("access", "b", [], "Scalar(Double)")}, ("x", [], "Scalar(Double)")),
    (INTS, "x", "b/a", "int_sdiv", {"_in1": ("access", "b", [], "Scalar(Int32)"),
                                   "_in2": ("access", "a", [], "Scalar(Int32)")}, ("x", [], "Scalar(Int32)")),
    (FLOATS, "x", "2*y", "fp_mul", {"_in1": ("const", "2", [], "Scalar(Double)"),
                                   "_in2": ("access", "y", [], "Scalar(Double)")}, ("x", [], "Scalar(Double)")),
    (INTS, "x", "a*b", "int_mul", {"_in1": ("access", "a", [], "Scalar(Int32)"),
                                  "_in2": ("access", "b", [], "Scalar(Int32)")}, ("x", [], "Scalar(Int32)")),
    # A pointer written or read without index moves the address.
    (dict(p=DOUBLE_PTR, q=DOUBLE_PTR), "p", "q", "assign", {"_in": ("access", "q", [], "Scalar(UInt64)")},
     ("p", [], "Scalar(UInt64)")),
    (dict(A=krel.Array(DOUBLE, "8"), i=INT64, y=DOUBLE), "A(i)", "y", "assign",
     {"_in": ("access", "y", [], "Scalar(Double)")}, ("A", ["i"], "Array(Scalar(Double))")),
])
def test_assignment_forms(containers, target, value, code, inputs, output):
    graph, tasklet, fed, written = single_assignment(containers, target, value)
    assert tasklet.code == getattr(krel.TaskletCode, code)
    assert tasklet.inputs == list(inputs) and tasklet.outputs == ["_out"]
    assert {connector: operand(memlet) for connector, memlet in fed.items()} == inputs
    assert written.src_conn == "_out"
    assert (written.dst.data, written.subset, repr(written.base_type)) == output
    # One node per operand, the target and the tasklet: nothing else.
    assert len(graph.nodes) == len(inputs) + 2


def test_assignment_creates_its_elements_in_order():
    builder = new_builder(x=DOUBLE, a=DOUBLE, b=DOUBLE)
    builder.add_assignment("x", "a + b")
    block = only_child(builder.move().root)
    ids = {repr(node): node.element_id for node in block.dataflow.nodes}
    order = sorted(block.dataflow.nodes + block.dataflow.edges, key=lambda e: e.element_id)
    described = [type(e).__name__ + ("" if isinstance(e, krel.Memlet) else ":" + str(getattr(e, "data", "")))
                 for e in order]
    assert block.element_id < min(ids.values())
    assert described == ["AccessNode:x", "Tasklet:", "AccessNode:a", "Memlet", "AccessNode:b", "Memlet", "Memlet"]


def computed(graph, tasklet):
    """What a tasklet computes: its code and, per input in connector order, a constant as (text, type), a
    container read as (name, subset) or the tree of the tasklet writing the intermediate container."""
    fed = {memlet.dst_conn: memlet for memlet in graph.in_edges(tasklet)}
    operands = []
    for connector in tasklet.inputs:
        source = fed[connector].src
        written = graph.in_edges(source)
        if isinstance(source, krel.ConstantNode):
            operands.append((source.data, repr(source.type)))
        elif written:
            operands.append(computed(graph, written[0].src))
        else:
            operands.append((source.data, fed[connector].subset))
    return str(tasklet.code).removeprefix("TaskletCode."), operands


MIXED = dict(FLOATS, n=INT64, C=INT32_PTR, k=INT32)


@pytest.mark.parametrize("containers, target, value, tree", [
    # Not folded into B(i)/2 + 1/2, which for integers computes something else.
    (INTS, "A(i)", "(B(i) + 1) / 2", ("int_sdiv", [("int_add", [("B", ["i"]), ("1", "Scalar(Int32)")]),
                                                   ("2", "Scalar(Int32)")])),
    (INTS, "x", "imod(i - 5, 3)", ("int_srem", [("int_sub", [("i", []), ("5", "Scalar(Int64)")]),
                                                ("3", "Scalar(Int64)")])),
    # Left to right, as written.
    (FLOATS, "x", "a - b - y", ("fp_sub", [("fp_sub", [("a", []), ("b", [])]), ("y", [])])),
    (FLOATS, "x", "a - (b - y)", ("fp_sub", [("a", []), ("fp_sub", [("b", []), ("y", [])])])),
    (INTS, "x", "a*b*y", ("int_mul", [("int_mul", [("a", []), ("b", [])]), ("y", [])])),
    (FLOATS, "x", "A(i) + 2*y", ("fp_add", [("A", ["i"]), ("fp_mul", [("2", "Scalar(Double)"), ("y", [])])])),
    # An integer read for a floating-point operation is converted first; an integer operation feeding
    # one writes the floating-point type.
    (MIXED, "x", "2*i + 1", ("fp_add", [("fp_mul", [("2", "Scalar(Double)"), ("assign", [("i", [])])]),
                                        ("1", "Scalar(Double)")])),
    (MIXED, "x", "idiv(n, 2) * 0.5", ("fp_mul", [("int_sdiv", [("n", []), ("2", "Scalar(Int64)")]),
                                                 ("0.5", "Scalar(Double)")])),
    # An integer target computes in the widest integer operand; a floating-point operand makes its
    # operation floating point.
    (MIXED, "k", "C(i) * 2 + n", ("int_add", [("int_mul", [("C", ["i"]), ("2", "Scalar(Int32)")]), ("n", [])])),
    (MIXED, "k", "(n + 1) * y", ("fp_mul", [("int_add", [("n", []), ("1", "Scalar(Int64)")]), ("y", [])])),
    (MIXED, "k", "-C(i) + y", ("fp_sub", [("y", []), ("assign", [("C", ["i"])])])),
])
def test_assignment_values_are_built_as_written(containers, target, value, tree):
    builder = new_builder(**containers)
    builder.add_assignment(target, value)
    program = builder.move()
    program.validate()
    graph = only_child(program.root).dataflow
    (written,) = [node for node in graph.nodes if isinstance(node, krel.AccessNode)
                  and node.data == target.split("(")[0] and graph.in_edges(node)]
    assert computed(graph, graph.in_edges(written)[0].src) == tree
    # Each intermediate value is a container of its own, of the type of the operation it feeds.
    made = sorted(set(program.containers) - set(containers))
    assert all(name.startswith("_assign_tmp") for name in made)
    assert len(made) == len(graph.tasklets) - 1
    for name in made:
        (node,) = [n for n in graph.nodes if isinstance(n, krel.AccessNode) and n.data == name]
        (feeds,) = graph.out_edges(node)
        consumer = feeds.dst
        assert ("fp" in str(consumer.code)) == (program.containers[name].primitive_type == krel.PrimitiveType.Double)


VALUE_HOLDS = "a value holds numbers, containers, + - * /, idiv(a, b) and imod(a, b)"


@pytest.mark.parametrize("target, value, message", [
    ("x", "a**2", f'{VALUE_HOLDS}; "**" is none of them'),
    ("x", "a < b", f'{VALUE_HOLDS}; "<" is none of them'),
    ("x", "a // b", f'{VALUE_HOLDS}; "//" is none of them: write idiv(a, b) for the integer quotient'),
    ("x", "i % 2", f'{VALUE_HOLDS}; "%" is none of them: write imod(a, b) for the remainder'),
    ("x", "a & b", f'{VALUE_HOLDS}; "&" is none of them'),
    ("x", "min(a, b)", "min is no container of the program, and a value calls only idiv and imod"),
    ("x", "a + b + q", "q is no container of the program"),
    ("x", "idiv(a, 2)", "idiv takes integers: a is Double"),
    ("x", "imod(i, 2.5)", "imod takes integers: 2.5 is a floating-point number"),
    ("x", "idiv(i)", "idiv takes two operands: idiv(a, b)"),
    ("x", "imod(i, 2, 3)", "imod takes two operands: imod(a, b)"),
    ("x", "idiv(i, 0) + a", "idiv(i, 0) divides an integer by zero"),
    ("x", "y(0) + 1", "y is a scalar container and takes no subscript"),
    ("x", "v(i)", "v is a pointer without pointee type: its elements have no type"),
    ("x", "2*007", "007 has a leading zero, which C reads as an octal number"),
    ("x", "0x10", "0x10 is no number"),
    ("x", "18446744073709551616", "the number 18446744073709551616 is no literal of Scalar(Double)"),
    ("x", "(a + b", "unbalanced parentheses"),
    ("x", "a + b)", "unbalanced parentheses"),
    ("x", "a +", "the text ends where an operand is expected"),
    ("x", "a * (b - )", 'an operand is missing before ")"'),
    ("x", "idiv(, 2)", 'an operand is missing before ","'),
])
def test_assignment_values_refused_name_the_text_and_add_nothing(target, value, message):
    refused_and_nothing_added(target, value, f"Unsupported assignment expression: {value} ({message})")


@pytest.mark.parametrize("target, value, message", [
    ("A(i", "1", "Invalid target format: unbalanced parentheses"),
    ("z", "1", "Target container not found: z"),
    ("z(i)", "B(i)", "Target container not found: z"),
    ("A(i +)", "1", None),
    ("v", "1", "Target container v is a pointer without pointee type"),
    ("y(0)", "1", "Target container y is a scalar and takes no subscript"),
    ("a.b(i)", "1", "Container name a.b contains a dot"),
])
def test_assignment_refusals_add_nothing(target, value, message):
    refused_and_nothing_added(target, value, message)


def refused_and_nothing_added(target, value, message):
    containers = dict(FLOATS, v=krel.Pointer())
    builder = new_builder(**containers)
    with pytest.raises(RuntimeError) as raised:
        builder.add_assignment(target, value)
    if message is not None:
        assert str(raised.value) == message
    builder.add_empty_assignments()
    program = builder.move()
    assert [type(c) for c in program.root.children()] == [krel.AssignmentBlock]
    assert sorted(program.containers) == sorted(containers)
    # No id was taken either: the assignment block got the first one after the root.
    assert program.root.child(0).element_id == program.root.element_id + 1


def truncated_quotient(a, b):
    """C's integer quotient, which truncates toward zero."""
    return np.abs(a) // np.abs(b) * np.sign(a) * np.sign(b)


def truncated_remainder(a, b):
    return a - b * truncated_quotient(a, b)


# Per target array: its element type and the values written to it, each with what NumPy computes from the
# inputs (i the loop variable, A Int64, B Double, F Float, x a Double and m an Int64 argument).
COMPUTED = {
    "D": (krel.PrimitiveType.Double, [
        ("B(i) / 2", lambda v: v.B / 2),
        ("(B(i) + 1) / 2", lambda v: (v.B + 1) / 2),
        ("2*i + 1", lambda v: 2.0 * v.i + 1),
        ("A(i) + 2*x", lambda v: v.A + 2 * v.x),
        # "/" of a floating-point value divides exactly, also when its operands are integers.
        ("i / 4", lambda v: v.i / 4),
        ("A(i) / 4", lambda v: v.A / 4),
        ("idiv(A(i), 4) * 0.5", lambda v: truncated_quotient(v.A, 4) * 0.5),
        ("imod(i - 5, 3)", lambda v: truncated_remainder(v.i - 5, 3)),
        ("-B(i) + x", lambda v: v.x - v.B),
        ("B(i) - -x", lambda v: v.B + v.x),
        ("x*B(i) - (A(i) - 3)*F(i)", lambda v: v.x * v.B - (v.A - 3) * v.F.astype(np.float64)),
        ("1/2 + B(i)", lambda v: 0.5 + v.B),
        ("-(B(i) * 3)", lambda v: -(v.B * 3)),
        ("m", lambda v: np.full(v.n, v.m, np.float64)),
        ("2.5e-1", lambda v: np.full(v.n, 0.25)),
    ]),
    "I": (krel.PrimitiveType.Int64, [
        ("A(i) / 4", lambda v: truncated_quotient(v.A, 4)),
        ("(A(i) + 1) / 2", lambda v: truncated_quotient(v.A + 1, 2)),
        ("idiv(A(i), 2)", lambda v: truncated_quotient(v.A, 2)),
        ("imod(i - 5, 3)", lambda v: truncated_remainder(v.i - 5, 3)),
        ("imod(A(i), -3)", lambda v: truncated_remainder(v.A, -3)),
        ("2*i + 1", lambda v: 2 * v.i + 1),
        ("A(i) + 2*m", lambda v: v.A + 2 * v.m),
        ("-A(i)", lambda v: -v.A),
        # A floating-point operand makes the operation floating point; the result is truncated into the
        # integer, as C converts it.
        ("B(i) * 2", lambda v: np.trunc(v.B * 2)),
        ("(i + 1) * B(i)", lambda v: np.trunc((v.i + 1) * v.B)),
        ("i / 2 * 2", lambda v: truncated_quotient(v.i, 2) * 2),
        ("idiv(m*A(i), 3) - imod(A(i), 3)", lambda v: truncated_quotient(v.m * v.A, 3) - truncated_remainder(v.A, 3)),
        ("2.5", lambda v: np.full(v.n, 2)),
    ]),
    "Z": (krel.PrimitiveType.Int32, [
        ("A(i) * 3 - i", lambda v: v.A * 3 - v.i),
        ("idiv(A(i) - 7, 2)", lambda v: truncated_quotient(v.A - 7, 2)),
    ]),
    "G": (krel.PrimitiveType.Float, [
        ("F(i) / 2 + 1", lambda v: v.F / np.float32(2) + np.float32(1)),
        ("i / 3", lambda v: v.i.astype(np.float32) / np.float32(3)),
    ]),
}


def computing_program(schedule):
    """values(n, m, x, A, B, F, D, I, Z, G): a map over i < n writing each value of COMPUTED into row k of
    its target array (element k*n + i)."""
    b = krel.StructuredKRELBuilder("values")
    for name, type_ in [("n", INT64), ("m", INT64), ("x", DOUBLE), ("A", krel.Pointer(INT64)),
                        ("B", DOUBLE_PTR), ("F", krel.Pointer(FLOAT))]:
        b.add_container(name, type_, True)
    for name, (element, _) in COMPUTED.items():
        b.add_container(name, krel.Pointer(krel.Scalar(element)), True)
    b.add_container("i", INT64)
    b.begin_map("i", "0", "n", "1", schedule)
    for name, (_, values) in COMPUTED.items():
        for row, (value, _) in enumerate(values):
            b.add_assignment(f"{name}({row}*n + i)", value)
    b.end_map()
    program = b.move()
    program.validate()
    return program


class Inputs:
    def __init__(self, n):
        rng = np.random.default_rng(3)
        self.n, self.m, self.x = n, -3, 1.75
        self.i = np.arange(n, dtype=np.int64)
        self.A = rng.integers(-40, 40, n, dtype=np.int64)
        self.B = rng.uniform(-5.0, 5.0, n)
        self.F = rng.uniform(-5.0, 5.0, n).astype(np.float32)


@pytest.mark.parametrize("target, schedule", [("sequential", krel.ScheduleType.sequential()),
                                              ("openmp", krel.ScheduleType.omp())])
def test_assignment_values_compute_what_numpy_computes(tmp_path, target, schedule):
    program = computing_program(schedule)
    inputs = Inputs(37)
    dtypes = {krel.PrimitiveType.Double: np.float64, krel.PrimitiveType.Int64: np.int64,
              krel.PrimitiveType.Int32: np.int32, krel.PrimitiveType.Float: np.float32}
    outputs = {name: np.zeros(len(values) * inputs.n, dtypes[element])
               for name, (element, values) in COMPUTED.items()}
    with compiled(program, tmp_path, target) as library:
        library.entry(program)(inputs.n, inputs.m, inputs.x, inputs.A, inputs.B, inputs.F, *outputs.values())
    for name, (element, values) in COMPUTED.items():
        rows = outputs[name].reshape(len(values), inputs.n)
        for row, (value, expected) in zip(rows, values):
            wanted = expected(inputs).astype(dtypes[element])
            if element in (krel.PrimitiveType.Int64, krel.PrimitiveType.Int32):
                np.testing.assert_array_equal(row, wanted, err_msg=f"{name} = {value}")
            else:
                tolerance = 1e-6 if element == krel.PrimitiveType.Float else 1e-12
                np.testing.assert_allclose(row, wanted, rtol=tolerance, atol=tolerance, err_msg=f"{name} = {value}")


def test_builder_surface():
    cls = krel.StructuredKRELBuilder
    assert cls.__doc__ is None
    docs = {
        "move": "Move the built StructuredKREL and return it",
        "add_metadata": "Add metadata to the KREL",
        "has_metadata": "True iff the key exists in the metadata of the KREL",
        "add_container": "Add a container to the KREL",
        "find_new_name": "Find a new unique name in the KREL with the given prefix",
        "add_assumption_const": "Add a constancy assumption for a symbolic variable",
        "add_return": "Add a return statement to the KREL",
        "add_constant_return": "Add a constant return statement to the KREL",
        "add_assignment": "Add an assignment to the KREL",
        "add_structure": "Define a structure type with the given name and member types",
    }
    for name, doc in docs.items():
        assert getattr(cls, name).__doc__.rstrip().endswith(doc), name
    for name in ("begin_if", "begin_else", "end_if", "begin_for", "add_block", "add_access", "add_memlet"):
        assert "\n\n" not in getattr(cls, name).__doc__.strip(), name
    assert "Create a StructuredKRELBuilder to modify an existing KREL" in cls.__init__.__doc__
    assert "(self: vexo._krel.StructuredKRELBuilder, var: str, start: str, end: str, step: str, " \
           "schedule_type: vexo._krel.ScheduleType = None, debug_info: vexo._krel.DebugInfo" in cls.begin_map.__doc__
    assert "subset: str = '', type: object = None" in cls.add_memlet.__doc__
    assert "derefs_src: bool = True, type: vexo._krel.Type = None" in cls.add_dereference_memlet.__doc__
    assert "prefix: str = 'tmp_'" in cls.find_new_name.__doc__


def test_every_parameter_can_be_given_by_keyword():
    builder = krel.StructuredKRELBuilder(name="kw")
    builder.add_container(name="i", type=INT64, is_argument=True)
    builder.add_container(name="x", type=DOUBLE)
    builder.add_container(name="acc", type=DOUBLE)
    builder.add_metadata(key="k", value="v")
    builder.set_return_type(type=DOUBLE)
    loop = builder.begin_for(var="i", start="0", end="4", step="1", debug_info=krel.DebugInfo())
    builder.begin_if(condition="i < 2")
    builder.begin_else(debug_info=krel.DebugInfo())
    builder.end_if()
    builder.end_for()
    builder.begin_map(var="i", start="0", end="4", step="1", schedule_type=None)
    builder.end_map()
    builder.begin_reduce(var="i", start="0", end="4", step="1", reductions=[("min", "acc")], schedule_type=None)
    builder.end_reduce()
    builder.add_assignments(lhs="i", rhs="0")
    builder.add_assignment(target="x", value="acc")
    block = builder.add_block(debug_info=krel.DebugInfo())
    src = builder.add_access(block=block, name="x")
    tasklet = builder.add_tasklet(block=block, code=krel.TaskletCode.assign, inputs=["_in"], outputs=["_out"])
    dst = builder.add_access(block=block, name="acc")
    builder.add_memlet(block=block, src=src, src_conn="void", dst=tasklet, dst_conn="_in", subset="", type=None)
    builder.add_memlet(block=block, src=tasklet, src_conn="_out", dst=dst, dst_conn="void")
    builder.add_constant(block=block, value="1.0", type=DOUBLE)
    builder.add_structure(name="S", member_types=[DOUBLE])
    builder.add_return(data="x")
    assert builder.get_metadata(key="k") == "v" and builder.has_metadata(key="k")
    assert builder.exists(name="x") and builder.find_new_name(prefix="x") == "x0"
    program = builder.move()
    assert program.root.child(0) is loop and program.root.size == 7
    program.validate()
