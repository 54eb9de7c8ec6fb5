"""What the device schedulers say of the nests they keep on the host: over the shapes a NumPy front end
writes (the random programs of tools/progfuzz, whose templates are elementwise nests, reductions, triangles,
branches on data, whiles left by a break, views, time loops, divisions and tensor chains), scheduled for
"cuda", "rocm" and "tenstorrent" with verbose=True as built and after the README's order, every nest that
stays wholly on the host has a line naming a loop of it and the reason, and no line names a loop that runs
on the device. Only the scheduler runs: nothing is compiled."""
import json
import re
import sys
from pathlib import Path

import pytest

from vexo import _krel as krel

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from progfuzz import generate, program as P  # noqa: E402
from progfuzz.roads import road_methods  # noqa: E402

LINE = re.compile(r'\[INFO\] schedule\("(?P<target>\w+)"\) leaves the loop nest at (?P<kind>Map|For|Reduce|While)'
                  r'(?: \S+)? \(element (?P<id>\d+)\) as the front end gave it \((?P<why>.+)\); a front end '
                  r'schedules its maps itself')
LOOPS = ("map", "for", "reduce", "while")
SEEDS = range(1, 25)


def outermost_loops(node):
    """The loops of the document that no other loop holds."""
    if isinstance(node, dict):
        if node.get("type") in LOOPS and "element_id" in node:
            return [node]
        return [loop for value in node.values() for loop in outermost_loops(value)]
    if isinstance(node, list):
        return [loop for value in node for loop in outermost_loops(value)]
    return []


def loops_within(node, on_device=False):
    """(element id, whether it or a loop around it runs on a device) of every loop under node."""
    if isinstance(node, list):
        return [found for value in node for found in loops_within(value, on_device)]
    if not isinstance(node, dict):
        return []
    found = []
    if node.get("type") in LOOPS and "element_id" in node:
        schedule = node.get("schedule_type")
        on_device = on_device or (isinstance(schedule, dict) and schedule.get("value") != "SEQUENTIAL")
        found.append((node["element_id"], on_device))
    return found + [inner for value in node.values() for inner in loops_within(value, on_device)]


@pytest.mark.parametrize("road", ["built", "readme"])
@pytest.mark.parametrize("target", ["cuda", "rocm", "tenstorrent"])
def test_every_nest_left_on_the_host_has_its_line(capfd, target, road):
    for seed in SEEDS:
        bundle = generate.bundle(seed)
        program, _ = P.build(krel, bundle)
        program.validate()
        for method in road_methods(bundle, road):
            getattr(program, method)()
        capfd.readouterr()
        program.schedule(target, "", verbose=True)
        lines = capfd.readouterr().err.splitlines()
        named = set()
        for line in lines:
            match = LINE.fullmatch(line)
            assert match and match["target"] == target, (seed, line)
            named.add(int(match["id"]))
        document = json.loads(program.to_json())
        for nest in outermost_loops(document):
            inside = loops_within(nest)
            if not any(on_device for _, on_device in inside):
                assert named & {loop for loop, _ in inside}, (seed, nest["type"], nest["element_id"], lines)
        on_device = {loop for loop, device in loops_within(document) if device}
        assert not named & on_device, (seed, lines)
