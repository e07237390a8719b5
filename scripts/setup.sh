#!/bin/sh
# Makes sure every Debian package the build, the tests and the benchmarks
# need is present, or, given package names, those packages (a name:arch of a
# foreign architecture adds that architecture to dpkg first). As root it
# installs what is missing; otherwise it names the packages and fails.
set -eu

packages="g++ cmake ninja-build make pkg-config libgc-dev libgtest-dev python3 curl procps
qemu-user binutils-aarch64-linux-gnu nlohmann-json3-dev libedit-dev clang libclang-rt-dev lua5.4 luajit time strace"
[ $# -gt 0 ] && packages="$*"

# The foreign architectures the missing packages need (arm64 for name:arm64).
foreign_architectures() {
    for p in $missing; do
        case $p in
        *:*) dpkg --print-foreign-architectures | grep -qx "${p#*:}" || echo "${p#*:}" ;;
        esac
    done | sort -u
}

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
    for arch in $(foreign_architectures); do dpkg --add-architecture "$arch"; done
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
else
    echo "setup: please install these Debian packages (as root):$missing" >&2
    for arch in $(foreign_architectures); do echo "       dpkg --add-architecture $arch && apt-get update" >&2; done
    echo "       apt-get install$missing" >&2
    exit 1
fi
