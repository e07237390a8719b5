#!/usr/bin/env python3
"""Drives rirerede through a pseudo-terminal, as a person at a terminal would.

    terminal.py --bin BIN CASE     runs one case (exit status 0: passed)
    terminal.py --list             names every case, one a line

Every case starts the program on a fresh pseudo-terminal (80 columns, TERM
xterm, HOME and XDG_STATE_HOME in a temporary directory), sends keys only
once the line editor has the terminal in its raw mode (so that nothing is
typed ahead into the kernel's own line editing), and waits for what it
expects with a timeout, never for a fixed time. Standard error can be the
terminal too or a pipe of its own.
"""
import argparse
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

TIMEOUT = 30  # seconds for anything awaited; only a failing case waits so long

PROMPT = re.compile(rb"\x1b\[1;32morvilang>\x1b\[0m ")
CONTINUATION = re.compile(rb"\x1b\[1;32m      \.\.\.\x1b\[0m ")
# A prompt at the start of a line: a new one, not the editor drawing the
# line being edited again (which starts with a carriage return).
NEW_LINE = rb"(?<=\n)(?:\x1b\[[0-9;]*m)*"
NEW_PROMPT = re.compile(NEW_LINE + PROMPT.pattern)
NEW_CONTINUATION = re.compile(NEW_LINE + CONTINUATION.pattern)
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z@]|\x1b[()][A-Z0-9]|\x07")

UP, DOWN, LEFT, RIGHT = "\x1b[A", "\x1b[B", "\x1b[D", "\x1b[C"
HOME, END = "\x1b[H", "\x1b[F"
CTRL_A, CTRL_C, CTRL_D, CTRL_E = "\x01", "\x03", "\x04", "\x05"
CTRL_K, CTRL_R, CTRL_U, CTRL_W = "\x0b", "\x12", "\x15", "\x17"
TAB, ENTER = "\t", "\r"

RED_REPORT = "\x1b[1;31m[!] Runtime Error: \x1b[0m"


class Failure(Exception):
    pass


class Skipped(Exception):
    """A case that cannot run on this machine, with the reason."""


def plain(data):
    """Terminal output as text: escape sequences and carriage returns gone."""
    return ESCAPE.sub(b"", data).replace(b"\r", b"").decode("utf-8", "replace")


def check(condition, message, *context):
    if not condition:
        details = "".join("\n--- " + (c if isinstance(c, str) else repr(c)) for c in context)
        raise Failure(message + details)


class Terminal:
    """One run of the program with its standard input and output on a
    pseudo-terminal."""

    def __init__(self, binary, args=(), env=None, stderr_pipe=False, stdin_text=None, cwd=None):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        err_read = err_write = None
        if stderr_pipe:
            err_read, err_write = os.pipe()
        if stdin_text is not None:
            # Small enough for the pipe's buffer: written before the start.
            in_read, in_write = os.pipe()
            os.write(in_write, stdin_text.encode())
            os.close(in_write)
        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                os.dup2(slave if stdin_text is None else in_read, 0)
                os.dup2(slave, 1)
                os.dup2(err_write if stderr_pipe else slave, 2)
                os.closerange(3, 1024)
                if cwd:
                    os.chdir(cwd)
                os.execve(binary, [binary, *args], env)
            finally:
                os._exit(127)
        os.close(slave)
        if stderr_pipe:
            os.close(err_write)
        if stdin_text is not None:
            os.close(in_read)
        self.pid = pid
        self.fd = master
        self.err_fd = err_read
        self.output = b""   # everything the terminal showed
        self.pending = b""  # what has not been matched yet
        self.errors = b""   # standard error, when it is a pipe
        self.status = None
        self.closed = False

    # -- reading --

    def _pump(self, timeout):
        """Reads what is there within `timeout`: True when the terminal
        showed something, None once the program has closed it."""
        if self.closed and self.err_fd is None:
            return None
        fds = ([] if self.closed else [self.fd]) + ([self.err_fd] if self.err_fd is not None else [])
        ready, _, _ = select.select(fds, [], [], timeout)
        got = False
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if fd == self.err_fd:
                if data:
                    self.errors += data
                else:
                    os.close(self.err_fd)
                    self.err_fd = None
                continue
            if not data:
                self.closed = True  # the program closed the terminal
                continue
            self.output += data
            self.pending += data
            got = True
        return None if self.closed and self.err_fd is None else got

    def expect(self, pattern, what=None):
        """Waits for `pattern` (a regex or a text) and returns what came
        before it; what came after stays for the next wait."""
        if isinstance(pattern, str):
            pattern = re.compile(re.escape(pattern.encode()))
        deadline = time.monotonic() + TIMEOUT
        while True:
            found = pattern.search(self.pending)
            if found:
                before = self.pending[:found.start()]
                self.pending = self.pending[found.end():]
                return before
            left = deadline - time.monotonic()
            check(left > 0, "timed out waiting for " + (what or repr(pattern.pattern)),
                  "terminal so far:", plain(self.output[-3000:]))
            self._pump(min(left, 0.5))
            if self.closed and not pattern.search(self.pending):
                check(False, "the program ended while waiting for " + (what or repr(pattern.pattern)),
                      "terminal:", plain(self.output[-3000:]))

    def _wait_mode(self, canonical, what):
        deadline = time.monotonic() + TIMEOUT
        while bool(termios.tcgetattr(self.fd)[3] & termios.ICANON) != canonical:
            check(time.monotonic() < deadline, "timed out waiting for " + what,
                  "terminal so far:", plain(self.output[-3000:]))
            self._pump(0.01)

    def wait_editing(self):
        """Until the line editor reads keys (raw mode)."""
        self._wait_mode(False, "the line editor")

    def wait_running(self):
        """Until the line editor has handed the line over (cooked mode again)."""
        self._wait_mode(True, "the input to run")

    def prompt(self, continuation=False):
        """Waits for the next prompt and for the editor behind it; returns
        what the terminal showed before it."""
        before = self.expect(NEW_CONTINUATION if continuation else NEW_PROMPT,
                             "the continuation prompt" if continuation else "the prompt")
        self.wait_editing()
        return before

    # -- writing --

    def keys(self, text):
        """Types `text` into the line editor, in pieces small enough to be
        echoed while they are written."""
        data = text.encode()
        for start in range(0, len(data), 256):
            os.write(self.fd, data[start:start + 256])
            self._pump(0)

    def line(self, text):
        """Types a line that completes an input, and Enter; returns what it
        showed up to the next (first-line) prompt, as text."""
        self.keys(text + ENTER)
        shown = plain(self.expect(NEW_PROMPT, "the prompt after " + repr(text[:60])))
        self.wait_editing()
        return shown

    def input(self, lines):
        """Types an input of several lines: each but the last should bring
        the continuation prompt. Returns what the last showed, as text."""
        for text in lines[:-1]:
            self.keys(text + ENTER)
            self.prompt(continuation=True)
        return self.line(lines[-1])

    # -- ending --

    def end(self):
        """Ctrl-D at the prompt: the session should end with status 0."""
        self.keys(CTRL_D)
        check(self.wait() == 0, "Ctrl-D should end the session with 0, not %r" % self.status)

    def wait(self):
        """Reads to the end and returns the exit status (-N: killed by signal N)."""
        deadline = time.monotonic() + TIMEOUT
        while self._pump(0.2) is not None:
            check(time.monotonic() < deadline, "the program did not end", plain(self.output[-3000:]))
            if self.status is None:
                done, status = os.waitpid(self.pid, os.WNOHANG)
                if done:
                    self.status = os.waitstatus_to_exitcode(status)
        if self.status is None:
            _, status = os.waitpid(self.pid, 0)
            self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        os.close(self.fd)
        if self.err_fd is not None:
            os.close(self.err_fd)


class Context:
    """A case's temporary home and the environment of its runs."""

    def __init__(self, binary, home):
        self.binary = binary
        self.home = home
        self.state = os.path.join(home, "state")
        self.history = os.path.join(self.state, "rirerede", "history")
        self.env = dict(os.environ)
        self.env.update({"HOME": home, "XDG_STATE_HOME": self.state, "TERM": "xterm", "LANG": "C.UTF-8"})
        self.env.pop("LC_ALL", None)
        self.terminals = []

    def repl(self, **options):
        terminal = self.run([], **options)
        terminal.prompt()
        return terminal

    def run(self, args, env=None, writes_held_back=False, **options):
        """Runs the program; with `writes_held_back`, under strace, which
        holds the program back for a fifth of a second after each write."""
        binary = self.binary
        if writes_held_back:
            strace = shutil.which("strace")
            check(strace is not None, "the case needs strace (scripts/setup.sh installs it)")
            probe = subprocess.run([strace, "-o", "/dev/null", "true"], capture_output=True, text=True)
            if probe.returncode != 0:
                raise Skipped("strace cannot trace a program here: " + probe.stderr.strip()[:200])
            args = ["-f", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:delay_exit=200000",
                    binary, *args]
            binary = strace
        terminal = Terminal(binary, args, env or self.env, cwd=self.home, **options)
        self.terminals.append(terminal)
        return terminal

    def script(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(text)
        return name


def history_entries(path):
    """The entries of a history file, decoded as libedit wrote them."""
    with open(path, "rb") as f:
        lines = f.read().decode().split("\n")
    check(lines[0] == "_HiStOrY_V2_", "not a history file", lines[:3])
    decode = lambda s: re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1), 8)), s)
    return [decode(line) for line in lines[1:] if line]


# ---- Cases ------------------------------------------------------------------------

CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


@case
def line_editing_keys(ctx):
    """Left, Home, End and Ctrl-A/E/K/U/W edit the line being typed."""
    t = ctx.repl()
    table = [
        # keys, what the line prints
        ("say 13" + LEFT + "2", "123"),
        ("1 + 1" + HOME + "say ", "2"),
        ("3 + 3" + CTRL_A + "say " + END + " + 1", "7"),
        ("4 + 4" + CTRL_A + "say " + CTRL_E + " + 1", "9"),
        ("say 12345" + LEFT * 3 + CTRL_K, "12"),
        ("garbage here" + CTRL_U + "say 5", "5"),
        ("say 6 nonsense" + CTRL_W, "6"),
        ("say 88" + LEFT + LEFT + RIGHT + "0", "808"),
        # a character of several bytes is one key
        ('say "h\u20acl\u00e9"' + LEFT * 3 + "x", "h\u20acxl\u00e9"),
    ]
    for keys, printed in table:
        shown = t.line(keys)
        check(shown.strip().endswith("\n" + printed), "keys %r should print %s" % (keys, printed), shown)
    t.end()


@case
def history_across_sessions(ctx):
    """Up and Down recall the lines of this and of an earlier session, kept
    in $XDG_STATE_HOME/rirerede/history; Ctrl-R searches them; a line equal
    to the one before it is stored once."""
    t = ctx.repl()
    t.line("say 40 + 2")
    t.line("let base = 7")
    t.line('say "twice"')
    t.line('say "twice"')
    t.end()
    check(history_entries(ctx.history) == ["say 40 + 2", "let base = 7", 'say "twice"'],
          "the history file should hold each line once, oldest first", history_entries(ctx.history))

    t = ctx.repl()
    shown = t.line(UP)
    check(shown.strip().endswith("twice"), "Up should recall the last line of the earlier session", shown)
    shown = t.line(UP + UP + UP + DOWN + " + 1")
    check("let base = 7 + 1" in shown, "Up, Up, Up, Down should recall the second line to edit", shown)
    shown = t.line("say base")
    check(shown.strip().endswith("8"), "the recalled and edited line should have run", shown)
    t.keys(CTRL_R + "40 +")
    shown = t.line("")
    check(shown.strip().endswith("42"), "Ctrl-R should find and run 'say 40 + 2'", shown)
    t.end()
    entries = history_entries(ctx.history)
    check(entries[-3:] == ["let base = 7 + 1", "say base", "say 40 + 2"], "the second session's lines follow", entries)


@case
def history_keeps_1000_entries(ctx):
    """The history file holds at most 1000 entries, the newest."""
    os.makedirs(os.path.dirname(ctx.history))
    with open(ctx.history, "w") as f:
        f.write("_HiStOrY_V2_\n" + "".join("say\\040%d\n" % i for i in range(1000)))
    t = ctx.repl()
    shown = t.line(UP)
    check(shown.strip().endswith("999"), "Up should recall the newest stored line", shown)
    t.line("say 1000")
    t.end()
    entries = history_entries(ctx.history)
    check(len(entries) == 1000, "1000 entries should be kept, not %d" % len(entries))
    check(entries[0] == "say 1" and entries[-2:] == ["say 999", "say 1000"], "the oldest should go", entries[:2],
          entries[-2:])


@case
def history_file_unusable(ctx):
    """A history file that cannot be read or written is passed over in
    silence: XDG_STATE_HOME is a plain file, then the history is a directory."""
    with open(ctx.state, "w") as f:
        f.write("not a directory\n")
    for attempt in range(2):
        if attempt == 1:
            os.remove(ctx.state)
            os.makedirs(ctx.history)
        t = ctx.repl()
        shown = t.line("say 2 * 21")
        check(shown.strip() == "say 2 * 21\n42", "the line should run and nothing else show", shown)
        t.keys(CTRL_D)
        check(t.wait() == 0, "Ctrl-D should end the session with 0")
        check("rror" not in plain(t.output) and "istory" not in plain(t.output),
              "nothing should be said about the history", plain(t.output))


@case
def multi_line_function(ctx):
    """An open brace continues the input on the next line, with the
    continuation prompt; an empty line inside does not end it."""
    t = ctx.repl()
    shown = t.input(["fn area(w, h) {", "", "  let a = w * h", "  return a", "}"])
    check(shown == "}\n", "the function should be defined without error", shown)
    shown = t.line("say area(6, 7)")
    check(shown.strip().endswith("42"), "the function should work", shown)
    t.end()


@case
def multi_line_open_texts(ctx):
    """A string, a block comment or a bracket left open continues the input;
    Ctrl-C drops the pending input."""
    t = ctx.repl()
    table = [
        # an input of several lines, a line after it (or none), what the last prints
        (['let s = "a', 'b"'], "say len(s)", "3"),
        (["/* a comment", "say 0 */ say 9"], None, "9"),
        (["let xs = [1,", "", "  2, 3]"], "say xs", "[1, 2, 3]"),
        (["let p = (1 +", "2) * 5"], "say p", "15"),
        (["# ( [ { in a comment"], "say 'x'", "x"),
        (["say '( [ {'"], None, "( [ {"),
    ]
    for lines, after, printed in table:
        shown = t.input(lines)
        if after:
            shown = t.line(after)
        check(shown.strip().endswith(printed), "%r should print %s" % (lines, printed), shown)
    t.keys("fn broken() {" + ENTER)
    t.prompt(continuation=True)
    t.keys("say 1" + ENTER)
    t.prompt(continuation=True)
    t.keys(CTRL_C)
    before = t.prompt()
    shown = t.line("say 77")
    check(shown.strip().endswith("77") and "rror" not in shown, "Ctrl-C should drop the pending input", shown)
    t.keys("abc" + CTRL_C)
    t.prompt()
    shown = t.line("say 78")
    check(shown.strip() == "say 78\n78", "Ctrl-C at the prompt should clear the line", shown)
    t.end()


@case
def interrupt_while_prompt_is_drawn(ctx):
    """Ctrl-C that comes after a prompt is drawn but before the editor waits
    for a key still drops the line and brings a fresh prompt. strace holds
    the program back after each write, so the signal lands in that gap."""
    t = ctx.run([], writes_held_back=True)
    for opened, prompt in [("", NEW_PROMPT), ("(", NEW_CONTINUATION)]:
        if opened:
            t.keys(opened + ENTER)
        t.expect(prompt, "the prompt")
        t.keys(CTRL_C)
        t.expect(NEW_PROMPT, "the prompt after Ctrl-C")
        t.wait_editing()
    shown = t.line("say 5")
    check(shown.strip().endswith("5"), "the session should go on", shown)
    t.end()


@case
def expression_values(ctx):
    """An expression statement shows its value unless it is null."""
    t = ctx.repl()
    table = [
        ("1 + 2", "3"),
        ("[1, 2]", "[1, 2]"),
        ('"text"', "text"),
        ("fn nothing() { let x = 1 }", None),
        ("nothing()", None),
        ("null", None),
        ("let v = 5", None),
        ("v * 2", "10"),
    ]
    for text, shown_value in table:
        shown = t.line(text)
        want = text + ("\n" + shown_value if shown_value is not None else "")
        check(shown.strip() == want, "%r should show %r" % (text, shown_value), shown)
    t.end()


@case
def runtime_error_keeps_session(ctx):
    """A runtime error prints its exact report, with the source line and
    the calls under it, and the session goes on with every binding."""
    t = ctx.repl()
    t.line("let a = 1")
    shown = t.line("say b")
    check(RED_REPORT + "Runtime Error: Undefined variable 'b' at line 1." in t.output.decode(),
          "the exact report should be shown", shown)
    check("--> <repl>:1:5" in shown and "1 | say b" in shown, "the source line should be shown", shown)
    shown = t.line("say a")
    check(shown.strip().endswith("\n1"), "a should still be 1", shown)
    t.input(["fn inner(x) {", "  return x / 0", "}"])
    t.line("fn outer(x) { return inner(x) + 1 }")
    shown = t.line("say outer(1)")
    lines = shown.split("\n")
    check("[!] Runtime Error: Arithmetic Error: Division by zero." in lines, "the report should be shown", shown)
    # The failing line is from an earlier input, still shown.
    check(" 2 |   return x / 0" in lines, "the failing line of the earlier input should be shown", shown)
    caret = lines[lines.index(" 2 |   return x / 0") + 1]
    check(caret == "   |            ^", "the caret should be under the operator", repr(caret))
    check(lines[-4:-1] == ["  in inner() at <repl>:2", "  called from outer() at <repl>:1",
                           "  called from <repl>:1"], "the call chain should follow", shown)
    shown = t.line("say outer")
    check(shown.strip().endswith("<function outer>"), "the functions should still be bound", shown)
    t.end()


@case
def interrupt_loop(ctx):
    """Ctrl-C stops a statement that runs forever with "Interrupted." and
    returns to the prompt with its bindings, in a loop at the top level and
    in one inside a function."""
    t = ctx.repl()
    t.line("let i = 0")
    t.line('fn spin(n) { say "spinning" while true { n += 1 } }')
    t.line('fn skip() { say "skipping" while true { continue } }')
    for loop, started in [('while true { if i == 0 { say "looping" } i += 1 }', "looping"),
                          ("spin(0)", "spinning"), ("skip()", "skipping")]:
        t.keys(loop + ENTER)
        t.expect(started + "\r\n")
        t.keys(CTRL_C)
        before = plain(t.prompt())
        check(before.endswith("\nInterrupted.\n"), "the loop should be interrupted", before)
    shown = t.line("say i > 0, i == i")
    check(shown.strip().endswith("true true"), "i should have kept its value", shown)
    t.end()


@case
def ctrl_d_ends_session(ctx):
    """Ctrl-D on an empty line ends the session like the end of input: a
    line feed, status 0, no goodbye; "exit" says goodbye."""
    t = ctx.repl()
    t.keys(CTRL_D)
    check(t.wait() == 0, "the status should be 0")
    check(plain(t.pending) == "\n", "only a line feed should follow the prompt", t.pending)
    check(b"Goodbye" not in t.output, "no goodbye text", t.output[-200:])
    t = ctx.repl()
    t.keys("exit" + ENTER)
    check(t.wait() == 0, "exit should end with 0")
    check(plain(t.output).endswith("exit\nGoodbye Boss! Stalwent RireRede T8 Quen stopping.\n"), "goodbye text",
          plain(t.output[-200:]))


@case
def tab_completion(ctx):
    """Tab completes a module member, a dictionary key after a dot, a global
    name and a keyword, and lists the members when several fit."""
    t = ctx.repl()
    t.line("import math")
    shown = t.line("say math.sq" + TAB + "(16)")
    check(shown.strip().endswith("\n4"), "math.sq should complete to math.sqrt", shown)
    t.keys("math.p" + TAB)
    listing = plain(t.expect(PROMPT))
    check(re.search(r"\npi +pow\n", listing), "math.p should list pi and pow", listing)
    t.wait_editing()
    shown = t.line("o" + TAB + "(2, 5)")
    check(shown.strip().endswith("\n32"), "the line should be kept and complete to math.pow", shown)
    t.line("let scores = {alpha: 1, beta: 2}")
    shown = t.line("say scores.al" + TAB)
    check(shown.strip().endswith("\n1"), "a dictionary key should complete", shown)
    shown = t.line("sco" + TAB + ".be" + TAB)
    check(shown.strip().endswith("\n2"), "a global name should complete", shown)
    shown = t.line("whi" + TAB + " false { }")
    check("while false { }" in shown and "rror" not in shown, "a keyword should complete", shown)
    # A key grown by appends shares its buffer with a longer string: the
    # completion is the key's own bytes, not what follows them.
    t.line('let stem = "' + "w" * 70 + '"')
    t.line('let kb = stem + "b"')
    t.line('let kc = kb + "c"')
    t.line("let grown = {}")
    t.line("grown[kb] = 7")
    shown = t.line("say grown." + "w" * 70 + TAB)
    check(shown.strip().endswith("\n7"), "a key grown by appends should complete to itself", shown[-200:])
    t.end()


@case
def long_line(ctx):
    """A line of 10000 bytes is read whole."""
    t = ctx.repl()
    text = 'say len("' + "x" * 9985 + '") + 1'
    check(len(text) == 10000, "the line should be 10000 bytes")
    shown = t.line(text)
    check(shown.strip().endswith("\n9986"), "the whole line should run", shown[-200:])
    t.end()


SCRIPT = """fn area(w, h) {
  return w * h / 0
}
fn outer(x) {
  return area(x, 2) + 1
}
say "start"
say outer(3)
"""

RECURSION = """fn down(n) {
  if n == 0 { return nope }
  return down(n - 1)
}
say down(500)
"""


@case
def script_error_on_terminal(ctx):
    """A script's runtime error on a terminal: the report, the place with its
    source line and caret, the chain of calls, deep recursion in one line."""
    name = ctx.script("area.orvi", SCRIPT)
    t = ctx.run([name])
    check(t.wait() == 1, "the status should be 1")
    want = ("start\n[!] Runtime Error: Arithmetic Error: Division by zero.\n"
            "  --> area.orvi:2:16\n 2 |   return w * h / 0\n   |                ^\n"
            "  in area() at area.orvi:2\n  called from outer() at area.orvi:5\n  called from area.orvi:8\n")
    check(plain(t.output) == want, "the terminal should show the whole report", plain(t.output), want)
    name = ctx.script("down.orvi", RECURSION)
    t = ctx.run([name])
    check(t.wait() == 1, "the status should be 1")
    check(plain(t.output).endswith("  in down() at down.orvi:2\n  called from down() at down.orvi:3 "
                                   "(and 499 more times)\n  called from down.orvi:5\n"),
          "recursion should be one line", plain(t.output))


@case
def syntax_error_on_terminal(ctx):
    """A syntax error on a terminal: the diagnostic, the source line, a caret."""
    t = ctx.run(["-c", "let x = 1\nsay (x +\n\tlet = 2"])
    check(t.wait() == 1, "the status should be 1")
    out = plain(t.output)
    check(" 3 | \tlet = 2\n   | \t^\n" in out, "the excerpt should follow the diagnostic", out)
    check(out.startswith("[!] Error at <cli-eval>:3:2: Unexpected token 'let' in expression.\n"),
          "the diagnostic should come first", out)


@case
def pipe_gets_exact_reports(ctx):
    """Standard error on a pipe gets the reports byte for byte as always,
    also from a terminal session, which goes on after its error."""
    name = ctx.script("area.orvi", SCRIPT)
    t = ctx.run([name], stderr_pipe=True)
    check(t.wait() == 1, "the status should be 1")
    check(t.errors == (RED_REPORT + "Arithmetic Error: Division by zero.\n").encode(), "only the report",
          t.errors)
    t = ctx.run(["-c", "say (1 +"], stderr_pipe=True)
    check(t.wait() == 1, "the status should be 1")
    check(t.errors == b"\x1b[1;31m[!] Error\x1b[0m at <cli-eval>:1:9: Unexpected token 'EOF' in expression.\n"
          b"\x1b[1;31m[!] Error\x1b[0m at <cli-eval>:1:9: Expected ')' after arguments.\n", "only the diagnostics",
          t.errors)
    t = ctx.run([], stderr_pipe=True)
    t.prompt()
    t.line("fn f() { return 1 % 0 }")
    t.line("f()")
    shown = t.line("say 5")
    check(shown.strip().endswith("5"), "the session should go on", shown)
    t.end()
    check(t.errors == (RED_REPORT + "Arithmetic Error: Modulo by zero.\n").encode(), "only the report",
          t.errors)


@case
def piped_session_on_terminal(ctx):
    """Lines from a pipe with the reports on a terminal: the session still
    ends at its first runtime error with status 1, and the report shows the
    line of the function defined on an earlier line."""
    t = ctx.run([], stdin_text="fn half(x) {  return x / 0 }\nsay 1\nsay half(4)\nsay 2\n")
    check(t.wait() == 1, "the status should be 1")
    out = plain(t.output)
    check(out.endswith("orvilang> 1\norvilang> [!] Runtime Error: Arithmetic Error: Division by zero.\n"
                       "  --> <repl>:1:24\n 1 | fn half(x) {  return x / 0 }\n"
                       "   |                        ^\n  in half() at <repl>:1\n  called from <repl>:1\n"),
          "the report with its place", out[-400:])


@case
def script_output_shows_at_once(ctx):
    """On a terminal each say and print of a script shows as it runs, not
    when the run ends; the run here goes on until it has been seen."""
    name = ctx.script("show.orvi", 'import file\nprint "working"\nsay "..."\n'
                      'while !file.exists("seen") { }\nsay "done"\n')
    t = ctx.run([name])
    t.expect("working...\r\n")
    open(os.path.join(ctx.home, "seen"), "w").close()
    check(t.wait() == 0, "the run should end with 0, not %r" % t.status)
    check(plain(t.output) == "working...\ndone\n", "each line once, in order", plain(t.output))


@case
def line_editor_missing(ctx):
    """The REPL on a terminal opens its line editor library when it starts;
    without it the session still runs, after a warning that names the
    problem, reading lines as from a pipe. The library's name is spoiled in
    a copy of the program, so that the loader cannot find it."""
    with open(ctx.binary, "rb") as f:
        image = f.read()
    names = set(re.findall(rb"libedit\.so[0-9.]*\0", image))
    check(len(names) == 1, "the program should name its line editor library", names)
    name = names.pop()
    copy = os.path.join(ctx.home, "rirerede-without-editor")
    with open(copy, "wb") as f:
        f.write(image.replace(name, b"X" + name[1:]))
    os.chmod(copy, 0o755)
    t = Terminal(copy, [], ctx.env, cwd=ctx.home)
    ctx.terminals.append(t)
    shown = plain(t.expect("orvilang> ", "the prompt of plain lines"))
    check("[!] Warning: line editing is not available (Xibedit.so" in shown,
          "a warning should name the library that is missing", shown)
    t.keys("say 6 * 7" + ENTER)
    t.expect("42\r\n", "the line to run")
    t.keys("exit" + ENTER)
    check(t.wait() == 0, "exit should end the session with 0, not %r" % t.status)
    check("Goodbye" in plain(t.output), "exit should say goodbye", plain(t.output))


@case
def interrupt_outside_repl(ctx):
    """Ctrl-C ends a script run as before: killed by SIGINT (status 130 in a shell)."""
    name = ctx.script("spin.orvi", 'say "spinning"\nwhile true { }\n')
    t = ctx.run([name])
    t.expect("spinning")
    t.keys(CTRL_C)
    check(t.wait() == -signal.SIGINT, "the run should end by SIGINT, not %r" % t.status)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    options = parser.parse_args()
    if options.list:
        print("\n".join(CASES))
        return 0
    if options.case not in CASES:
        print("unknown case %r" % options.case, file=sys.stderr)
        return 2
    binary = os.path.abspath(options.bin)
    with tempfile.TemporaryDirectory(prefix="rirerede-pty-") as home:
        ctx = Context(binary, home)
        try:
            CASES[options.case](ctx)
        except Failure as failure:
            print("FAILED %s: %s" % (options.case, failure), file=sys.stderr)
            return 1
        except Skipped as skipped:
            print("skipped: %s: %s" % (options.case, skipped))
            return 0
        finally:
            for terminal in ctx.terminals:
                terminal.close()
    print("passed %s" % options.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
