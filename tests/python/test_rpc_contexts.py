"""The RPC context classes: hierarchy, construction, the static builders with their verbose lines and
messages, the classes of returned contexts, and a credential that never shows."""
import pathlib
import re
import types

import pytest

from vexo import _krel as krel

MARKER = "marker-5c21e0-secret"


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch, tmp_path):
    for name in ("VEXO_JOB_TOKEN", "VEXO_ACCESS_TOKEN", "RPC_SERVER", "KREL_RPC_CONFIG", "RPC_HEADER"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))


def test_classes_and_docstrings():
    assert issubclass(krel.SimpleRpcContext, krel.RpcContext)
    assert issubclass(krel.KestrovaneRpcContext, krel.SimpleRpcContext)
    with pytest.raises(TypeError):
        krel.RpcContext()
    docs = {
        krel.RpcContext.build_from_file: "Read Server Context from JSON file",
        krel.RpcContext.build_from_env: "Read from the file pointed to by $KREL_RPC_CONFIG",
        krel.RpcContext.build_auto: "Use whatever config you can find to build a context. Default to local server",
        krel.RpcContext.build_local: "Use the example server on the local machine at port 8080 under the path /vexo",
        krel.KestrovaneRpcContext.from_vexo_config: "Read license config from an already setup VEXO",
    }
    for method, doc in docs.items():
        assert method.__doc__.strip().endswith(doc)
    public = {name for name in dir(krel.KestrovaneRpcContext) if not name.startswith("_")}
    assert public == {"build_from_file", "build_from_env", "build_auto", "build_local", "from_vexo_config"}


def test_builders_announce_the_target_and_return_simple_contexts(capfd, monkeypatch, tmp_path):
    context = krel.RpcContext.build_local()
    assert type(context) is krel.SimpleRpcContext
    assert capfd.readouterr().err == "[INFO] Using RPC target http://localhost:8080, headers: []\n"

    config = tmp_path / "rpc.json"
    config.write_text('{"SERVER": "https://tuning.test/vexo", "HEADERS": {"X-Team": "compilers"}}')
    monkeypatch.setenv("KREL_RPC_CONFIG", str(config))
    monkeypatch.setenv("RPC_HEADER", "just a hint")
    assert type(krel.RpcContext.build_auto()) is krel.SimpleRpcContext
    err = capfd.readouterr().err
    assert err.startswith("[INFO] Using RPC target https://tuning.test:443, headers: [")
    assert sorted(err[err.index("[", 5) + 1:-2].split(", ")[:-1]) == ["RPC-Hint", "X-Team"]
    assert type(krel.RpcContext.build_from_env()) is krel.SimpleRpcContext
    for path in (str(config), config, pathlib.PurePosixPath(config)):
        assert type(krel.RpcContext.build_from_file(path)) is krel.SimpleRpcContext
    capfd.readouterr()


def test_builder_messages(capfd, monkeypatch, tmp_path):
    with pytest.raises(RuntimeError, match="^No server configured$"):
        krel.RpcContext.build_from_env()
    missing = tmp_path / "missing.json"
    with pytest.raises(RuntimeError, match="^Config file not readable: " + str(missing) + "$"):
        krel.RpcContext.build_from_file(missing)
    config = tmp_path / "typed.json"
    config.write_text('{"SERVER": ["https://tuning.test/vexo"]}')
    with pytest.raises(RuntimeError, match="^Config file " + re.escape(str(config)) +
                       ': "SERVER" must be a string, not an array$'):
        krel.RpcContext.build_from_file(config)
    monkeypatch.setenv("RPC_HEADER", "X-Team: a\r\nInjected: yes")
    with pytest.raises(RuntimeError,
                       match="^RPC_HEADER: RPC header 'X-Team' has a value with a line break or NUL character$"):
        krel.RpcContext.build_auto()
    with pytest.raises(TypeError):
        krel.RpcContext.build_from_file(42)
    assert "[INFO]" not in capfd.readouterr().err


BROKEN_CONFIGS = [
    # The file's text, and what the message says after "Config file <path>: ".
    ('{"HEADERS": {"Authorization": "Token ' + MARKER, "not valid JSON at line 1, column 58"),
    ('{\n "HEADERS": {\n  "Authorization": "Token marker-5c\n21e0-secret"\n }\n}\n',
     "not valid JSON at line 3, column 36"),
    ('{"HEADERS": {"Authorization": ["Token ' + MARKER + '"]}}',
     "header 'Authorization' must be a string, not an array"),
    ('{"HEADERS": {"Authorization: Token ' + MARKER + '": ""}}',
     "RPC header name is not an HTTP token: character 14 of 41 is neither a letter, a digit nor one of "
     "!#$%&'*+-.^_`|~"),
    ('{"HEADERS": {"Authorization": "Token ' + MARKER + '"}, "X": ' + "[" * 100000,
     "nested deeper than 512 levels at line 1, column 578"),
]


@pytest.mark.parametrize("text,where", BROKEN_CONFIGS)
def test_a_broken_configuration_names_the_file_and_the_place_only(capfd, monkeypatch, tmp_path, text, where):
    config = tmp_path / "rpc.json"
    config.write_text(text)
    monkeypatch.setenv("KREL_RPC_CONFIG", str(config))
    for build in (lambda: krel.RpcContext.build_from_file(config), krel.RpcContext.build_from_env,
                  krel.RpcContext.build_auto):
        with pytest.raises(RuntimeError) as refused:
            build()
        assert str(refused.value) == "Config file " + str(config) + ": " + where
    shown = capfd.readouterr().err
    for part in ("marker", "secret", "Token"):
        assert part not in shown
    # The message reaches standard error too, on its way to Python.
    assert ("Config file " + str(config) + ": " + where) in shown


def test_simple_context_construction(capfd):
    krel.SimpleRpcContext("", "", {})
    krel.SimpleRpcContext("https://a.test/vexo", "q", types.MappingProxyType({"X-Team": "compilers"}))
    assert capfd.readouterr().err == ""
    for headers in ([("X-Team", "compilers")], {"X-Team": 1}, {1: "x"}):
        with pytest.raises(TypeError):
            krel.SimpleRpcContext("https://a.test/vexo", "q", headers)
    with pytest.raises(RuntimeError, match="^RPC header name is not an HTTP token: character 4 of 8 is neither a "
                       "letter, a digit nor one of "):
        krel.SimpleRpcContext("https://a.test/vexo", "q", {"Bad Name": "x"})


def test_kestrovane_contexts_keep_the_token_to_themselves(capfd, monkeypatch, tmp_path):
    context = krel.KestrovaneRpcContext(MARKER)
    assert isinstance(context, krel.SimpleRpcContext) and isinstance(context, krel.RpcContext)
    assert type(krel.KestrovaneRpcContext(MARKER, True)) is krel.KestrovaneRpcContext
    for flag in (1, "yes", None):
        with pytest.raises(TypeError):
            krel.KestrovaneRpcContext(MARKER, flag)
    with pytest.raises(RuntimeError) as refused:
        krel.KestrovaneRpcContext(MARKER + "\nInjected: yes")
    assert str(refused.value) == "RPC header 'Authorization' has a value with a line break or NUL character"

    with pytest.raises(RuntimeError, match="^VEXO access token not found. Please set VEXO_JOB_TOKEN or "
                       r"VEXO_ACCESS_TOKEN, or place a token in \$HOME/.config/vexo/token$"):
        krel.KestrovaneRpcContext.from_vexo_config()
    (tmp_path / ".config" / "vexo").mkdir(parents=True)
    (tmp_path / ".config" / "vexo" / "token").write_text(MARKER + "\n")
    found = krel.KestrovaneRpcContext.from_vexo_config()
    assert type(found) is krel.KestrovaneRpcContext
    monkeypatch.setenv("VEXO_ACCESS_TOKEN", MARKER + "\r\nInjected: yes")
    with pytest.raises(RuntimeError) as from_env:
        krel.KestrovaneRpcContext.from_vexo_config()
    shown = repr(context) + repr(found) + str(refused.value) + str(from_env.value) + capfd.readouterr().err
    assert MARKER not in shown
