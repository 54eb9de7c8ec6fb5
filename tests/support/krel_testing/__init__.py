"""Python support of the tests that run generated libraries."""
import os
from pathlib import Path

SUPPORT_DIR = str(Path(__file__).resolve().parents[1])


def child_python_path():
    """PYTHONPATH for a driver that runs in a process of its own: this support folder, then the caller's
    path, so that the driver loads its library through the same loader as the tests."""
    inherited = os.environ.get("PYTHONPATH")
    return SUPPORT_DIR + (os.pathsep + inherited if inherited else "")


def without_plain_copies(text):
    """Generated C++ with only the parallel side of each choice between an OpenMP region and its plain
    copy (`if (__tavio_omp_worth_threads(...)) { region } else { the same loops }`), dedented to where the
    choice stood: the text a test that counts constructs and loops expects of the region alone."""
    out, choices = [], []  # the indentation of each open choice, and whether its copy is being skipped
    lines = iter(text.splitlines())
    for line in lines:
        code = line.lstrip(" ")
        indent = line[:len(line) - len(code)]
        if code.startswith("if (__tavio_omp_worth_threads("):
            choices.append([indent, False])
            next(lines)  # {
            continue
        if choices and indent == choices[-1][0] and code == "}":
            if not choices[-1][1]:
                choices[-1][1] = True
                next(lines)  # else
                next(lines)  # {
            else:
                choices.pop()
            continue
        if any(skipping for _, skipping in choices):
            continue
        out.append(line[min(len(line), 4 * len(choices)):])
    return "\n".join(out) + ("\n" if text.endswith("\n") else "")


def in_readme_order(program, target=None):
    """The passes in the order the README gives a front end: expand, simplify, normalize, then the schedule
    of `target` where one is named."""
    program.expand()
    program.simplify()
    program.normalize()
    if target is not None:
        program.schedule(target, "")
    return program
