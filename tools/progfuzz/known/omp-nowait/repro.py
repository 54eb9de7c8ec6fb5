"""Reproducer of a wrong found by scripts/fuzz-programs: seed 1, road built, target openmp.
threads=2 run 1: D0 (Double): 1 of 2 elements wrong: [0] 8.5 expected, 1.0 found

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

b = krel.StructuredKRELBuilder('fz1')
b.add_container('n0', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('A0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('B0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('D0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('X0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('i', krel.Scalar(krel.PrimitiveType.Int64), False)
b.add_container('p0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), False)
blk = b.add_block()
b.add_reference_memlet(blk, b.add_access(blk, 'A0'), b.add_access(blk, 'p0'), '1')
b.begin_map('i', '0', 'n0', '1')
b.add_assignment('p0(i)', '(B0(i) * B0(i))')
b.end_map()
b.begin_map('i', '0', 'n0', '1')
b.add_assignment('D0(i)', '(A0(((n0 + 0) - i)) + B0(i))')
b.end_map()
program = b.move()
program.validate()
program.schedule('openmp', '')
inputs = {
    'A0': np.frombuffer(bytes.fromhex('000000000000e03f000000000000f0bf000000000000f83f'), np.float64).copy(),
    'B0': np.frombuffer(bytes.fromhex('000000000000e0bf0000000000000840'), np.float64).copy(),
    'D0': np.frombuffer(bytes.fromhex('000000000000e83f000000000000e03f'), np.float64).copy(),
    'X0': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
}
expected = {
    'A0': np.frombuffer(bytes.fromhex('000000000000e03f000000000000d03f0000000000002240'), np.float64).copy(),
    'B0': np.frombuffer(bytes.fromhex('000000000000e0bf0000000000000840'), np.float64).copy(),
    'D0': np.frombuffer(bytes.fromhex('00000000000021400000000000000a40'), np.float64).copy(),
    'X0': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
}
layout = {'A0': 'shared', 'B0': 'after', 'D0': 'before', 'X0': 'shared'}
scalars = {'n0': 2}
types = {'A0': 'Double', 'B0': 'Double', 'X0': 'Double', 'D0': 'Double'}
order = ['n0', 'A0', 'B0', 'D0', 'X0']
sys.exit(check(program, 'openmp', inputs, expected, layout, scalars, types, order, [1, 2, 4, 7], 3))
