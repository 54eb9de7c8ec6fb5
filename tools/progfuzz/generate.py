"""Random, well-defined programs from a seed: each bundle holds a few kernels (loop nests of the shapes a
NumPy front end writes), their arguments and their data. A kernel whose evaluation finds undefined
behaviour (an index outside its array, a signed overflow, a zero divisor, map iterations that share an
element) is drawn again, so every program that leaves here is defined on the data it is called with."""

import random

import numpy as np

from .program import FLOATS, Evaluator, Undefined

TYPES = ["Double", "Float", "Int64", "Int32", "UInt64"]
# Around the vector widths (4, 8, 16 lanes) and the tiles of 512 that the passes cut.
SIZES_1D = [0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 511, 512, 513]
SIZES_2D = [0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 33]
SIZES_3D = [0, 1, 2, 3, 4, 5, 8, 9]
NICE = [-2.0, -1.5, -1.0, -0.5, -0.25, 0.0, 0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0]
SPECIAL = [float("nan"), float("inf"), float("-inf"), -0.0]
LOOP_NAMES = ["i", "j", "k", "l"]
# Names a front end may pick that the generated code also spells: the tasklets' connectors.
CONNECTOR_NAMES = ["_in", "_in1", "_out"]
BIG = 2**32 + 5


def c(value):
    return ["c", value]


def v(name):
    return ["v", name]


def e(array, index):
    return ["e", array, index]


def add(a, b):
    return ["+", a, b]


def sub(a, b):
    return ["-", a, b]


def mul(a, b):
    return ["*", a, b]


def loop(kind, var, start, end, body, step=1, reductions=()):
    return ["loop", kind, var, start, end, c(step), body, [list(r) for r in reductions]]


def cmp(op, a, b):
    return ["cmp", op, a, b]


class Kernel:
    """One kernel being drawn: its arguments, arrays, locals and body, and the features it uses."""

    def __init__(self, rng, index):
        self.rng = rng
        self.k = index
        self.args = []
        self.arrays = {}
        self.locals = {}
        self.features = set()
        self.specials = {}

    def size(self, base, sizes):
        name = f"{base}{self.k}"
        self.args.append([name, "Int64", self.rng.choice(sizes)])
        return name

    def scalar_arg(self, base, type_, value):
        name = f"{base}{self.k}"
        self.args.append([name, type_, value])
        return name

    def array(self, base, type_, specials=False):
        name = f"{base}{self.k}"
        self.arrays[name] = type_
        self.specials[name] = specials
        return name

    def local(self, base, type_):
        name = f"{base}{self.k}" if base not in CONNECTOR_NAMES else base
        self.locals[name] = type_
        return name

    def loop_var(self, used):
        rng = self.rng
        if rng.random() < 0.08:
            name = rng.choice(CONNECTOR_NAMES)
            if name not in used:
                self.features.add("connector-name")
                self.locals[name] = "Int64"
                return name
        name = next(n for n in LOOP_NAMES + ["m_", "p_", "q_"] if n not in used)
        self.locals[name] = "Int64"
        return name

    def description(self, body):
        return {"args": self.args, "arrays": self.arrays, "locals": self.locals, "body": body}


class Generator:
    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)

    # expressions -------------------------------------------------------------------------------------------
    def constant(self, type_):
        if type_ in FLOATS:
            return c(self.rng.choice([0.5, 2.0, 1.5, -1.0, 0.25, 3.0]))
        if type_ == "UInt64":
            return c(self.rng.randint(0, 5))
        return c(self.rng.randint(-5, 5))

    def value(self, type_, reads, indices=(), depth=2):
        """A random value of the type over the element reads given (each an expression of that type) and
        the loop variables (converted as the builder converts them)."""
        rng = self.rng
        leaves = list(reads) + [self.constant(type_)]
        if indices and rng.random() < 0.3:
            leaves.append(v(rng.choice(list(indices))))
        if depth == 0 or rng.random() < 0.3:
            return rng.choice(leaves)
        a = self.value(type_, reads, indices, depth - 1)
        b = rng.choice(leaves)
        ops = ["+", "*"] + (["-"] if type_ != "UInt64" else [])
        if type_ in FLOATS and rng.random() < 0.15:
            return ["/", a, c(rng.choice([2.0, 4.0, 0.5]))]
        if type_ not in FLOATS and rng.random() < 0.1:
            return [rng.choice(["idiv", "imod"]), a, c(rng.randint(1, 4))]
        return [rng.choice(ops), a, b]

    # templates ---------------------------------------------------------------------------------------------
    def elementwise(self, kn):
        """A map nest of 1-4 levels writing each element once, reading its inputs reversed, shifted or
        transposed, some in place."""
        rng = self.rng
        depth = rng.choice([1, 1, 2, 2, 2, 3, 3, 4])
        sizes = {1: SIZES_1D, 2: SIZES_2D}.get(depth, SIZES_3D)
        extents = [kn.size(name, sizes) for name in ["n", "m", "p", "q"][:depth]]
        type_ = rng.choice(TYPES)
        used, variables = set(), []
        for _ in range(depth):
            variables.append(kn.loop_var(used))
            used.add(variables[-1])
        out = kn.array("C", type_)
        inputs = [kn.array(base, type_, rng.random() < 0.3) for base in ["A", "B"][: rng.randint(1, 2)]]

        def linear(order, reverse=()):
            index = None
            for var, extent in order:
                term = sub(sub(v(extent), c(1)), v(var)) if var in reverse else v(var)
                index = term if index is None else add(mul(index, v(extent)), term)
            return index

        pairs = list(zip(variables, extents))
        written = linear(pairs, {var for var in variables if rng.random() < 0.2})
        reads = []
        for name in inputs:
            choice = rng.random()
            if choice < 0.3:
                index = linear(pairs, set(variables))
                kn.features.add("reversed-index")
            elif choice < 0.5 and depth >= 2:
                index = linear(list(reversed(pairs)))
                kn.features.add("transposed")
            elif choice < 0.7:
                index = add(linear(pairs), c(rng.randint(1, 3)))
                kn.features.add("offset")
            else:
                index = linear(pairs)
            reads.append(e(name, index))
        if rng.random() < 0.3:
            reads.append(e(out, written))
            kn.features.add("in-place")
        body = [["assign", e(out, written), self.value(type_, reads, variables)]]
        for var, extent in reversed(pairs):
            kind = "map" if rng.random() < 0.8 else "for"
            body = [loop(kind, var, c(0), v(extent), body)]
        kn.features.update({f"depth-{depth}", f"type-{type_}", "map"})
        return body

    def reduction(self, kn):
        """A sum, product, max or min of a matrix into a scalar, or along an axis into an array."""
        rng = self.rng
        type_ = rng.choice(TYPES)
        op = rng.choice(["sum", "sum", "prod", "max", "min"])
        rows, cols = kn.size("n", SIZES_2D), kn.size("m", SIZES_2D)
        source = kn.array("A", type_, op in ("max", "min") and rng.random() < 0.5)
        out = kn.array("y", type_)
        acc = kn.local("acc", type_)
        i, j = kn.loop_var(set()), None
        j = kn.loop_var({i})
        axis = rng.choice(["all", 0, 1])
        element = e(source, add(mul(v(i), v(cols)), v(j)))
        kn.features.update({f"reduce-{op}", f"type-{type_}", f"axis-{axis}"})
        if op == "prod":
            for name in (rows, cols):
                for arg in kn.args:
                    if arg[0] == name:
                        arg[2] = min(arg[2], 5)

        def step(target, read):
            if op == "sum":
                return [["assign", target, add(target if target[0] == "e" else v(target[1]), read)]]
            if op == "prod":
                return [["assign", target, mul(target if target[0] == "e" else v(target[1]), read)]]
            if type_ in FLOATS:
                t = kn.local("t", type_)
                held = target if target[0] == "e" else v(target[1])
                return [["assign", ["v", t], read],
                        ["assign", ["v", kn.local("u", type_)], held],
                        ["if", cmp(">" if op == "max" else "<", v(t), v(f"u{kn.k}")),
                         [["assign", target, v(t)]], None]]
            return self.int_extreme(kn, target, read, op)

        init = c(0.0 if type_ in FLOATS else 0) if op == "sum" else c(1.0 if type_ in FLOATS else 1)
        if op in ("max", "min"):
            init = e(source, c(0))
        kind = rng.choice(["for", "reduce"]) if op in ("sum", "prod") else "for"
        reductions = [("add" if op == "sum" else "mul", acc)] if kind == "reduce" else []
        if axis == "all":
            inner = loop("for", j, c(0), v(cols), step(["v", acc], element))
            body = [["assign", ["v", acc], init], loop(kind, i, c(0), v(rows), [inner], reductions=reductions),
                    ["assign", e(out, c(0)), v(acc)]]
            if op in ("max", "min"):
                body = [["if", cmp(">", v(rows), c(0)), [["if", cmp(">", v(cols), c(0)), body, None]], None]]
            return body
        if axis == 1:
            start = e(source, mul(v(i), v(cols))) if op in ("max", "min") else init
            inner = loop(kind, j, c(0), v(cols), step(["v", acc], element),
                         reductions=[("add" if op == "sum" else "mul", acc)] if kind == "reduce" else [])
            row = [["assign", ["v", acc], start], inner, ["assign", e(out, v(i)), v(acc)]]
            if op in ("max", "min"):
                row = [["if", cmp(">", v(cols), c(0)), row, None]]
            return [loop("map", i, c(0), v(rows), row)]
        start = e(source, v(j)) if op in ("max", "min") else init
        first = loop("map", j, c(0), v(cols), [["assign", e(out, v(j)), start]])
        walk = loop("for", i, c(0), v(rows), [loop("map", j, c(0), v(cols), step(e(out, v(j)), element))])
        body = [first, walk]
        if op in ("max", "min"):
            body = [["if", cmp(">", v(rows), c(0)), body, None]]
        return body

    def int_extreme(self, kn, target, read, op):
        held = target if target[0] == "e" else v(target[1])
        t = kn.local("ti", kn.arrays.get(read[1], "Int64"))
        u = kn.local("ui", kn.arrays.get(read[1], "Int64"))
        return [["assign", ["v", t], read], ["assign", ["v", u], held],
                ["if", cmp(">" if op == "max" else "<", v(t), v(u)), [["assign", target, v(t)]], None]]

    def triangle(self, kn):
        """map i < n { map j over a triangle or a band: B[i*W + j] = A[...] }"""
        rng = self.rng
        type_ = rng.choice(TYPES)
        n = kn.size("n", SIZES_2D)
        i = kn.loop_var(set())
        j = kn.loop_var({i})
        a, out = kn.array("A", type_, rng.random() < 0.2), kn.array("B", type_)
        shape = rng.choice(["upper", "upper1", "lower", "band"])
        width = v(n)
        if shape == "upper":
            start, end, read = v(i), v(n), e(a, sub(v(j), v(i)))
        elif shape == "upper1":
            start, end, read = add(v(i), c(1)), v(n), e(a, sub(sub(v(j), v(i)), c(1)))
        elif shape == "lower":
            start, end, read = c(0), v(i), e(a, add(sub(v(n), v(i)), v(j)))
        else:
            m = kn.size("m", SIZES_2D)
            width = v(m)
            start, end, read = v(i), v(m), e(a, v(j))
        kn.features.update({f"triangle-{shape}", f"type-{type_}"})
        inner_kind = "map" if rng.random() < 0.7 else "for"
        step = 1 if rng.random() < 0.8 else rng.choice([2, 3])
        body = [["assign", e(out, add(mul(v(i), width), v(j))), self.value(type_, [read], [i, j], 1)]]
        return [loop("map", i, c(0), v(n), [loop(inner_kind, j, start, end, body, step)])]

    def data_condition(self, kn):
        """An element map written like np.where on data that holds NaN, infinities and signed zeros."""
        rng = self.rng
        type_ = rng.choice(["Double", "Float"])
        n = kn.size("n", SIZES_1D)
        i = kn.loop_var(set())
        a, out = kn.array("A", type_, True), kn.array("B", type_)
        t = kn.local("t", type_)
        op = rng.choice(["<", "<=", ">", ">=", "==", "!="])
        then = [["assign", e(out, v(i)), self.value(type_, [v(t)], [i], 1)]]
        other = [["assign", e(out, v(i)), self.value(type_, [v(t)], [i], 1)]] if rng.random() < 0.8 else None
        if other is None:
            then.append(["assign", e(out, add(v(n), v(i))), v(t)])
        kn.features.update({"data-condition", f"type-{type_}", "else" if other else "no-else"})
        return [loop("map", i, c(0), v(n), [["assign", ["v", t], e(a, v(i))],
                                            ["if", cmp(op, v(t), c(rng.choice([0.0, 0.5, -1.0]))), then, other]])]

    def while_break(self, kn):
        """c = 0; while { if c >= n: break; t = A[c]; if t > x: break; B[c] = f(t); c = c + 1 }; C[0] = c"""
        rng = self.rng
        type_ = rng.choice(["Double", "Float"])
        n = kn.size("n", SIZES_1D)
        a, out, count = kn.array("A", type_, rng.random() < 0.5), kn.array("B", type_), kn.array("C", "Int64")
        counter, t = kn.local("c", "Int64"), kn.local("t", type_)
        body = [["if", cmp(">=", v(counter), v(n)), [["break"]], None], ["assign", ["v", t], e(a, v(counter))]]
        if rng.random() < 0.6:
            op = rng.choice([">", "<", "!="])
            if rng.random() < 0.5:
                body.append(["if", cmp(op, v(t), c(2.0)), [["break"]], None])
            else:
                body.append(["if", cmp(NEG[op], v(t), c(2.0)), [], [["break"]]])
                kn.features.add("else-break")
        body += [["assign", e(out, v(counter)), self.value(type_, [v(t)], [], 1)],
                 ["sym", counter, add(v(counter), c(1))]]
        kn.features.update({"while-break", f"type-{type_}"})
        return [["sym", counter, c(0)], ["while", body], ["assign", e(count, c(0)), v(counter)]]

    def views(self, kn):
        """A view written through in one map and its array read backwards in the next (one region on
        OpenMP), the view set at the top, in a branch or as a view of a view."""
        rng = self.rng
        type_ = rng.choice(["Double", "Int64", "Float"])
        n = kn.size("n", SIZES_1D)
        i = kn.loop_var(set())
        a, b, x, out = kn.array("A", type_), kn.array("B", type_), kn.array("X", type_), kn.array("D", type_)
        p = kn.local("p", ["ptr", type_])
        how = rng.choice(["top", "branch", "view-of-view"])
        offset = rng.randint(0, 2)
        if how == "top":
            setup = [["view", p, a, c(offset)]]
        elif how == "branch":
            s = kn.scalar_arg("s", "Int64", rng.choice([-1, 1]))
            setup = [["if", cmp(">", v(s), c(0)), [["view", p, a, c(offset)]], [["view", p, x, c(offset)]]]]
        else:
            q = kn.local("q", ["ptr", type_])
            setup = [["view", q, a, c(1)], ["view", p, q, c(offset)]]
            offset += 1
        kn.features.update({f"view-{how}", f"type-{type_}"})
        first = loop("map", i, c(0), v(n), [["assign", e(p, v(i)), self.value(type_, [e(b, v(i))], [i], 1)]])
        second = loop("map", i, c(0), v(n), [["assign", e(out, v(i)),
                                                 add(e(a, sub(add(v(n), c(offset - 1)), v(i))), e(b, v(i)))]])
        return setup + [first, second]

    def time_loop(self, kn):
        """for t < T { map i: x[i] = a*x[i] + b[i]; map i: y[i] = x[n-1-i] + y[i] }"""
        rng = self.rng
        type_ = rng.choice(["Double", "Float", "Int64"])
        n = kn.size("n", SIZES_1D)
        steps = kn.scalar_arg("T", "Int64", rng.randint(0, 3))
        t = kn.loop_var(set())
        i = kn.loop_var({t})
        x, b, y = kn.array("x", type_), kn.array("b", type_), kn.array("y", type_)
        sweeps = [loop("map", i, c(0), v(n), [["assign", e(x, v(i)),
                                                 add(mul(self.constant(type_), e(x, v(i))), e(b, v(i)))]]),
                  loop("map", i, c(0), v(n), [["assign", e(y, v(i)),
                                                 add(e(x, sub(sub(v(n), c(1)), v(i))), e(y, v(i)))]])]
        if rng.random() < 0.4:
            sweeps.append(loop("map", i, c(0), v(n), [["assign", e(b, v(i)), sub(e(b, v(i)), e(y, v(i)))]]
                               if type_ != "UInt64" else []))
        kn.features.update({"time-loop", f"type-{type_}"})
        return [loop("for", t, c(0), v(steps), sweeps)]

    def int_width(self, kn):
        """A 32-bit container set from a 64-bit value, then compared and used as an index."""
        rng = self.rng
        big = kn.scalar_arg("w", "Int64", rng.choice([BIG, 2**31 + 3, 7, -(2**32) + 9]))
        s = kn.local("s", "Int32")
        out = kn.array("R", "Int64")
        value = rng.choice([v(big), add(v(big), c(2147483647)), add(v(big), c(3))])
        kn.features.update({"int32-narrowing"})
        return [["sym", s, value],
                ["if", cmp(rng.choice(["==", "<", "!="]), v(s), rng.choice([value, c(0)])),
                 [["assign", e(out, c(0)), c(1)]], [["assign", e(out, c(0)), c(2)]]],
                ["assign", e(out, c(1)), v(s)]]

    def divisions(self, kn):
        """Bounds and indices that divide by symbols and loop variables where they are non-zero."""
        rng = self.rng
        type_ = rng.choice(["Double", "Int64", "Int32"])
        n, m = kn.size("n", SIZES_2D), kn.size("m", SIZES_2D)
        d = kn.scalar_arg("d", "Int64", rng.randint(1, 5))
        i = kn.loop_var(set())
        j = kn.loop_var({i})
        a, out = kn.array("A", type_), kn.array("B", type_)
        kn.features.update({"idiv-bound", f"type-{type_}"})
        inner = loop("for", j, c(0), ["idiv", v(m), v(i)],
                     [["assign", e(out, v(i)), add(e(out, v(i)), e(a, ["imod", v(j), v(d)]))]])
        body = [loop("map", i, c(1), add(v(n), c(1)), [inner])]
        if rng.random() < 0.5:
            body.append(loop("map", i, c(0), v(n), [["assign", e(out, add(add(v(n), c(1)), v(i))),
                                                        add(e(a, ["idiv", v(i), v(d)]), ["imod", v(i), v(d)])]]))
        return body

    def connector(self, kn):
        """A container named like a tasklet's connector, read in a subset and in the value."""
        rng = self.rng
        name = rng.choice(CONNECTOR_NAMES)
        kn.locals[name] = "Int64"
        n = kn.size("n", [3, 5, 8])
        out = kn.array("A", "Int64")
        kn.features.add("connector-name")
        return [["sym", name, c(2)], ["assign", e(out, v(name)), add(v(n), v(name))],
                ["assign", e(out, add(v(name), c(1))), mul(v(name), c(3))]]

    def tensor_view(self, kn, name, shape, transposed=False, rng=None):
        """A view of the flat array `name`: row-major, or (2-D and up) its last two axes exchanged, at a
        small offset."""
        offset = (rng or self.rng).choice([0, 0, 1, 2])
        stored = list(shape[:-2]) + [shape[-1], shape[-2]] if transposed else list(shape)
        strides, step = [], 1
        for extent in reversed(stored):
            strides.insert(0, step)
            step *= extent
        if transposed:
            strides[-1], strides[-2] = strides[-2], strides[-1]
        return [name, list(shape), strides, offset]

    def tensor(self, kn):
        """Tensor nodes of random shapes: element-wise, reductions over any axes, softmax, matmul and
        batched matmul, pooling and convolution."""
        drawn = self.tensor_node(kn)
        # Windows are drawn from a stream of their own, after the node they replace was drawn from the
        # generator's: every other program a seed gives stays as it was (the fixed slice, the seeds the
        # known failures name).
        rng = random.Random(f"{self.seed} {kn.k} window")
        if rng.random() >= 0.35:
            return drawn
        kn.features = {f for f in kn.features if not f.startswith(("tensor-", "type-", "batched-", "negative-"))}
        return self.pooling(kn, rng) if rng.random() < 0.5 else self.convolution(kn, rng)

    @staticmethod
    def window_geometry(rng, rank):
        """Spatial extents, kernel, strides, pads (leading, then trailing) and dilations of a window
        every placement of which holds an element of the input: a pad only on windows of 2 or more
        undilated taps, at most one element wide."""
        kernel = [rng.choice([1, 2, 2, 3]) for _ in range(rank)]
        strides = [rng.choice([1, 1, 2, 3]) for _ in range(rank)]
        dilations = [rng.choice([1, 1, 2]) if k > 1 else 1 for k in kernel]
        pads = [rng.choice([0, 0, 1]) if k > 1 and d == 1 else 0 for k, d in zip(kernel, dilations)]
        pads += [rng.choice([0, 0, 1]) if k > 1 and d == 1 else 0 for k, d in zip(kernel, dilations)]
        spatial = [d * (k - 1) + 1 + rng.choice([0, 0, 1, 2, 4]) for k, d in zip(kernel, dilations)]
        out = [(n + pads[a] + pads[a + rank] - d * (k - 1) - 1) // s + 1
               for a, (n, k, s, d) in enumerate(zip(spatial, kernel, strides, dilations))]
        return {"spatial": spatial, "kernel": kernel, "strides": strides, "pads": pads, "dilations": dilations,
                "out": out}

    def pooling(self, kn, rng):
        """Max, sum or average pooling over 1 or 2 spatial axes of a batch of channels."""
        mode = rng.choice(["max", "sum", "avg"])
        type_ = rng.choice(["Double", "Float", "Int64", "Int32"])
        rank = rng.choice([1, 2, 2])
        g = self.window_geometry(rng, rank)
        lead = [rng.choice([1, 2]), rng.choice([1, 2, 3])]
        params = dict(g, mode=mode, shape=lead + g["spatial"])
        kn.arrays = dict.fromkeys(kn.arrays, type_)
        kn.features.update({f"tensor-pool-{mode}", f"type-{type_}", f"window-{rank}d"} |
                           ({"window-pads"} if any(g["pads"]) else set()) |
                           ({"window-dilation"} if max(g["dilations"]) > 1 else set()))
        x, y = self.tensor_view(kn, f"X{kn.k}", params["shape"], rng=rng), \
            self.tensor_view(kn, f"Z{kn.k}", lead + g["out"], rng=rng)
        return [["lib", "pool", type_, [x], y, params, False]]

    def convolution(self, kn, rng):
        """A convolution over 1 or 2 spatial axes, of one group, of two, or depthwise."""
        type_ = rng.choice(["Double", "Float"])
        rank = rng.choice([1, 2, 2])
        g = self.window_geometry(rng, rank)
        group = rng.choice([1, 1, 2, 3])
        channels, outputs = group * rng.choice([1, 2]), group * rng.choice([1, 2])
        batch = rng.choice([1, 2])
        params = dict(g, shape=[batch, channels] + g["spatial"], outputs=outputs, group=group)
        kn.arrays = dict.fromkeys(kn.arrays, type_)
        kn.features.update({"tensor-conv", f"type-{type_}", f"window-{rank}d"} |
                           ({"conv-groups"} if group > 1 else set()) |
                           ({"window-pads"} if any(g["pads"]) else set()) |
                           ({"window-dilation"} if max(g["dilations"]) > 1 else set()))
        x = self.tensor_view(kn, f"X{kn.k}", params["shape"], rng=rng)
        # The expansion reads W and writes Y from their start, row-major; it refuses any other layout.
        w = dense_view(f"Y{kn.k}", [outputs, channels // group] + g["kernel"])
        y = dense_view(f"Z{kn.k}", [batch, outputs] + g["out"])
        return [["lib", "conv", type_, [x, w], y, params, False]]

    def tensor_node(self, kn):
        rng = self.rng
        extents = [1, 2, 3, 4, 5, 8, 9]
        op = rng.choice(["add", "sub", "mul", "max", "min", "sum", "rmax", "rmin", "mean", "softmax", "matmul",
                         "matmul"])
        floating = op in ("mean", "softmax", "matmul")
        type_ = rng.choice(["Double", "Float"] if floating else ["Double", "Float", "Int64", "Int32"])
        kn.features.update({f"tensor-{op}", f"type-{type_}"})
        x, y, z = kn.array("X", type_), kn.array("Y", type_), kn.array("Z", type_)
        if op == "matmul":
            m, k, n = (rng.choice(extents) for _ in range(3))
            batch = [rng.choice([2, 3])] if rng.random() < 0.4 else []
            a = self.tensor_view(kn, x, batch + [m, k], rng.random() < 0.3)
            b = self.tensor_view(kn, y, (batch if rng.random() < 0.5 else []) + [k, n])
            if batch:
                kn.features.add("batched-matmul")
            return [["lib", "matmul", type_, [a, b], self.tensor_view(kn, z, batch + [m, n]), [], False]]
        shape = [rng.choice(extents) for _ in range(rng.randint(1, 3))]
        if op in ELEMENTWISE_OPS:
            a = self.tensor_view(kn, x, shape, len(shape) >= 2 and rng.random() < 0.4)
            return [["lib", op, type_, [a, self.tensor_view(kn, y, shape)], self.tensor_view(kn, z, shape), [], False]]
        axes = sorted(rng.sample(range(len(shape)), rng.randint(1, len(shape))))
        if rng.random() < 0.3:
            axes = [a - len(shape) for a in axes]
            kn.features.add("negative-axes")
        kept = {a % len(shape) for a in axes}
        # A 0-d result would need a scalar container: an array keeps its axes of 1.
        keepdims = op != "softmax" and (rng.random() < 0.5 or len(kept) == len(shape))
        out = list(shape) if op == "softmax" else [1 if d in kept else e for d, e in enumerate(shape)
                                                   if keepdims or d not in kept]
        name = {"rmax": "max", "rmin": "min"}.get(op, op)
        return [["lib", name, type_, [self.tensor_view(kn, x, shape)], self.tensor_view(kn, z, out), axes, keepdims]]

    def device_map(self, kernel):
        """A map of 32-bit elements and a 32-bit bound, read at its index: the shape the Tenstorrent
        scheduler offloads (and CPUs and GPUs run as any other)."""
        rng = self.rng
        type_ = rng.choice(["Float", "Int32"])
        n = kernel.scalar_arg("n", "Int32", rng.choice(SIZES_1D + [1023, 1024, 1025, 2049]))
        i = kernel.local("e", "Int32")
        a, b, out = kernel.array("A", type_, type_ == "Float" and rng.random() < 0.3), kernel.array("B", type_), \
            kernel.array("C", type_)
        kernel.features.update({"device-map", f"type-{type_}"})
        body = [["assign", e(out, v(i)), self.value(type_, [e(a, v(i)), e(b, v(i))], [], 2)]]
        if rng.random() < 0.3:
            t = kernel.local("t", type_)
            body = [["assign", ["v", t], e(a, v(i))],
                    ["if", cmp(">", v(t), c(0.0 if type_ == "Float" else 0)), body,
                     [["assign", e(out, v(i)), v(t)]]]]
            kernel.features.add("device-branch")
        return [loop("map", i, c(0), v(n), body)]

    TEMPLATES = [("elementwise", 5), ("reduction", 4), ("triangle", 3), ("data_condition", 3), ("while_break", 2),
                 ("views", 3), ("time_loop", 2), ("int_width", 1), ("divisions", 2), ("connector", 1), ("tensor", 3),
                 ("device_map", 2)]

    def kernel(self, index, only=None):
        names = [name for name, _ in self.TEMPLATES]
        weights = [w for _, w in self.TEMPLATES]
        for _ in range(50):
            kn = Kernel(self.rng, index)
            template = only or self.rng.choices(names, weights)[0]
            body = getattr(self, template)(kn)
            kernel = kn.description(body)
            kernel["template"] = template
            kernel["features"] = sorted(kn.features | {f"template-{template}"})
            kernel["specials"] = kn.specials
            kernel["data_seed"] = self.rng.randrange(1 << 30)
            try:
                expected_of({"name": "probe", "kernels": [kernel]})
            except Undefined:
                continue
            return kernel
        raise RuntimeError("no defined kernel in 50 draws")


def dense_view(name, shape):
    strides = [1]
    for extent in reversed(shape[1:]):
        strides.insert(0, strides[0] * extent)
    return [name, list(shape), strides, 0]


NEG = {">": "<=", "<": ">=", "!=": "=="}
ELEMENTWISE_OPS = ("add", "sub", "mul", "max", "min")


def data_function(kernel, name):
    """The caller's data of one array, element by element, from the kernel's data seed: a long enough
    vector is drawn once and read by index."""
    type_ = kernel["arrays"][name]
    rng = np.random.default_rng([kernel["data_seed"], sum(map(ord, name)) * 131 + len(name)])
    count = 1 << 16
    if type_ in FLOATS:
        data = rng.choice(np.array(NICE), count)
        if kernel["specials"].get(name):
            mask = rng.random(count) < 0.15
            data[mask] = rng.choice(np.array(SPECIAL), int(mask.sum()))
        data = data.astype(FLOATS[type_])
    elif type_ == "UInt64":
        data = rng.integers(0, 10, count).astype(np.uint64)
    else:
        data = rng.integers(-9, 10, count).astype(np.int64 if type_ == "Int64" else np.int32)
    return data


def expected_of(bundle):
    """The caller's arrays before the call and the arrays it must find after, each exactly as long as
    the program reaches (from its own evaluation)."""
    datas, owner = {}, {}
    for kernel in bundle["kernels"]:
        for name in kernel["arrays"]:
            datas[name] = data_function(kernel, name)
            owner[name] = kernel
    evaluator = Evaluator(bundle, {name: (lambda at, d=data: d[at]) for name, data in datas.items()})
    evaluator.run(bundle)
    inputs, expected = {}, {}
    for name, data in datas.items():
        size = evaluator.reach[name] + 1
        inputs[name] = data[:size].copy()
        out = inputs[name].copy()
        for at, value in evaluator.arrays[name].items():
            out[at] = value
        expected[name] = out
    return inputs, expected


def bundle(seed, kernels=6, only=None):
    """The bundle of a seed: `kernels` kernels in one program (one library per road and target)."""
    generator = Generator(seed)
    items = [generator.kernel(index, only) for index in range(kernels)]
    return {"name": f"fz{seed}", "seed": seed, "kernels": items}
