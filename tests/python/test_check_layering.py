# The include-direction check over the repository, and its verdicts on small trees that break the chain
# on purpose, so that a check which silently passes everything cannot go unnoticed.
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CHECK = REPO / "scripts" / "check_layering"


def run_check(root):
    return subprocess.run(["/usr/bin/python3", str(CHECK), str(root)], capture_output=True, text=True)


def test_repository_includes_follow_the_chain():
    result = run_check(REPO)
    assert result.returncode == 0, result.stdout + result.stderr


# (file, included path, expected message or None when the include is allowed)
CASES = [
    ("krel/analysis/a.cpp", "krel/ir/element.h", None),
    ("krel/ir/types/a.cpp", "krel/symbolic/symbolic.h", None),
    ("krel/symbolic/a.cpp", "krel/ir/types/type.h", None),
    ("krel/ir/a.cpp", "krel/statistics/scope.h", None),
    ("krel/text/a.cpp", "krel/ir/traced_exception.h", None),
    ("krel/serializer/a.cpp", "krel/builder/b.h", None),
    ("krel/python/module.cpp", "krel/codegen/c.h", None),
    ("krel/ir/structured/a.cpp", "krel/serializer/json_serializer.h",
     "krel/ir/structured/a.cpp:2: krel/serializer/json_serializer.h: 'ir' includes 'serializer', which sits above it"),
    ("krel/ir/a.cpp", "krel/text/pretty_printer.h", "'ir' includes 'text', which sits above it"),
    ("krel/statistics/a.cpp", "krel/ir/traced_exception.h", "'statistics' includes 'ir', which sits above it"),
    ("krel/serializer/a.cpp", "krel/visualizer/v.h", "'serializer' includes 'visualizer', which sits beside it"),
    ("symcore/basic.cpp", "krel/ir/element.h", "'symcore' includes 'ir', which sits above it"),
    # The network client of remote tuning sits beside the analyses; the pass that uses it above both.
    ("krel/remote/rpc_messages.cpp", "krel/serializer/json_serializer.h", None),
    ("krel/passes/rpc/rpc_node_transform.h", "krel/remote/rpc_messages.h", None),
    ("krel/remote/rpc_messages.cpp", "krel/passes/rpc/rpc_node_transform.h",
     "'remote' includes 'passes', which sits above it"),
    ("krel/remote/a.cpp", "krel/analysis/loop_analysis.h", "'remote' includes 'analysis', which sits beside it"),
    # Library-node families: they include what they implement; few may include them.
    ("krel/library_nodes/blas/gemm.cpp", "krel/codegen/c.h", None),
    ("krel/analysis/a.cpp", "krel/library_nodes/blas/gemm.h", None),
    ("krel/serializer/library_node_serializer.cpp", "krel/library_nodes/blas/gemm.h", None),
    ("krel/serializer/a.cpp", "krel/library_nodes/blas/gemm.h", "'serializer' includes the library-node family 'blas'"),
    ("krel/ir/types/tensor.h", "krel/library_nodes/tensor/layout.h", "'ir' includes the library-node family 'tensor'"),
    # The common base of the families directly in library_nodes/ stands where they stand.
    ("krel/library_nodes/math_node.h", "krel/passes/library_node_expander.h", None),
    ("krel/library_nodes/blas/gemm.h", "krel/library_nodes/math_node.h", None),
    ("krel/passes/a.cpp", "krel/library_nodes/math_node.h", None),
    ("krel/builder/a.cpp", "krel/library_nodes/math_node.h", "'builder' includes the library-node family 'math_node'"),
    # Each device target is a layer of its own above the shared files of targets/.
    ("krel/targets/tenstorrent/a.cpp", "krel/targets/plugin_context.h", None),
    ("krel/targets/tenstorrent/a.cpp", "krel/library_nodes/blas/gemm.h", None),
    ("krel/targets/tenstorrent/blas/a.cpp", "krel/targets/tenstorrent/t.h", None),
    ("krel/targets/cuda/a.cpp", "krel/targets/gpu/g.h", None),
    ("krel/targets/rocm/blas/b.cpp", "krel/targets/plugin_context.h", None),
    ("krel/compile/a.cpp", "krel/targets/cuda/c.h", None),
    ("krel/targets/cuda/a.cpp", "krel/targets/rocm/r.h", "'targets/cuda' includes 'targets/rocm', which sits beside it"),
    ("krel/targets/gadgets/a.cpp", "krel/ir/element.h", "folder 'targets/gadgets' is not in the chain"),
    ("krel/targets/tenstorrent/a.cpp", "krel/targets/cuda/c.h",
     "'targets/tenstorrent' includes 'targets/cuda', which sits beside it"),
    ("krel/targets/gpu/a.cpp", "krel/targets/rocm/r.h", "'targets/gpu' includes 'targets/rocm', which sits above it"),
    ("krel/targets/plugin_context.cpp", "krel/targets/gpu/g.h", "'targets' includes 'targets/gpu', which sits above it"),
    ("krel/codegen/a.cpp", "krel/targets/tenstorrent/t.h",
     "'codegen' includes 'targets/tenstorrent', which sits above it"),
    ("krel/targets/tenstorrent/a.cpp", "krel/compile/c.h",
     "'targets/tenstorrent' includes 'compile', which sits above it"),
    # Folders must have a place.
    ("krel/gadgets/a.cpp", "krel/ir/element.h", "folder 'gadgets' is not in the chain"),
    ("krel/ir/a.cpp", "krel/gadgets/t.h", "folder 'gadgets' is not in the chain"),
    ("krel/loose.cpp", "krel/ir/element.h", "a file of krel/ belongs in a folder of the chain"),
]


@pytest.mark.parametrize("source, included, message", CASES)
def test_verdict_on_one_include(tmp_path, source, included, message):
    path = tmp_path / source
    path.parent.mkdir(parents=True)
    path.write_text(f'#pragma once\n#include "{included}"\n')
    result = run_check(tmp_path)
    if message is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1
        assert message in result.stdout


def test_every_offending_line_is_listed_and_comments_are_not_includes(tmp_path):
    path = tmp_path / "krel" / "ir" / "a.cpp"
    path.parent.mkdir(parents=True)
    path.write_text('#include "krel/builder/b.h"\n'
                    '// #include "krel/codegen/c.h"\n'
                    '#include <krel/passes/p.h>\n'
                    '#include "krel/ir/element.h"\n')
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "krel/ir/a.cpp:1: krel/builder/b.h: 'ir' includes 'builder', which sits above it",
        "krel/ir/a.cpp:3: krel/passes/p.h: 'ir' includes 'passes', which sits above it",
    ]
