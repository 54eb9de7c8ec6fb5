"""Reproducer of a crash found by scripts/fuzz-programs: seed 1, road simplify, target cuda.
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
b.add_container('n0', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('m0', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('A0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('B0', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('i', krel.Scalar(krel.PrimitiveType.Int64), False)
b.add_container('j', krel.Scalar(krel.PrimitiveType.Int64), False)
b.begin_for('i', '0', 'n0', '1')
b.begin_for('j', 'i', 'm0', '1')
b.add_assignment('B0(((i * m0) + j))', '(A0(j) - i)')
b.end_for()
b.end_for()
program = b.move()
program.validate()
program.simplify()
program.schedule('cuda', '')
inputs = {
    'A0': np.frombuffer(bytes.fromhex('000000c0'), np.float32).copy(),
    'B0': np.frombuffer(bytes.fromhex('0000003f'), np.float32).copy(),
}
expected = {
    'A0': np.frombuffer(bytes.fromhex('000000c0'), np.float32).copy(),
    'B0': np.frombuffer(bytes.fromhex('000000c0'), np.float32).copy(),
}
layout = {'A0': 'shared', 'B0': 'after'}
scalars = {'n0': 2, 'm0': 1}
types = {'A0': 'Float', 'B0': 'Float'}
order = ['n0', 'm0', 'A0', 'B0']
sys.exit(check(program, 'cuda', inputs, expected, layout, scalars, types, order, [None], 1))
