"""Reproducer of a crash found by scripts/fuzz-programs: seed 1, road built, target tenstorrent.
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
b.add_container('n1', krel.Scalar(krel.PrimitiveType.Int32), True)
b.add_container('A1', krel.Pointer(krel.Scalar(krel.PrimitiveType.Int32)), True)
b.add_container('B1', krel.Pointer(krel.Scalar(krel.PrimitiveType.Int32)), True)
b.add_container('C1', krel.Pointer(krel.Scalar(krel.PrimitiveType.Int32)), True)
b.add_container('e1', krel.Scalar(krel.PrimitiveType.Int32), False)
b.add_container('t1', krel.Scalar(krel.PrimitiveType.Int32), False)
b.begin_map('e1', '0', 'n1', '1')
b.add_assignment('t1', 'A1(e1)')
b.begin_if('t1 > 0')
b.add_assignment('C1(e1)', '(((-5) + B1(e1)) * (-4))')
b.end_if()
b.end_map()
program = b.move()
program.validate()
program.schedule('tenstorrent', '')
inputs = {
    'A1': np.frombuffer(bytes.fromhex('060000000500000000000000faffffff09000000fffffffff8ffffff'), np.int32).copy(),
    'B1': np.frombuffer(bytes.fromhex('0200000006000000050000000800000001000000'), np.int32).copy(),
    'C1': np.frombuffer(bytes.fromhex('000000000400000008000000fdfffffffdffffff'), np.int32).copy(),
}
expected = {
    'A1': np.frombuffer(bytes.fromhex('060000000500000000000000faffffff09000000fffffffff8ffffff'), np.int32).copy(),
    'B1': np.frombuffer(bytes.fromhex('0200000006000000050000000800000001000000'), np.int32).copy(),
    'C1': np.frombuffer(bytes.fromhex('0c000000fcffffff08000000fdffffff10000000'), np.int32).copy(),
}
layout = {'A1': 'shared', 'B1': 'after', 'C1': 'before'}
scalars = {'n1': 7}
types = {'A1': 'Int32', 'B1': 'Int32', 'C1': 'Int32'}
order = ['n1', 'A1', 'B1', 'C1']
sys.exit(check(program, 'tenstorrent', inputs, expected, layout, scalars, types, order, [None], 1))
