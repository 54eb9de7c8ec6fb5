"""Reproducer of a crash found by scripts/fuzz-programs: seed 701, road built, target rocm.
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

b = krel.StructuredKRELBuilder('fz701')
b.add_container('n5', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('A5', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('B5', krel.Pointer(krel.Scalar(krel.PrimitiveType.Float)), True)
b.add_container('i', krel.Scalar(krel.PrimitiveType.Int64), False)
b.add_container('t5', krel.Scalar(krel.PrimitiveType.Float), False)
b.begin_map('i', '0', 'n5', '1')
b.add_assignment('t5', 'A5(i)')
b.begin_if('t5 >= 0.0')
b.add_assignment('B5((n5 + i))', 't5')
b.end_if()
b.end_map()
program = b.move()
program.validate()
program.schedule('rocm', '')
inputs = {
    'A5': np.frombuffer(bytes.fromhex('0000c03f000080ff'), np.float32).copy(),
    'B5': np.frombuffer(bytes.fromhex('000080bf0000803f000000c0'), np.float32).copy(),
}
expected = {
    'A5': np.frombuffer(bytes.fromhex('0000c03f000080ff'), np.float32).copy(),
    'B5': np.frombuffer(bytes.fromhex('000080bf0000803f0000c03f'), np.float32).copy(),
}
layout = {'A5': 'after', 'B5': 'shared'}
scalars = {'n5': 2}
types = {'A5': 'Float', 'B5': 'Float'}
order = ['n5', 'A5', 'B5']
sys.exit(check(program, 'rocm', inputs, expected, layout, scalars, types, order, [None], 1))
