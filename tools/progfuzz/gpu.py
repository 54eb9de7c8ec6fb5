"""CUDA and ROCm programs run on the strict kernel emulation of tests/support/gpu_emulation (its README):
the sources `_compile` wrote (after the device compiler accepted them) are compiled again as plain C++
against the stand-in, the main source with each CUDA launch line rewritten into a call, the kernel files
with their shared declarations and loops rewritten and every access instrumented, so that a kernel that
reaches outside a live device allocation, races or skips a barrier ends the process with a line naming it.
The rewrites are those of tests/support/krel/testing/gpu_kernel_build.h, which the C++ tests use."""

import os
import re
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
INCLUDE = REPO / "tests" / "support" / "gpu_emulation" / "include"


def split_words(configuration):
    words, depth = [""], 0
    for ch in configuration:
        depth += 1 if ch == "(" else -1 if ch == ")" else 0
        if ch == "," and depth == 0:
            words.append("")
        else:
            words[-1] += ch
    return words


def rewrite_cuda_launches(text):
    """`k<<<grid, block[, bytes]>>>(args);` as `krel_cuda_launch(k, grid, block, bytes, args);`."""
    result, done = [], 0
    while True:
        open_ = text.find("<<<", done)
        if open_ < 0:
            break
        start = max(text.rfind(c, 0, open_) for c in " \t\n;{}") + 1
        close = text.find(">>>(", open_)
        end = text.find(");", close)
        if close < 0 or end < 0:
            raise ValueError(f"a launch without its arguments at offset {open_}")
        words = split_words(text[open_ + 3:close])
        if len(words) == 2:
            words.append(" 0")
        if len(words) != 3:
            raise ValueError(f"a launch of {len(words)} configuration words at offset {open_}")
        arguments = text[close + 4:end]
        result.append(text[done:start] + "krel_cuda_launch(" + text[start:open_] + ", " + ",".join(words) +
                      (", " if arguments else "") + arguments + ");")
        done = end + 2
    return "".join(result) + text[done:]


def rewrite_dynamic_shared(text):
    marker = "extern __shared__ "
    result, done = [], 0
    while True:
        at = text.find(marker, done)
        if at < 0:
            break
        open_ = text.find("[];", at)
        name = max(text.rfind(" ", 0, open_), text.rfind("*", 0, open_)) + 1
        if open_ < 0 or name <= at + len(marker):
            raise ValueError(f"a dynamic shared array without its name at offset {at}")
        type_ = text[at + len(marker):name]
        result.append(text[done:at] + f"{type_}* const {text[name:open_]} = "
                      f"krel_gpu_emulation_typed_dynamic_shared<{type_}>();")
        done = open_ + 3
    return "".join(result) + text[done:]


IDENT = re.compile(r"[A-Za-z0-9_]")


def rewrite_static_shared(text):
    marker = "__shared__"
    result, done, count, at = [], 0, 0, text.find(marker)
    while at >= 0:
        before = text[at - 1] if at > 0 else " "
        after = text[at + len(marker)] if at + len(marker) < len(text) else " "
        if IDENT.match(before) or IDENT.match(after):
            at = text.find(marker, at + 1)
            continue
        end = text.find(";", at)
        declaration = text[at + len(marker):end]
        declaration = declaration.split("__attribute__")[0].strip()
        dims = declaration.find("[") if "[" in declaration else len(declaration)
        name_end = len(declaration[:dims].rstrip())
        name = name_end
        while name > 0 and IDENT.match(declaration[name - 1]):
            name -= 1
        type_ = declaration[:name].strip()
        if end < 0 or name == name_end or not type_ or any(c in declaration for c in ",="):
            raise ValueError(f"a __shared__ declaration the emulated build cannot rewrite at offset {at}")
        key = f"__krel_emulation_shared_{count}"
        count += 1
        result.append(text[done:at] + f"static char {key}; auto& {declaration[name:name_end]} = "
                      f"krel_gpu_emulation_shared<{type_}{declaration[dims:]}>(&{key});")
        done = end + 1
        at = text.find(marker, end)
    return "".join(result) + text[done:]


def skip_literal(text, at):
    if text.startswith("//", at):
        end = text.find("\n", at)
        return len(text) if end < 0 else end
    if text.startswith("/*", at):
        end = text.find("*/", at + 2)
        return len(text) if end < 0 else end + 2
    if text[at] in "\"'":
        k = at + 1
        while k < len(text):
            if text[k] == "\\":
                k += 1
            elif text[k] == text[at]:
                return k + 1
            k += 1
        return len(text)
    return at


def past_parenthesis(text, open_):
    depth, k = 0, open_
    while k < len(text):
        skipped = skip_literal(text, k)
        if skipped != k:
            k = skipped
            continue
        depth += 1 if text[k] == "(" else -1 if text[k] == ")" else 0
        k += 1
        if depth == 0:
            return k
    return -1


def open_loop_scope(result, counter):
    text = "".join(result)
    line = text.rfind("\n") + 1
    scope = len(text)
    starts_line = not text[line:].strip()
    while starts_line and line >= 2:
        previous = text.rfind("\n", 0, line - 1) + 1
        if not text[previous:line].strip().startswith("#pragma"):
            break
        scope = previous
        line = previous
    insert = "{ " + counter + " " if scope == len(text) else "{ " + counter + "\n"
    result[:] = [text[:scope] + insert + text[scope:]]


def rewrite_loops(text):
    result, bodies, depth, count, at = [], [], 0, 0, 0
    while at < len(text):
        skipped = skip_literal(text, at)
        if skipped != at:
            result.append(text[at:skipped])
            at = skipped
            continue
        if IDENT.match(text[at]) and (at == 0 or not IDENT.match(text[at - 1])):
            end = at
            while end < len(text) and IDENT.match(text[end]):
                end += 1
            word = text[at:end]
            open_ = len(text[:end]) + (len(text[end:]) - len(text[end:].lstrip(" \t\n")))
            if word in ("for", "while") and open_ < len(text) and text[open_] == "(":
                close = past_parenthesis(text, open_)
                body = -1 if close < 0 else close + (len(text[close:]) - len(text[close:].lstrip(" \t\n")))
                if body >= 0 and body < len(text) and text[body] == "{":
                    loop = f"__krel_emulation_loop_{count}"
                    count += 1
                    open_loop_scope(result, f"krel_gpu_emulation_loop {loop}(__FILE__, __LINE__);")
                    result.append(text[at:body] + "{ " + loop + ".pass();")
                    depth += 1
                    bodies.append(depth)
                    at = body + 1
                    continue
            result.append(word)
            at = end
            continue
        if text[at] == "{":
            depth += 1
        elif text[at] == "}":
            if bodies and bodies[-1] == depth:
                bodies.pop()
                result.append("} ")
            depth -= 1
        result.append(text[at])
        at += 1
    return "".join(result)


def emulated_kernel_file(text):
    return rewrite_loops(rewrite_static_shared(rewrite_dynamic_shared(text)))


def build_emulated(folder, name, build_dir):
    """The sources `_compile` left in `folder` built against the stand-in into folder/emulated/lib<name>.so."""
    from krel_testing.gpu_emulation import LIBRARY

    compiler = os.environ.get("VEXO_BACKEND_COMPILER") or "clang++-22"
    out = folder / "emulated"
    out.mkdir(exist_ok=True)
    main = folder / f"{name}.cpp"
    # Every device source beside the main one: the kernels and the hand-tuned GEMM of a ROCm BLAS node.
    kernels = sorted(p for p in folder.iterdir() if p.is_file() and p.suffix in (".cu", ".hip", ".cpp")
                     and p != main and ".emulated" not in p.name)
    common = ["-std=c++17", "-O1", "-fPIC", "-g", "-I", str(folder), "-I", str(REPO / "rtl" / "include"),
              "-I", str(REPO / "arg-capture-io" / "include")]
    emulation = ["-I", str(INCLUDE), "-include", "cuda_runtime.h"]
    objects = []

    def compile_(source, device):
        command = [compiler, "-c", *emulation, *common]
        if device:
            command += ["-DKREL_GPU_EMULATION_DEVICE", "-fsanitize=thread", "-mllvm",
                        "-tsan-instrument-func-entry-exit=0"]
        obj = str(source) + ".o"
        subprocess.run(command + ["-x", "c++", str(source), "-o", obj], check=True, capture_output=True)
        objects.append(obj)

    emulated_main = out / f"{name}.emulated.cpp"
    emulated_main.write_text(rewrite_cuda_launches(main.read_text()))
    compile_(emulated_main, False)
    if kernels:
        unit = out / f"{name}.kernels.emulated.cpp"
        lines = []
        for kernel in kernels:
            emulated = out / (kernel.name + ".emulated.cpp")
            emulated.write_text(emulated_kernel_file(kernel.read_text()))
            lines.append(f'#include "{emulated.name}"')
        unit.write_text("\n".join(lines) + "\n")
        compile_(unit, True)
    library = out / f"lib{name}.so"
    rtl = build_dir / "rtl"
    subprocess.run([compiler, "-shared", "-o", str(library), *objects, "-lblas", f"-L{rtl}", f"-Wl,-rpath,{rtl}",
                    "-ltavio_rtl", str(LIBRARY), f"-Wl,-rpath,{LIBRARY.parent}", "-pthread"],
                   check=True, capture_output=True)
    return library
