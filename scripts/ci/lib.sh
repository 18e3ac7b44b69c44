# SPDX-License-Identifier: MIT
# Shared helpers for the test stages.

# need_packages PKG...: installs the Debian packages that are not installed yet.
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages (run as root to install them): ${missing[*]}" >&2
    return 1
  fi
  if [ -z "${KORVANE_APT_UPDATED:-}" ]; then
    apt-get update -q
    export KORVANE_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# need_i386: makes dpkg know the i386 architecture (wine32 is an i386 package).
need_i386() {
  dpkg --print-foreign-architectures | grep -qx i386 && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "the i386 architecture is needed for wine32 (run as root)" >&2
    return 1
  fi
  dpkg --add-architecture i386
  apt-get update -q
  export KORVANE_APT_UPDATED=1
}

# What the korvane tool builds against (the gateway's MQTT client and TOML
# reader, the tool's JSON, its HTTP listener), and what the gateway tests run
# beside it (the broker, its clients, openssl for the TLS tests'
# certificates, paho-mqtt with Jinja for Home Assistant's side of discovery,
# the Modbus clients, and curl for the listener's HTTPS).
tool_packages=(libmosquitto-dev libssl-dev libtomlplusplus-dev nlohmann-json3-dev libmodbus-dev libmicrohttpd-dev)
# What a build without tests needs: the library alone (KORVANE_BUILD_TOOLS=OFF),
# the tool and the simulator without the gateway (KORVANE_BUILD_GATEWAY=OFF;
# scripts/demo.sh), and the gateway's libraries on top.
library_packages=(cmake ninja-build g++)
demo_packages=("${library_packages[@]}" nlohmann-json3-dev python3)
gateway_test_packages=(mosquitto mosquitto-clients openssl python3-paho-mqtt python3-jinja2 mbpoll python3-pymodbus
  python3-serial-asyncio curl)

# jobs: how many parallel build jobs to use.
jobs() { nproc 2>/dev/null || echo 2; }
