"""A library made by `StructuredKREL._compile`, loaded into this process, and its entry function called
with NumPy arrays and Python numbers.

The entry function has C linkage and the program's name; its parameters are the program's arguments in
the order they were declared, each with the C type of its container: a scalar by value, a pointer to
scalars as the address of the first element of a contiguous array of that element type, a reference to a
scalar (a scalar that a cut-out writes for its caller) as the address of a one-element array, a pointer
to arrays of scalars as the address of the first element of the C-ordered array of those scalars. The signature
is read from the program, so every call is checked against it before anything runs: a wrong count, a
wrong dtype or a strided array would otherwise be a silent wrong result or a crash."""

import contextlib
import ctypes
import os

import _ctypes
import numpy as np

from vexo import _krel as krel

# Primitive type name: (C type, NumPy dtype).
SCALARS = {
    "Bool": (ctypes.c_bool, np.bool_),
    "Int8": (ctypes.c_int8, np.int8),
    "Int16": (ctypes.c_int16, np.int16),
    "Int32": (ctypes.c_int32, np.int32),
    "Int64": (ctypes.c_int64, np.int64),
    "UInt8": (ctypes.c_uint8, np.uint8),
    "UInt16": (ctypes.c_uint16, np.uint16),
    "UInt32": (ctypes.c_uint32, np.uint32),
    "UInt64": (ctypes.c_uint64, np.uint64),
    "Float": (ctypes.c_float, np.float32),
    "Double": (ctypes.c_double, np.float64),
}


def scalar_of(type_, what):
    name = type_.primitive_type.name
    if name not in SCALARS:
        raise TypeError(f"{what}: no C type for {type_!r}")
    return SCALARS[name]


def is_reference(type_):
    """References have no Python class of their own: they come as the base class, named by their text."""
    return type(type_) is krel.Type and repr(type_).startswith("Reference(Scalar(")


class Parameter:
    """One argument of the entry function: a scalar, or a pointer to scalars (or a reference to one)
    taking an array."""

    def __init__(self, name, type_):
        self.name = name
        self.is_reference = is_reference(type_)
        self.is_array = isinstance(type_, krel.Pointer) or self.is_reference
        if self.is_reference:
            element = type_
        else:
            element = type_.pointee_type if self.is_array else type_
            # A pointer to rows (Pointer(Array(Double, "m")), A[i][j]) takes the C-ordered array of its
            # scalars.
            while self.is_array and isinstance(element, krel.Array):
                element = element.element_type
            if self.is_array and not isinstance(element, krel.Scalar):
                raise TypeError(f"argument {name}: only pointers to scalars or to arrays of them take arrays, "
                                f"not {type_!r}")
        self.ctype, self.dtype = scalar_of(element, f"argument {name}")

    def convert(self, value):
        if not self.is_array:
            return self.ctype(value)
        if not isinstance(value, np.ndarray):
            raise TypeError(f"argument {self.name}: expects a NumPy array of {np.dtype(self.dtype)}, "
                            f"not {type(value).__name__}")
        if value.dtype != self.dtype:
            raise TypeError(f"argument {self.name}: expects dtype {np.dtype(self.dtype)}, not {value.dtype}")
        if not value.flags.c_contiguous:
            raise ValueError(f"argument {self.name}: the array must be C-contiguous")
        if self.is_reference and value.size != 1:
            raise ValueError(f"argument {self.name}: a reference takes an array of one element, not {value.size}")
        return ctypes.c_void_p(value.ctypes.data)


class Entry:
    """The entry function of a program in a loaded library; calling it checks and converts the
    arguments and returns the result as a Python number (None for a Void return type)."""

    def __init__(self, function, program):
        self.name = program.name
        self.parameters = [Parameter(name, program.type(name)) for name in program.arguments]
        returned = program.return_type
        self.void = returned.primitive_type.name == "Void" and not isinstance(returned, krel.Pointer)
        if not self.void and isinstance(returned, krel.Pointer):
            raise TypeError(f"{self.name}: a pointer result has no NumPy form")
        function.restype = None if self.void else scalar_of(returned, f"{self.name}: return type")[0]
        function.argtypes = [ctypes.c_void_p if p.is_array else p.ctype for p in self.parameters]
        self.function = function

    def __call__(self, *args):
        if len(args) != len(self.parameters):
            raise TypeError(f"{self.name} takes {len(self.parameters)} arguments "
                            f"({', '.join(p.name for p in self.parameters)}), not {len(args)}")
        # The arrays stay referenced by args for the whole call.
        return self.function(*[p.convert(value) for p, value in zip(self.parameters, args)])


class LoadedLibrary:
    """Loaded until close() or the end of a with-block. The entry functions must not be called after."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self.library = ctypes.CDLL(self.path, mode=os.RTLD_NOW | os.RTLD_LOCAL)

    def entry(self, program):
        return Entry(getattr(self.library, program.name), program)

    def function(self, name, argtypes, restype=None):
        """The function of that name with the C signature the caller states, for a library whose program
        is not at hand (a driver in a process of its own). The signature is the caller's promise."""
        function = getattr(self.library, name)
        function.argtypes = argtypes
        function.restype = restype
        return function

    def close(self):
        if self.library is None:
            return
        # An OpenMP run-time keeps worker threads that would run code of the unloaded library: they
        # are ended first.
        try:
            pause = self.library.omp_pause_resource_all
        except AttributeError:
            pause = None
        if pause is not None:
            pause.argtypes = [ctypes.c_int]
            pause.restype = ctypes.c_int
            omp_pause_hard = 2
            pause(omp_pause_hard)
        _ctypes.dlclose(self.library._handle)
        self.library = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@contextlib.contextmanager
def compiled(program, folder, target):
    """The program compiled for the target into the folder and loaded, closed on leaving; while it compiles,
    VEXO_BACKEND_COMPILER defaults to clang++-22 (Debian 12 has no clang 21)."""
    saved = os.environ.get("VEXO_BACKEND_COMPILER")
    os.environ.setdefault("VEXO_BACKEND_COMPILER", "clang++-22")
    try:
        library = LoadedLibrary(program._compile(str(folder), target))
    finally:
        if saved is None:
            del os.environ["VEXO_BACKEND_COMPILER"]
    try:
        yield library
    finally:
        library.close()
