"""Remote tuning in schedule, against an HTTPS test server of the test's own on 127.0.0.1 (in a process of
its own). A returned program is spliced in and scheduled, compiled, run and compared with NumPy, its
session id reaching the instrumentation records; a returned history is replayed to the locally scheduled
program, compiled and compared with NumPy; answers that do not fit and sequences that fail change nothing;
without a credential nothing is sent."""
import base64
import binascii
import copy
import html
import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import urllib.parse
import time
from pathlib import Path

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing import child_python_path
from krel_testing.https_test_server import HttpsTestServer
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401
from test_passes import loop_nests

MARKER = "marker-remote-4e2d-secret"
QUERY = "/vexo/transfertune_krel"
NO_CREDENTIAL = ("VEXO access token not found. Please set VEXO_JOB_TOKEN or VEXO_ACCESS_TOKEN, or place a "
                 "token in $HOME/.config/vexo/token")


def load_example():
    """examples/transformations.py, whose matrix product (C[i][j] += A[i][k] * B[k][j] as Map i, Map j,
    For k over rows of N doubles) is the program tuned here."""
    path = Path(__file__).resolve().parents[2] / "examples" / "transformations.py"
    spec = importlib.util.spec_from_file_location("transformations_example", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


EXAMPLE = load_example()
N, TILE = EXAMPLE.N, EXAMPLE.TILE
matmul = EXAMPLE.build_matmul


def tuned_matmul():
    """What the service answers for matmul: the program after the same clean-up as schedule's, with i and
    j tiled and the tile loop of j moved outside i, as JSON text."""
    program = matmul()
    program.schedule(krel.TargetOptions("openmp", ""), False)
    builder, manager = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)
    rows = krel.LoopTiling(manager.loop_analysis().find_loop_by_indvar("i"), TILE)
    rows.apply(builder, manager)
    columns = krel.LoopTiling(manager.loop_analysis().find_loop_by_indvar("j"), TILE)
    columns.apply(builder, manager)
    krel.LoopInterchange(rows.inner_loop, columns.outer_loop).apply(builder, manager)
    program.validate()
    return program.to_json()


@pytest.fixture
def service(monkeypatch, tmp_path):
    """Starts the server with a script and points the client at it: the credential is the marker, the
    client trusts the server's certificate, HOME is empty. Yields a function script -> server."""
    servers = []

    def start(script):
        server = HttpsTestServer(script, tmp_path / f"server{len(servers)}")
        servers.append(server)
        monkeypatch.setenv("RPC_SERVER", server.url("/vexo"))
        monkeypatch.setenv("KREL_RPC_CA_FILE", server.ca_file)
        return server

    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("VEXO_JOB_TOKEN", raising=False)
    monkeypatch.setenv("VEXO_ACCESS_TOKEN", MARKER)
    yield start
    for server in servers:
        server.stop()


def answer(**members):
    return {"body": json.dumps(members)}


SPLICE_DRIVER = textwrap.dedent("""
    import ctypes, sys
    import numpy as np
    from krel_testing.loaded_library import LoadedLibrary
    n = int(sys.argv[2])
    rng = np.random.default_rng(3)
    A, B = rng.uniform(-1, 1, (n, n)), rng.uniform(-1, 1, (n, n))
    C = np.zeros((n, n))
    P = np.ctypeslib.ndpointer(np.float64, flags="C_CONTIGUOUS")
    with LoadedLibrary(sys.argv[1]) as library:
        library.function("matmul", [ctypes.c_int64, P, P, P])(n, A, B, C)
    assert np.abs(C - A @ B).max() <= 64 * np.finfo(np.float64).eps * n, np.abs(C - A @ B).max()
""")


def test_a_returned_program_is_spliced_scheduled_and_runs(backend, service, tmp_path, capfd):
    tuned = tuned_matmul()
    session = 'tune "7" \\\\ end'
    server = service({QUERY: [answer(krel_result={"krel": json.loads(tuned)}),
                              answer(krel_result={"krel": json.loads(tuned)}, session_id=session)]})

    # Without loop scheduling the program becomes the answer, and views of its old loops refuse.
    only_remote = matmul()
    old_loop = krel.AnalysisManager(only_remote).loop_analysis().outermost_loops()[0]
    only_remote.schedule(krel.TargetOptions("openmp", "latency", True), False)
    assert only_remote.to_json() == tuned
    with pytest.raises(RuntimeError, match="is no longer part of its program"):
        old_loop.element_id

    program = matmul()
    program.schedule("openmp", "", remote_tuning=True)
    assert program.metadata("transfer_tuning_session_id") == session
    outermost = krel.AnalysisManager(program).loop_analysis().outermost_loops()[0]
    assert outermost.indvar != "i" and outermost.schedule_type.value == "CPU_PARALLEL"

    requests = server.requests()
    assert [request["path"] for request in requests] == [QUERY, QUERY]
    first, second = (json.loads(request["body"]) for request in requests)
    assert (first["target"], first["category"], first["normalize"], first["schedule_loops"]) == (
        "openmp", "latency", True, False)
    assert (second["category"], second["enable_fusion"], second["schedule_loops"]) == ("", True, True)
    assert "session_id" not in second
    own = [line for line in requests[0]["headers"] if line.split(":")[0] in ("Content-Type", "Authorization")]
    assert own == ["Content-Type: application/json", "Authorization: Token " + MARKER]

    library = program._compile(str(tmp_path / "splice"), "openmp", instrumentation_mode="ols")
    trace = tmp_path / "trace.jsonl"
    env = dict(os.environ, TAVIO_RTL_TRACE=str(trace), PYTHONPATH=child_python_path())
    subprocess.run([sys.executable, "-c", SPLICE_DRIVER, library, str(N)], cwd=tmp_path, env=env, check=True)
    records = [json.loads(line) for line in trace.read_text().splitlines()]
    assert records and {record["transfer_tuning_session_id"] for record in records} == {session}
    assert MARKER not in capfd.readouterr().err


def tune_cleaned_matmul(capfd):
    """Tunes matmul remotely after schedule's clean-up: whether its JSON stayed as it was, and what the
    tuning wrote to standard error."""
    program = matmul()
    program.schedule(krel.TargetOptions("openmp", ""), False)
    before = program.to_json()
    capfd.readouterr()
    program.schedule(krel.TargetOptions("openmp", "", True), False)
    return program.to_json() == before, capfd.readouterr().err


def test_a_returned_program_that_does_not_fit_changes_nothing(service, capfd):
    tuned = json.loads(tuned_matmul())
    other_type = copy.deepcopy(tuned)
    other_type["containers"]["A"]["pointee_type"]["num_elements"] = str(N // 2)
    colliding = copy.deepcopy(tuned)
    colliding["root"]["element_id"] = colliding["element_counter"] + 1
    colliding["element_counter"] += 1
    colliding["root"]["children"][0]["element_id"] = tuned["root"]["element_id"]
    # A refused answer's session is not recorded either: the program stays byte for byte as it was.
    service({QUERY: [answer(krel_result={"krel": other_type}, session_id="s-refused"),
                     answer(krel_result={"krel": colliding}, session_id="s-refused")]})
    for reason in ("argument A has another type",
                   "its element id %d is used by the program" % tuned["root"]["element_id"]):
        unchanged, err = tune_cleaned_matmul(capfd)
        assert unchanged
        assert err.startswith("[ERROR] RPC optimization result rejected: " + reason), err
        assert MARKER not in err


def with_subset(program, memlet_id, subset):
    """The program's JSON with the subset of one memlet replaced."""
    program = copy.deepcopy(program)
    pending = [program]
    while pending:
        item = pending.pop()
        if isinstance(item, dict):
            if item.get("element_id") == memlet_id and "subset" in item:
                item["subset"] = subset
            pending.extend(item.values())
        elif isinstance(item, list):
            pending.extend(item)
    return program


# Memlets of the tuned matmul: 10 reads A[i, k], 12 reads B[k, j], 16 writes C[i, j] (rows of N doubles).
# A returned program may touch only what the program's own accesses span; None where it is taken.
HULLS = [
    (10, ["i + 100000000000", "k"], "its access A[100000000000 + i, k] (memlet #10)"),
    (16, ["i", "j + 1"], "its access C[i, 1 + j] (memlet #16)"),
    (12, ["k - 1", "j"], "its access B[-1 + k, j] (memlet #12)"),
    (10, ["i", "i*k"], "its access A[i, i*k] (memlet #10)"),
    (16, ["i", "idiv(j, 2) + idiv(n, 2)"], "its access C[i, idiv(j, 2) + idiv(n, 2)] (memlet #16)"),
    (10, ["i", "0"], None),
    (12, ["n - 1 - k", "j"], None),
]


def test_a_returned_program_that_reaches_past_the_programs_accesses_is_refused(service, capfd):
    tuned = json.loads(tuned_matmul())
    service({QUERY: [answer(krel_result={"krel": with_subset(tuned, memlet, subset)}, session_id="s-hull")
                     for memlet, subset, _ in HULLS]})
    for memlet, subset, access in HULLS:
        unchanged, err = tune_cleaned_matmul(capfd)
        if access is None:
            assert not unchanged and err == "", (subset, err)
        else:
            assert unchanged, subset
            assert err.startswith("[ERROR] RPC optimization result rejected: " + access +
                                  " is not shown to stay within what the program accesses of "), err


def tiling(loop_id):
    return {"transformation_type": "LoopTiling", "parameters": {"tile_size": 2},
            "subgraph": {"0": {"element_id": loop_id}}}


def test_a_sequence_past_a_bound_of_work_is_refused_and_changes_nothing(service, capfd):
    program = matmul()
    program.schedule(krel.TargetOptions("openmp", ""), False)
    inner = krel.AnalysisManager(program).loop_analysis().find_loop_by_indvar("k").element_id
    # Tiling one loop again and again nests each condition in the next: the loop keeps 16 terms at most.
    service({QUERY: [answer(local_replay={"sequence": [tiling(inner)] * 160}),
                     answer(local_replay={"sequence": [tiling(inner)] * 1025})]})
    for line in ("[ERROR] Failed to replay rpc optimization: LoopTiling: the condition of loop %d holds 16 terms; "
                 "a loop is tiled while it holds fewer than 16\n" % inner,
                 "[ERROR] Failed to replay rpc optimization: Transformation data holds 1025 entries; a sequence "
                 "holds at most 1024.\n"):
        unchanged, err = tune_cleaned_matmul(capfd)
        assert unchanged
        assert err == line


INTERRUPTED_DRIVER = textwrap.dedent("""
    import sys
    from vexo import _krel as krel
    program = krel.StructuredKREL.parse(open(sys.argv[1]).read())
    before = program.to_json()
    print("asking", flush=True)
    try:
        program.schedule("openmp", "", remote_tuning=True)
        print("answered", flush=True)
    except KeyboardInterrupt:
        print("interrupted", program.to_json() == before, flush=True)
""")


def test_ctrl_c_ends_an_exchange_and_leaves_the_program_as_it_was(service, tmp_path):
    # The service would answer only after its lifetime; the interrupt comes once the request has arrived.
    server = service({QUERY: dict(answer(krel_result={"krel": json.loads(tuned_matmul())}), delay=50)})
    # A container nobody uses, which the clean-up before the exchange removes: it is back afterwards.
    program = json.loads(matmul().to_json())
    program["containers"]["unused"] = program["containers"]["i"]
    source = tmp_path / "matmul.json"
    source.write_text(json.dumps(program))
    env = dict(os.environ, PYTHONPATH=child_python_path())
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_DRIVER, str(source)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "asking\n"
        for _ in range(300):
            if server.requests():
                break
            child.poll()
            assert child.returncode is None
            time.sleep(0.1)
        assert server.requests(), "the request never arrived"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out == "interrupted True\n", (out, err)
    assert MARKER not in err


DEEP = [
    # What comes before the nested arrays, and how many levels they have.
    ('{"krel_result": {"krel": ', 10 ** 5),
    ('{"local_replay": {"sequence": ', 10 ** 5),
    ('{"results": [{"local_replay": {"sequence": ', 10 ** 5),
    ('{"session_id": ', 10 ** 5),
    ('{"local_replay": {"sequence": ', 10 ** 6),
]


def test_an_answer_nested_too_deeply_is_refused_and_changes_nothing(service, capfd):
    bodies = []
    for prefix, levels in DEEP:
        closing = "".join("]" if c == "[" else "}" for c in reversed(prefix) if c in "[{")
        bodies.append({"body": prefix + "[" * levels + "]" * levels + closing})
    service({QUERY: bodies})
    for prefix, _ in DEEP:
        unchanged, err = tune_cleaned_matmul(capfd)
        assert unchanged
        opened = prefix.count("[") + prefix.count("{")
        column = len(prefix) + 512 - opened + 1
        assert err == ("[ERROR] RPC optimization response failed to parse: nested deeper "
                                          "than 512 levels at line 1, column %d\n" % column)


def scheduled_nests():
    """loop_nests after schedule's clean-up, and the history of LoopSchedulingPass(["openmp"]) on it."""
    program, _ = loop_nests()
    program.schedule(krel.TargetOptions("openmp", ""), False)
    before = program.to_json()
    pass_ = krel.LoopSchedulingPass(["openmp"])
    recorder = krel.Recorder()
    pass_.set_recorder(recorder)
    assert pass_.run(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program))
    return before, program.to_json(), json.loads(recorder.history)


def test_a_returned_history_replays_to_the_locally_scheduled_program(backend, service, tmp_path, capfd):
    cleaned, scheduled, history = scheduled_nests()
    assert len(history) >= 2
    missing = copy.deepcopy(history)
    missing[1]["subgraph"]["0"]["element_id"] = 99999
    service({QUERY: [answer(local_replay={"sequence": history}, session_id="s-1"),
                     answer(local_replay={"sequence": missing}),
                     answer(local_replay={"sequence": {"not": "an array"}})]})

    program, _ = loop_nests()
    program.schedule(krel.TargetOptions("openmp", "", True), False)
    assert program.metadata("transfer_tuning_session_id") == "s-1"
    program.add_metadata("transfer_tuning_session_id", "")
    expected = json.loads(scheduled)
    expected["metadata"] = {"transfer_tuning_session_id": ""}
    assert json.loads(program.to_json()) == expected
    capfd.readouterr()

    for line in ("[ERROR] Failed to replay rpc optimization: ",
                 "[ERROR] Failed to replay rpc optimization: Transformation data must be an array.\n"):
        failing, _ = loop_nests()
        failing.schedule(krel.TargetOptions("openmp", "", True), False)
        assert failing.to_json() == cleaned
        err = capfd.readouterr().err
        assert err.startswith(line) and err.count("\n") == 1, err

    n = m = 8
    rng = np.random.default_rng(11)
    A, B = rng.uniform(-1, 1, n * n), rng.uniform(-1, 1, n * n)
    C, r = np.zeros(n * n), np.zeros(n)
    with LoadedLibrary(program._compile(str(tmp_path / "replay"), "openmp")) as library:
        library.entry(program)(n, m, A, B, C, r)
    want = np.zeros(n * n)
    want[:n] = A[:n] + B[:n]
    want += (A.reshape(n, n) @ B.reshape(n, n)).ravel()
    np.testing.assert_allclose(C, want, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r, A.reshape(n, m).sum(axis=1), rtol=1e-12)


def test_a_session_id_that_could_not_be_a_name_is_ignored(service, capfd):
    tuned = tuned_matmul()
    service({QUERY: [answer(krel_result={"krel": json.loads(tuned)}, session_id="s" * 300)]})
    program = matmul()
    capfd.readouterr()
    program.schedule(krel.TargetOptions("openmp", "", True), False)
    assert program.to_json() == tuned
    assert program.metadata("transfer_tuning_session_id") == ""
    assert capfd.readouterr().err == ("[WARNING] RPC optimization response: session id ignored (more than 256 "
                                      "characters or not printable ASCII)\n")


def test_without_a_credential_nothing_is_sent_and_nothing_changes(service, monkeypatch, capfd):
    if os.path.exists("/var/lib/kestrovane/session"):
        pytest.skip("/var/lib/kestrovane/session holds a credential on this machine (the C++ tests cover it)")
    server = service({QUERY: answer()})
    monkeypatch.delenv("VEXO_ACCESS_TOKEN")
    program = matmul()
    before = program.to_json()
    with pytest.raises(RuntimeError, match="^" + re.escape(NO_CREDENTIAL) + "$"):
        program.schedule("openmp", "", remote_tuning=True)
    assert program.to_json() == before
    assert server.requests() == []
    assert "[WARNING]" not in capfd.readouterr().err


BASED = "Sk9+" + MARKER + "/Qw=="
ENCODED = "Sk9%2B" + MARKER + "%2FQw%3D%3D"
REFUSED = "[ERROR] RPC optimization response refused: it quotes the request's credential\n"
# A service that echoes a base64-style credential in another spelling, and the line it gets on standard
# error: the echo masked in a message, or the answer refused whole.
ECHOES = [
    ({"status": 401, "body": "retry at https://127.0.0.1/login?token=" + ENCODED},
     "[ERROR] RPC optimization query authentication issue: 401, body: retry at "
     "https://127.0.0.1/login?token=[credential]\n"),
    ({"status": 403, "body": "Authorization=Token+" + ENCODED}, "HTTP error: 403, body: Authorization=[credential]\n"),
    ({"status": 500, "body": '{"echo":"Sk9\\u002B' + MARKER + '\\/Qw=="}'},
     'HTTP error: 500, body: {"echo":"[credential]"}\n'),
    ({"status": 500, "body": "<p>Sk9&#43;" + MARKER + "&#x2F;Qw&#61;&#61;</p>"},
     "HTTP error: 500, body: <p>[credential]</p>\n"),
    ({"status": 500, "body": "token Sk9+" + MARKER[:9] + "\n  " + MARKER[9:] + "/Qw== expired"},
     "HTTP error: 500, body: token [credential] expired\n"),
    ({"body": '{"a": "' + ENCODED}, None),
    (answer(local_replay={"sequence": []}, session_id=ENCODED), REFUSED),
    (answer(error="unknown Sk9&plus;" + MARKER + "&sol;Qw=="), REFUSED),
]


def json_unescaped(text):
    return re.sub(r'\\(u[0-9a-fA-F]{4}|["\\/bfnrt])',
                  lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "u" else
                  {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), m.group(1)), text)


def decoded_words(text):
    """What the base64 and hexadecimal words of the text decode to, read as Latin-1."""
    words = []
    for word in re.findall(r"[A-Za-z0-9+/_=-]{8,}", text):
        for decode, padding in ((base64.b64decode, "=="), (base64.urlsafe_b64decode, "=="), (bytes.fromhex, "")):
            for cut in range(4):
                try:
                    words.append(decode(word[cut:] + padding).decode("latin-1"))
                except (binascii.Error, ValueError):
                    pass
    return " ".join(words)


DECODINGS = [
    lambda t: re.sub(r"\\x([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), t),
    json_unescaped, urllib.parse.unquote, urllib.parse.unquote_plus, html.unescape, decoded_words,
    lambda t: re.sub(r"[^A-Za-z0-9+/=-]", "", t),
]


def readings(text, depth=3):
    """The text and what it reads as through up to `depth` stacked decodings: the \\xHH escapes of what is
    shown, JSON string escapes, percent-encoding with and without '+', HTML references, base64 and
    hexadecimal words, and without every character outside the credential's alphabet."""
    found, layer = {text}, {text}
    for _ in range(depth):
        layer = {decode(t) for t in layer for decode in DECODINGS} - found
        found |= layer
    return found


def assert_shows_no_credential(err):
    for reading in readings(err):
        for piece in (MARKER, MARKER[:8], MARKER[8:]):
            assert piece not in reading, (err, reading)


def test_an_echo_in_any_spelling_shows_nowhere(service, monkeypatch, capfd):
    monkeypatch.setenv("VEXO_ACCESS_TOKEN", BASED)
    server = service({QUERY: [echo for echo, _ in ECHOES]})
    for echo, line in ECHOES:
        unchanged, err = tune_cleaned_matmul(capfd)
        assert unchanged
        if line is None:
            assert err.startswith("[ERROR] RPC optimization response failed to parse: ") and "[credential]" in err
        else:
            assert err == line
        assert MARKER not in err and MARKER[:9] not in err and MARKER[9:] not in err, err
        assert_shows_no_credential(err)
    assert len(server.requests()) == len(ECHOES)


def twice_percent(text):
    return urllib.parse.quote(urllib.parse.quote(text, safe=""), safe="")


def json_in_json(text):
    """A gateway's JSON error that carries an upstream's JSON error as a string, both writers escaping '/'."""
    inner = json.dumps({"detail": text}).replace("/", "\\/")
    return json.dumps({"upstream": inner}).replace("/", "\\/")


# Echoes spelt through stacked decodings, the same kind repeated: shown masked, or the answer refused.
STACKED = [
    ({"status": 502, "body": json_in_json(BASED)}, None),
    ({"status": 401, "body": "see https://127.0.0.1/login?next=%2Fvexo%3Ftoken%3D" + twice_percent(BASED)}, None),
    ({"status": 500, "body": "<p>" + twice_percent(BASED).replace("%", "&#37;") + "</p>"}, None),
    (answer(local_replay={"sequence": []}, session_id=twice_percent(BASED)), REFUSED),
    (answer(local_replay={"sequence": []}, session_id=json.dumps(json.dumps(BASED)).replace("/", "\\/")),
     REFUSED),
]


def marked(mark, at=12):
    return BASED[:at] + mark + BASED[at:]


# Echoes with a mark inside the credential, which a reader does not see: shown masked, or refused.
MARKED = [({"status": 500, "body": "token " + text + " expired"}, None) for text in (
    marked("&nbsp;"), marked("\u00a0"), marked("<wbr>"), marked("&#8203;"), marked("&shy;"),
    marked("\x00"), marked("\x7f"), marked("\b"), marked("\u0085"), marked("\u00ff"),
    BASED[:6] + "\x1b[1m" + BASED[6:14] + "\x1b[0m" + BASED[14:])] + [
    (answer(local_replay={"sequence": []}, session_id=marked("\u00ad")), REFUSED),
]


def b64(text, url=False):
    encode = base64.urlsafe_b64encode if url else base64.b64encode
    return encode(text.encode()).decode()


# Echoes in the encodings of the credential and of the header value that holds it, inside longer texts.
ENCODED = [({"status": 500, "body": "echo " + text + " end"}, None) for text in (
    b64(BASED), b64(BASED, url=True), BASED.encode().hex(), BASED.encode().hex().upper(),
    b64(json.dumps({"Authorization": "Token " + BASED})), b64("x" + "Token " + BASED + "y", url=True),
    b64("Authorization: Token " + BASED).rstrip("="))] + [
    ({"status": 500, "body": "echo " + BASED.encode("utf-16-le").decode("latin-1") + " end"}, None),
    (answer(local_replay={"sequence": []}, session_id=b64(BASED)), REFUSED),
]


@pytest.mark.parametrize("echoes", [STACKED, MARKED, ENCODED], ids=["stacked decodings", "a mark inside",
                                                                   "encodings"])
def test_an_echo_hidden_deeper_shows_nowhere(service, monkeypatch, capfd, echoes):
    monkeypatch.setenv("VEXO_ACCESS_TOKEN", BASED)
    service({QUERY: [echo for echo, _ in echoes]})
    for echo, line in echoes:
        unchanged, err = tune_cleaned_matmul(capfd)
        assert unchanged
        if line is None:
            assert err.count("\n") == 1 and "[credential]" in err, err
        else:
            assert err == line
        assert MARKER not in err and MARKER[:8] not in err and MARKER[8:] not in err, err
        assert_shows_no_credential(err)
        if echoes is ENCODED and line is None:
            encoded = echo["body"][len("echo "):-len(" end")]
            assert encoded[8:-8] not in err, err


PAGE = "<html>" + "x" * 600 + " see /login?token=Sk9%2B" + MARKER + "%2FQw%3D%3D</html>"
# What an error reply shows, with KREL_RPC_SHOW_REPLY set as given: the error member of a JSON object,
# an excerpt of anything else, the whole body only where it is asked for; each masked and escaped.
DISPLAYED = [
    ({"status": 401, "body": json.dumps({"error": "token " + BASED + " expired", "trace": PAGE})}, None,
     "[ERROR] RPC optimization query authentication issue: 401, error: token [credential] expired\n"),
    ({"status": 502, "body": json.dumps({"message": "upstream: " + json_in_json(BASED)})}, None,
     'HTTP error: 502, message: upstream: {"upstream": "{\\"detail\\": \\"[credential]\\"}"}\n'),
    ({"status": 500, "body": json.dumps({"detail": "caf\u00e9 " + marked("\u00a0")})}, None,
     "HTTP error: 500, detail: caf\\xC3\\xA9 [credential]\n"),
    ({"status": 500, "body": PAGE}, None, "HTTP error: 500, body (first 512 of %d bytes): <html>%s\n"
     % (len(PAGE), "x" * 506)),
    ({"status": 500, "body": PAGE}, "0", "HTTP error: 500, body (first 512 of %d bytes): <html>%s\n"
     % (len(PAGE), "x" * 506)),
    ({"status": 500, "body": PAGE}, "1", "HTTP error: 500, body: <html>%s see /login?token=[credential]</html>\n"
     % ("x" * 600)),
    ({"status": 500, "body": json.dumps({"error": "denied " + b64(BASED)})}, "1",
     'HTTP error: 500, body: {"error": "denied [credential]"}\n'),
]


def test_an_error_reply_shows_its_error_member_or_an_excerpt(service, monkeypatch, capfd):
    monkeypatch.setenv("VEXO_ACCESS_TOKEN", BASED)
    service({QUERY: [echo for echo, _, _ in DISPLAYED]})
    for echo, setting, line in DISPLAYED:
        if setting is None:
            monkeypatch.delenv("KREL_RPC_SHOW_REPLY", raising=False)
        else:
            monkeypatch.setenv("KREL_RPC_SHOW_REPLY", setting)
        unchanged, err = tune_cleaned_matmul(capfd)
        assert unchanged
        assert err == line
        assert_shows_no_credential(err)
