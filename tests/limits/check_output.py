#!/usr/bin/env python3
"""Checks of how a run ends that one case file cannot express: standard
output and standard error through one pipe or one file (their order, also
with a program's output between), output that must be seen before the run
waits (for input, a sleep), a run ended by a signal, how output reaches a
pipe, a reader that goes away (a closed pipe), running out of memory under a
small address-space limit or a small collected heap, and deep recursion on
stacks that are not what the process asked for.

Usage: check_output.py BINARY CHECK, where CHECK is one of the names in
CHECKS below."""
import ctypes
import os
import platform
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time

RED = "\x1b[1;31m"
RESET = "\x1b[0m"


def runtime_error(message):
    return f"{RED}[!] Runtime Error: {RESET}{message}\n"


def run_merged(binary, script, env=None, limit_kb=None, preexec=None):
    """Runs a script with standard error on the same pipe as standard output;
    returns (merged output text, exit status). `preexec` runs in the child
    before the binary starts."""
    with tempfile.TemporaryDirectory(prefix="orvi-limits-") as tmp:
        path = os.path.join(tmp, "script.orvi")
        with open(path, "w", encoding="utf-8") as f:
            f.write(script)
        command = [binary, path]
        if limit_kb is not None:
            command = ["sh", "-c", f'ulimit -v {limit_kb} && exec "$0" "$@"', binary, path]
        proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=dict(os.environ, **(env or {})), cwd=tmp, timeout=120,
                              preexec_fn=preexec)
        return proc.stdout.decode("utf-8", "backslashreplace"), proc.returncode


# ---- Output before an error comes first, all of it, in order ----------------

ORDER_CASES = [
    # (script, expected merged output)
    ('say "one"\nprint "two "\nsay 3, [4]\nsay undefined_name\n',
     "one\ntwo 3 [4]\n" + runtime_error("Runtime Error: Undefined variable 'undefined_name' at line 4.")),
    # Arguments of one say already written stay written.
    ('say 1, 2, 1 / 0\n', "1 2 " + runtime_error("Arithmetic Error: Division by zero.")),
    # A long run of output, then a fatal size limit.
    ('let i = 0\nwhile i < 5000 { say i\n i += 1 }\nlet s = "x"\n'
     'while true { s = s + s }\n',
     "".join(f"{i}\n" for i in range(5000))
     + runtime_error("String concatenation exceeds limit (134217728 bytes).")),
]


def check_order(binary):
    for script, want in ORDER_CASES:
        got, status = run_merged(binary, script)
        if got != want or status != 1:
            print(f"FAIL for script {script!r}:\n want {want[-200:]!r}\n got  {got[-200:]!r}\n"
                  f" status {status}")
            return 1
    return 0


# ---- Standard output and standard error in one file ------------------------------

# As `> file 2>&1`: both on one open file, sharing its offset. A program
# started by the script writes there too (its standard error as well, for
# os.capture).
FILE_CASES = [
    # (script, expected file, expected status)
    ('say "one"\nprint "two "\nsay 3, undefined_name\n',
     "one\ntwo 3 " + runtime_error("Runtime Error: Undefined variable 'undefined_name' at line 3."), 1),
    ('import os\nprint "a"\nlet d = os.capture("echo b >&2; echo d")\nsay d.length\nos.system("echo c")\n'
     'say "d"\n', "ab\n2\nc\nd\n", 0),
]


def check_shared_file_order(binary):
    with tempfile.TemporaryDirectory(prefix="orvi-limits-") as tmp:
        for script, want, want_status in FILE_CASES:
            path = os.path.join(tmp, "script.orvi")
            with open(path, "w", encoding="utf-8") as f:
                f.write(script)
            log = os.path.join(tmp, "log.txt")
            with open(log, "wb") as sink:
                status = subprocess.run([binary, path], stdout=sink, stderr=sink, cwd=tmp, timeout=60).returncode
            with open(log, encoding="utf-8", errors="backslashreplace") as f:
                got = f.read()
            if got != want or status != want_status:
                print(f"FAIL for {script!r}:\n want {want!r}\n got  {got!r}\n status {status}")
                return 1
    return 0


# ---- Output shows before the run waits ------------------------------------------------

def read_until(fd, want, timeout=30):
    """Reads a pipe until its text ends with `want`; returns what was read."""
    got = b""
    deadline = time.monotonic() + timeout
    while not got.endswith(want) and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
        if not ready:
            break
        data = os.read(fd, 65536)
        if not data:
            break
        got += data
    return got


# Lines of the script's standard output and what is typed after each of
# them: input() reads only once the reader has seen what came before it.
INPUT_CASES = [
    ('say "name?"\nlet n = input()\nsay "hi", n\nprint "age: "\nsay input(), "years"\n',
     [(b"name?\n", b"ann\n"), (b"hi ann\nage: ", b"7\n"), (b"7 years\n", None)]),
    ('print 1\nlet a = input("> ")\nsay a + "!"\n', [(b"1> ", b"x\n"), (b"x!\n", None)]),
]


def check_flush_before_waiting(binary):
    with tempfile.TemporaryDirectory(prefix="orvi-limits-") as tmp:
        path = os.path.join(tmp, "script.orvi")
        for script, turns in INPUT_CASES:
            with open(path, "w", encoding="utf-8") as f:
                f.write(script)
            proc = subprocess.Popen([binary, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=tmp)
            try:
                for want, answer in turns:
                    got = read_until(proc.stdout.fileno(), want)
                    if got != want:
                        print(f"FAIL for {script!r}: want {want!r} before the read, got {got!r}")
                        return 1
                    if answer is not None:
                        proc.stdin.write(answer)
                        proc.stdin.flush()
                status = proc.wait(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            if status != 0:
                print(f"FAIL for {script!r}: status {status}")
                return 1
        # A sleep: what was said is in the file while the run sleeps.
        with open(path, "w") as f:
            f.write('import time\nsay "said"\nprint "and printed"\ntime.sleep(120)\n')
        log = os.path.join(tmp, "log.txt")
        with open(log, "wb") as sink:
            proc = subprocess.Popen([binary, path], stdout=sink, cwd=tmp)
        deadline = time.monotonic() + 30
        while read_file(log) != b"said\nand printed" and time.monotonic() < deadline:
            time.sleep(0.01)
        proc.kill()
        proc.wait()
        if read_file(log) != b"said\nand printed":
            print(f"FAIL: during the sleep the file holds {read_file(log)!r}")
            return 1
    return 0


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# ---- A run ended by a signal ------------------------------------------------------------

SLEEPING = 'import time\nimport file\nsay "said"\nprint "and printed"\nfile.write("ready", "")\ntime.sleep(120)\n'
BUSY = 'import file\nsay "said"\nprint "and printed"\nfile.write("ready", "")\nwhile true { }\n'

SIGNAL_CASES = [
    # (script, signal sent, signal ignored when the run starts)
    (SLEEPING, signal.SIGTERM, None),
    (SLEEPING, signal.SIGINT, None),
    (BUSY, signal.SIGTERM, None),
    (BUSY, signal.SIGINT, None),
    (BUSY, signal.SIGHUP, None),
    # As under nohup: SIGHUP does nothing, SIGTERM still ends the run.
    (BUSY, signal.SIGTERM, signal.SIGHUP),
]


def start_with(ignored):
    """A preexec function: the signals a run ends by at their default, but
    `ignored`, whatever the test runner left them at."""
    def apply():
        for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            signal.signal(number, signal.SIG_IGN if number == ignored else signal.SIG_DFL)
    return apply


def check_ending_signals(binary):
    """What the run had said reaches the file when a signal ends it, and the
    run still ends by that signal."""
    failed = 0
    with tempfile.TemporaryDirectory(prefix="orvi-limits-") as tmp:
        path = os.path.join(tmp, "script.orvi")
        ready = os.path.join(tmp, "ready")
        log = os.path.join(tmp, "log.txt")
        for script, number, ignored in SIGNAL_CASES:
            with open(path, "w") as f:
                f.write(script)
            if os.path.exists(ready):
                os.remove(ready)
            with open(log, "wb") as sink:
                proc = subprocess.Popen([binary, path], stdout=sink, cwd=tmp, preexec_fn=start_with(ignored))
            deadline = time.monotonic() + 30
            while not os.path.exists(ready) and time.monotonic() < deadline:
                time.sleep(0.01)
            if ignored is not None:
                proc.send_signal(ignored)
                # Nothing to wait for but the run not ending: half a second.
                try:
                    proc.wait(timeout=0.5)
                except subprocess.TimeoutExpired:
                    pass
            proc.send_signal(number)
            try:
                status = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                status = "still running"
            got = read_file(log)
            label = f"{signal.Signals(number).name} to a {'busy' if script is BUSY else 'sleeping'} run" + \
                (f" started with {signal.Signals(ignored).name} ignored" if ignored else "")
            if got != b"said\nand printed" or status != -number:
                print(f"FAIL {label}: file {got!r}, status {status}")
                failed = 1
        # Blocked on a pipe that nobody reads: the signal still ends the run.
        with open(path, "w") as f:
            f.write('while true { say "blocked" }\n')
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([binary, path], stdout=write_end, cwd=tmp, preexec_fn=start_with(None))
        os.close(write_end)
        deadline = time.monotonic() + 30
        while process_state(proc.pid) != "S" and time.monotonic() < deadline:
            time.sleep(0.01)
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = "still running"
        os.close(read_end)
        if status != -signal.SIGTERM:
            print(f"FAIL SIGTERM to a run blocked on a full pipe: status {status}")
            failed = 1
    return failed


def process_state(pid):
    """The state letter of /proc/PID/stat: S once the run waits in a write."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


# ---- How output reaches a pipe ----------------------------------------------------------

def check_pipe_write_size(binary):
    """Output into a pipe goes in large writes, not one a line: a pipe in
    packet mode (O_DIRECT) hands each write to one read (split at most into
    pages), so the reads count the writes."""
    lines = 20000
    read_end, write_end = os.pipe2(os.O_DIRECT)
    proc = subprocess.Popen([binary, "-c", f"let i = 0\nwhile i < {lines} {{ say i\n i += 1 }}\n"],
                            stdout=write_end)
    os.close(write_end)
    sizes = []
    while True:
        data = os.read(read_end, 1 << 20)
        if not data:
            break
        sizes.append(data)
    os.close(read_end)
    status = proc.wait(timeout=60)
    text = b"".join(sizes)
    want = "".join(f"{i}\n" for i in range(lines)).encode()
    # 20000 lines are 108890 bytes: a few dozen pages at most.
    if text != want or status != 0 or len(sizes) > 100:
        print(f"FAIL: status {status}, {len(text)} bytes (want {len(want)}) in {len(sizes)} writes, "
              f"the first {[len(d) for d in sizes[:5]]} bytes long")
        return 1
    return 0


# ---- A reader that goes away -----------------------------------------------------

def read_first_line_and_close(binary, script, tmp):
    path = os.path.join(tmp, "script.orvi")
    with open(path, "w", encoding="utf-8") as f:
        f.write(script)
    proc = subprocess.Popen([binary, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp)
    first = proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read()
    status = proc.wait(timeout=60)
    return first, err, status


PIPE_CASES = [
    # A printing loop that never ends by itself.
    'let i = 0\nwhile true { say i\n i += 1 }\n',
    # Output without line ends, and big values.
    'say 0\nlet l = range(1000)\nwhile true { print l }\n',
]


def check_closed_pipe(binary):
    with tempfile.TemporaryDirectory(prefix="orvi-limits-") as tmp:
        for script in PIPE_CASES:
            first, err, status = read_first_line_and_close(binary, script, tmp)
            # Quiet, and status 1: the script did not run to its end.
            if first != b"0\n" or err != b"" or status != 1:
                print(f"FAIL for {script!r}: first line {first!r}, stderr {err!r}, status {status}")
                return 1
        # A program started by the script still dies by SIGPIPE as usual
        # (status 13 from os.system), the script goes on, and its next output
        # ends it quietly.
        script = ('import os\nimport file\nsay 0\n'
                  'file.write("child", os.system("exec yes"))\nsay "gone"\nfile.write("after", 1)\n')
        first, err, status = read_first_line_and_close(binary, script, tmp)
        child = open(os.path.join(tmp, "child")).read() if os.path.exists(os.path.join(tmp, "child")) else None
        after = os.path.exists(os.path.join(tmp, "after"))
        if first != b"0\n" or err != b"" or status != 1 or child != "13" or after:
            print(f"FAIL child case: first {first!r}, stderr {err!r}, status {status}, "
                  f"child status {child!r}, ran past the closed pipe: {after}")
            return 1
    return 0


# ---- Out of memory ------------------------------------------------------------------

OOM = re.compile(r"\x1b\[1;31m\[!\] Critical Error: Out of memory (allocating \d+ bytes|"
                 r"reallocating to \d+ bytes)\.\x1b\[0m\n")

OOM_SCRIPT = 'say "before"\nlet l = []\nwhile true { l.push([l.length, "item"]) }\n'


def expect_oom(got, status):
    if status != 1 or not got.startswith("before\n") or not OOM.fullmatch(got[len("before\n"):]):
        print(f"FAIL: status {status}, output {got[:300]!r}")
        return 1
    return 0


def check_oom_collector(binary):
    # The collector refuses to grow past its maximum: its out-of-memory hook
    # reports with the allocation text.
    got, status = run_merged(binary, OOM_SCRIPT, env={"GC_MAXIMUM_HEAP_SIZE": "33554432"})
    return expect_oom(got, status)


def check_oom_address_space(binary):
    # The system refuses memory: whichever allocation fails first (the
    # collector's or a plain one) reports it.
    got, status = run_merged(binary, OOM_SCRIPT, limit_kb=150000)
    if expect_oom(got, status):
        return 1
    # A text form too big for the address space fails in the plain heap.
    script = ('say "before"\nlet s = "x"\nlet i = 0\nwhile i < 26 { s = s + s\n i += 1 }\n'
              'let l = [s]\nsay str(l).length\n')
    got, status = run_merged(binary, script, limit_kb=150000)
    return expect_oom(got, status)


# ---- The stack guard, whatever the stack really is ---------------------------------

# The guard sizes its budget from the stack the process really has: the
# limit as read back after its raise, counted from the top of the stack, not
# from main's frame.

def hard_stack_limit():
    # The raise to 120 MiB is refused.
    resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))


# seccomp: (audit architecture, setrlimit, prlimit64) by machine.
SECCOMP_SYSCALLS = {"x86_64": (0xC000003E, 160, 302), "aarch64": (0xC00000B7, 164, 261)}


def raise_without_effect():
    """A seccomp filter that answers every change of a resource limit with
    success and makes none, as qemu-user and some sandboxes do for the stack;
    reading a limit (prlimit64 without a new value) still works."""
    arch, setrlimit_nr, prlimit_nr = SECCOMP_SYSCALLS[platform.machine()]
    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K
    allow, succeed = 0x7FFF0000, 0x00050000  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO with errno 0
    program = [
        (ld, 0, 0, 4), (jeq, 0, 8, arch),  # seccomp_data.arch
        (ld, 0, 0, 0), (jeq, 5, 0, setrlimit_nr), (jeq, 0, 5, prlimit_nr),  # .nr
        (ld, 0, 0, 32), (jeq, 0, 2, 0), (ld, 0, 0, 36), (jeq, 1, 0, 0),  # .args[2], the new limit
        (ret, 0, 0, succeed), (ret, 0, 0, allow),
    ]
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in program))

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = SockFprog(len(program), ctypes.cast(code, ctypes.c_void_p))
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
    if (libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0):
        os._exit(97)


# About 1.1 MB of environment above main's frame.
BIG_ENVIRONMENT = {f"ORVI_PAD_{i}": "x" * 1000 for i in range(1100)}

RECURSION = 'say "start"\nfn f(n) { return f(n + 1) }\nf(0)\n'
RECURSION_END = "start\n" + runtime_error("Maximum recursion depth exceeded at line 2.")
DEEP_PRINT = 'let l = []\nlet i = 0\nwhile i < 3000000 { l = [l]\n i += 1 }\nsay "built"\nsay l\n'
DEEP_PRINT_END = "built\n" + runtime_error("Value nesting too deep to print.")

STACK_CASES = [
    # (what the stack is like, preexec, environment, script, expected merged output)
    ("hard limit of 8 MiB", hard_stack_limit, None, RECURSION, RECURSION_END),
    ("raise reported but without effect", raise_without_effect, None, RECURSION, RECURSION_END),
    ("1.1 MB of environment", None, BIG_ENVIRONMENT, RECURSION, RECURSION_END),
    ("1.1 MB of environment", None, BIG_ENVIRONMENT, DEEP_PRINT, DEEP_PRINT_END),
]


def check_stack_guard(binary):
    failed = 0
    for what, preexec, env, script, want in STACK_CASES:
        if preexec is raise_without_effect and platform.machine() not in SECCOMP_SYSCALLS:
            print(f"skipped: {what}: no seccomp filter for {platform.machine()}")
            continue
        got, status = run_merged(binary, script, env=env, preexec=preexec)
        if status == 97:
            print(f"skipped: {what}: seccomp filters cannot be installed here")
        elif got != want or status != 1:
            print(f"FAIL with {what}, script {script!r}:\n want {want!r}\n got  {got[-300:]!r}\n status {status}")
            failed = 1
    return failed


CHECKS = {
    "stack_guard": check_stack_guard,
    "output_order": check_order,
    "shared_file_order": check_shared_file_order,
    "flush_before_waiting": check_flush_before_waiting,
    "ending_signals": check_ending_signals,
    "pipe_write_size": check_pipe_write_size,
    "closed_pipe": check_closed_pipe,
    "oom_collector": check_oom_collector,
    "oom_address_space": check_oom_address_space,
}

if __name__ == "__main__":
    sys.exit(CHECKS[sys.argv[2]](os.path.abspath(sys.argv[1])))
