"""Reproducer of a compile-warning found by scripts/fuzz-programs: seed 2004, road built, target cuda.
/tmp/fzk/cuda-warn/seed2004-built-cuda-compile-warning/scratch/36/case/build/fz2004.cpp(19): warning #177-D: variable "_out" was declared but never referenced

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

b = krel.StructuredKRELBuilder('fz2004')
b.add_container('X1', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('Y1', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('Z1', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('n2', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('A2', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('B2', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('D2', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('X2', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('_out', krel.Scalar(krel.PrimitiveType.Int64), False)
b.add_container('p2', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), False)
b.add_container('q2', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), False)
T0 = krel.Tensor(krel.Scalar(krel.PrimitiveType.Float), ['3', '1', '3'], ['3', '3', '1'], '0')
T1 = krel.Tensor(krel.Scalar(krel.PrimitiveType.Float), ['1', '1', '1'], ['1', '1', '1'], '0')
b.add_reduce_op('max', 'X1', T0, 'Z1', T1, [0, 1, 2], True)
b.begin_map('_out', '0', 'n2', '1')
b.end_map()
program = b.move()
program.validate()
program.expand()
program.schedule('cuda', '')
inputs = {
    'A2': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
    'B2': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
    'D2': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
    'X1': np.frombuffer(bytes.fromhex('0000000000000000000080bf0000c03f000080be0000c0bf000000c00000803f000080be'), np.float32).copy(),
    'X2': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
    'Y1': np.frombuffer(bytes.fromhex(''), np.float32).copy(),
    'Z1': np.frombuffer(bytes.fromhex('0000403f'), np.float32).copy(),
}
expected = {
    'A2': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
    'B2': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
    'D2': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
    'X1': np.frombuffer(bytes.fromhex('0000000000000000000080bf0000c03f000080be0000c0bf000000c00000803f000080be'), np.float32).copy(),
    'X2': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
    'Y1': np.frombuffer(bytes.fromhex(''), np.float32).copy(),
    'Z1': np.frombuffer(bytes.fromhex('0000c03f'), np.float32).copy(),
}
layout = {'A2': 'shared', 'B2': 'after', 'D2': 'after', 'X1': 'shared', 'X2': 'before', 'Y1': 'shared', 'Z1': 'shared'}
scalars = {'n2': 0}
types = {'X1': 'Float', 'Y1': 'Float', 'Z1': 'Float', 'A2': 'Double', 'B2': 'Double', 'X2': 'Double', 'D2': 'Double'}
order = ['X1', 'Y1', 'Z1', 'n2', 'A2', 'B2', 'D2', 'X2']
sys.exit(check(program, 'cuda', inputs, expected, layout, scalars, types, order, [None], 1))
