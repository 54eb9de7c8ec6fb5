"""Reproducer of a wrong found by scripts/fuzz-programs: seed 5, road normalize, target sequential.
run 1: D0 (Float): 1 of 2 elements wrong: [0] -3.25 expected, 1.75 found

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

b = krel.StructuredKRELBuilder('fz5')
b.add_container('n0', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('A0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('B0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('D0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('X0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('i', krel.Scalar(krel.PrimitiveType.Int64), False)
b.add_container('p0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), False)
b.add_container('q0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), False)
blk = b.add_block()
b.add_reference_memlet(blk, b.add_access(blk, 'A0'), b.add_access(blk, 'q0'), '1')
blk = b.add_block()
b.add_reference_memlet(blk, b.add_access(blk, 'q0'), b.add_access(blk, 'p0'), '2')
b.begin_map('i', '0', 'n0', '1')
b.add_assignment('p0(i)', '(B0(i) + B0(i))')
b.end_map()
b.begin_map('i', '0', 'n0', '1')
b.add_assignment('D0(i)', '(A0(((n0 + 2) - i)) + B0(i))')
b.end_map()
program = b.move()
program.validate()
program.normalize()
inputs = {
    'A0': np.frombuffer(bytes.fromhex('0000803f000040400000003f0000c0bf00000040'), np.float32).copy(),
    'B0': np.frombuffer(bytes.fromhex('000080be0000c0bf'), np.float32).copy(),
    'D0': np.frombuffer(bytes.fromhex('000000bf000000bf'), np.float32).copy(),
    'X0': np.frombuffer(bytes.fromhex(''), np.float32).copy(),
}
expected = {
    'A0': np.frombuffer(bytes.fromhex('0000803f000040400000003f000000bf000040c0'), np.float32).copy(),
    'B0': np.frombuffer(bytes.fromhex('000080be0000c0bf'), np.float32).copy(),
    'D0': np.frombuffer(bytes.fromhex('000050c0000000c0'), np.float32).copy(),
    'X0': np.frombuffer(bytes.fromhex(''), np.float32).copy(),
}
layout = {'A0': 'after', 'B0': 'before', 'D0': 'shared', 'X0': 'after'}
scalars = {'n0': 2}
types = {'A0': 'Float', 'B0': 'Float', 'X0': 'Float', 'D0': 'Float'}
order = ['n0', 'A0', 'B0', 'D0', 'X0']
sys.exit(check(program, 'sequential', inputs, expected, layout, scalars, types, order, [None], 1))
