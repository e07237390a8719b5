#!/bin/sh
# Runs one fuzz target of a build made with ORVI_FUZZ=ON on a fresh seed
# corpus plus what earlier runs found.
#   fuzz/run.sh BUILD_DIR parse|eval [libFuzzer options...]
# New findings are written to BUILD_DIR/fuzz-findings/<target>/; the
# corpus grows in BUILD_DIR/fuzz-corpus/<target>/.
set -eu
build=$1
target=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
corpus="$build/fuzz-corpus/$target"
findings="$build/fuzz-findings/$target"
mkdir -p "$corpus" "$findings"
python3 "$here/make_corpus.py" "$corpus" >/dev/null
# Leaks are the collector's business (nothing on its heap is ever freed
# by hand); the stack guard needs the real stack for locals.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:detect_stack_use_after_return=0:abort_on_error=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
exec "$build/fuzz/fuzz_$target" -dict="$here/orvi.dict" -max_len=4096 -timeout=20 \
    -rss_limit_mb=3072 -artifact_prefix="$findings/" -print_final_stats=1 "$@" "$corpus"
