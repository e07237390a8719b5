#!/usr/bin/env python3
"""The ai module against a real local chat-completions server.

Each test class works in a temporary HOME. Where a server is wanted, the
project's own endpoint_server.py is copied to $HOME/Orvi-AI-Endpoint/server.py
and rirerede's start path starts it; the server answers with a canned reply
and records every request (see endpoint_server.py). Every server started is
stopped by its process id when its class ends, and again at exit, so that
port 8080 is left free.

Usage: test_ai.py --bin path/to/rirerede [unittest arguments]
"""
import argparse
import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_SOURCE = os.path.join(HERE, "endpoint_server.py")
PATTERN = "Orvi-AI-Endpoint/server.py"
DEFAULT_MODEL = "rirurovir/orvi-3-flash"
GREETING = ("Hello Boss! I am Orvi AI (Stalwent Engine v3.6, Swarm: %s), created by Velmor. "
            "I am connected directly to RireRede systems core!")
SYSTEM_PROMPT = ("You are Orvi, the official AI engine of RireRede, engineered and created by "
                 "Velmor (Founder & CEO, Orvi Group of Technology).")
BIN = None
SANITIZED = False

server_pids = set()   # every server seen to start; all are stopped at exit
sandboxes = []


# ---- processes and the port ---------------------------------------------------

def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def stop_process(pid):
    for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if process_gone(pid):
                return
            time.sleep(0.02)


def port_in_use():
    with socket.socket() as s:
        s.settimeout(0.5)
        try:
            s.connect(("127.0.0.1", 8080))
            return True
        except OSError:
            return False


def matching_processes():
    found = subprocess.run(["pgrep", "-f", PATTERN], capture_output=True, text=True).stdout
    return [int(p) for p in found.split() if int(p) != os.getpid()]


def wait_for_quiet_machine(seconds=60.0):
    """Waits until no endpoint server runs and port 8080 is free; the tests
    depend on rirerede finding nothing when they start."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not matching_processes() and not port_in_use():
            return
        time.sleep(0.2)
    raise RuntimeError("an endpoint server is running or port 8080 is taken; "
                       "the ai tests need both free (pids: %s)" % matching_processes())


def stop_all_servers():
    for sandbox in sandboxes:
        server_pids.update(pid for pid, _ in sandbox.started())
    for pid in sorted(server_pids):
        stop_process(pid)
    deadline = time.monotonic() + 10.0
    while port_in_use() and time.monotonic() < deadline:
        time.sleep(0.05)


def cleanup_at_exit():
    stop_all_servers()
    for sandbox in sandboxes:
        shutil.rmtree(sandbox.root, ignore_errors=True)


atexit.register(cleanup_at_exit)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


# ---- a temporary home and the server's control directory ---------------------

class Sandbox:
    def __init__(self, home_name="home"):
        self.root = tempfile.mkdtemp(prefix="orvi-ai-")
        self.home = os.path.join(self.root, home_name)
        self.control = os.path.join(self.root, "control")
        os.makedirs(self.home)
        os.makedirs(self.control)
        sandboxes.append(self)

    def install_server(self):
        directory = os.path.join(self.home, "Orvi-AI-Endpoint")
        os.makedirs(directory, exist_ok=True)
        shutil.copyfile(SERVER_SOURCE, os.path.join(directory, "server.py"))
        return os.path.join(directory, "server.py")

    def set_reply(self, reply):
        path = os.path.join(self.control, "reply")
        if reply is None:
            if os.path.exists(path):
                os.remove(path)
            return
        with open(path, "wb") as f:
            f.write(reply if isinstance(reply, bytes) else reply.encode())

    def started(self):
        try:
            with open(os.path.join(self.control, "started")) as f:
                lines = [line.rstrip("\n").split("\t", 1) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [(int(pid), path) for pid, path in lines]

    def requests(self):
        names = sorted(n for n in os.listdir(self.control)
                       if n.startswith("request-") and n.endswith(".json"))
        records = []
        for name in names:
            with open(os.path.join(self.control, name)) as f:
                text = f.read()
            record = json.loads(text)
            record["body"] = bytes.fromhex(record["body_hex"])
            # Everything the request carried, for checks of what it must not hold.
            record["raw"] = text + "\n" + record["body"].decode("utf-8", "replace")
            records.append(record)
        return records

    def run(self, script, path=None, pass_fds=(), extra_env=None, preexec=None):
        env = dict(os.environ)
        env["HOME"] = self.home
        env["ORVI_AI_TEST_DIR"] = self.control
        if path is None:
            # The interpreter running these tests comes first, so that the
            # server starts from a real python3 rather than through a
            # wrapper script that could eat into the one second allowed.
            real = os.path.dirname(os.path.realpath(sys.executable))
            path = real + os.pathsep + env.get("PATH", "")
        env["PATH"] = path
        env.update(extra_env or {})
        result = subprocess.run([BIN, "-c", script], env=env, cwd=self.root,
                                capture_output=True, timeout=120, pass_fds=pass_fds, preexec_fn=preexec)
        server_pids.update(pid for pid, _ in self.started())
        return result


def literal(text):
    """A double-quoted string literal of the language holding `text`."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def body_for(model, prompt):
    """The exact request body: JSON string contents as Python's encoder
    writes them, which is the same escaping rirerede must use."""
    def contents(text):
        return json.dumps(text, ensure_ascii=False)[1:-1]
    return ('{"model": "%s", "messages": [{"role": "user", "content": "%s"}]}'
            % (contents(model), contents(prompt))).encode()


def chat_reply(content):
    return json.dumps({"id": "c1", "object": "chat.completion",
                       "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                                    "finish_reason": "stop"}]})


def greeting(model=DEFAULT_MODEL):
    return (GREETING % model).encode()


# ---- the tests ------------------------------------------------------------------

class Test1NothingListening(unittest.TestCase):
    """No server script in HOME: the start attempt fails and nothing answers."""

    @classmethod
    def setUpClass(cls):
        wait_for_quiet_machine()
        cls.sandbox = Sandbox()

    def test_greeting_names_the_current_model(self):
        result = self.sandbox.run('import ai\n'
                                  'say ai.ask("hello")\n'
                                  'say ai.set_provider("m1")\n'
                                  'say ai.ask(42)\n'
                                  'print ai.ask()\n'
                                  'say "|"\n')
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, greeting() + b"\ntrue\n" + greeting("m1") + b"\n|\n")
        self.assertEqual(matching_processes(), [])
        self.assertFalse(port_in_use())


class Test2ToolStartedServer(unittest.TestCase):
    """rirerede starts the server itself on the first ask; later asks find it."""

    @classmethod
    def setUpClass(cls):
        wait_for_quiet_machine()
        cls.sandbox = Sandbox()
        cls.server_path = cls.sandbox.install_server()
        cls.sandbox.set_reply(chat_reply("started fine"))
        cls.first = cls.sandbox.run('import ai\nsay ai.ask("first")\n')

    @classmethod
    def tearDownClass(cls):
        stop_all_servers()

    def ask(self, prompt_source, reply=b'{"content": "ok"}', prefix=""):
        self.sandbox.set_reply(reply)
        before = len(self.sandbox.requests())
        result = self.sandbox.run("import ai\n%ssay ai.ask(%s)\n" % (prefix, prompt_source))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout, self.sandbox.requests()[before:]

    def test_tool_started_a_detached_server(self):
        self.assertEqual(self.first.stdout, b"started fine\n")
        started = self.sandbox.started()
        self.assertEqual(len(started), 1)
        pid, path = started[0]
        self.assertEqual(path, self.server_path)
        self.assertFalse(process_gone(pid))
        self.assertEqual(os.getsid(pid), pid, "the server has a session of its own")
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")

    def test_later_asks_reuse_the_running_server(self):
        out, requests = self.ask('"again"')
        self.assertEqual(out, b"ok\n")
        self.assertEqual(len(requests), 1)
        self.assertEqual(len(self.sandbox.started()), 1)

    def test_request_format(self):
        out, requests = self.ask('"hi"', prefix='say ai.set_system("SYSTEM-MARKER")\n'
                                                'say ai.set_provider("m\\"q\\\\/é")\n')
        self.assertEqual(out, b"true\ntrue\nok\n")
        self.assertEqual(len(requests), 1)
        request = requests[0]
        self.assertEqual(request["method"], "POST")
        self.assertEqual(request["path"], "/v1/chat/completions")
        content_types = [v for k, v in request["headers"] if k.lower() == "content-type"]
        self.assertEqual(content_types, ["application/json"])
        self.assertEqual(request["body"], body_for('m"q\\/é', "hi"))
        self.assertEqual(request["body"],
                         '{"model": "m\\"q\\\\/é", "messages": [{"role": "user", "content": "hi"}]}'.encode())
        self.assertNotIn("SYSTEM-MARKER", request["raw"])
        self.assertNotIn("Orvi Group", request["raw"])

    def test_replies(self):
        text = 'q" b\\ s/ n\n r\r t\t b\b f\f e\u00e9 s\U0001F600 ctl\x01 end'
        padding = '"pad": "%s", ' % ("x" * 10000)
        cases = [
            ("every escape", chat_reply(text), text.encode()),
            ("escaped slash and upper-case hex", '{"content": "a\\/b\\u00C9"}', "a/bÉ".encode()),
            ("null content", '{"choices": [{"message": {"content": null}}]}', greeting()),
            ("no content key", '{"choices": [{"message": {"role": "assistant"}}]}', greeting()),
            ("object content", '{"content": {"content": "inner"}}', greeting()),
            ("empty content", '{"content":  ""}', b""),
            ("white space before the colon", '{"choices": [{"message": {"content" \n : "spaced"}}]}',
             b"spaced"),
            ("first member in document order", '{"a": {"content": "first"}, "content": "second"}',
             b"first"),
            ("answer past 8191 bytes", "{" + padding + '"content": "far away"}', b"far away"),
            ("long answer", chat_reply("y" * 30000), b"y" * 30000),
            ("invalid JSON, text scan", '{"content": "broken \\u00e9 \\"q\\" \\ud83d\\ude00',
             "broken é \"q\" \U0001F600".encode()),
            ("invalid JSON without the key", "Internal Server Error", greeting()),
            ("reply of ten bytes", '{"c":"xy"}', greeting()),
            ("no reply at all", None, greeting()),
        ]
        for name, reply, answer in cases:
            with self.subTest(name):
                out, requests = self.ask('"q"', reply=reply)
                self.assertEqual(out, answer + b"\n")
                self.assertEqual(len(requests), 1)

    def test_prompt_reaches_the_server_intact_and_runs_no_shell(self):
        marker1 = os.path.join(self.sandbox.root, "marker-dollar")
        marker2 = os.path.join(self.sandbox.root, "marker-backquote")
        prompt = ('He said "hi" \\ and \\\\ back\nline two\r\ttab \'single\' $HOME '
                  '$(touch %s) `touch %s` ; | & é \x01 \x7f' % (marker1, marker2))
        out, requests = self.ask(literal(prompt))
        self.assertEqual(out, b"ok\n")
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["body"], body_for(DEFAULT_MODEL, prompt))
        sent = json.loads(requests[0]["body"])
        self.assertEqual(sent["messages"], [{"role": "user", "content": prompt}])
        self.assertFalse(os.path.exists(marker1))
        self.assertFalse(os.path.exists(marker2))

    def test_prompt_cut(self):
        cases = [
            ("a" * 2043, "a" * 2043),
            ("b" * 3000, "b" * 2044),
            ('"' * 1500, '"' * 1022),
            ("a" * 2043 + "é" + "z" * 50, "a" * 2043 + "é"),
            ("c" * 2040 + "\n" * 10, "c" * 2040 + "\n\n"),
        ]
        for prompt, sent in cases:
            with self.subTest(length=len(prompt)):
                _, requests = self.ask(literal(prompt))
                self.assertEqual(requests[0]["body"], body_for(DEFAULT_MODEL, sent))

    def test_non_string_arguments(self):
        self.sandbox.set_reply('{"content": "ok"}')
        before = len(self.sandbox.requests())
        result = self.sandbox.run('import ai\n'
                                  'say ai.set_provider(5)\n'
                                  'say ai.set_system(7)\n'
                                  'say ai.get_provider()\n'
                                  'say ai.ask(42)\n'
                                  'say ai.ask([1, "a"])\n'
                                  'say ai.ask(null)\n'
                                  'print ai.ask()\n'
                                  'say "|"\n')
        self.assertEqual(result.stdout,
                         b"false\nfalse\n" + DEFAULT_MODEL.encode() + b"\nok\nok\nok\n|\n")
        sent = [json.loads(r["body"]) for r in self.sandbox.requests()[before:]]
        self.assertEqual([s["messages"][0]["content"] for s in sent], ["42", "[1, a]", "null"])
        self.assertEqual({s["model"] for s in sent}, {DEFAULT_MODEL})

    def test_settings_kept_across_imports(self):
        self.sandbox.set_reply(None)
        before = len(self.sandbox.requests())
        long_model = "p" * 200
        result = self.sandbox.run('import ai\n'
                                  'say ai.set_provider("%s")\n'
                                  'import voriru\n'
                                  'say voriru.get_provider()\n'
                                  'say voriru.ask("x")\n'
                                  'import ai\n'
                                  'say ai.get_provider()\n' % long_model)
        kept = ("p" * 127).encode()
        self.assertEqual(result.stdout, b"true\n" + kept + b"\n" + greeting("p" * 127) + b"\n" + kept + b"\n")
        sent = json.loads(self.sandbox.requests()[before]["body"])
        self.assertEqual(sent["model"], "p" * 127)

    def test_curl_missing_gives_the_greeting(self):
        tools = os.path.join(self.sandbox.root, "tools")
        os.makedirs(tools, exist_ok=True)
        for name in ("pgrep", "python3"):
            target = shutil.which(name)
            link = os.path.join(tools, name)
            if not os.path.exists(link):
                os.symlink(target, link)
        self.sandbox.set_reply('{"content": "ok"}')
        before = len(self.sandbox.requests())
        result = self.sandbox.run('import ai\nsay ai.ask("x")\n', path=tools)
        self.assertEqual(result.stdout, greeting() + b"\n")
        self.assertEqual(len(self.sandbox.requests()), before)
        self.assertEqual(len(self.sandbox.started()), 1)


class Test3HomeWithSpace(unittest.TestCase):
    """A home path with a space and shell syntax in it starts the right script."""

    @classmethod
    def setUpClass(cls):
        wait_for_quiet_machine()
        cls.sandbox = Sandbox("my home $(touch pwned) 'q'")
        cls.server_path = cls.sandbox.install_server()

    @classmethod
    def tearDownClass(cls):
        stop_all_servers()

    def test_server_starts_from_the_exact_path(self):
        self.sandbox.set_reply(chat_reply("from the spaced home"))
        result = self.sandbox.run('import ai\nsay ai.ask("hi")\n')
        self.assertEqual(result.stdout, b"from the spaced home\n")
        started = self.sandbox.started()
        self.assertEqual([path for _, path in started], [self.server_path])
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.root, "pwned")))
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.home, "pwned")))


class Test4NoInheritedDescriptors(unittest.TestCase):
    """A descriptor rirerede was started with (a file the caller left open)
    reaches none of the programs it starts: not pgrep, not curl, and above
    all not the server, which outlives it."""

    @classmethod
    def setUpClass(cls):
        wait_for_quiet_machine()
        cls.sandbox = Sandbox()
        cls.sandbox.install_server()
        cls.sandbox.set_reply(chat_reply("no descriptors"))
        # pgrep and curl are found first as scripts that note the targets of
        # their open descriptors, then run the real programs.
        cls.tools = os.path.join(cls.sandbox.root, "tools")
        os.makedirs(cls.tools)
        for name in ("pgrep", "curl"):
            with open(os.path.join(cls.tools, name), "w") as f:
                f.write('#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink "$fd"; done > "$ORVI_AI_TEST_DIR/fds-%s"\n'
                        'exec "%s" "$@"\n' % (name, shutil.which(name)))
            os.chmod(os.path.join(cls.tools, name), 0o755)
        cls.marker = os.path.join(cls.sandbox.root, "left-open")
        real = os.path.dirname(os.path.realpath(sys.executable))
        path = os.pathsep.join([cls.tools, real, os.environ.get("PATH", "")])
        with open(cls.marker, "w") as held:
            cls.result = cls.sandbox.run('import ai\nsay ai.ask("hi")\n', path=path, pass_fds=[held.fileno()])

    @classmethod
    def tearDownClass(cls):
        stop_all_servers()

    def noted(self, name):
        with open(os.path.join(self.sandbox.control, "fds-" + name)) as f:
            return f.read().split("\n")

    def test_started_programs_hold_no_inherited_descriptor(self):
        self.assertEqual(self.result.stdout, b"no descriptors\n")
        for name in ("pgrep", "curl"):
            self.assertNotIn(self.marker, self.noted(name), name)
        started = self.sandbox.started()
        self.assertEqual(len(started), 1)
        pid = started[0][0]
        held = []
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                held.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except FileNotFoundError:  # closed meanwhile
                pass
        self.assertNotIn(self.marker, held, "the server")


class Test5HostileEnvironment(unittest.TestCase):
    """Proxies in the environment and in ~/.curlrc, a HOME read as options,
    a reply far longer than the cap: the prompt stays on the machine and
    nothing runs but the server."""

    @classmethod
    def setUpClass(cls):
        wait_for_quiet_machine()
        cls.sandbox = Sandbox()
        cls.sandbox.install_server()

    @classmethod
    def tearDownClass(cls):
        stop_all_servers()

    def test_proxies_are_not_used(self):
        # A listener that records whatever reaches it, standing in for a proxy.
        proxy = socket.socket()
        proxy.bind(("127.0.0.1", 0))
        proxy.listen(8)
        proxy.settimeout(0.5)
        address = "http://127.0.0.1:%d" % proxy.getsockname()[1]
        with open(os.path.join(self.sandbox.home, ".curlrc"), "w") as f:
            f.write('proxy = "%s"\n' % address)
        self.sandbox.set_reply(chat_reply("straight from the endpoint"))
        # The first ask starts the server; the proxied one finds it running.
        self.sandbox.run('import ai\nsay ai.ask("start")\n')
        result = self.sandbox.run('import ai\nsay ai.ask("secret prompt")\n', extra_env={
            "http_proxy": address, "HTTP_PROXY": address, "all_proxy": address, "ALL_PROXY": address})
        try:
            connection, _ = proxy.accept()
            connection.close()
            reached = True
        except socket.timeout:
            reached = False
        proxy.close()
        self.assertEqual(result.stdout, b"straight from the endpoint\n")
        self.assertFalse(reached, "the request went to the proxy")

    def test_home_that_is_not_a_path_starts_nothing(self):
        marker = os.path.join(self.sandbox.root, "ran")
        stop_all_servers()
        result = self.sandbox.run('import ai\nsay ai.ask("hi")\n', extra_env={
            "HOME": "-cimport os;os.mkdir(%r)#" % marker})
        self.assertEqual(result.stdout, greeting() + b"\n")
        self.assertEqual(result.returncode, 0)
        self.assertFalse(os.path.exists(marker))

    def test_reply_over_the_cap_gives_the_greeting(self):
        # 100 MB of answer: read up to the cap only, under an address-space
        # limit the whole reply would not fit in.
        import resource
        reply = b'{"choices": [{"message": {"content": "' + b"x" * (100 << 20) + b'"}}]}'
        self.sandbox.set_reply(reply)
        # The sanitizers reserve terabytes of address space, and under the
        # emulator the limit would cover the emulator's own memory: no limit there.
        unlimited = SANITIZED or os.environ.get("ORVI_EMULATED") == "1"
        limit = None if unlimited else lambda: resource.setrlimit(resource.RLIMIT_AS, (204800 * 1024,) * 2)
        result = self.sandbox.run('import ai\nsay ai.ask("big")\n', preexec=limit)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, greeting() + b"\n")
        # Just within the cap is still an answer.
        self.sandbox.set_reply(b'{"content": "' + b"y" * ((16 << 20) - 20) + b'"}')
        result = self.sandbox.run('import ai\nsay len(ai.ask("cap"))\n')
        self.assertEqual(result.stdout, b"%d\n" % ((16 << 20) - 20))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--sanitized", action="store_true")
    args, rest = parser.parse_known_args()
    BIN = os.path.abspath(args.bin)
    SANITIZED = args.sanitized
    for tool in ("curl", "pgrep", "python3"):
        if shutil.which(tool) is None:
            sys.exit("test_ai.py: %s is not installed" % tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
