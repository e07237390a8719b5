#!/bin/sh
# Makes sure the Debian packages of the two port builds are present: the
# AArch64 cross build (cross compiler and the arm64 libraries, after adding
# the arm64 architecture to dpkg) and the clang build against libc++, the
# toolchain Termux uses (libc++, and GoogleTest's sources to build it with). As root it installs what is missing; otherwise it
# names the packages and fails. The native packages are scripts/setup.sh's.
set -eu

sh "$(dirname "$0")/setup.sh"

packages="g++-aarch64-linux-gnu libgc-dev:arm64 libgtest-dev:arm64 libc++-dev libc++abi-dev googletest"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "setup-ports: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        dpkg --add-architecture arm64
    fi
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
else
    echo "setup-ports: please install these Debian packages (as root):$missing" >&2
    dpkg --print-foreign-architectures | grep -qx arm64 ||
        echo "       dpkg --add-architecture arm64 && apt-get update" >&2
    echo "       apt-get install$missing" >&2
    exit 1
fi
