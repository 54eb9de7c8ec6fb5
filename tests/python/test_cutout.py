"""The module function cutout: one loop nest of a program as a program of its own, compiled and run on
the same arrays as the whole program (one compiler run for each), independent of its source, and the
refusals, after which the source is as it was."""
import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.loaded_library import LoadedLibrary
from krel_testing.statements import add_statement
from test_compile import backend  # noqa: F401

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
DOUBLE_PTR = krel.Pointer(DOUBLE)


def three_nests():
    """B[i] = 2*A[i]; then the nest C[i*m + j] = B[i] + A[j] over i < n, j < m; then A[i] = A[i] + 1.
    Returns the program and the outer map of the middle nest."""
    builder = krel.StructuredKRELBuilder("three_nests")
    for name, type_ in (("n", INT64), ("m", INT64), ("A", DOUBLE_PTR), ("B", DOUBLE_PTR), ("C", DOUBLE_PTR)):
        builder.add_container(name, type_, True)
    builder.add_container("i", INT64)
    builder.add_container("j", INT64)
    builder.begin_for("i", "0", "n", "1")
    add_statement(builder, krel.TaskletCode.fp_mul, [("2.0", None), ("A", "i")], "B", "i", constant_type=DOUBLE)
    builder.end_for()
    nest = builder.begin_map("i", "0", "n", "1")
    builder.begin_map("j", "0", "m", "1")
    add_statement(builder, krel.TaskletCode.fp_add, [("B", "i"), ("A", "j")], "C", "i*m + j")
    builder.end_map()
    builder.end_map()
    builder.begin_for("i", "0", "n", "1")
    add_statement(builder, krel.TaskletCode.fp_add, [("A", "i"), ("1.0", None)], "A", "i", constant_type=DOUBLE)
    builder.end_for()
    program = builder.move()
    program.validate()
    return program, nest


def test_the_cut_out_nest_computes_what_it_computes_in_the_whole_program(backend, tmp_path):
    program, nest = three_nests()
    before = program.to_json()
    cut = krel.cutout(program, krel.AnalysisManager(program), nest)
    assert program.to_json() == before
    cut.validate()
    # Only what the nest uses, in name order; only the nest itself. i is shared with the other nests, so it
    # is an argument too, and one the nest writes: passed by reference.
    assert cut.arguments == ["A", "B", "C", "i", "m", "n"]
    assert repr(cut.type("i")) == "Reference(Scalar(Int64))"
    assert cut.root.size == 1 and cut.root.child(0).element_id == nest.element_id
    whole_path = program._compile(str(tmp_path / "whole"), "sequential")
    cut_path = cut._compile(str(tmp_path / "cut"), "sequential")
    rng = np.random.default_rng(3)
    with LoadedLibrary(whole_path) as whole_library, LoadedLibrary(cut_path) as cut_library:
        whole, alone = whole_library.entry(program), cut_library.entry(cut)
        for n, m in ((1, 1), (5, 3), (17, 64)):
            a = rng.standard_normal(max(n, m))
            b, c = np.full(n, np.nan), np.full(n * m, np.nan)
            whole_a = a.copy()
            whole(n, m, whole_a, b, c)
            expected = (2 * a[:n])[:, None] + a[None, :m]
            np.testing.assert_array_equal(c.reshape(n, m), expected)
            np.testing.assert_array_equal(whole_a[:n], a[:n] + 1)
            # The nest alone, on the arrays as the first nest left them: A as given, B = 2*A.
            cut_a, cut_b, cut_c = a.copy(), 2 * a[:n], np.full(n * m, np.nan)
            cut_i = np.zeros(1, np.int64)
            alone(cut_a, cut_b, cut_c, cut_i, m, n)
            np.testing.assert_array_equal(cut_c, c)
            # The cut-out reads and writes only what the nest does.
            np.testing.assert_array_equal(cut_a, a)
            np.testing.assert_array_equal(cut_b, 2 * a[:n])
            # The map leaves its induction variable at the end of its range, as in the whole program.
            assert cut_i[0] == n


def test_the_cut_out_is_independent_of_its_source():
    program, nest = three_nests()
    manager = krel.AnalysisManager(program)
    loops = manager.loop_analysis().loops()
    before = program.to_json()
    cut = krel.cutout(program, manager, nest)
    editor = krel.StructuredKRELBuilder(cut)
    editor.add_container("extra", INT64)
    editor.begin_for("extra", "0", "n", "1")
    editor.end_for()
    assert cut.exists("extra") and not program.exists("extra")
    assert program.to_json() == before
    # The source's manager still answers for the source.
    assert manager.loop_analysis().loops() == loops
    del program, manager, loops, nest
    assert cut.root.size == 2
    cut.validate()


def test_refusals_name_the_node_and_leave_the_source_as_it_was():
    program, nest = three_nests()
    other, other_nest = three_nests()
    manager = krel.AnalysisManager(program)
    before = program.to_json()
    cases = [
        (program.root, "^Cutout: the root of a function cannot be cut out$"),
        (other_nest, f"^Cutout: node #{other_nest.element_id} does not belong to function three_nests$"),
        (nest.body, f"^Cutout: node #{nest.body.element_id} is no child of a sequence"),
    ]
    for node, message in cases:
        with pytest.raises(ValueError, match=message):
            krel.cutout(program, manager, node)
        assert program.to_json() == before
    for args in ((None, manager, nest), (program, None, nest), (program, manager, None), (manager, program, nest)):
        with pytest.raises(TypeError):
            krel.cutout(*args)
    cut = krel.cutout(krel=program, analysis_manager=manager, node=nest)
    assert cut.name != program.name and program.to_json() == before


def test_an_assignment_child_of_the_root_is_cut_out_like_any_other_child(backend, tmp_path):
    """acc = n * 3 as an assignment block between two nests: it comes out as a program of its own that
    sets the scalar for its caller, and its refusals are ValueErrors naming it, as for any node."""
    builder = krel.StructuredKRELBuilder("with_assignment")
    for name, type_ in (("n", INT64), ("A", DOUBLE_PTR)):
        builder.add_container(name, type_, True)
    builder.add_container("i", INT64)
    builder.add_container("acc", INT64)
    builder.begin_for("i", "0", "n", "1")
    add_statement(builder, krel.TaskletCode.fp_add, [("A", "i"), ("1.0", None)], "A", "i", constant_type=DOUBLE)
    builder.end_for()
    builder.add_assignments("acc", "3*n")
    builder.begin_for("i", "0", "acc", "1")
    add_statement(builder, krel.TaskletCode.fp_add, [("A", "i"), ("1.0", None)], "A", "i", constant_type=DOUBLE)
    builder.end_for()
    program = builder.move()
    program.validate()
    assignment = program.root.child(1)
    assert type(assignment).__name__ == "AssignmentBlock"
    before = program.to_json()
    cut = krel.cutout(program, krel.AnalysisManager(program), assignment)
    assert program.to_json() == before
    cut.validate()
    assert cut.root.size == 1 and cut.root.child(0).element_id == assignment.element_id
    assert repr(cut.type("acc")) == "Reference(Scalar(Int64))"
    with LoadedLibrary(cut._compile(str(tmp_path / "cut"), "sequential")) as library:
        acc = np.full(1, -1, np.int64)
        args = {"acc": acc, "n": 7}
        library.entry(cut)(*(args[name] for name in cut.arguments))
        assert acc[0] == 21

    other, _ = three_nests()
    with pytest.raises(ValueError, match=f"^Cutout: node #{assignment.element_id} does not belong to function"):
        krel.cutout(other, krel.AnalysisManager(other), assignment)
