"""Reproducer of a compile-warning found by scripts/fuzz-programs: seed 701, road built, target cuda.
fz701.cpp(31): warning #177-D: variable "_in" was declared but never referenced

Run with the module on PYTHONPATH; exits 1 (or dies by the signal) while the failure is there, 0 once
it is mended. It uses the repository's tests/support and tools/progfuzz (compile and load)."""
import os, sys
from pathlib import Path
import numpy as np
from vexo import _krel as krel
# The tree this lies in (tools/progfuzz/known/<tag>/), else the tree it was found with.
HERE = Path(__file__).resolve()
ROOTS = [p for p in HERE.parents if (p / 'tools' / 'progfuzz').is_dir()] or [Path('/work/main')]
sys.path[:0] = [os.environ.get('KREL_TESTS_SUPPORT', str(ROOTS[0] / 'tests' / 'support')), str(ROOTS[0] / 'tools')]
from progfuzz.reduce import check

b = krel.StructuredKRELBuilder('fz701')
b.add_container('X3', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('Y3', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('Z3', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('n4', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('A4', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('B4', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('_in', krel.Scalar(krel.PrimitiveType.Int64), False)
b.add_container('t4', krel.Scalar(krel.PrimitiveType.Float), False)
T0 = krel.Tensor(krel.Scalar(krel.PrimitiveType.Double), ['1', '3', '3'], ['9', '3', '1'], '0')
T1 = krel.Tensor(krel.Scalar(krel.PrimitiveType.Double), ['3', '1', '2'], ['2', '2', '1'], '0')
T2 = krel.Tensor(krel.Scalar(krel.PrimitiveType.Double), ['1', '3', '2'], ['6', '2', '1'], '0')
b.add_conv('X3', T0, 'Y3', T1, 'Z3', T2, ['1', '3', '3'], ['2'], ['2'], ['1', '1'], ['1'], '3', '3')
b.begin_map('_in', '0', 'n4', '1')
b.end_map()
program = b.move()
program.validate()
program.expand()
program.schedule('cuda', '')
inputs = {
    'A4': np.frombuffer(bytes.fromhex(''), np.float32).copy(),
    'B4': np.frombuffer(bytes.fromhex(''), np.float32).copy(),
    'X3': np.frombuffer(bytes.fromhex('00000000000000c000000000000000400000000000000000000000000000e03f00000000000000c00000000000000040000000000000d0bf000000000000d0bf000000000000f0bf'), np.float64).copy(),
    'Y3': np.frombuffer(bytes.fromhex('000000000000e0bf000000000000e03f0000000000000840000000000000f0bf000000000000d0bf0000000000000840'), np.float64).copy(),
    'Z3': np.frombuffer(bytes.fromhex('0000000000000040000000000000f0bf00000000000000c0000000000000f83f000000000000f0bf000000000000f03f'), np.float64).copy(),
}
expected = {
    'A4': np.frombuffer(bytes.fromhex(''), np.float32).copy(),
    'B4': np.frombuffer(bytes.fromhex(''), np.float32).copy(),
    'X3': np.frombuffer(bytes.fromhex('00000000000000c000000000000000400000000000000000000000000000e03f00000000000000c00000000000000040000000000000d0bf000000000000d0bf000000000000f0bf'), np.float64).copy(),
    'Y3': np.frombuffer(bytes.fromhex('000000000000e0bf000000000000e03f0000000000000840000000000000f0bf000000000000d0bf0000000000000840'), np.float64).copy(),
    'Z3': np.frombuffer(bytes.fromhex('000000000000f0bf000000000000f0bf000000000000e0bf00000000000020c0000000000000e8bf00000000008007c0'), np.float64).copy(),
}
layout = {'A4': 'after', 'B4': 'shared', 'X3': 'shared', 'Y3': 'shared', 'Z3': 'before'}
scalars = {'n4': 0}
types = {'X3': 'Double', 'Y3': 'Double', 'Z3': 'Double', 'A4': 'Float', 'B4': 'Float'}
order = ['X3', 'Y3', 'Z3', 'n4', 'A4', 'B4']
sys.exit(check(program, 'cuda', inputs, expected, layout, scalars, types, order, [None], 1))
