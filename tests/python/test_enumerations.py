import pickle

import pytest

from vexo import _krel as krel

TASKLET_CODES = (
    "assign fp_neg fp_add fp_sub fp_mul fp_div fp_rem fp_fma fp_oeq fp_one fp_oge fp_ogt fp_ole "
    "fp_olt fp_ord fp_ueq fp_une fp_ugt fp_uge fp_ult fp_ule fp_uno int_add int_sub int_mul "
    "int_sdiv int_srem int_udiv int_urem int_and int_or int_xor int_shl int_ashr int_lshr int_smin "
    "int_smax int_scmp int_umin int_umax int_ucmp int_eq int_ne int_sge int_sgt int_sle int_slt "
    "int_uge int_ugt int_ule int_ult int_abs"
).split()

CMATH_FUNCTIONS = (
    "sin cos tan asin acos atan atan2 sinh cosh tanh asinh acosh atanh exp exp2 exp10 expm1 log log10 "
    "log2 log1p pow sqrt cbrt hypot erf erfc tgamma lgamma fabs ceil floor trunc round lround llround "
    "roundeven nearbyint rint lrint llrint fmod remainder frexp ldexp modf scalbn scalbln ilogb logb "
    "nextafter nexttoward copysign fmax fmin fdim fma"
).split()

# name, members in registration order, whether a member equals a plain integer, integer range
ENUMERATIONS = [
    ("ScheduleTypeCategory",
     [("Offloader", 0), ("Parallelizer", 1), ("Vectorizer", 2), ("None_", 3)],
     False, (-2**31, 2**31 - 1)),
    ("TargetLevel",
     [("X_GRID", 0), ("Y_GRID", 1), ("Z_GRID", 2), ("X_BLOCK", 3), ("Y_BLOCK", 4), ("Z_BLOCK", 5),
      ("WARP", 6)],
     False, (-2**31, 2**31 - 1)),
    ("ReduceStrategy", [("Register", 0), ("Shared", 1), ("Global", 2)], False, (-2**31, 2**31 - 1)),
    ("DataTransferDirection", [("D2H", -1), ("NONE", 0), ("H2D", 1)], False, (-128, 127)),
    ("BufferLifecycle", [("FREE", -1), ("NO_CHANGE", 0), ("ALLOC", 1)], False, (-128, 127)),
    ("TaskletCode", [(name, value) for value, name in enumerate(TASKLET_CODES)], True,
     (0, 2**32 - 1)),
    ("CMathFunction", [(name, value) for value, name in enumerate(CMATH_FUNCTIONS)], False,
     (-2**31, 2**31 - 1)),
    ("PrimitiveType",
     [(name, value) for value, name in enumerate(
         "Void Bool Int8 Int16 Int32 Int64 Int128 UInt8 UInt16 UInt32 UInt64 UInt128 Half BFloat "
         "Float Double X86_FP80 FP128 PPC_FP128".split())],
     True, (0, 2**32 - 1)),
]

IDS = [row[0] for row in ENUMERATIONS]


@pytest.mark.parametrize("name, members, with_integers, limits", ENUMERATIONS, ids=IDS)
def test_members_values_and_exports(name, members, with_integers, limits):
    enumeration = getattr(krel, name)
    assert list(enumeration.__members__.items()) == [
        (member, getattr(enumeration, member)) for member, _ in members]
    for member, value in members:
        item = getattr(enumeration, member)
        assert getattr(krel, member) is item
        assert item.value == value and int(item) == value and item.__index__() == value
        assert item.name == member
        assert str(item) == f"{name}.{member}"
        assert repr(item) == f"<{name}.{member}: {value}>"
        assert hash(item) == hash(value)  # Python turns a hash of -1 into -2
        assert enumeration(value) == item
    assert enumeration.__doc__.startswith("Members:")


@pytest.mark.parametrize("name, members, with_integers, limits", ENUMERATIONS, ids=IDS)
def test_equality(name, members, with_integers, limits):
    enumeration = getattr(krel, name)
    first_name, first_value = members[0]
    first = getattr(enumeration, first_name)
    other = getattr(enumeration, members[1][0])
    assert first == enumeration(first_value) and not (first != enumeration(first_value))
    assert first != other and not (first == other)
    assert (first == first_value) is with_integers
    assert (first != first_value) is not with_integers
    assert first != None  # noqa: E711
    assert first != str(first)
    with pytest.raises(TypeError):
        first < other  # no ordering


def test_members_of_different_enumerations_never_compare_equal():
    assert krel.NONE != krel.NO_CHANGE and not (krel.NONE == krel.NO_CHANGE)
    assert krel.assign != krel.Void and krel.Void != krel.assign
    assert krel.Offloader != krel.X_GRID
    # The direction NONE and the schedule category None_ live side by side.
    assert krel.NONE is krel.DataTransferDirection.NONE
    assert krel.None_ is krel.ScheduleTypeCategory.None_


@pytest.mark.parametrize("name, members, with_integers, limits", ENUMERATIONS, ids=IDS)
def test_integers_outside_the_underlying_type_are_refused(name, members, with_integers, limits):
    enumeration = getattr(krel, name)
    low, high = limits
    assert enumeration(low).value == low and enumeration(high).value == high
    for value in (low - 1, high + 1, 1.0, "1", None):
        with pytest.raises(TypeError):
            enumeration(value)


@pytest.mark.parametrize("name, members, with_integers, limits", ENUMERATIONS, ids=IDS)
def test_values_without_a_member(name, members, with_integers, limits):
    enumeration = getattr(krel, name)
    unnamed = max(value for _, value in members) + 1
    item = enumeration(unnamed)
    assert item.name == "???"
    assert repr(item) == f"<{name}.???: {unnamed}>"


@pytest.mark.parametrize("name, members, with_integers, limits", ENUMERATIONS, ids=IDS)
def test_pickling_by_value(name, members, with_integers, limits):
    enumeration = getattr(krel, name)
    for member, value in members:
        item = getattr(enumeration, member)
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            copy = pickle.loads(pickle.dumps(item, protocol))
            assert type(copy) is enumeration and copy == item and copy.value == value
    state = enumeration(members[0][1]).__getstate__()
    assert state == members[0][1]


def test_selected_values():
    assert len(krel.TaskletCode.__members__) == 52
    assert (krel.fp_fma.value, krel.int_add.value, krel.int_ucmp.value, krel.int_abs.value) == (
        7, 22, 40, 51)
    assert krel.int_abs == 51 and krel.TaskletCode(51) == krel.int_abs
    assert krel.TaskletCode(51).name == "int_abs"
    assert len(krel.CMathFunction.__members__) == 57
    assert (krel.fma.value, krel.exp10.value, krel.atan2.value, krel.lround.value) == (56, 15, 6, 34)
    assert krel.fabs != 29 and int(krel.fabs) == 29 and krel.CMathFunction(29) == krel.fabs
    assert krel.D2H.value == -1 and int(krel.FREE) == -1
    assert krel.DataTransferDirection(-1) == krel.D2H
    assert krel.WARP.value == 6
    assert krel.Offloader != 0 and int(krel.Offloader) == 0
    assert repr(krel.Shared) == "<ReduceStrategy.Shared: 1>" and str(krel.Shared) == "ReduceStrategy.Shared"
    assert repr(krel.TargetLevel(42)) == "<TargetLevel.???: 42>"
