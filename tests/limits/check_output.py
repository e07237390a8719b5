#!/usr/bin/env python3
"""Checks of how a run ends that one case file cannot express: standard
output and standard error through one pipe (their order), a reader that goes
away (a closed pipe), and running out of memory under a small address-space
limit or a small collected heap.

Usage: check_output.py BINARY CHECK, where CHECK is one of the names in
CHECKS below."""
import os
import re
import subprocess
import sys
import tempfile

RED = "\x1b[1;31m"
RESET = "\x1b[0m"


def runtime_error(message):
    return f"{RED}[!] Runtime Error: {RESET}{message}\n"


def run_merged(binary, script, env=None, limit_kb=None):
    """Runs a script with standard error on the same pipe as standard output;
    returns (merged output text, exit status)."""
    with tempfile.TemporaryDirectory(prefix="orvi-limits-") as tmp:
        path = os.path.join(tmp, "script.orvi")
        with open(path, "w", encoding="utf-8") as f:
            f.write(script)
        command = [binary, path]
        if limit_kb is not None:
            command = ["sh", "-c", f'ulimit -v {limit_kb} && exec "$0" "$@"', binary, path]
        proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=dict(os.environ, **(env or {})), cwd=tmp, timeout=120)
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


CHECKS = {
    "output_order": check_order,
    "closed_pipe": check_closed_pipe,
    "oom_collector": check_oom_collector,
    "oom_address_space": check_oom_address_space,
}

if __name__ == "__main__":
    sys.exit(CHECKS[sys.argv[2]](os.path.abspath(sys.argv[1])))
