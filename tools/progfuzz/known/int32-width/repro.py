"""Reproducer of a wrong found by scripts/fuzz-programs: seed 3, road simplify, target sequential.
run 1: R0 (Int64): 1 of 1 elements wrong: [0] 1 expected, 4 found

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

b = krel.StructuredKRELBuilder('fz3')
b.add_container('w0', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('R0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Int64)), True)
b.add_container('s0', krel.Scalar(krel.PrimitiveType.Int32), False)
b.add_assignments('s0', '(w0 + 3)')
b.begin_if('s0 != (w0 + 3)')
b.add_assignment('R0(0)', '1')
b.end_if()
program = b.move()
program.validate()
program.simplify()
inputs = {
    'R0': np.frombuffer(bytes.fromhex('0400000000000000'), np.int64).copy(),
}
expected = {
    'R0': np.frombuffer(bytes.fromhex('0100000000000000'), np.int64).copy(),
}
layout = {'R0': 'before'}
scalars = {'w0': 2147483645}
types = {'R0': 'Int64'}
order = ['w0', 'R0']
sys.exit(check(program, 'sequential', inputs, expected, layout, scalars, types, order, [None], 1))
