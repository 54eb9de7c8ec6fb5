"""Reproducer of a compile-error found by scripts/fuzz-programs: seed 1, road built, target cuda.
CUDA kernel kernel_fz1_1: map #3 (j) along y has a count, max(0, idiv(2 - i + n2, 3)), that no launch can cover: it varies with i of loop #1 otherwise than linearly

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
b.add_container('B2', krel.Pointer(krel.Scalar(krel.PrimitiveType.Int64)), True)
b.add_container('i', krel.Scalar(krel.PrimitiveType.Int64), False)
b.add_container('j', krel.Scalar(krel.PrimitiveType.Int64), False)
b.begin_map('i', '0', 'n2', '1')
b.begin_map('j', 'i', 'n2', '3')
b.end_map()
b.end_map()
program = b.move()
program.validate()
program.schedule('cuda', '')
inputs = {
    'A2': np.frombuffer(bytes.fromhex(''), np.int64).copy(),
    'B2': np.frombuffer(bytes.fromhex(''), np.int64).copy(),
}
expected = {
    'A2': np.frombuffer(bytes.fromhex(''), np.int64).copy(),
    'B2': np.frombuffer(bytes.fromhex(''), np.int64).copy(),
}
layout = {'A2': 'shared', 'B2': 'after'}
scalars = {'n2': 0}
types = {'A2': 'Int64', 'B2': 'Int64'}
order = ['n2', 'A2', 'B2']
sys.exit(check(program, 'cuda', inputs, expected, layout, scalars, types, order, [None], 1))
