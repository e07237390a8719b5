#!/usr/bin/env python3
"""Runs one end-to-end case file against the rirerede binary.

A case file is a list of sections, each opened by a line `=== NAME [FLAGS]`
and holding the lines up to the next section line:

  === script     the script; written to {script} (a file in the case's
                 temporary directory) before the run
  === args       the command-line arguments, one per line (an empty line is an
                 empty argument); default: {script}
  === stdin      what the program reads (default: nothing, stdin is empty)
  === stdout     the exact expected standard output (default: empty)
  === stderr     the exact expected standard error (default: empty)
  === status     the expected exit status (default: 0)
  === env        extra environment variables, one NAME=VALUE per line
  === setup      a shell snippet run first, in the case's directory
  === check      a shell snippet run after the program; it must exit 0
  === timeout    seconds allowed for the run (default: 60)

A file may also hold a table of cases: a line `=== case NAME` starts each
one, and the sections after it, up to the next such line, belong to that
case alone. Every case runs on its own; the failures are reported by name.

Every section's text is its lines, each ended by a line feed; the flag
`noeol` drops the last line feed. In every section, {script} stands for the
script's path, {tmp} for the case's directory (also the working directory),
{bin} for the binary and {CR} for a carriage return (a case file cannot hold
one itself: it is read with universal line ends); in stdout and stderr, {ESC}
stands for the escape character (0x1B) and {NUL} for a NUL byte. Lines starting with `#` before the
first section are comments.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SECTION_NAMES = {"case", "script", "args", "stdin", "stdout", "stderr", "status",
                 "env", "setup", "check", "timeout"}


def parse_case(text):
    sections = {}
    name = None
    lines = []
    flags = []

    def close():
        if name is None:
            return
        body = "".join(line + "\n" for line in lines)
        if "noeol" in flags and body.endswith("\n"):
            body = body[:-1]
        sections[name] = body

    for line in text.split("\n"):
        if line.startswith("=== "):
            close()
            words = line[4:].split()
            if not words or words[0] not in SECTION_NAMES:
                raise SystemExit(f"unknown section line: {line!r}")
            name, flags, lines = words[0], words[1:], []
        elif name is None:
            if line.strip() and not line.startswith("#"):
                raise SystemExit(f"text before the first section: {line!r}")
        else:
            lines.append(line)
    # The file's own final line feed does not add an empty line.
    if name is not None and lines and lines[-1] == "":
        lines.pop()
    close()
    return sections


# AddressSanitizer warns (once, harmlessly) when a call that never returns is
# made on a stack deeper than 64 MiB, as deep recursion ending in a runtime
# error does; that notice is not the program's output.
ASAN_DEEP_STACK_NOTICE = re.compile(
    rb"==\d+==WARNING: ASan is ignoring requested __asan_handle_no_return:.*\n"
    rb"False positive error reports may follow\n"
    rb"For details see https://github.com/google/sanitizers/issues/189\n")


def show(data):
    return data.decode("utf-8", "backslashreplace").replace("\x1b", "{ESC}")


def split_cases(text):
    """The (name, text) of each case of a file: one unnamed case for a file
    without `=== case` lines."""
    if not re.search(r"^=== case\b", text, re.M):
        return [("", text)]
    cases = []
    name, lines = None, []
    for line in text.split("\n"):
        if line.startswith("=== case"):
            if name is not None:
                cases.append((name, "\n".join(lines)))
            name, lines = line[len("=== case"):].strip() or f"#{len(cases) + 1}", []
        elif name is not None:
            lines.append(line)
        elif line.strip() and not line.startswith("#"):
            raise SystemExit(f"text before the first case: {line!r}")
    cases.append((name, "\n".join(lines)))
    return cases


def run_one(binary, sections):
    """Runs one case; returns the list of its failures (empty when it passed)."""
    tmp = tempfile.mkdtemp(prefix="orvi-e2e-")
    try:
        script = os.path.join(tmp, "script.orvi")

        def fill(text):
            return (text.replace("{script}", script).replace("{tmp}", tmp)
                    .replace("{bin}", binary).replace("{CR}", "\r"))

        if "script" in sections:
            with open(script, "wb") as f:
                f.write(fill(sections["script"]).encode("utf-8"))

        env = dict(os.environ)
        for line in sections.get("env", "").splitlines():
            if line.strip():
                key, _, value = line.partition("=")
                env[key] = fill(value)

        if "setup" in sections:
            subprocess.run(["sh", "-c", fill(sections["setup"])], cwd=tmp, env=env, check=True)

        if "args" in sections:
            args = fill(sections["args"]).split("\n")
            if args and args[-1] == "":
                args.pop()
        else:
            args = [script]

        stdin = fill(sections.get("stdin", "")).encode("utf-8")
        timeout = float(sections.get("timeout", "60").strip())
        try:
            proc = subprocess.run([binary] + args, input=stdin, capture_output=True,
                                  cwd=tmp, env=env, timeout=timeout)
        except subprocess.TimeoutExpired:
            return [f"--- timed out after {timeout} s"]

        failures = []
        stderr = ASAN_DEEP_STACK_NOTICE.sub(b"", proc.stderr)
        for stream, got in (("stdout", proc.stdout), ("stderr", stderr)):
            want = fill(sections.get(stream, "")).replace("{ESC}", "\x1b").replace("{NUL}", "\0").encode("utf-8")
            if got != want:
                failures.append(f"--- {stream} expected:\n{show(want)}\n--- {stream} got:\n{show(got)}")
        want_status = int(sections.get("status", "0").strip())
        if proc.returncode != want_status:
            failures.append(f"--- status expected {want_status}, got {proc.returncode}")
        if "check" in sections and not failures:
            chk = subprocess.run(["sh", "-c", fill(sections["check"])], cwd=tmp, env=env,
                                 capture_output=True)
            if chk.returncode != 0:
                failures.append("--- check failed:\n" + show(chk.stdout + chk.stderr))
        return failures
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("case")
    opts = ap.parse_args()

    with open(opts.case, encoding="utf-8") as f:
        text = f.read()

    binary = os.path.abspath(opts.bin)
    failed = 0
    for name, case_text in split_cases(text):
        failures = run_one(binary, parse_case(case_text))
        if failures:
            failed += 1
            print(f"FAIL {opts.case}" + (f" [{name}]" if name else ""))
            print("\n".join(failures))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
