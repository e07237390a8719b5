#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into a directory: the script of
every end-to-end case, every example and benchmark script, and the kept
regression inputs. Usage: make_corpus.py OUT_DIR"""
import hashlib
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def case_script(text):
    """The `=== script` section of a case file, or None."""
    lines, inside = [], False
    for line in text.split("\n"):
        if line.startswith("=== "):
            if inside:
                break
            inside = line.split()[1] == "script"
        elif inside:
            lines.append(line)
    return "\n".join(lines) + "\n" if inside else None


def seeds():
    for case in sorted(ROOT.glob("tests/e2e/**/*.case")):
        script = case_script(case.read_text(encoding="utf-8"))
        if script and len(script) < 65536:
            yield script.encode("utf-8")
    for pattern in ("examples/*.orvi", "bench/**/*.orvi", "fuzz/regressions/*/*"):
        for path in sorted(ROOT.glob(pattern)):
            if path.is_file() and path.stat().st_size < 65536:
                yield path.read_bytes()


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    count = 0
    for data in seeds():
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
        count += 1
    print(f"{count} seeds in {out}")


if __name__ == "__main__":
    main()
