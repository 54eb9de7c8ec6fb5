"""The generator's own description of a program, and the two readings of it: the builder calls that make
the program through the public Python API, and an evaluation in Python and NumPy that gives the expected
arrays without the module.

A description is plain JSON (lists and dicts), so that a failure is stored, reduced and replayed as data:

    bundle  {"name", "kernels": [kernel, ...]}
    kernel  {"args": [[name, type, value]], "arrays": {name: type}, "locals": {name: type},
             "body": [statement, ...]}
    statement
            ["assign", target, expr]        target ["e", array, index] or ["v", scalar]
            ["sym", scalar, index]          a symbol assignment (add_assignments), an integer text
            ["if", cond, then, else]        else a list, or None for no else
            ["loop", kind, var, start, end, step, body, reductions]   kind map | for | reduce
            ["while", body]                 left only by ["break"]
            ["break"]
            ["view", pointer, source, offset]   pointer = &source[offset]
    expr    ["c", number] | ["v", name] | ["e", array, index] | [op, a, b] (op + - * / idiv imod) | ["neg", a]
    cond    ["cmp", op, a, b] (op < <= > >= == !=)

Types are the builder's primitive names (Double, Float, Int64, Int32, UInt64); a local ["ptr", T] is a view.
"""

import numpy as np

FLOATS = {"Double": np.float64, "Float": np.float32}
INTS = {"Int64": (64, True), "Int32": (32, True), "UInt64": (64, False)}
DTYPES = {"Double": np.float64, "Float": np.float32, "Int64": np.int64, "Int32": np.int32, "UInt64": np.uint64}
BINARY = ("+", "-", "*", "/", "idiv", "imod")
ELEMENTWISE = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "max": np.fmax, "min": np.fmin}
REDUCTIONS = {"sum": np.sum, "max": np.nanmax, "min": np.nanmin, "mean": np.mean}
LARGEST = 1 << 16
P_DTYPES = DTYPES
NEGATION = {"<": ">=", "<=": ">", ">": "<=", ">=": "<", "==": "!=", "!=": "=="}


class Undefined(Exception):
    """The description would do what C leaves undefined (or what the README forbids a front end to write):
    the generator drops it."""


# --- text --------------------------------------------------------------------------------------------------


def text(expr):
    """The builder's spelling of an expression: the same for integer texts and assignment values."""
    tag = expr[0]
    if tag == "c":
        value = expr[1]
        if isinstance(value, float):
            return repr(value)
        return str(value) if value >= 0 else f"({value})"
    if tag == "v":
        return expr[1]
    if tag == "e":
        return f"{expr[1]}({text(expr[2])})"
    if tag == "neg":
        return f"(-{text(expr[1])})"
    if tag in ("idiv", "imod", "min", "max"):
        return f"{tag}({text(expr[1])}, {text(expr[2])})"
    return f"({text(expr[1])} {tag} {text(expr[2])})"


def cond_text(cond):
    _, op, a, b = cond
    return f"{text(a)} {op} {text(b)}"


# --- building ----------------------------------------------------------------------------------------------


class SourceBuilder:
    """A StructuredKRELBuilder that also writes each call it makes as a line of Python, so that a reduced
    failure becomes a reproducer that builds its program without the generator."""

    def __init__(self, krel, name):
        self.krel = krel
        self.b = krel.StructuredKRELBuilder(name)
        self.lines = [f"b = krel.StructuredKRELBuilder({name!r})"]
        self.blocks = 0

    def type_text(self, type_):
        if isinstance(type_, list):
            return f"krel.Pointer({self.type_text(type_[1])})"
        return f"krel.Scalar(krel.PrimitiveType.{type_})"

    def type_of(self, type_):
        if isinstance(type_, list):
            return self.krel.Pointer(self.type_of(type_[1]))
        return self.krel.Scalar(getattr(self.krel.PrimitiveType, type_))

    def call(self, method, *args):
        self.lines.append(f"b.{method}({', '.join(repr(a) for a in args)})")
        return getattr(self.b, method)(*args)

    def container(self, name, type_, argument):
        self.lines.append(f"b.add_container({name!r}, {self.type_text(type_)}, {argument})")
        self.b.add_container(name, self.type_of(type_), argument)

    def view(self, pointer, source, offset):
        self.lines.append(f"blk = b.add_block()\nb.add_reference_memlet(blk, b.add_access(blk, {source!r}), "
                          f"b.add_access(blk, {pointer!r}), {offset!r})")
        block = self.b.add_block()
        self.b.add_reference_memlet(block, self.b.add_access(block, source), self.b.add_access(block, pointer),
                                    offset)

    def tensor(self, element, view, label):
        """The tensor type of a view [container, shape, strides, offset] of an array of `element`."""
        _, shape, strides, offset = view
        texts = [str(x) for x in shape], [str(x) for x in strides], str(offset)
        self.lines.append(f"{label} = krel.Tensor({self.type_text(element)}, {texts[0]!r}, {texts[1]!r}, "
                          f"{texts[2]!r})")
        return self.krel.Tensor(self.type_of(element), *texts)

    def library_node(self, s):
        """["lib", op, element type, [input views], output view, axes, keepdims]: a tensor node."""
        _, op, element, inputs, output, axes, keepdims = s
        views = inputs + [output]
        types = [self.tensor(element, view, f"T{k}") for k, view in enumerate(views)]
        operands = [x for view, type_ in zip(views, types) for x in (view[0], type_)]
        shown = [x for k, view in enumerate(views) for x in (repr(view[0]), f"T{k}")]
        if op in WINDOWS:
            texts = [[str(x) for x in axes[key]] for key in ("shape", "kernel", "strides", "pads", "dilations")]
            if op == "pool":
                method, lead, tail = "add_pooling", [axes["mode"]], texts
            else:
                method, lead, tail = "add_conv", [], texts + [str(axes["outputs"]), str(axes["group"])]
        elif op in ELEMENTWISE and len(inputs) == 2:
            method, lead, tail = "add_elementwise_op", [op], []
        elif op == "matmul":
            method, lead, tail = "add_matmul_op", [], []
        else:
            method, lead, tail = "add_reduce_op", [op], [list(axes), bool(keepdims)]
        self.lines.append(f"b.{method}({', '.join([repr(x) for x in lead] + shown + [repr(x) for x in tail])})")
        getattr(self.b, method)(*lead, *operands, *tail)


def containers_of(bundle):
    """Every container of the bundle with its type: the kernels' arguments in order, then their locals."""
    arguments, local = {}, {}
    for kernel in bundle["kernels"]:
        for name, type_, _ in kernel["args"]:
            arguments[name] = type_
        for name, type_ in kernel["arrays"].items():
            arguments[name] = ["ptr", type_]
        for name, type_ in kernel["locals"].items():
            if local.get(name, type_) != type_:
                raise Undefined(f"local {name} declared twice with different types")
            local[name] = type_
    return arguments, local


def argument_order(bundle):
    order = []
    for kernel in bundle["kernels"]:
        order += [name for name, _, _ in kernel["args"]] + sorted(kernel["arrays"])
    return order


def build(krel, bundle):
    """The program of the bundle, built through the public builder; returns (program, source lines)."""
    sb = SourceBuilder(krel, bundle["name"])
    arguments, local = containers_of(bundle)
    for name in argument_order(bundle):
        sb.container(name, arguments[name], True)
    for name in sorted(local):
        sb.container(name, local[name], False)
    for kernel in bundle["kernels"]:
        emit_body(sb, kernel["body"])
    sb.lines.append("program = b.move()")
    return sb.b.move(), sb.lines


def emit_body(sb, body):
    for statement in body:
        emit(sb, statement)


def emit(sb, s):
    tag = s[0]
    if tag == "assign":
        sb.call("add_assignment", text(s[1]), text(s[2]))
    elif tag == "sym":
        sb.call("add_assignments", s[1], text(s[2]))
    elif tag == "if":
        sb.call("begin_if", cond_text(s[1]))
        emit_body(sb, s[2])
        if s[3] is not None:
            sb.call("begin_else")
            emit_body(sb, s[3])
        sb.call("end_if")
    elif tag == "loop":
        _, kind, var, start, end, step, body, reductions = s
        bounds = (var, text(start), text(end), text(step))
        if kind == "map":
            sb.call("begin_map", *bounds)
        elif kind == "for":
            sb.call("begin_for", *bounds)
        else:
            sb.call("begin_reduce", *bounds, [tuple(r) for r in reductions])
        emit_body(sb, body)
        sb.call({"map": "end_map", "for": "end_for", "reduce": "end_reduce"}[kind])
    elif tag == "while":
        sb.call("begin_while")
        emit_body(sb, s[1])
        sb.call("end_while")
    elif tag == "break":
        sb.call("add_break")
    elif tag == "view":
        sb.view(s[1], s[2], text(s[3]))
    elif tag == "lib":
        sb.library_node(s)
    else:
        raise ValueError(f"unknown statement {tag}")


# --- evaluation --------------------------------------------------------------------------------------------


def padded_windows(x, g, fill):
    """Every window of the pooling or convolution geometry g over x (batch, channels, spatial...), the
    padding filled with `fill`: an array (batch, channels, out..., kernel...)."""
    r = len(g["kernel"])
    padded = np.pad(x, [(0, 0), (0, 0)] + [(g["pads"][a], g["pads"][a + r]) for a in range(r)],
                    constant_values=fill)
    extents = [d * (k - 1) + 1 for k, d in zip(g["kernel"], g["dilations"])]
    windows = np.lib.stride_tricks.sliding_window_view(padded, extents, axis=tuple(range(2, 2 + r)))
    return windows[(slice(None), slice(None)) + tuple(slice(None, None, s) for s in g["strides"]) +
                   tuple(slice(None, None, d) for d in g["dilations"])]


def pool(x, g):
    """Max over each window (the padding never chosen), the sum in the element type, or that sum divided
    by the whole window's volume, the padding counted (truncated toward zero for integers, as C divides)."""
    r = len(g["kernel"])
    axes = tuple(range(2 + r, 2 + 2 * r))
    if g["mode"] == "max":
        if not padded_windows(np.ones(x.shape, bool), g, False).any(axis=axes).all():
            raise Undefined("a pooling window of padding only")
        low = -np.inf if np.issubdtype(x.dtype, np.floating) else np.iinfo(x.dtype).min
        return padded_windows(x, g, low).max(axis=axes)
    total = padded_windows(x, g, 0).sum(axis=axes, dtype=x.dtype)
    if g["mode"] == "sum":
        return total
    volume = int(np.prod(g["kernel"]))
    if np.issubdtype(x.dtype, np.floating):
        return total / x.dtype.type(volume)
    return np.trunc(total.astype(np.float64) / volume).astype(x.dtype)


def convolve(x, w, g):
    """Each output channel the sum over its group's input channels and the kernel's taps of weight times
    input, the padding zero."""
    windows = padded_windows(x.astype(np.float64), g, 0.0)  # (batch, channels, out..., kernel...)
    r, group = len(g["kernel"]), g["group"]
    per_in, per_out = x.shape[1] // group, g["outputs"] // group
    y = np.zeros((x.shape[0], g["outputs"]) + windows.shape[2:2 + r])
    taps = tuple(range(2 + r, 2 + 2 * r))
    for k in range(group):
        part = windows[:, k * per_in:(k + 1) * per_in]
        weights = w[k * per_out:(k + 1) * per_out].astype(np.float64)  # (per_out, per_in, kernel...)
        # (batch, in, out..., kernel...) with (per_out, in, kernel...): over in and the taps.
        y[:, k * per_out:(k + 1) * per_out] = np.moveaxis(
            np.tensordot(part, weights, axes=([1] + list(taps), [1] + list(range(2, 2 + r)))), -1, 1)
    return y


WINDOWS = {"pool": pool, "conv": convolve}


def wrap(value, type_):
    bits, signed = INTS[type_]
    value &= (1 << bits) - 1
    if signed and value >= 1 << (bits - 1):
        value -= 1 << bits
    return value


def in_range(value, type_):
    bits, signed = INTS[type_]
    if signed:
        return -(1 << (bits - 1)) <= value < (1 << (bits - 1))
    return 0 <= value < (1 << bits)


def trunc_div(a, b):
    if b == 0:
        raise Undefined("division by zero")
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


class MapFrame:
    """One iteration space of a map: which iteration touched each element, so that a description whose
    map iterations share an element (the map's promise broken) is dropped."""

    def __init__(self):
        self.iteration = 0
        self.written = {}
        self.read = {}
        self.scalars = {}
        self.scalars_now = set()


class Evaluator:
    """Runs the description sequentially, as C would, in the element types of the containers. Records the
    highest index reached in each array, so that the caller's arrays end exactly there. Where a branch
    tests data, the accesses of the branch not taken count too: a device copy spans every element a map
    may touch (its accesses under any data), so the caller's arrays must hold them."""

    def __init__(self, bundle, initial, budget=400_000):
        self.types = {}
        self.values = {}
        self.initial = initial  # name -> function of the index: the caller's data before the call
        self.arrays = {name: {} for name in initial}  # the elements written, by index
        self.views = {}
        self.frames = []
        self.budget = budget
        for kernel in bundle["kernels"]:
            for name, type_, value in kernel["args"]:
                self.types[name] = type_
                self.values[name] = value
            for name, type_ in kernel["arrays"].items():
                self.types[name] = ["ptr", type_]
            for name, type_ in kernel["locals"].items():
                self.types[name] = type_
        self.reach = {name: -1 for name in initial}
        self.from_data = set()  # scalars whose value an assignment computed (from data, as far as we know)

    def tick(self):
        self.budget -= 1
        if self.budget < 0:
            raise Undefined("too long to evaluate")

    # element access through arrays and views
    def resolve(self, name, index):
        offset = 0
        while name in self.views:
            name, extra = self.views[name]
            offset += extra
        if name not in self.arrays:
            raise Undefined(f"view {name} used before it is set")
        return name, offset + index

    def element_type(self, name):
        while name in self.views:
            name = self.views[name][0]
        return self.types[name][1]

    def touch(self, name, index, write):
        if index < 0:
            raise Undefined(f"negative index {index} of {name}")
        if index >= LARGEST:
            raise Undefined(f"index {index} of {name} past the largest array")
        self.reach[name] = max(self.reach[name], index)
        key = (name, index)
        for frame in self.frames:
            other = frame.written.get(key)
            if other is not None and other != frame.iteration:
                raise Undefined(f"map iterations share {name}[{index}]")
            if write:
                readers = frame.read.get(key)
                if readers is not None and readers != {frame.iteration}:
                    raise Undefined(f"map iterations share {name}[{index}]")
                frame.written[key] = frame.iteration
            else:
                frame.read.setdefault(key, set()).add(frame.iteration)

    def load(self, name, index):
        base, at = self.resolve(name, index)
        self.touch(base, at, False)
        written = self.arrays[base]
        return written[at] if at in written else self.initial[base](at)

    def store(self, name, index, value):
        base, at = self.resolve(name, index)
        self.touch(base, at, True)
        self.arrays[base][at] = value

    def scalar(self, name):
        if name not in self.values:
            raise Undefined(f"{name} read before it is set")
        for frame in self.frames:
            if name in frame.scalars and name not in frame.scalars_now:
                raise Undefined(f"{name} carries a value between map iterations")
        return self.values[name]

    def set_scalar(self, name, value):
        for frame in self.frames:
            frame.scalars[name] = True
            frame.scalars_now.add(name)
        self.values[name] = value

    # integer texts: Python integers, 64 bits
    def integer(self, e):
        tag = e[0]
        if tag == "c":
            return e[1]
        if tag == "v":
            value = self.scalar(e[1])
            if isinstance(value, (float, np.floating)):
                raise Undefined("float in an integer text")
            return int(value)
        if tag == "neg":
            return self.checked(-self.integer(e[1]))
        a, b = self.integer(e[1]), self.integer(e[2])
        if tag == "+":
            return self.checked(a + b)
        if tag == "-":
            return self.checked(a - b)
        if tag == "*":
            return self.checked(a * b)
        if tag == "idiv":
            return self.checked(trunc_div(a, b))
        if tag == "imod":
            return a - b * trunc_div(a, b)
        if tag == "min":
            return min(a, b)
        if tag == "max":
            return max(a, b)
        raise Undefined(f"{tag} in an integer text")

    @staticmethod
    def checked(value, type_="Int64"):
        if not in_range(value, type_):
            raise Undefined("integer overflow")
        return value

    # assignment values, typed as the builder's rules say
    def value(self, e, target_type):
        if target_type in FLOATS:
            with np.errstate(all="ignore"):
                return self.float_value(e, FLOATS[target_type])
        value, _ = self.int_value(e)
        return value

    def float_value(self, e, ftype):
        tag = e[0]
        if tag == "c":
            return ftype(e[1])
        if tag == "v":
            return ftype(self.scalar(e[1]))
        if tag == "e":
            return ftype(self.load(e[1], self.integer(e[2])))
        if tag == "neg":
            return -self.float_value(e[1], ftype)
        if tag in ("idiv", "imod"):
            return ftype(self.int_value(e)[0])  # integers only: computed as integers, then converted
        a, b = self.float_value(e[1], ftype), self.float_value(e[2], ftype)
        return {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.divide}[tag](a, b).astype(ftype)

    def int_value(self, e):
        """(value, type): the type an operation computes in is the widest of its operands', a constant
        taking its partner's."""
        tag = e[0]
        if tag == "c":
            return e[1], None
        if tag == "v":
            return int(self.scalar(e[1])), self.types[e[1]] if isinstance(self.types[e[1]], str) else "Int64"
        if tag == "e":
            return int(self.load(e[1], self.integer(e[2]))), self.element_type(e[1])
        if tag == "neg":
            value, type_ = self.int_value(e[1])
            return self.checked(-value, type_ or "Int64"), type_
        (a, ta), (b, tb) = self.int_value(e[1]), self.int_value(e[2])
        types = [t for t in (ta, tb) if t]
        type_ = max(types, key=lambda t: INTS[t][0]) if types else None
        if tag == "+":
            result = a + b
        elif tag == "-":
            result = a - b
        elif tag == "*":
            result = a * b
        elif tag in ("/", "idiv"):
            result = trunc_div(a, b)
        elif tag == "imod":
            result = a - b * trunc_div(a, b)
        else:
            raise Undefined(f"{tag} in an integer value")
        if type_ and not INTS[type_][1]:
            if result < 0 or result >= 1 << 63:
                raise Undefined("unsigned value out of the range both readings agree on")
        return self.checked(result, type_ or "Int64"), type_

    def condition(self, c):
        _, op, a, b = c
        if any(x[0] == "v" and self.types.get(x[1]) in FLOATS for x in (a, b)):
            left, right = (self.scalar(x[1]) if x[0] == "v" else float(x[1]) for x in (a, b))
        else:
            left, right = self.integer(a), self.integer(b)
        return {"<": left < right, "<=": left <= right, ">": left > right, ">=": left >= right,
                "==": left == right, "!=": left != right}[op]

    def reads_data(self, e):
        if not isinstance(e, list) or not e:
            return False
        if e[0] == "e" or (e[0] == "v" and e[1] in self.from_data):
            return True
        return any(self.reads_data(x) for x in e[1:])

    def reach_of(self, statements):
        """Records the elements that the statements' accesses would reach on the current values, without
        running them: assignments, and branches the way their index conditions go (both ways on data);
        loops and whiles are not looked into."""
        for s in statements:
            if s[0] == "assign":
                self.reach_of_value(s[1])
                self.reach_of_value(s[2])
            elif s[0] == "if":
                if self.reads_data(s[1]):
                    branches = (s[2], s[3])
                else:
                    try:
                        branches = (s[2] if self.condition(s[1]) else s[3],)
                    except Undefined:
                        branches = ()
                for branch in branches:
                    self.reach_of(branch or [])

    def reach_of_value(self, e):
        if not isinstance(e, list) or not e or e[0] == "c":
            return
        if e[0] == "e":
            try:
                base, at = self.resolve(e[1], self.integer(e[2]))
            except Undefined:
                return  # an index this state cannot compute (a value the branch would set first)
            if 0 <= at < LARGEST:
                self.reach[base] = max(self.reach[base], at)
        for x in e[1:]:
            self.reach_of_value(x)

    def convert(self, value, type_):
        if type_ in FLOATS:
            return FLOATS[type_](value)
        return wrap(int(value), type_)

    # statements
    def run(self, bundle):
        for kernel in bundle["kernels"]:
            if self.body(kernel["body"]) == "break":
                raise Undefined("break outside a while")

    def body(self, statements):
        for s in statements:
            if self.statement(s) == "break":
                return "break"
        return None

    def statement(self, s):
        self.tick()
        tag = s[0]
        if tag == "assign":
            target = s[1]
            if target[0] == "e":
                type_ = self.element_type(target[1])
                self.store(target[1], self.integer(target[2]), self.convert(self.value(s[2], type_), type_))
            else:
                type_ = self.types[target[1]]
                self.set_scalar(target[1], self.convert(self.value(s[2], type_), type_))
                self.from_data.add(target[1])
        elif tag == "sym":
            self.set_scalar(s[1], wrap(self.integer(s[2]), self.types[s[1]]))
            self.from_data.discard(s[1])
        elif tag == "if":
            taken, other = (s[2], s[3]) if self.condition(s[1]) else (s[3], s[2])
            if other and self.reads_data(s[1]):
                self.reach_of(other)
            if taken is not None:
                return self.body(taken)
        elif tag == "loop":
            return self.loop(s)
        elif tag == "while":
            while True:
                self.tick()
                if self.body(s[1]) == "break":
                    break
        elif tag == "break":
            return "break"
        elif tag == "view":
            self.views[s[1]] = (s[2], self.integer(s[3]))
        elif tag == "lib":
            self.library_node(s)
        return None

    def gather(self, view):
        name, shape, strides, offset = view
        flat = offset + sum(np.indices(shape, dtype=np.int64)[d] * strides[d] for d in range(len(shape)))
        flat = np.asarray(flat, dtype=np.int64).reshape(shape)
        ftype = P_DTYPES[self.element_type(name)]
        values = np.array([self.load(name, int(at)) for at in flat.ravel()], dtype=ftype).reshape(shape)
        return values, flat

    def library_node(self, s):
        """NumPy's own operation on the views the node reads, as the README says the node computes it."""
        _, op, element, inputs, output, axes, keepdims = s
        operands = [self.gather(view)[0] for view in inputs]
        with np.errstate(all="ignore"):
            if op in WINDOWS:
                result = WINDOWS[op](*operands, axes)
            elif op in ELEMENTWISE and len(inputs) == 2:
                result = ELEMENTWISE[op](operands[0], operands[1])
            elif op == "matmul":
                result = np.matmul(operands[0], operands[1])
            elif op == "softmax":
                x = operands[0]
                shifted = np.exp(x - np.max(x, axis=tuple(axes), keepdims=True))
                result = shifted / np.sum(shifted, axis=tuple(axes), keepdims=True)
            else:
                result = REDUCTIONS[op](operands[0], axis=tuple(axes), keepdims=bool(keepdims))
        _, flat = self.gather(output)
        result = np.asarray(result, dtype=P_DTYPES[element]).reshape(np.shape(flat))
        for at, value in zip(np.ravel(flat), np.ravel(result)):
            self.store(output[0], int(at), value)

    def loop(self, s):
        _, kind, var, start, end, step, body, _ = s
        first, last, stride = self.integer(start), self.integer(end), self.integer(step)
        if stride == 0:
            raise Undefined("stride 0")
        frame = MapFrame() if kind == "map" else None
        if frame:
            self.frames.append(frame)
        value = first
        while (value < last) if stride > 0 else (value > last):
            self.tick()
            self.values[var] = value
            if frame:
                frame.scalars_now = set()
                frame.iteration = value
            if self.body(body) == "break":
                raise Undefined("break in a loop other than a while")
            value += stride
        if frame:
            self.frames.pop()
            for name in frame.scalars:
                self.values.pop(name, None)  # no defined value after a map
        self.values.pop(var, None)
        return None
