"""Reproducer of a crash found by scripts/fuzz-programs: seed 1, road built, target sequential.
SIGSEGV in run threads=None repeat=0: 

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
b.add_container('n2', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('A2', krel.Pointer(krel.Scalar(krel.PrimitiveType.Int64)), True)
b.add_container('_in1', krel.Scalar(krel.PrimitiveType.Int64), False)
b.add_assignments('_in1', '2')
b.add_assignment('A2(_in1)', '(n2 + _in1)')
program = b.move()
program.validate()
inputs = {
    'A2': np.frombuffer(bytes.fromhex('0500000000000000f9fffffffffffffffdffffffffffffff'), np.int64).copy(),
}
expected = {
    'A2': np.frombuffer(bytes.fromhex('0500000000000000f9ffffffffffffff0500000000000000'), np.int64).copy(),
}
layout = {'A2': 'shared'}
scalars = {'n2': 3}
types = {'A2': 'Int64'}
order = ['n2', 'A2']
sys.exit(check(program, 'sequential', inputs, expected, layout, scalars, types, order, [None], 1))
