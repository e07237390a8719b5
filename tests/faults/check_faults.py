#!/usr/bin/env python3
"""Runs under faults injected for real: resource limits set in the child
only (address space, stack, file size), a full device, several processes
appending to one file, very large generated sources.

Usage: check_faults.py BINARY CHECK [--small], where CHECK is one of the
names in CHECKS below; --small shrinks the generated sources for the slow
sanitized builds (still far beyond what a quadratic pass could finish)."""
import os
import re
import resource
import subprocess
import sys
import tempfile

RED = "\x1b[1;31m"
RESET = "\x1b[0m"
SMALL = "--small" in sys.argv

OOM = re.compile(rb"\x1b\[1;31m\[!\] Critical Error: Out of memory (allocating \d+ bytes|"
                 rb"reallocating to \d+ bytes|in calloc \(\d+ \* \d+\))\.\x1b\[0m\n")
WRITE_FAILED = f"{RED}[!] Error: Could not write to standard output.\n{RESET}".encode()
EMIT_FAILED = f"{RED}[!] Failed to emit ELF binary.\n{RESET}".encode()


def runtime_error(message):
    return f"{RED}[!] Runtime Error: {RESET}{message}\n".encode()


def limits(address_space_kb=None, stack_kb=None, file_bytes=None):
    """A function for preexec_fn that sets the limits in the child only."""
    def apply():
        if address_space_kb is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space_kb * 1024,) * 2)
        if stack_kb is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack_kb * 1024,) * 2)
        if file_bytes is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_bytes,) * 2)
    return apply


def run(binary, args, tmp, preexec=None, stdout=subprocess.PIPE, stdin=b"", timeout=120):
    proc = subprocess.run([binary] + args, input=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          cwd=tmp, preexec_fn=preexec, timeout=timeout)
    return proc.stdout, proc.stderr, proc.returncode


def write(tmp, name, text):
    path = os.path.join(tmp, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class Failures:
    def __init__(self):
        self.count = 0

    def expect(self, what, ok, detail=""):
        if not ok:
            self.count += 1
            print(f"FAIL {what}: {detail}")


def show(data, n=300):
    return repr(data[:n]) if data is not None else "None"


# ---- Out of memory in standard containers -----------------------------------------

def check_oom_containers(binary, tmp, f):
    # Each case either finishes with its output or ends with the exact
    # out-of-memory report and status 1; never with a signal. Printing the
    # deep value may instead stop at the stack's budget (an eighth of the
    # address space), with the orderly report of a value too deep to print.
    names = os.path.join(tmp, "names.orvi")
    with open(names, "w") as out:
        count = 200000 if SMALL else 2000000
        out.writelines(f"let v{i} = {i}\n" for i in range(count))
        out.write(f"say v{count - 1}\n")
    nest = write(tmp, "nest.orvi", 'let x = []\nlet i = 0\nwhile i < 300000 {\n  x = [x]\n  i += 1\n}\nsay x\n')
    for label, path, limit_kb in (("value nested 300000 deep", nest, 65536), ("2 million names", names, 300000)):
        out, err, status = run(binary, [path], tmp, limits(address_space_kb=limit_kb), stdout=subprocess.DEVNULL)
        too_deep = err == b"\x1b[1;31m[!] Runtime Error: \x1b[0mValue nesting too deep to print.\n"
        f.expect(label, (status == 1 and (OOM.fullmatch(err) or too_deep)) or (status == 0 and err == b""),
                 f"status {status}, stderr {show(err)}")


# ---- Out of memory while a large array grows --------------------------------------

def check_oom_growth(binary, tmp, f):
    # A list or dictionary that grows without end, within an address-space
    # limit: its arrays pass the large size, where growth moves pages and
    # allocates blocks that are not cleared. The run ends with the exact
    # out-of-memory report and status 1, whichever allocation or mapping
    # the limit refuses, and what was printed before stays.
    grow_list = write(tmp, "grow_list.orvi",
                      'say "start"\nlet items = []\nlet i = 0\nwhile true {\n  items.push(i)\n  i += 1\n}\n')
    grow_dict = write(tmp, "grow_dict.orvi",
                      'say "start"\nlet d = {}\nlet i = 0\nwhile true {\n  d[i] = i\n  i += 1\n}\n')
    for label, path, limit_kb in (("list, 128 MiB", grow_list, 131072), ("list, 300 MiB", grow_list, 307200),
                                  ("dictionary, 128 MiB", grow_dict, 131072)):
        out, err, status = run(binary, [path], tmp, limits(address_space_kb=limit_kb))
        f.expect(label, status == 1 and out == b"start\n" and OOM.fullmatch(err),
                 f"status {status}, stdout {show(out, 60)}, stderr {show(err)}")


# ---- The parser within a stack that cannot grow -----------------------------------

def check_parser_stack(binary, tmp, f):
    deep = write(tmp, "deep.orvi", "say " + "[" * 990 + "]" * 990 + "\n")
    parens = write(tmp, "parens.orvi", "say " + "(" * 500 + "1" + ")" * 500 + "\n")
    nested = re.compile(rb"(\x1b\[1;31m\[!\] Error\x1b\[0m at [^\n]*: Nesting too deep\.\n)+")
    for label, path, stack_kb, output in (("list literal 990 deep, 1 MiB", deep, 1024, b"[" * 990 + b"]" * 990 + b"\n"),
                                          ("500 parentheses, 512 KiB", parens, 512, b"1\n")):
        out, err, status = run(binary, [path], tmp, limits(stack_kb=stack_kb))
        # Either the nesting fits and runs, or it is a clean syntax error.
        f.expect(label, (status == 0 and out == output and err == b"") or
                 (status == 1 and out == b"" and nested.fullmatch(err)),
                 f"status {status}, stdout {show(out, 60)}, stderr {show(err)}")


# ---- A file-size limit ----------------------------------------------------------------

def check_file_size_limit(binary, tmp, f):
    script = write(tmp, "fsize.orvi", 'import file\nlet big = "x"\nlet i = 0\nwhile i < 14 { big = big + big\n i += 1 }\n'
                   'say file.write("small.txt", "ok"), file.write("big.txt", big), file.append("big.txt", big)\n')
    out, err, status = run(binary, [script], tmp, limits(file_bytes=8192))
    f.expect("file.write past the limit", status == 0 and out == b"true false false\n" and err == b"",
             f"status {status}, stdout {show(out)}, stderr {show(err)}")
    # Standard output redirected to a file past the limit.
    loud = write(tmp, "loud.orvi", 'let i = 0\nwhile i < 10000 { say "line", i\n i += 1 }\n')
    with open(os.path.join(tmp, "out.txt"), "wb") as sink:
        _, err, status = run(binary, [loud], tmp, limits(file_bytes=4096), stdout=sink)
    f.expect("standard output past the limit", status == 1 and err == WRITE_FAILED,
             f"status {status}, stderr {show(err)}")
    # The compile mode's executable past the limit.
    prog = write(tmp, "prog.orvi", 'say "hello"\n')
    out, err, status = run(binary, ["-b", prog, "-o", "prog.bin"], tmp, limits(file_bytes=64))
    f.expect("compile output past the limit", status == 1 and err == EMIT_FAILED and b"created" not in out,
             f"status {status}, stdout {show(out)}, stderr {show(err)}")


# ---- file.write keeps the file when the text cannot be built --------------------------

def check_write_keeps_file(binary, tmp, f):
    notes = write(tmp, "notes.txt", "keep me\n")
    script = write(tmp, "keep.orvi", 'import file\nlet s = "x"\nlet i = 0\nwhile i < 26 { s = s + s\n i += 1 }\n'
                   'say "built"\nfile.write("notes.txt", [s, s])\nsay "not reached"\n')
    out, err, status = run(binary, [script], tmp)
    with open(notes) as kept:
        text = kept.read()
    f.expect("file.write of a value over the size limit", status == 1 and out == b"built\n" and
             err == runtime_error("StringBuilder exceeded safe string threshold of 134217728 bytes.") and
             text == "keep me\n", f"status {status}, stderr {show(err)}, file now {text[:40]!r}")


# ---- Appends from several processes stay whole -----------------------------------------

def check_append_records(binary, tmp, f):
    script = write(tmp, "append.orvi", 'import file\nimport os\nlet tag = os.getenv("TAG")\nlet record = ""\n'
                   'let i = 0\nwhile i < 9000 { record += tag\n i += 1 }\nrecord += "\\n"\n'
                   'i = 0\nwhile i < 2000 { file.append("log.txt", record)\n i += 1 }\n')
    procs = [subprocess.Popen([binary, script], cwd=tmp, env=dict(os.environ, TAG=tag))
             for tag in "ABC"]
    statuses = [p.wait(timeout=300) for p in procs]
    with open(os.path.join(tmp, "log.txt")) as log:
        lines = log.read().split("\n")
    whole = [line for line in lines[:-1] if len(line) == 9000 and len(set(line)) == 1]
    f.expect("three processes appending 9001-byte records", statuses == [0, 0, 0] and
             len(lines) == 6001 and len(whole) == 6000 and lines[-1] == "",
             f"statuses {statuses}, {len(lines) - 1} lines, {6000 - len(whole)} mixed")


# ---- Failed writes of the fixed texts ------------------------------------------------------

def check_fixed_text_writes(binary, tmp, f):
    prog = write(tmp, "ok.orvi", 'say "hi"\n')
    for label, args, stdin in (("version banner", ["-v"], b""), ("usage", ["-h"], b""),
                               ("REPL banner and prompt", [], b"exit\n"),
                               ("compile success text", ["-b", prog, "-o", "ok.bin"], b"")):
        with open("/dev/full", "wb") as full:
            _, err, status = run(binary, args, tmp, stdout=full, stdin=stdin)
        f.expect(label + " to a full device", status == 1 and err == WRITE_FAILED,
                 f"status {status}, stderr {show(err)}")


# ---- Resolution stays linear -----------------------------------------------------------------

def check_resolver_linear(binary, tmp, f):
    scale = 10 if SMALL else 1
    lets = os.path.join(tmp, "lets.orvi")
    with open(lets, "w") as out:
        out.write("{\n" + "let a = 1\n" * (3000000 // scale) + "say a\n}\n")
    # Sizes at which a cost that grows with the square of the names, not the
    # names themselves, takes far longer than the time allowed.
    params = 1000000 // scale
    fn = write(tmp, "params.orvi", "fn f(" + ", ".join(f"p{i}" for i in range(params)) +
               f") {{ return p{params - 1} }}\nsay f(1, 2)\n")
    names = 400000 // scale
    block = write(tmp, "names.orvi", "{\n" + "".join(f"let n{i} = {i}\n" for i in range(names)) +
                  f"say n{names - 1} + n0\n}}\n")
    for label, path, want in (("repeated lets in one block", lets, b"1\n"), ("parameters of one function", fn, b"null\n"),
                              ("distinct names in one block", block, f"{names - 1}\n".encode())):
        try:
            out, err, status = run(binary, [path], tmp, timeout=100)
        except subprocess.TimeoutExpired:
            f.expect(label, False, "did not finish in 100 s")
            continue
        f.expect(label, status == 0 and out == want and err == b"", f"status {status}, stdout {show(out)}, stderr {show(err)}")


# ---- The compile mode never writes over its input ---------------------------------------------

def check_compile_over_input(binary, tmp, f):
    source = 'say "hi"\n'
    path = write(tmp, "self.orvi", source)
    os.link(path, os.path.join(tmp, "alias.orvi"))
    for output in ("self.orvi", "./self.orvi", path, "alias.orvi"):
        out, err, status = run(binary, ["-b", "self.orvi", "-o", output], tmp)
        with open(path, "rb") as kept:
            text = kept.read()
        f.expect(f"-o {output}", status == 1 and err == EMIT_FAILED and out == b"" and text == source.encode(),
                 f"status {status}, stderr {show(err)}, source now {text[:40]!r}")


CHECKS = {
    "oom_containers": check_oom_containers,
    "oom_growth": check_oom_growth,
    "parser_stack": check_parser_stack,
    "file_size_limit": check_file_size_limit,
    "write_keeps_file": check_write_keeps_file,
    "append_records": check_append_records,
    "fixed_text_writes": check_fixed_text_writes,
    "resolver_linear": check_resolver_linear,
    "compile_over_input": check_compile_over_input,
}

if __name__ == "__main__":
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="orvi-faults-") as tmp:
        CHECKS[sys.argv[2]](os.path.abspath(sys.argv[1]), tmp, failures)
    sys.exit(1 if failures.count else 0)
