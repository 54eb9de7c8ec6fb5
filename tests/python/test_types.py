import gc
import weakref

import numpy as np
import pytest

from vexo import _krel as krel


def floats(shape, strides=None, offset=None):
    element = krel.Scalar(krel.Float)
    if strides is None:
        return krel.Tensor(element, [str(n) for n in shape])
    if offset is None:
        return krel.Tensor(element, [str(n) for n in shape], [str(s) for s in strides])
    return krel.Tensor(element, [str(n) for n in shape], [str(s) for s in strides], str(offset))


def layout_of(array):
    """Shape, strides and offset of a NumPy view, in elements of its base buffer."""
    base = array.base if array.base is not None else array
    start = array.__array_interface__["data"][0] - base.__array_interface__["data"][0]
    size = array.itemsize
    return list(array.shape), [s // size for s in array.strides], start // size


def layout_of_tensor(tensor):
    return ([int(n) for n in tensor.shape], [int(s) for s in tensor.strides], int(tensor.offset))


# ---- PrimitiveType and StorageType ------------------------------------------------------------------

def test_primitive_type_values_and_module_attributes():
    names = ["Void", "Bool", "Int8", "Int16", "Int32", "Int64", "Int128", "UInt8", "UInt16",
             "UInt32", "UInt64", "UInt128", "Half", "BFloat", "Float", "Double", "X86_FP80",
             "FP128", "PPC_FP128"]
    assert list(krel.PrimitiveType.__members__) == names
    for value, name in enumerate(names):
        member = getattr(krel.PrimitiveType, name)
        assert member.value == value
        assert getattr(krel, name) is member
    # The numbered vocabulary compares with plain integers, not with other enumerations.
    assert krel.Int32 == 4 and krel.Int32 != 5
    assert krel.Int32 != krel.PrimitiveType.Int64
    assert krel.Void != krel.Offloader and krel.Void != None  # noqa: E711
    assert krel.PrimitiveType(99).name == "???"


def test_storage_types():
    assert repr(krel.StorageType("x")) == "<StorageType value='x'>"
    assert krel.StorageType("").value == ""
    assert krel.StorageType("CPU_Heap", "8*N").value == "CPU_Heap"
    factories = ["CPU_Stack", "CPU_Heap", "NV_Generic", "NV_Global", "NV_Shared", "NV_Constant",
                 "NV_Symbol", "AMD_Generic"]
    for name in factories:
        assert getattr(krel.StorageType, name)().value == name
    first, second = krel.StorageType.NV_Shared(), krel.StorageType.NV_Shared()
    assert first is not second and first != second
    with pytest.raises(RuntimeError):
        krel.StorageType("CPU_Heap", "8 +")


# ---- Type classes -----------------------------------------------------------------------------------

def test_type_texts_and_primitive_types():
    int32 = krel.Scalar(krel.Int32)
    cases = [
        (krel.Scalar(krel.Float), "Scalar(Float)", krel.Float),
        (krel.Array(int32, "N"), "Array(Scalar(Int32))", krel.Int32),
        (krel.Array(krel.Array(int32, "4"), "N"), "Array(Array(Scalar(Int32)))", krel.Int32),
        (krel.Pointer(), "Pointer()", krel.Void),
        (krel.Pointer(krel.Scalar(krel.Double)), "Pointer(Scalar(Double))", krel.Double),
        (krel.Pointer(int32, krel.StorageType.NV_Global()), "Pointer(Scalar(Int32))", krel.Int32),
        (krel.Structure("point"), "Structure(point)", krel.Void),
        (floats(["N", 4]), "Tensor(Scalar(Float), TLayout(shape=[N,4,], strides=[4,1,]))", krel.Float),
    ]
    for type_, text, primitive in cases:
        assert type_.print() == text
        assert repr(type_) == text and str(type_) == text
        assert type_.primitive_type == primitive
        assert isinstance(type_, krel.Type)


def test_types_have_no_equality_and_type_is_abstract():
    assert krel.Scalar(krel.Int32) != krel.Scalar(krel.Int32)
    with pytest.raises(TypeError, match="No constructor defined!"):
        krel.Type()


def test_scalar_of_an_unnamed_primitive_type_cannot_print():
    scalar = krel.Scalar(krel.PrimitiveType(40))
    with pytest.raises(ValueError, match="^Invalid primitive type$"):
        repr(scalar)
    with pytest.raises(ValueError, match="^Invalid primitive type$"):
        krel.Array(scalar, "2").print()


def test_array_and_pointer_parts():
    array = krel.Array(krel.Scalar(krel.Int32), "N")
    assert array.num_elements == "N"
    assert type(array.element_type) is krel.Scalar
    assert krel.Array(krel.Pointer(), "2").element_type.__class__ is krel.Pointer
    pointer = krel.Pointer(krel.Structure("s"))
    assert pointer.has_pointee_type() and type(pointer.pointee_type) is krel.Structure
    assert pointer.pointee_type.name == "s"
    opaque = krel.Pointer()
    assert not opaque.has_pointee_type()
    with pytest.raises(RuntimeError, match="^bad optional access$"):
        opaque.pointee_type


def test_constructors_copy_their_arguments():
    element = krel.Scalar(krel.Int32)
    array = krel.Array(element, "4")
    assert array.element_type is not element
    del element
    gc.collect()
    assert array.print() == "Array(Scalar(Int32))"


@pytest.mark.parametrize("make_owner, part", [
    (lambda: krel.Array(krel.Pointer(krel.Scalar(krel.Int8)), "N"), "element_type"),
    (lambda: krel.Pointer(krel.Array(krel.Scalar(krel.Int8), "N")), "pointee_type"),
    (lambda: floats([2, 3]), "element_type"),
])
def test_parts_keep_their_owner_alive(make_owner, part):
    owner = make_owner()
    alive = weakref.ref(owner)
    view = getattr(owner, part)
    assert getattr(owner, part) is view  # the same sub-object gives the same Python object
    text = view.print()
    del owner
    gc.collect()
    assert alive() is not None
    assert view.print() == text
    del view
    gc.collect()
    assert alive() is None


def test_wrong_argument_types_are_type_errors():
    calls = [
        lambda: krel.Scalar(4),
        lambda: krel.Scalar(None),
        lambda: krel.Array(krel.Scalar(krel.Int32), 4),
        lambda: krel.Array(None, "4"),
        lambda: krel.Tensor(krel.Pointer(), ["4"]),
        lambda: krel.Tensor(krel.Scalar(krel.Float), "4"),
        lambda: floats([4]).newaxis(-1),
        lambda: floats([4]).flip(0.0),
        lambda: krel.Pointer(krel.Scalar(krel.Int8), "CPU_Heap"),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()


def test_bad_expression_strings_are_refused_in_argument_order():
    with pytest.raises(RuntimeError):
        krel.Array(krel.Scalar(krel.Int32), "N +")
    with pytest.raises(RuntimeError):
        floats(["N", ")"])
    assert krel.Array(krel.Scalar(krel.Int32), "true").num_elements == "1"


# ---- Tensor -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [[5], [2, 3], [2, 3, 4], [1, 7, 1, 2], [3, 1]])
def test_row_major_strides_match_numpy(shape):
    tensor = floats(shape)
    assert layout_of_tensor(tensor) == layout_of(np.empty(shape, dtype=np.float32))
    assert tensor.is_contiguous()
    assert int(tensor.total_elements()) == int(np.prod(shape))
    # An empty stride list means the same row-major strides.
    assert floats(shape, []).strides == tensor.strides


def test_symbolic_tensor_layout():
    tensor = floats(["N", 4])
    assert tensor.shape == ["N", "4"]
    assert tensor.strides == ["4", "1"]
    assert tensor.offset == "0"
    assert tensor.total_elements() == "4*N"
    assert "N" in tensor.total_size()
    assert type(tensor.element_type) is krel.Scalar
    assert tensor.element_type.primitive_type == krel.Float


def test_strides_and_shape_of_different_lengths_are_refused():
    with pytest.raises(ValueError):
        floats([2, 3], [1])
    with pytest.raises(ValueError):
        floats([2], [3, 1], 0)


@pytest.mark.parametrize("shape, view, numpy_view", [
    ([3, 4], lambda t: t.newaxis(0), lambda a: a[np.newaxis]),
    ([3, 4], lambda t: t.newaxis(1), lambda a: a[:, np.newaxis]),
    ([3, 4], lambda t: t.unsqueeze(2), lambda a: a[:, :, np.newaxis]),
    ([3, 4], lambda t: t.flip(0), lambda a: np.flip(a, 0)),
    ([3, 4], lambda t: t.flip(1), lambda a: np.flip(a, 1)),
    ([3, 1, 4], lambda t: t.squeeze(1), lambda a: np.squeeze(a, 1)),
    ([1, 3, 1, 4, 1], lambda t: t.squeeze(), lambda a: np.squeeze(a)),
    ([3, 4], lambda t: t.reshape(["2", "6"]), lambda a: a.reshape(2, 6)),
    ([3, 4], lambda t: t.reshape(["12"]), lambda a: a.reshape(12)),
])
def test_views_match_numpy(shape, view, numpy_view):
    tensor = floats(shape)
    result = view(tensor)
    assert layout_of_tensor(result) == layout_of(numpy_view(np.empty(shape, dtype=np.float32)))
    # The receiver is unchanged.
    assert layout_of_tensor(tensor) == layout_of(np.empty(shape, dtype=np.float32))


def test_views_of_views_match_numpy():
    base = np.empty((3, 4, 5), dtype=np.float32)
    tensor = floats([3, 4, 5]).flip(2).flip(0).newaxis(1).squeeze(1).flip(1)
    assert layout_of_tensor(tensor) == layout_of(np.flip(np.flip(np.flip(base, 2), 0), 1))
    assert not tensor.is_contiguous()


def test_symbolic_views():
    n = floats(["N"])
    axis = n.newaxis(0)
    assert axis.shape == ["1", "N"] and axis.strides == ["0", "1"]
    assert not axis.is_contiguous()
    flipped = n.flip(0)
    assert flipped.strides == ["-1"] and flipped.offset == "-1 + N"
    assert floats([1, "N", 1]).squeeze().shape == ["N"]
    assert floats([1, "N", 1]).squeeze().strides == ["1"]
    reshaped = floats(["N", 4]).reshape(["2", "2*N"])
    assert reshaped.shape == ["2", "2*N"] and reshaped.strides == ["2*N", "1"]


def test_tensor_without_axes():
    scalar = floats([])
    assert scalar.shape == [] and scalar.strides == []
    assert scalar.total_elements() == "1"
    assert scalar.is_contiguous()
    assert scalar.squeeze().shape == []
    assert scalar.newaxis(0).shape == ["1"] and scalar.newaxis(0).strides == ["0"]


@pytest.mark.parametrize("call, exception, message", [
    (lambda: floats([]).flip(0), IndexError, "axis out of range for flip"),
    (lambda: floats([2, 3]).newaxis(3), IndexError, "axis out of range for newaxis"),
    (lambda: floats([2, 3]).unsqueeze(3), IndexError, "axis out of range for newaxis"),
    (lambda: floats([2]).squeeze(1), IndexError, "axis out of range for squeeze"),
    (lambda: floats(["N"]).squeeze(0), ValueError, "cannot squeeze axis with symbolic size"),
    (lambda: floats([2]).squeeze(0), ValueError, "cannot squeeze axis with size != 1"),
    (lambda: floats(["N", 4]).reshape(["N"]), ValueError,
     "total number of elements must match for reshape"),
])
def test_view_errors(call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    assert str(raised.value) == message
