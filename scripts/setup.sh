#!/bin/sh
# Makes sure every Debian package the build, the tests and the benchmarks
# need is present. As root it installs what is missing; otherwise it names
# the packages and fails.
set -eu

packages="g++ cmake ninja-build make pkg-config libgc-dev libgtest-dev python3 curl procps
qemu-user binutils-aarch64-linux-gnu nlohmann-json3-dev libedit-dev clang libclang-rt-dev lua5.4 luajit time"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
else
    echo "setup: please install these Debian packages (as root):$missing" >&2
    echo "       apt-get install$missing" >&2
    exit 1
fi
