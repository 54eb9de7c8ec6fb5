"""The RPC context classes: hierarchy, construction, the static builders with their verbose lines and
messages, the classes of returned contexts, and a credential that never shows."""
import pathlib
import re
import traceback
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
    assert str(refused.value) == "KestrovaneRpcContext: the access credential holds a control character"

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


SECRET = "SECRET-MARKER-7f3a"
HOST = "https://tuning.test/vexo"
TAKES_TOKEN = "at most 2 arguments (license_token, is_job_token)"
TAKES_HOST = "at most 3 arguments (host, endpoint, headers)"

# A wrong call of every entry that may be handed a credential, the exception and its message: the entry,
# the parameter and the expected type, never the value (pybind11's own message would list the arguments).
WRONG_CALLS = [
    (lambda: krel.KestrovaneRpcContext(SECRET, 1), TypeError,
     "KestrovaneRpcContext(): 'is_job_token' must be bool, not int"),
    (lambda: krel.KestrovaneRpcContext(SECRET, {SECRET: SECRET}), TypeError,
     "KestrovaneRpcContext(): 'is_job_token' must be bool, not dict"),
    (lambda: krel.KestrovaneRpcContext(license_token=SECRET, is_job=True), TypeError,
     "KestrovaneRpcContext() got an unexpected keyword argument; it takes " + TAKES_TOKEN),
    (lambda: krel.KestrovaneRpcContext(**{SECRET: True}), TypeError,
     "KestrovaneRpcContext() got an unexpected keyword argument; it takes " + TAKES_TOKEN),
    (lambda: krel.KestrovaneRpcContext(SECRET, True, SECRET), TypeError,
     "KestrovaneRpcContext() takes " + TAKES_TOKEN + ", 3 given"),
    (lambda: krel.KestrovaneRpcContext(SECRET, license_token=SECRET), TypeError,
     "KestrovaneRpcContext() got multiple values for argument 'license_token'"),
    (lambda: krel.KestrovaneRpcContext(is_job_token=True), TypeError,
     "KestrovaneRpcContext() missing required argument 'license_token'"),
    (lambda: krel.KestrovaneRpcContext([SECRET]), TypeError,
     "KestrovaneRpcContext(): 'license_token' must be str, not list"),
    (lambda: krel.KestrovaneRpcContext(SECRET + "\ud800"), ValueError,
     "KestrovaneRpcContext(): 'license_token' is not valid text (it holds a lone surrogate)"),
    (lambda: krel.KestrovaneRpcContext(SECRET + " "), RuntimeError,
     "KestrovaneRpcContext: the access credential has a leading or trailing blank"),
    (lambda: krel.KestrovaneRpcContext("\t" + SECRET, True), RuntimeError,
     "KestrovaneRpcContext: the access credential has a leading or trailing blank"),
    (lambda: krel.SimpleRpcContext(HOST, {"Authorization": "Token " + SECRET}), TypeError,
     "SimpleRpcContext() missing required argument 'headers'"),
    (lambda: krel.SimpleRpcContext(HOST, "q", {"Authorization": "Token " + SECRET}, SECRET), TypeError,
     "SimpleRpcContext() takes " + TAKES_HOST + ", 4 given"),
    (lambda: krel.SimpleRpcContext(HOST, "q", headers={}, token=SECRET), TypeError,
     "SimpleRpcContext() got an unexpected keyword argument; it takes " + TAKES_HOST),
    (lambda: krel.SimpleRpcContext(HOST, "q", [("Authorization", "Token " + SECRET)]), TypeError,
     "SimpleRpcContext(): 'headers' must be a mapping of str to str, not list"),
    (lambda: krel.SimpleRpcContext(HOST, "q", {"Authorization": ["Token " + SECRET]}), TypeError,
     "SimpleRpcContext(): header names and values must be str"),
    (lambda: krel.SimpleRpcContext(HOST, "q", {"Authorization": "Token " + SECRET + "\udc80"}), ValueError,
     "SimpleRpcContext(): a header value is not valid text (it holds a lone surrogate)"),
    (lambda: krel.SimpleRpcContext(HOST, {"Authorization": "Token " + SECRET}, {}), TypeError,
     "SimpleRpcContext(): 'endpoint' must be str, not dict"),
    (lambda: krel.SimpleRpcContext(SECRET + "\ud800", "q", {}), ValueError,
     "SimpleRpcContext(): 'host' is not valid text (it holds a lone surrogate)"),
    (lambda: krel.RpcContext.build_from_file({"Authorization": SECRET}), TypeError,
     "RpcContext.build_from_file(): 'path' must be a str or a path object, not dict"),
    (lambda: krel.RpcContext.build_from_file(SECRET + "\ud800"), ValueError,
     "RpcContext.build_from_file(): 'path' is not valid text (it holds a lone surrogate)"),
    (lambda: krel.RpcContext.build_from_file(SECRET, SECRET), TypeError,
     "RpcContext.build_from_file() takes at most 1 argument (path), 2 given"),
    (lambda: krel.RpcContext.build_auto(SECRET), TypeError, "RpcContext.build_auto() takes no arguments, 1 given"),
    (lambda: krel.RpcContext.build_local(token=SECRET), TypeError,
     "RpcContext.build_local() got an unexpected keyword argument; it takes no arguments"),
    (lambda: krel.RpcContext.build_from_env(SECRET), TypeError,
     "RpcContext.build_from_env() takes no arguments, 1 given"),
    (lambda: krel.KestrovaneRpcContext.from_vexo_config(SECRET), TypeError,
     "KestrovaneRpcContext.from_vexo_config() takes no arguments, 1 given"),
]


@pytest.mark.parametrize("call,kind,message", WRONG_CALLS)
def test_a_wrong_call_names_the_parameter_and_never_the_credential(capfd, call, kind, message):
    with pytest.raises(kind) as refused:
        call()
    assert str(refused.value) == message
    # The whole report, chained exceptions included (a UnicodeEncodeError would hold the whole text).
    report = "".join(traceback.format_exception(refused.value)) + repr(refused.value) + capfd.readouterr().err
    assert SECRET not in report
    assert refused.value.__context__ is None and refused.value.__cause__ is None


def test_every_call_form_of_the_contexts_still_works(tmp_path):
    numpy = pytest.importorskip("numpy")
    for context in (krel.KestrovaneRpcContext(SECRET), krel.KestrovaneRpcContext(SECRET, True),
                    krel.KestrovaneRpcContext(license_token=SECRET, is_job_token=False),
                    krel.KestrovaneRpcContext(SECRET, is_job_token=numpy.bool_(True)),
                    krel.KestrovaneRpcContext(SECRET.encode())):
        assert type(context) is krel.KestrovaneRpcContext
    for context in (krel.SimpleRpcContext(HOST, "q", {"X-Team": "compilers"}),
                    krel.SimpleRpcContext(host=HOST, endpoint="q", headers={}),
                    krel.SimpleRpcContext(HOST, endpoint="q", headers=types.MappingProxyType({}))):
        assert type(context) is krel.SimpleRpcContext
    config = tmp_path / "rpc.json"
    config.write_text('{"SERVER": "https://tuning.test/vexo"}')
    for path in (str(config), config, str(config).encode(), pathlib.PurePosixPath(config)):
        assert type(krel.RpcContext.build_from_file(path=path)) is krel.SimpleRpcContext
