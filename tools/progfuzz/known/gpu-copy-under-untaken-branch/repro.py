"""Reproducer of a crash found by scripts/fuzz-programs: seed 16000, road built, target cuda.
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

b = krel.StructuredKRELBuilder('fz16000')
b.add_container('n5', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('m5', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('A5', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('y5', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('_in', krel.Scalar(krel.PrimitiveType.Int64), False)
b.add_container('acc5', krel.Scalar(krel.PrimitiveType.Double), False)
b.add_container('i', krel.Scalar(krel.PrimitiveType.Int64), False)
b.add_container('t5', krel.Scalar(krel.PrimitiveType.Double), False)
b.add_container('u5', krel.Scalar(krel.PrimitiveType.Double), False)
b.begin_map('i', '0', 'n5', '1')
b.begin_if('m5 > 0')
b.add_assignment('acc5', 'A5((i * m5))')
b.add_assignment('y5(i)', 'acc5')
b.end_if()
b.end_map()
program = b.move()
program.validate()
program.schedule('cuda', '')
inputs = {
    'A5': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
    'y5': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
}
expected = {
    'A5': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
    'y5': np.frombuffer(bytes.fromhex(''), np.float64).copy(),
}
layout = {'A5': 'shared', 'y5': 'before'}
scalars = {'n5': 1, 'm5': 0}
types = {'A5': 'Double', 'y5': 'Double'}
order = ['n5', 'm5', 'A5', 'y5']
sys.exit(check(program, 'cuda', inputs, expected, layout, scalars, types, order, [None], 1))
