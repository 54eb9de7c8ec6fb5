"""The "cuda" and "rocm" targets' compile road as a front end takes it: a program of two kernels that share
an array, scheduled for the target and given to _compile, becomes a library built by the toolkit's nvcc
and Debian's hipcc and linked against the vendor's run-time library, with the kernels' device code in it.
Nothing here has a GPU or its driver, so the library is not loaded (the kernels' results are checked on the
emulation by the C++ tests). An architecture variable that is no name is refused before anything is built.
The tests that run the device compilers carry "DeviceCompile" in their names (pytest -k "not
DeviceCompile" leaves them out on a machine without the toolkits)."""
import subprocess

import pytest

from vexo import _krel as krel
from krel_testing.statements import add_statement
from test_compile import COMPILER

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
TF = krel.TaskletCode

# target: the kernel files' suffix, the run-time library the link needs, the section of the device code.
TARGETS = {
    "cuda": (".cu", "libcudart.so", ".nv_fatbin"),
    "rocm": (".rocm.cpp", "libamdhip64.so", ".hip_fatbin"),
}


def two_kernels(name):
    """name(n, m, alpha, A, B, C, S): C = alpha*A + B over an n x m nest of maps, then S[i] = the sum of row
    i of C; each nest becomes a kernel, and C passes from the first to the second."""
    b = krel.StructuredKRELBuilder(name)
    for arg, type_ in (("n", INT64), ("m", INT64), ("alpha", DOUBLE), ("A", ARRAY), ("B", ARRAY), ("C", ARRAY),
                       ("S", ARRAY)):
        b.add_container(arg, type_, True)
    for index in ("i", "j", "k", "l"):
        b.add_container(index, INT64)
    at = "i*m + j"
    b.begin_map("i", "0", "n", "1")
    b.begin_map("j", "0", "m", "1")
    add_statement(b, TF.fp_fma, [("alpha", ""), ("A", at), ("B", at)], "C", at)
    b.end_map()
    b.end_map()
    b.begin_map("k", "0", "n", "1")
    add_statement(b, TF.assign, [("0.0", None)], "S", "k", DOUBLE)
    b.begin_for("l", "0", "m", "1")
    add_statement(b, TF.fp_add, [("S", "k"), ("C", "k*m + l")], "S", "k")
    b.end_for()
    b.end_map()
    program = b.move()
    program.validate()
    return program


def readelf(*words):
    return subprocess.run(["readelf", "-W", *words], capture_output=True, text=True, check=True).stdout


@pytest.fixture
def backend(monkeypatch):
    monkeypatch.setenv("VEXO_BACKEND_COMPILER", COMPILER)
    monkeypatch.setenv("VEXO_CUDA_ARCH", "sm_80")
    monkeypatch.delenv("VEXO_ROCM_ARCH", raising=False)


@pytest.mark.parametrize("target", sorted(TARGETS))
def test_DeviceCompile_a_scheduled_program_becomes_a_library_with_its_kernels(backend, tmp_path, capfd, target):
    suffix, runtime, section = TARGETS[target]
    name = f"road_{target}"
    program = two_kernels(name)
    program.schedule(target, "")

    capfd.readouterr()
    library = program._compile(str(tmp_path), target)
    assert library == str(tmp_path / f"lib{name}.so")
    # The device compilers write to the user's standard error: they have nothing to say of our sources.
    said = capfd.readouterr()
    assert "warning" not in said.err + said.out, said.err
    # Each kernel file went through the device compiler.
    kernels = sorted(path.name for path in tmp_path.iterdir() if path.name.endswith(suffix))
    assert len(kernels) == 2, kernels
    for kernel in kernels:
        assert (tmp_path / (kernel[:-len(suffix)] + ".o")).is_file(), kernel

    entry = [line.split()[-1] for line in readelf("--dyn-syms", library).splitlines() if " FUNC " in line
             and " GLOBAL " in line and " UND " not in line]
    assert name in entry
    needed = [line for line in readelf("-d", library).splitlines() if "(NEEDED)" in line]
    assert any(f"[{runtime}." in line for line in needed), needed
    assert f" {section} " in readelf("-S", library)


@pytest.mark.parametrize("variable, target", [("VEXO_CUDA_ARCH", "cuda"), ("VEXO_ROCM_ARCH", "rocm")])
@pytest.mark.parametrize("value", ["", "sm_80 -o /tmp/x", "--help"])
def test_an_architecture_that_is_no_name_is_refused_before_anything_is_built(
        backend, monkeypatch, tmp_path, variable, target, value):
    monkeypatch.setenv(variable, value)
    program = two_kernels(f"refused_{target}")
    program.schedule(target, "")
    with pytest.raises(ValueError) as refused:
        program._compile(str(tmp_path), target)
    assert str(refused.value) == f'{variable} must name one architecture (letters, digits and "_"), not "{value}"'
    assert not [path for path in tmp_path.iterdir() if path.suffix in (".o", ".so")]
