"""C-math nodes from Python: add_cmath, and every function the node can call, in float and in double,
built into one program of one map per function and precision, expanded (the nodes stay), written to
JSON and read back, compiled once, run on values of each function's domain and compared with NumPy and
Python's math within a few ulps.

The generated code is compiled with relaxed floating-point rules (contraction, reassociation,
reciprocals, no signed zeros), but a C-math map does no arithmetic of its own around the call, so the
tolerances are those of the C library's functions (and of the references), not of the relaxed rules:
the inputs avoid signed zeros and NaNs, the only places where those rules could change a call's
result."""
import math
from fractions import Fraction

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import LoadedLibrary

from test_compile import backend  # noqa: F401

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
PRECISIONS = {"Float": np.float32, "Double": np.float64}
N = 24
RNG = np.random.default_rng(20261217)


def uniform(low, high, extra=()):
    values = list(extra) + list(RNG.uniform(low, high, N))
    return np.array(values[:N])


def reals(limit=10.0):
    # Away from zero: no signed zero can reach a call.
    values = uniform(-limit, limit, (-2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.0, -7.0))
    values[np.abs(values) < 1e-3] = 0.25
    return values


def positive(low, high):
    return uniform(low, high, (low, high, 1.0))


def halves_and_reals():
    return reals(40.0)


def nonzero(low, high):
    magnitude = uniform(low, high)
    return magnitude * np.where(RNG.random(N) < 0.5, -1.0, 1.0)


def integers(low, high):
    return RNG.integers(low, high + 1, N).astype(np.float64)


def away_from_zero(x):
    """C round: halves away from zero, exactly (x - trunc(x) is exact)."""
    whole = np.trunc(x)
    return np.where(np.abs(x - whole) >= 0.5, whole + np.sign(x), whole)


def exponent(x):
    return (np.frexp(x)[1] - 1).astype(np.float64)


def exact_fma(a, b, c):
    return np.array([float(Fraction(p) * Fraction(q) + Fraction(r)) for p, q, r in zip(a, b, c)])


def each(function):
    return lambda *args: np.array([function(*values) for values in zip(*args)])


def in_precision(function):
    """A reference computed in the precision of the test itself, not in double."""
    def reference(*args):
        return function(*args)
    reference.in_precision = True
    return reference


# name: (operands, reference in double, tolerance in ulps, integer result). The tolerances cover the C
# library's error and the reference's own (Python's gamma and lgamma are a few ulps off): a call of the
# wrong function, precision or argument order is off by far more.
CASES = {
    "sin": ([reals()], np.sin, 4),
    "cos": ([reals()], np.cos, 4),
    "tan": ([uniform(-1.5, 1.5)], np.tan, 4),
    "asin": ([uniform(-0.99, 0.99)], np.arcsin, 4),
    "acos": ([uniform(-0.99, 0.99)], np.arccos, 4),
    "atan": ([reals(50)], np.arctan, 4),
    "atan2": ([reals(), reals()], np.arctan2, 4),
    "sinh": ([reals(8)], np.sinh, 4),
    "cosh": ([reals(8)], np.cosh, 4),
    "tanh": ([reals(4)], np.tanh, 4),
    "asinh": ([reals(50)], np.arcsinh, 4),
    "acosh": ([positive(1.0, 100.0)], np.arccosh, 4),
    "atanh": ([uniform(-0.95, 0.95)], np.arctanh, 4),
    "exp": ([reals(20)], np.exp, 4),
    "exp2": ([reals(20)], np.exp2, 4),
    "exp10": ([reals(9)], lambda x: np.power(10.0, x), 4),
    "expm1": ([reals(5)], np.expm1, 4),
    "log": ([positive(1e-3, 1e3)], np.log, 4),
    "log10": ([positive(1e-3, 1e3)], np.log10, 4),
    "log2": ([positive(1e-3, 1e3)], np.log2, 4),
    "log1p": ([uniform(-0.9, 100.0)], np.log1p, 4),
    "pow": ([positive(0.1, 10.0), reals(5)], np.power, 4),
    "sqrt": ([positive(1e-3, 1e3)], np.sqrt, 1),
    "cbrt": ([reals(1e3)], np.cbrt, 4),
    "hypot": ([reals(), reals()], np.hypot, 4),
    "erf": ([reals(3)], each(math.erf), 4),
    "erfc": ([uniform(-3.0, 5.0)], each(math.erfc), 6),
    # Away from the poles and from the zeros of lgamma at 1 and 2.
    "tgamma": ([np.concatenate([uniform(0.1, 10.0)[:N - 3], [-2.5, -0.5, -3.25]])], each(math.gamma), 10),
    "lgamma": ([np.concatenate([uniform(2.5, 20.0)[:N // 2], uniform(0.1, 0.8)[:N - N // 2]])],
               each(math.lgamma), 16),
    "fabs": ([reals()], np.abs, 0),
    "ceil": ([halves_and_reals()], np.ceil, 0),
    "floor": ([halves_and_reals()], np.floor, 0),
    "trunc": ([halves_and_reals()], np.trunc, 0),
    "round": ([halves_and_reals()], away_from_zero, 0),
    "lround": ([halves_and_reals()], away_from_zero, 0, True),
    "llround": ([halves_and_reals()], away_from_zero, 0, True),
    "roundeven": ([halves_and_reals()], np.rint, 0),
    "nearbyint": ([halves_and_reals()], np.rint, 0),
    "rint": ([halves_and_reals()], np.rint, 0),
    "lrint": ([halves_and_reals()], np.rint, 0, True),
    "llrint": ([halves_and_reals()], np.rint, 0, True),
    "fmod": ([reals(100), nonzero(0.5, 7.0)], np.fmod, 0),
    "remainder": ([reals(100), nonzero(0.5, 7.0)], each(math.remainder), 0),
    # The second value is converted to the integer the C function takes.
    "ldexp": ([reals(), integers(-20, 20)], lambda x, e: np.ldexp(x, e.astype(np.int32)), 0),
    "scalbn": ([reals(), integers(-20, 20)], lambda x, e: np.ldexp(x, e.astype(np.int32)), 0),
    "scalbln": ([reals(), integers(-20, 20)], lambda x, e: np.ldexp(x, e.astype(np.int32)), 0),
    # The result type is the node's: the exponent arrives as a floating-point value.
    "ilogb": ([nonzero(1e-6, 1e6)], exponent, 0),
    "logb": ([nonzero(1e-6, 1e6)], exponent, 0),
    "nextafter": ([reals(), reals()], in_precision(np.nextafter), 0),
    "nexttoward": ([reals(), reals()], in_precision(np.nextafter), 0),
    "copysign": ([reals(), reals()], np.copysign, 0),
    "fmax": ([reals(), reals()], np.fmax, 0),
    "fmin": ([reals(), reals()], np.fmin, 0),
    "fdim": ([reals(), reals()], lambda x, y: np.where(x > y, x - y, 0.0), 0),
    "fma": ([reals(), reals(), reals()], exact_fma, 1),
}

# Their second argument is an out-pointer: validation refuses them.
REFUSED = ("frexp", "modf")


def test_every_function_is_covered_or_refused():
    assert set(CASES) | set(REFUSED) == set(krel.CMathFunction.__members__)
    assert not set(CASES) & set(REFUSED)


def case(name):
    row = CASES[name]
    operands, reference, ulps = row[:3]
    return operands, reference, ulps, len(row) > 3 and row[3]


def cmath_program():
    """cmath_all(n, X1_Float, X2_Float, X3_Float, Y_Float, L_Float, X1_Double, ...): for function k of
    CASES and i < n, Y[k*n + i] (L for an integer result) = f(X1[k*n + i], ...), one map each."""
    b = krel.StructuredKRELBuilder("cmath_all")
    b.add_container("n", INT64, True)
    for precision in PRECISIONS:
        element = krel.Pointer(krel.Scalar(getattr(krel.PrimitiveType, precision)))
        for array in ("X1", "X2", "X3", "Y"):
            b.add_container(f"{array}_{precision}", element, True)
        b.add_container(f"L_{precision}", krel.Pointer(INT64), True)
    for precision in PRECISIONS:
        primitive = getattr(krel.PrimitiveType, precision)
        for k, name in enumerate(CASES):
            operands, _, _, integer = case(name)
            index = f"i_{precision}_{k}"
            b.add_container(index, INT64)
            b.begin_map(index, "0", "n", "1")
            block = b.add_block()
            node = b.add_cmath(block, getattr(krel.CMathFunction, name), primitive)
            at = f"{k}*n + {index}"
            for position in range(len(operands)):
                source = b.add_access(block, f"X{position + 1}_{precision}")
                b.add_memlet(block, source, "void", node, f"_in{position + 1}", at)
            target = f"L_{precision}" if integer else f"Y_{precision}"
            b.add_memlet(block, node, "_out", b.add_access(block, target), "void", at)
            b.end_map()
    program = b.move()
    program.validate()
    return program


def inputs(dtype):
    """X1, X2, X3: the operands of function k at k*N ... k*N + N - 1, rounded to the precision."""
    arrays = [np.ones(len(CASES) * N, dtype=dtype) for _ in range(3)]
    for k, name in enumerate(CASES):
        for position, values in enumerate(case(name)[0]):
            arrays[position][k * N:(k + 1) * N] = values.astype(dtype)
    return arrays


def reference(name, dtype, operands):
    _, function, _, _ = case(name)
    if getattr(function, "in_precision", False):
        return function(*operands).astype(dtype)
    with np.errstate(all="ignore"):
        return np.asarray(function(*[o.astype(np.float64) for o in operands])).astype(dtype)


def test_every_function_end_to_end_in_float_and_double(backend, tmp_path):
    program = cmath_program()
    # C-math nodes are not lowered: expansion leaves them for their dispatcher.
    program.expand()
    text = program.to_json()
    assert text.count('"code":"CMath"') == 2 * len(CASES)
    program = krel.StructuredKREL.parse(text)
    program.validate()
    source = program.to_cpp()
    for name in CASES:
        assert f" = {name}f(_in1" in source and f" = {name}(_in1" in source, name

    with LoadedLibrary(program._compile(str(tmp_path), "sequential")) as library:
        entry = library.entry(program)
        arguments = [N]
        data = {}
        for precision, dtype in PRECISIONS.items():
            x1, x2, x3 = inputs(dtype)
            y = np.full(len(CASES) * N, np.nan, dtype=dtype)
            lint = np.full(len(CASES) * N, -12345, dtype=np.int64)
            data[precision] = (x1, x2, x3, y, lint)
            arguments += [x1, x2, x3, y, lint]
        entry(*arguments)

    failures = []
    for precision, dtype in PRECISIONS.items():
        x1, x2, x3, y, lint = data[precision]
        for k, name in enumerate(CASES):
            operands, _, ulps, integer = case(name)
            span = slice(k * N, (k + 1) * N)
            given = [x[span] for x in (x1, x2, x3)[:len(operands)]]
            want = reference(name, dtype, given)
            if integer:
                got = lint[span]
                bad = got != want.astype(np.int64)
            else:
                got = y[span]
                error = np.abs(got.astype(np.float64) - want.astype(np.float64))
                bad = ~(error <= ulps * np.spacing(np.abs(want)).astype(np.float64))
            if bad.any():
                first = int(np.argmax(bad))
                failures.append(f"{name} {precision}: {int(bad.sum())} of {N} off, e.g. "
                                f"{[float(g[first]) for g in given]} gives {got[first]!r}, want {want[first]!r}")
    assert not failures, "\n".join(failures)


def test_frexp_and_modf_are_refused_before_anything_is_generated(backend, tmp_path):
    for name in REFUSED:
        b = krel.StructuredKRELBuilder("refused")
        for container in ("a", "b", "c"):
            b.add_container(container, krel.Scalar(krel.PrimitiveType.Double), True)
        block = b.add_block()
        node = b.add_cmath(block, getattr(krel.CMathFunction, name), krel.PrimitiveType.Double)
        b.add_memlet(block, b.add_access(block, "a"), "void", node, "_in1")
        b.add_memlet(block, b.add_access(block, "b"), "void", node, "_in2")
        b.add_memlet(block, node, "_out", b.add_access(block, "c"), "void")
        program = b.move()
        message = f"CMathNode: {name} is not supported: its second argument is a pointer"
        with pytest.raises(RuntimeError, match=message):
            program.validate()
        with pytest.raises(RuntimeError, match=message):
            program._compile(str(tmp_path / name), "sequential")
        assert not (tmp_path / name / "librefused.so").exists()


def test_add_cmath():
    b = krel.StructuredKRELBuilder("f")
    block = b.add_block()
    node = b.add_cmath(block, krel.CMathFunction.fma, krel.PrimitiveType.Float)
    assert isinstance(node, krel.LibraryNode)
    assert node.code == "CMath" and node.implementation_type == "" and not node.side_effect
    assert node.inputs == ["_in1", "_in2", "_in3"] and node.outputs == ["_out"]
    assert b.add_cmath(block, krel.exp, krel.PrimitiveType.Double).inputs == ["_in1"]
    # Any type is taken; validation judges it.
    b.add_cmath(block, krel.CMathFunction.sin, krel.PrimitiveType.Int32)
    assert len(block.dataflow.nodes) == 3
    with pytest.raises(RuntimeError, match="^CMathNode: "):
        b.move().validate()


def test_add_cmath_refuses_what_names_no_function():
    b = krel.StructuredKRELBuilder("f")
    block = b.add_block()
    with pytest.raises(ValueError, match="Invalid CMath function: 57"):
        b.add_cmath(block, krel.CMathFunction(57), krel.PrimitiveType.Float)
    with pytest.raises(TypeError):
        b.add_cmath(block, 13, krel.PrimitiveType.Float)
    assert len(block.dataflow.nodes) == 0
