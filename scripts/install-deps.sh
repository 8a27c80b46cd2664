#!/usr/bin/env bash
# Installs every Debian package brisvane needs to build, run and test, on a fresh Debian 12 machine.
# Safe to run again: apt-get skips what is already there, and nothing runs when all is present.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  g++ cmake ninja-build make pkg-config git
  # core
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libicu-dev libsecret-1-dev
  # practice service
  libboost1.81-dev libcpp-httplib-dev libsqlite3-dev libpq-dev libargon2-dev
  postgresql postgresql-contrib
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev webkit2gtk-driver
  libgl1-mesa-dri fonts-dejavu-core xvfb xauth bubblewrap xdg-dbus-proxy x11-utils
  # icons
  librsvg2-bin icnsutils imagemagick desktop-file-utils appstream dpkg-dev
  # the package checker and the manual pages' renderer
  lintian man-db groff-base
  # the service's unit checked offline (systemd-analyze) and its user made in a scratch root
  # (systemd-sysusers); nothing needs systemd running
  systemd
  # the C++ layout check (scripts/check-format.sh)
  clang-format-14
  # the Windows build, its installer (wixl) and its tests under wine
  g++-mingw-w64-x86-64-posix wine wine64 python3 wixl
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev curl openssl nginx-light
  # the end-to-end tests find the bridge's socket between the app and its web process with ss
  iproute2
  # nginx in front of the practice service: TCP pass-through needs its stream module
  libnginx-mod-stream
  dbus-daemon dbus-bin gnome-keyring
  # fuzzing (clang's libFuzzer) and the sanitizer builds
  clang-16 libclang-rt-16-dev libasan8 libubsan1 libtsan2
)
# Node.js and npm: the machine's own when present (its npm comes with node), else Debian's.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
