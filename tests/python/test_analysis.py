"""The analysis API from Python: the loop tree and loop records of a three-deep nest beside two other
nests, the arguments and sizes of regions, handles that stay correct across invalidations and pipeline
stages, and lifetimes tied so that no sequence of calls reaches a freed program or analysis."""
import gc
import weakref

import pytest

from vexo import _krel as krel

from krel_testing.statements import add_statement

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
DOUBLE_PTR = krel.Pointer(DOUBLE)

LOOP_INFO_FIELDS = ("loopnest_index", "element_id", "num_loops", "num_maps", "num_fors", "num_whiles", "max_depth",
                    "is_perfectly_nested", "is_perfectly_parallel", "is_elementwise", "has_side_effects",
                    "loop_level", "map_stack_depth")


def nests():
    """Three outermost nests:
        outer:  map i < N { middle: map j < M { inner: for k < K { C[i*M + j] += A[i*M*K + j*K + k] } } }
        flat:   map j < M { C[j] = A[j] + T[j] }           (T a transient of 80 bytes from malloc)
        spin:   while { first: for a < N {}; second: for b < N {}; break }
    Returns the builder (not moved) and the loops by name."""
    builder = krel.StructuredKRELBuilder("nests")
    for name in ("N", "M", "K"):
        builder.add_container(name, INT64, True)
    builder.add_container("A", DOUBLE_PTR, True)
    builder.add_container("C", DOUBLE_PTR, True)
    builder.add_container("T", DOUBLE_PTR)
    for name in ("i", "j", "k", "a", "b"):
        builder.add_container(name, INT64)
    builder.add_malloc_block("T", "80")
    loops = {}
    loops["outer"] = builder.begin_map("i", "0", "N", "1")
    loops["middle"] = builder.begin_map("j", "0", "M", "1")
    loops["inner"] = builder.begin_for("k", "0", "K", "1")
    add_statement(builder, krel.TaskletCode.fp_add, [("C", "i*M + j"), ("A", "i*M*K + j*K + k")], "C", "i*M + j")
    builder.end_for()
    builder.end_map()
    builder.end_map()
    loops["flat"] = builder.begin_map("j", "0", "M", "1")
    add_statement(builder, krel.TaskletCode.fp_add, [("A", "j"), ("T", "j")], "C", "j")
    builder.end_map()
    loops["spin"] = builder.begin_while()
    loops["first"] = builder.begin_for("a", "0", "N", "1")
    builder.end_for()
    loops["second"] = builder.begin_for("b", "0", "N", "1")
    builder.end_for()
    builder.add_break()
    builder.end_while()
    return builder, loops


@pytest.fixture
def built():
    """The moved program and its loops."""
    builder, loops = nests()
    return builder.move(), loops


def test_loop_records_of_every_nest(built):
    program, loops = built
    analysis = krel.AnalysisManager(program).loop_analysis()
    # loopnest_index, element_id, num_loops, num_maps, num_fors, num_whiles, max_depth, is_perfectly_nested,
    # is_perfectly_parallel, is_elementwise, has_side_effects, loop_level, map_stack_depth
    expected = {
        "outer": (0, None, 3, 2, 1, 0, 3, True, False, False, False, 0, 2),
        "middle": (-1, None, 2, 1, 1, 0, 2, True, False, False, False, 1, 1),
        "inner": (-1, None, 1, 0, 1, 0, 1, True, False, False, False, 2, 0),
        "flat": (1, None, 1, 1, 0, 0, 1, True, True, True, False, 0, 1),
        # Two inner loops: not perfectly nested.
        "spin": (2, None, 3, 0, 2, 1, 2, False, False, False, False, 0, 0),
        "first": (-1, None, 1, 0, 1, 0, 1, True, False, False, False, 1, 0),
    }
    for name, values in expected.items():
        info = analysis.loop_info(loops[name])
        got = tuple(getattr(info, field) for field in LOOP_INFO_FIELDS)
        assert got == values[:1] + (loops[name].element_id,) + values[2:], name
    outer = analysis.loop_info(loops["outer"])
    assert repr(outer) == f"<LoopInfo element_id={loops['outer'].element_id} num_loops=3 max_depth=3 " \
                          "is_perfectly_nested=True>"
    assert repr(analysis.loop_info(loops["spin"])).endswith(" num_loops=3 max_depth=2 is_perfectly_nested=False>")
    # A copy: read-only, and unchanged by later calls.
    with pytest.raises(AttributeError):
        outer.num_loops = 4
    assert analysis.loop_info(loops["outer"]) is not outer


def test_the_loop_tree(built):
    program, loops = built
    analysis = krel.AnalysisManager(program).loop_analysis()
    outer, middle, inner, flat, spin, first, second = (
        loops[name] for name in ("outer", "middle", "inner", "flat", "spin", "first", "second"))
    # The nodes come back as the very objects the builder returned, of their own classes.
    assert analysis.loops() == [outer, middle, inner, flat, spin, first, second]
    assert all(got is want for got, want in zip(analysis.loops(), [outer, middle, inner, flat, spin, first, second]))
    assert [type(loop).__name__ for loop in analysis.loops()] == ["Map", "Map", "For", "Map", "While", "For", "For"]

    assert analysis.find_loop_by_indvar("k") is inner
    # Two maps over j: the first in pre-order.
    assert analysis.find_loop_by_indvar("j") is middle
    assert analysis.find_loop_by_indvar("w") is None

    assert analysis.parent_loop(inner) is middle
    assert analysis.parent_loop(first) is spin
    assert analysis.parent_loop(outer) is None
    assert analysis.outermost_loops() == [outer, flat, spin]
    assert analysis.children(None) == analysis.outermost_loops()
    assert [analysis.is_outermost_loop(node) for node in (outer, middle, flat, spin, first)] == \
        [True, False, True, True, False]
    assert analysis.is_outermost_loop(program.root) is False
    assert analysis.is_outermost_loop(None) is False
    assert analysis.outermost_maps() == [outer, flat]

    assert analysis.children(outer) == [middle]
    assert analysis.children(spin) == [first, second]
    assert analysis.children(inner) == []
    assert set(analysis.descendants(outer)) == {middle, inner}
    assert analysis.descendants(inner) == []
    assert set(analysis.descendants(None)) == set(analysis.loops())
    assert analysis.loop_tree_paths(outer) == [[outer, middle, inner]]
    assert analysis.loop_tree_paths(spin) == [[spin, first], [spin, second]]
    assert analysis.loop_tree_paths(inner) == [[inner]]


def test_loop_queries_refuse_what_is_no_loop(built):
    program, loops = built
    analysis = krel.AnalysisManager(program).loop_analysis()
    block = loops["flat"].body.child(0)
    for query in (analysis.loop_info, analysis.parent_loop, analysis.children, analysis.descendants,
                  analysis.loop_tree_paths):
        with pytest.raises(IndexError, match="^unordered_map::at$"):
            query(block)
    for query in (analysis.loop_info, analysis.parent_loop):
        with pytest.raises(IndexError, match="^unordered_map::at$"):
            query(None)
    # A loop of another program is no loop of this one.
    other, other_loops = nests()
    with pytest.raises(IndexError):
        analysis.loop_info(other_loops["outer"])
    editor = krel.StructuredKRELBuilder(program)
    editor.add_assignments("i", "0")
    assignment = program.root.child(program.root.size - 1)
    assert type(assignment).__name__ == "AssignmentBlock"
    with pytest.raises(TypeError):
        analysis.loop_info(assignment)
    with pytest.raises(TypeError):
        analysis.find_loop_by_indvar(None)


def test_arguments_of_regions(built):
    program, loops = built
    arguments = krel.AnalysisManager(program).arguments_analysis()
    table = arguments.arguments(loops["outer"])
    # Ascending by name; j is a transient also used outside, so it is an argument; i and k are locals.
    assert list(table) == ["A", "C", "K", "M", "N", "j"]
    assert all(list(flags) == ["is_scalar", "is_ptr", "is_input", "is_output", "is_explicit_input"]
               for flags in table.values())

    def flags(entry):
        return tuple(entry[key] for key in ("is_explicit_input", "is_input", "is_output", "is_scalar", "is_ptr"))

    assert flags(table["A"]) == (True, True, False, False, True)
    assert flags(table["C"]) == (True, True, True, False, True)
    assert flags(table["N"]) == (True, True, False, True, False)
    assert flags(table["j"])[1:] == (True, True, True, False)
    assert list(arguments.arguments(loops["flat"])) == ["A", "C", "M", "T", "j"]
    # Only the declared arguments are arguments of the whole program.
    assert list(arguments.arguments(program.root)) == ["A", "C", "K", "M", "N"]
    # A region of another program is none of this one.
    other, other_loops = nests()
    with pytest.raises(IndexError):
        arguments.arguments(other_loops["outer"])


def test_argument_sizes_of_regions(built):
    program, loops = built
    arguments = krel.AnalysisManager(program).arguments_analysis()
    values = {"N": 3, "M": 4, "K": 5}

    def evaluated(size):
        # A symbolic size comes as the printer's text, which reads as Python arithmetic.
        return size if isinstance(size, int) else eval(size, {"max": max, "min": min}, dict(values))

    flat = arguments.argument_sizes(loops["flat"])
    assert set(flat) == {"A", "C", "M", "T", "j"}
    # T: the size its allocation gives, as an int; the scalars: their own 8 bytes.
    assert (flat["T"], flat["M"], flat["j"]) == (80, 8, 8)
    assert isinstance(flat["A"], str) and evaluated(flat["A"]) == 8 * values["M"]
    assert evaluated(flat["C"]) == 8 * values["M"]
    assert arguments.argument_sizes(loops["flat"], True) == flat
    assert arguments.argument_element_sizes(loops["flat"]) == {name: 8 for name in flat}

    outer = arguments.argument_sizes(loops["outer"], allow_dynamic_sizes=False)
    assert evaluated(outer["A"]) == 8 * values["N"] * values["M"] * values["K"]
    assert evaluated(outer["C"]) == 8 * values["N"] * values["M"]
    assert (outer["N"], outer["M"], outer["K"]) == (8, 8, 8)
    with pytest.raises(TypeError):
        arguments.argument_sizes(None)
    with pytest.raises(TypeError):
        arguments.arguments(None)


def test_an_unknown_size_raises_the_analysis_message():
    builder = krel.StructuredKRELBuilder("unsized")
    builder.add_container("N", INT64, True)
    builder.add_container("Q", DOUBLE_PTR, True)
    builder.add_container("i", INT64)
    builder.add_container("x", DOUBLE)
    loop = builder.begin_for("i", "0", "N", "1")
    # A linear index that cannot be split into dimensions: no tile of Q.
    add_statement(builder, krel.TaskletCode.assign, [("Q", "i*N + i + 1")], "x")
    builder.end_for()
    arguments = krel.AnalysisManager(builder.move()).arguments_analysis()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Tile not found for Q$"):
            arguments.argument_sizes(loop)


def test_getters_hand_out_one_handle_per_kind(built):
    program, loops = built
    manager = krel.AnalysisManager(program)
    getters = {
        "arguments_analysis": "ArgumentsAnalysis", "assumptions_analysis": "AssumptionsAnalysis",
        "control_flow_analysis": "ControlFlowAnalysis", "dominance_analysis": "DominanceAnalysis",
        "flop_analysis": "FlopAnalysis", "loop_analysis": "LoopAnalysis", "type_analysis": "TypeAnalysis",
        "users": "Users",
    }
    for getter, name in getters.items():
        handle = getattr(manager, getter)()
        assert type(handle) is getattr(krel, name)
        assert getattr(manager, getter)() is handle
        assert repr(handle) == f"<{name}>"
    assert repr(manager) == "<AnalysisManager>"
    users = manager.users()
    assert isinstance(users._ptr, int) and users._ptr > 0
    for name in list(getters.values()) + ["LoopInfo"]:
        with pytest.raises(TypeError, match="No constructor defined!$"):
            getattr(krel, name)()
    for wrong in (None, 3, loops["outer"]):
        with pytest.raises(TypeError):
            krel.AnalysisManager(wrong)


def test_handles_answer_after_invalidations_and_pipeline_stages(built):
    program, loops = built
    manager = krel.AnalysisManager(program)
    analysis = manager.loop_analysis()
    arguments = manager.arguments_analysis()
    assert len(analysis.loops()) == 7
    manager.invalidate_all()
    # A handle taken before the invalidation answers from the analysis computed after it.
    assert analysis.loops()[0] is loops["outer"]
    assert manager.loop_analysis() is analysis

    # Edits through a builder leave the cached analyses as they were ...
    editor = krel.StructuredKRELBuilder(program)
    late = editor.begin_for("a", "0", "N", "1")
    editor.end_for()
    assert len(analysis.loops()) == 7
    # ... a pipeline stage that works on the IR in place does not.
    program.expand()
    assert analysis.loops()[-1] is late
    assert analysis.outermost_loops() == [loops["outer"], loops["flat"], loops["spin"], late]
    # a is used by the loop "first" as well.
    assert list(arguments.arguments(late)) == ["N", "a"]


def test_a_manager_made_on_the_builder_follows_the_ir_into_the_moved_program():
    builder, loops = nests()
    manager = krel.AnalysisManager(builder)
    analysis = manager.loop_analysis()
    assert analysis.loops()[0] is loops["outer"]
    program = builder.move()
    del builder
    gc.collect()
    editor = krel.StructuredKRELBuilder(program)
    late = editor.begin_map("a", "0", "N", "1")
    editor.end_map()
    program.expand()
    assert analysis.outermost_maps() == [loops["outer"], loops["flat"], late]

    with pytest.raises(RuntimeError, match="^AnalysisManager: the builder holds no KREL, it was moved out; create "
                                           "the manager from the StructuredKREL that move returned$"):
        emptied = krel.StructuredKRELBuilder("emptied")
        emptied.move()
        krel.AnalysisManager(emptied)


def test_managers_handles_and_nodes_keep_the_program_alive():
    builder, built_loops = nests()
    program = builder.move()
    # The nodes the builder returned keep it alive, and it the program.
    del builder, built_loops
    gc.collect()
    program_ref = weakref.ref(program)
    manager = krel.AnalysisManager(program)
    del program
    gc.collect()
    assert program_ref() is not None
    analysis = manager.loop_analysis()
    manager_ref = weakref.ref(manager)
    del manager
    gc.collect()
    assert manager_ref() is not None
    loops = analysis.loops()
    del analysis
    gc.collect()
    assert program_ref() is not None
    assert loops[1].indvar == "j" and loops[2].body.size == 1
    del loops
    gc.collect()
    assert manager_ref() is None and program_ref() is None
