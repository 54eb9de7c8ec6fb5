"""Reproducer of a compile-error found by scripts/fuzz-programs: seed 41, road replay, target cuda.
Argument _local_storage_A20 is not a scalar or device pointer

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

b = krel.StructuredKRELBuilder('fz41')
b.add_container('n2', krel.Scalar(krel.PrimitiveType.Int64), True)
b.add_container('A2', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('C2', krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
b.add_container('i', krel.Scalar(krel.PrimitiveType.Int64), False)
b.begin_map('i', '0', 'n2', '1')
b.add_assignment('C2(i)', '(A2((i + 3)) / 0.5)')
b.end_map()
program = b.move()
program.validate()
HISTORY = '[{"parameters":{"tile_size":16},"subgraph":{"0":{"condition":"(i < n2)","debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"element_id":1,"indvar":"i","init":"0","loop_info":{"element_id":1,"has_side_effects":false,"is_elementwise":true,"is_perfectly_nested":true,"is_perfectly_parallel":true,"loop_level":0,"loopnest_index":0,"map_stack_depth":1,"max_depth":1,"num_fors":0,"num_loops":1,"num_maps":1,"num_whiles":0},"root":{"children":[{"dataflow":{"edges":[{"base_type":{"alignment":0,"initializer":"","pointee_type":{"alignment":0,"initializer":"","primitive_type":15,"storage_type":{"allocation":0,"deallocation":0,"value":"CPU_Stack"},"type":"scalar"},"storage_type":{"allocation":0,"deallocation":0,"value":"CPU_Stack"},"type":"pointer"},"debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"dst":5,"dst_conn":"_in1","element_id":7,"src":6,"src_conn":"void","subset":["3 + i"]},{"base_type":{"alignment":0,"initializer":"","primitive_type":15,"storage_type":{"allocation":0,"deallocation":0,"value":"CPU_Stack"},"type":"scalar"},"debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"dst":5,"dst_conn":"_in2","element_id":9,"src":8,"src_conn":"void","subset":[]},{"base_type":{"alignment":0,"initializer":"","pointee_type":{"alignment":0,"initializer":"","primitive_type":15,"storage_type":{"allocation":0,"deallocation":0,"value":"CPU_Stack"},"type":"scalar"},"storage_type":{"allocation":0,"deallocation":0,"value":"CPU_Stack"},"type":"pointer"},"debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"dst":4,"dst_conn":"void","element_id":10,"src":5,"src_conn":"_out","subset":["i"]}],"nodes":[{"data":"C2","debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"element_id":4,"type":"access_node"},{"code":5,"debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"element_id":5,"inputs":["_in1","_in2"],"output":"_out","type":"tasklet"},{"data":"A2","debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"element_id":6,"type":"access_node"},{"data":"0.5","data_type":{"alignment":0,"initializer":"","primitive_type":15,"storage_type":{"allocation":0,"deallocation":0,"value":"CPU_Stack"},"type":"scalar"},"debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"element_id":8,"type":"constant_node"}],"type":"dataflow"},"debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"element_id":3,"type":"block"}],"debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"element_id":2,"type":"sequence"},"schedule_type":{"category":3,"properties":{},"value":"SEQUENTIAL"},"sub_type":"map","type":"map","update":"1 + i"}},"transformation_type":"LoopTiling"},{"parameters":{"storage_type":{"allocation":0,"deallocation":0,"value":"CPU_Stack"}},"subgraph":{"0":{"condition":"And((i < n2), (i < 16 + i_tile0))","debug_info":{"end_column":0,"end_line":0,"filename":"","function":"","has":false,"start_column":0,"start_line":0},"element_id":1,"indvar":"i","init":"i_tile0","loop_info":{"element_id":1,"has_side_effects":false,"is_elementwise":true,"is_perfectly_nested":true,"is_perfectly_parallel":true,"loop_level":1,"loopnest_index":-1,"map_stack_depth":1,"max_depth":1,"num_fors":0,"num_loops":1,"num_maps":1,"num_whiles":0},"schedule_type":{"category":3,"properties":{},"value":"SEQUENTIAL"},"sub_type":"map","type":"map","update":"1 + i"},"1":{"element_id":6,"type":"access_node"}},"transformation_type":"LocalStorage"}]'  # ['tile', 'local-storage']
krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program), HISTORY)
program.schedule('cuda', '')
inputs = {
    'A2': np.frombuffer(bytes.fromhex('000000000000f83f000000000000f8bf000000000000e03f000000000000f03f000000000000f0ff0000000000000840'), np.float64).copy(),
    'C2': np.frombuffer(bytes.fromhex('00000000000008400000000000000000000000000000e0bf'), np.float64).copy(),
}
expected = {
    'A2': np.frombuffer(bytes.fromhex('000000000000f83f000000000000f8bf000000000000e03f000000000000f03f000000000000f0ff0000000000000840'), np.float64).copy(),
    'C2': np.frombuffer(bytes.fromhex('0000000000000040000000000000f0ff0000000000001840'), np.float64).copy(),
}
layout = {'A2': 'shared', 'C2': 'shared'}
scalars = {'n2': 3}
types = {'C2': 'Double', 'A2': 'Double'}
order = ['n2', 'A2', 'C2']
sys.exit(check(program, 'cuda', inputs, expected, layout, scalars, types, order, [None], 1))
