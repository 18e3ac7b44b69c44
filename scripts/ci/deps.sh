#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs every Debian package that any stage needs, before the first stage
# runs, when they are missing and we are root. Each stage still names what it
# needs itself, so that it also runs alone.
set -euo pipefail
# shellcheck source=scripts/ci/lib.sh
source "$(dirname "$0")/lib.sh"
need_i386
need_packages \
  cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev \
  clang-14 libclang-rt-14-dev libclang-common-14-dev llvm-14 \
  python3 python3-pytest python3-venv python3-serial \
  ser2net socat mosquitto mosquitto-clients openssl python3-paho-mqtt python3-jinja2 libmosquitto-dev libssl-dev libtomlplusplus-dev nlohmann-json3-dev \
  libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio prometheus libmicrohttpd-dev curl chromium chromium-driver python3-selenium \
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 \
  wine wine64 wine32:i386 \
  dpkg-dev binutils \
  clang-format-14 clang-tidy-14 python3-flake8 git
