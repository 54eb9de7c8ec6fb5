"""An else is the logical negation of its condition for every value a float takes: a NaN, for which
`t > 0.5` and its complement `t <= 0.5` are both false, takes the else; so do the else of a conjunction,
each else of an else-if chain, and the else that breaks a While loop. Infinities and signed zeros take
the branch C gives them. Every case runs in one library per road: as built, through the README's
order for the "sequential" and "openmp" targets, and as built after a JSON file; each output is compared
bit for bit with NumPy's."""
import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing import in_readme_order
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

TF = krel.TaskletCode
REAL = krel.Scalar(krel.PrimitiveType.Double)
INDEX = krel.Scalar(krel.PrimitiveType.Int64)
(WHERE, CONJUNCTION, CHAIN, LOOP_BREAK, INTEGER_AND_REAL) = range(5)
VALUES = np.array([np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 0.5, 0.25, 0.75, 1.0, -1.0, 2.0, 3.0,
                   5e-324, -5e-324, 1e308])


def program():
    """cases(which, n, X, Y), Y[i] computed from t = X[i] by the case's branches, every map sequential:

    WHERE             if t > 0.5: Y = t, else Y = 0 (np.where(X > 0.5, X, 0))
    CONJUNCTION       if 0.5 < t and t < 2: Y = t, else Y = -t
    CHAIN             if t < 0: Y = -1, elif t == 0: Y = 0 (both zeros), elif t > 0: Y = 1, else 7 (NaN)
    LOOP_BREAK        k = 0; while: k += 1; if t > 0.5 and k < 5: Y = k, else break; Y = k
    INTEGER_AND_REAL  if i < 3 or t >= 1: Y = 1, else Y = 2
    """
    b = krel.StructuredKRELBuilder("cases")
    for name in ("which", "n"):
        b.add_container(name, INDEX, True)
    for name in ("X", "Y"):
        b.add_container(name, krel.Pointer(REAL), True)
    b.add_container("i", INDEX)
    b.add_container("k", INDEX)
    b.add_container("t", REAL)

    def st(code, inputs, out, at="", constant_type=REAL):
        add_statement(b, code, inputs, out, at, constant_type)

    def case(which, body):
        b.begin_if(f"which == {which}")
        b.begin_map("i", "0", "n", "1", krel.ScheduleType.sequential())
        st(TF.assign, [("X", "i")], "t")
        body()
        b.end_map()
        b.end_if()

    def branches(condition, then, otherwise):
        b.begin_if(condition)
        then()
        b.begin_else()
        otherwise()
        b.end_if()

    def store(value):
        return lambda: st(TF.assign, [(value, None)], "Y", "i")

    case(WHERE, lambda: branches("t > 0.5", lambda: st(TF.assign, [("t", "")], "Y", "i"), store("0.0")))
    case(CONJUNCTION, lambda: branches("0.5 < t && t < 2", lambda: st(TF.assign, [("t", "")], "Y", "i"),
                                       lambda: st(TF.fp_neg, [("t", "")], "Y", "i")))
    case(CHAIN, lambda: branches("t < 0.0", store("-1.0"), lambda: branches(
        "t == 0.0", store("0.0"), lambda: branches("t > 0.0", store("1.0"), store("7.0")))))

    def loop_break():
        # Counted before the branch: where neither branch runs, the loop still ends (at k = 5).
        st(TF.assign, [("0", None)], "k", constant_type=INDEX)
        b.begin_while()
        st(TF.int_add, [("k", ""), ("1", None)], "k", constant_type=INDEX)
        b.begin_if("t > 0.5 && k < 5")
        st(TF.assign, [("k", "")], "Y", "i")
        b.begin_else()
        b.add_break()
        b.end_if()
        b.end_while()
        st(TF.assign, [("k", "")], "Y", "i")

    case(LOOP_BREAK, loop_break)
    case(INTEGER_AND_REAL, lambda: branches("i < 3 || t >= 1.0", store("1.0"), store("2.0")))
    return b.move()


def expected(which, x):
    index = np.arange(x.size)
    with np.errstate(invalid="ignore"):
        return {
            WHERE: np.where(x > 0.5, x, 0.0),
            CONJUNCTION: np.where((0.5 < x) & (x < 2), x, -x),
            CHAIN: np.select([x < 0, x == 0, x > 0], [-1.0, 0.0, 1.0], 7.0),
            LOOP_BREAK: np.where(x > 0.5, 5.0, 1.0),
            INTEGER_AND_REAL: np.where((index < 3) | (x >= 1), 1.0, 2.0),
        }[which]


def readme_order(target):
    def run(built, _):
        return in_readme_order(built, target)
    return run


def through_a_file(built, folder):
    path = folder / "program.json"
    path.write_text(built.to_json())
    return krel.StructuredKREL.from_file(str(path))


ROADS = {"as built": ("sequential", lambda built, _: built), "read back": ("sequential", through_a_file),
         "sequential": ("sequential", readme_order("sequential")), "openmp": ("openmp", readme_order("openmp"))}


@pytest.fixture(scope="module", params=sorted(ROADS))
def road(request, tmp_path_factory):
    target, passes = ROADS[request.param]
    folder = tmp_path_factory.mktemp("else")
    built = passes(program(), folder)
    built.validate()
    with compiled(built, folder, target) as library:
        yield built, library.entry(built)


@pytest.mark.parametrize("which", [WHERE, CONJUNCTION, CHAIN, LOOP_BREAK, INTEGER_AND_REAL])
def test_nan_infinities_and_signed_zeros_take_the_branch_c_gives_them(road, which):
    _, entry = road
    for x in (VALUES, VALUES[::-1].copy()):
        y = np.full(x.size, 99.0)
        entry(which, x.size, x, y)
        np.testing.assert_array_equal(y.view(np.int64), expected(which, x).view(np.int64),
                                      err_msg=f"{which}: {x} gave {y}")
