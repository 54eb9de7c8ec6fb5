"""The metrics collector from Python: the text of the properties file it appends, entries that a
properties reader reads back exactly as they were added (line breaks, "=" and backslashes included),
and failures to write that raise."""
import os
from pathlib import Path

import pytest

from vexo import _krel as krel

CI_VARIABLES = ("TAVIO_CI_STAGE", "TAVIO_CI_RUN_NAME", "VEXO_CI")


def read_properties(text):
    """(key, value) pairs of a properties text, in order, following the line grammar of
    java.util.Properties.load: natural lines end at LF, CR or CR LF; leading blanks are skipped; blank
    lines and lines starting with # or ! are comments; a line ending in an odd number of backslashes goes
    on in the next one; the key ends at the first unescaped "=", ":" or blank, after which blanks and one
    "=" or ":" are skipped; backslash escapes \\t \\n \\r \\f \\uXXXX stand for their characters and a
    backslash before any other character for that character."""
    blanks = " \t\f"
    natural = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    logical = []
    pending = None
    for line in natural:
        stripped = line.lstrip(blanks)
        if pending is None and (not stripped or stripped[0] in "#!"):
            continue
        trailing = len(stripped) - len(stripped.rstrip("\\"))
        continued = trailing % 2 == 1
        piece = stripped[:-1] if continued else stripped
        pending = piece if pending is None else pending + piece
        if not continued:
            logical.append(pending)
            pending = None
    if pending is not None:
        logical.append(pending)

    def unescape(raw):
        out, index = [], 0
        while index < len(raw):
            char = raw[index]
            if char != "\\" or index + 1 == len(raw):
                out.append(char)
                index += 1
                continue
            following = raw[index + 1]
            if following == "u":
                out.append(chr(int(raw[index + 2:index + 6], 16)))
                index += 6
                continue
            out.append({"t": "\t", "n": "\n", "r": "\r", "f": "\f"}.get(following, following))
            index += 2
        return "".join(out)

    pairs = []
    for line in logical:
        key_end, escaped, separator = 0, False, False
        while key_end < len(line):
            char = line[key_end]
            if char == "\\":
                escaped = not escaped
            elif not escaped and char in "=:":
                separator = True
                break
            elif not escaped and char in blanks:
                break
            else:
                escaped = False
            key_end += 1
        value_start = key_end + 1 if separator else key_end
        while value_start < len(line):
            char = line[value_start]
            if char not in blanks:
                if not separator and char in "=:":
                    separator = True
                else:
                    break
            value_start += 1
        pairs.append((unescape(line[:key_end]), unescape(line[value_start:])))
    return pairs


def sections(pairs):
    """The reader's pairs grouped as the collector writes them: [(section, [(key, value), ...]), ...],
    the unsectioned entries under None."""
    grouped = [(None, [])]
    for key, value in pairs:
        if key.startswith("[") and key.endswith("]") and value == "":
            grouped.append((key[1:-1], []))
        else:
            grouped[-1][1].append((key, value))
    return grouped


def test_the_reader_follows_the_properties_grammar():
    text = ("# comment\n  ! also a comment\n\n a = 1\nb:2\nc 3\nd\\=e=f\\\n   g\r\nh=\\u00e9\\t\\\\\n[s]\n"
            "empty=\nj==k\n")
    assert read_properties(text) == [("a", "1"), ("b", "2"), ("c", "3"), ("d=e", "fg"), ("h", "\u00e9\t\\"),
                                     ("[s]", ""), ("empty", ""), ("j", "=k")]


def test_unsectioned_entries_first_then_sections_in_the_order_of_their_first_use(tmp_path):
    metrics = krel.VexoMetrics()
    metrics.add_frontend_source_info("numpy")
    metrics.add_target_options(krel.TargetOptions("openmp", "latency", True))
    metrics.add_metric("note", "from python", "source")
    metrics.add_metric("run", 7)
    metrics.add_metric("note", "from python", section="source")
    metrics.add_metric("flag", True, "")
    metrics.add_metric("ratio", 1.5)
    metrics.add_metric("nothing", None)
    path = metrics.append_to(str(tmp_path / "new" / "folder"))
    assert path == str(tmp_path / "new" / "folder" / "vexo_metrics.properties")
    text = Path(path).read_text()
    assert text == ("run=7\nflag=True\nratio=1.5\nnothing=None\n"
                    "[source]\nfrontend=numpy\nnote=from python\nnote=from python\n"
                    "[target]\ntarget=openmp\ncategory=latency\nremote_tuning=true\n")
    # Appending again writes every line again after what is there.
    metrics.append_to(str(tmp_path / "new" / "folder"), file_name="vexo_metrics.properties")
    assert Path(path).read_text() == text + text


def test_a_fresh_collector_creates_the_folder_and_an_empty_file_and_leaves_a_file_as_it_was(tmp_path):
    path = krel.VexoMetrics().append_to(str(tmp_path / "a"), "m.properties")
    assert path == str(tmp_path / "a" / "m.properties") and Path(path).read_bytes() == b""
    Path(path).write_text("kept=1\n")
    krel.VexoMetrics().append_to(str(tmp_path / "a"), "m.properties")
    assert Path(path).read_text() == "kept=1\n"
    # An absolute file name stands alone; the folder is made all the same.
    target = tmp_path / "elsewhere.properties"
    metrics = krel.VexoMetrics()
    metrics.add_metric("k", "v")
    assert metrics.append_to(str(tmp_path / "made"), str(target)) == str(target)
    assert target.read_text() == "k=v\n" and (tmp_path / "made").is_dir()


def test_what_would_break_a_line_reads_back_as_one_entry(tmp_path):
    metrics = krel.VexoMetrics()
    entries = [
        ("multi", "line one\nforged=1\r\n[forged]"),
        ("a=b", "c"),
        ("back\\slash\\n", "ends in a backslash\\"),
        ("k=\n", "=v=\n"),
        ("unicode", "\u00e9t\u00e9 \u2192 \U0001f600"),
        ("", "empty key"),
        # What ends a key, what makes a line a comment, and blanks a reader would skip.
        ("key: with blanks ", "  leading and trailing  "),
        ("#not a comment", "!not one either"),
        ("!bang", "\tvalue after a tab"),
        ("tab\tand\fform feed", "\f \t"),
        ("a:b c=d", ":=value"),
    ]
    for key, value in entries:
        metrics.add_metric(key, value)
    metrics.add_metric("inside", "x\ny", "odd=\nsection")
    metrics.add_metric("blank", " b", "#sec: with blanks ")
    path = metrics.append_to(str(tmp_path))
    raw = Path(path).read_bytes()
    # One line per entry and one for the section, nothing else; the other bytes are written as they are.
    assert raw.count(b"\n") == len(entries) + 4 and b"\r" not in raw
    assert "\u00e9t\u00e9 \u2192 \U0001f600".encode() in raw
    assert sections(read_properties(raw.decode())) == [(None, entries), ("odd=\nsection", [("inside", "x\ny")]),
                                                       ("#sec: with blanks ", [("blank", " b")])]


def test_environment_entries_only_for_variables_that_are_set(tmp_path, monkeypatch):
    for name in CI_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    metrics = krel.VexoMetrics()
    metrics.capture_env_vars()
    assert Path(metrics.append_to(str(tmp_path), "none.properties")).read_text() == ""
    monkeypatch.setenv("TAVIO_CI_STAGE", "test")
    monkeypatch.setenv("VEXO_CI", "")
    metrics.capture_env_vars()
    assert Path(metrics.append_to(str(tmp_path), "some.properties")).read_text() == \
        "[source]\nci_stage=test\nci_level=\n"


def test_failures_raise_and_add_or_write_nothing(tmp_path):
    metrics = krel.VexoMetrics()
    metrics.add_metric("k", "v")
    (tmp_path / "file").write_text("x")
    (tmp_path / "dir").mkdir()
    cases = [
        ("", "m.properties", "Failed to create directory '': Invalid argument"),
        (str(tmp_path / "file" / "below"), "m.properties",
         f"Failed to create directory '{tmp_path / 'file' / 'below'}': Not a directory"),
        (str(tmp_path), "dir", f"Failed to open metrics file for writing: {tmp_path / 'dir'}"),
    ]
    for output_dir, file_name, message in cases:
        with pytest.raises(RuntimeError) as raised:
            metrics.append_to(output_dir, file_name)
        assert str(raised.value) == message
    assert (tmp_path / "file").read_text() == "x"
    if os.path.exists("/dev/full"):
        with pytest.raises(RuntimeError, match="^Failed to write metrics file: /dev/full$"):
            metrics.append_to("/dev", "full")

    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        metrics.add_metric("bad", Unprintable())
    with pytest.raises(TypeError):
        metrics.add_metric(1, "v")
    with pytest.raises(TypeError):
        metrics.add_target_options("openmp")
    metrics.append_to(str(tmp_path), "after.properties")
    assert (tmp_path / "after.properties").read_text() == "k=v\n"
