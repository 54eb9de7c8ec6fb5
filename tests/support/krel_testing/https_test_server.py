"""An HTTPS server on 127.0.0.1 that answers from a script, for the tests of the remote optimisation client.

    https_test_server.py certificates FOLDER
        writes one-day EC certificates into FOLDER: good.pem/good.key (names 127.0.0.1 and localhost) and
        wrong.pem/wrong.key (names only wrong.invalid).
    https_test_server.py serve --cert PEM --key KEY --script JSON --log FILE [--requests N] [--lifetime S]
        listens on a free port of 127.0.0.1, prints the port on its first line, and answers every POST from
        the script: {"/path": answer or [answer, ...]}, an answer being {"status": 200, "body": "text",
        "headers": {"Name": "value"}, "delay": seconds}; a list is answered in order, its last entry
        repeating; other paths get 404. Each request is appended to the log as one JSON line: method,
        path, header lines in the order received, body. The server ends after N requests or S seconds
        (60 by default), whichever comes first.

HttpsTestServer starts the server in a process of its own (a test that holds the interpreter lock during
an exchange would starve a server thread of its own process) and ends it by its process id.
"""
import argparse
import http.server
import json
import os
import select
import signal
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

OPENSSL = "openssl"


def make_certificates(folder):
    """Writes good.pem/good.key and wrong.pem/wrong.key into folder and returns it as a Path."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name, subject, names in (("good", "/CN=localhost", "IP:127.0.0.1,DNS:localhost"),
                                 ("wrong", "/CN=wrong.invalid", "DNS:wrong.invalid")):
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", subject, "-addext", "subjectAltName=" + names,
                        "-keyout", str(folder / (name + ".key")), "-out", str(folder / (name + ".pem"))],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return folder


class _Script:
    """The answers per path; a list is consumed in order and its last entry repeats."""

    def __init__(self, script):
        self._answers = {path: list(answer) if isinstance(answer, list) else [answer]
                         for path, answer in script.items()}
        self._lock = threading.Lock()

    def next_answer(self, path):
        with self._lock:
            answers = self._answers.get(path)
            if not answers:
                return {"status": 404, "body": "no answer scripted for this path"}
            return answers.pop(0) if len(answers) > 1 else answers[0]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(30)
        self.request.do_handshake()
        super().setup()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.server.record({"method": self.command, "path": self.path,
                            "headers": [name + ": " + value for name, value in self.headers.items()],
                            "body": body.decode("utf-8", "replace")})
        answer = self.server.script.next_answer(self.path)
        time.sleep(answer.get("delay", 0))
        payload = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            self.wfile.write(payload)
        except OSError:
            pass  # the client gave up (a time-out or the cap of a test)

    def log_message(self, format, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context, script, log_path):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.context = context
        self.script = script
        self.log_path = log_path
        self.handled = 0
        self._log_lock = threading.Lock()

    def get_request(self):
        connection, address = self.socket.accept()
        # The handshake happens in the handler's thread: a client that refuses the certificate ends only
        # its own connection.
        return self.context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address

    def record(self, entry):
        with self._log_lock:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
            self.handled += 1

    def handle_error(self, request, client_address):
        pass  # refused handshakes and broken connections are what some tests provoke


def serve(arguments):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    with open(arguments.script, encoding="utf-8") as script_file:
        script = _Script(json.load(script_file))
    Path(arguments.log).touch()
    server = _Server(context, script, arguments.log)
    print(server.server_address[1], flush=True)
    deadline = time.monotonic() + arguments.lifetime
    server.timeout = 0.05
    while time.monotonic() < deadline and server.handled < arguments.requests:
        server.handle_request()
    # Answers still being written get a moment to finish.
    time.sleep(0.1)
    server.server_close()


class HttpsTestServer:
    """The server in a process of its own: url(path) addresses it, requests() reads its log, stop() ends it.
    Use as a context manager."""

    def __init__(self, script, folder, certificate="good", requests=100, lifetime=60):
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        self.log_path = folder / "requests.log"
        script_path = folder / "script.json"
        script_path.write_text(json.dumps(script), encoding="utf-8")
        certificates = folder / "certificates"
        if not (certificates / (certificate + ".pem")).exists():
            make_certificates(certificates)
        self.ca_file = str(certificates / "good.pem")
        self._process = subprocess.Popen(
            [sys.executable, __file__, "serve", "--cert", str(certificates / (certificate + ".pem")),
             "--key", str(certificates / (certificate + ".key")), "--script", str(script_path),
             "--log", str(self.log_path), "--requests", str(requests), "--lifetime", str(lifetime)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self._process.stdout], [], [], 30)
        line = self._process.stdout.readline() if ready else ""
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("the HTTPS test server did not start")
        self.port = int(line)

    def url(self, path=""):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def requests(self):
        """Every request received so far, as the log holds it."""
        text = self.log_path.read_text(encoding="utf-8") if self.log_path.exists() else ""
        return [json.loads(line) for line in text.splitlines() if line]

    def stop(self):
        if self._process.poll() is None:
            os.kill(self._process.pid, signal.SIGTERM)
        self._process.wait(timeout=30)
        self._process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    certificates = commands.add_parser("certificates")
    certificates.add_argument("folder")
    server = commands.add_parser("serve")
    server.add_argument("--cert", required=True)
    server.add_argument("--key", required=True)
    server.add_argument("--script", required=True)
    server.add_argument("--log", required=True)
    server.add_argument("--requests", type=int, default=100)
    server.add_argument("--lifetime", type=float, default=60)
    arguments = parser.parse_args()
    if arguments.command == "certificates":
        make_certificates(arguments.folder)
    else:
        serve(arguments)


if __name__ == "__main__":
    main()
