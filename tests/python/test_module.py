import importlib


def test_module_loads_with_its_docstring():
    krel = importlib.import_module("vexo._krel")
    assert krel.__doc__ == (
        "A JIT compiler for Numpy-based Python programs targeting various hardware backends."
    )


def test_module_file_sits_in_the_package_folder():
    krel = importlib.import_module("vexo._krel")
    assert krel.__file__.endswith("vexo/_krel.cpython-311-x86_64-linux-gnu.so")
