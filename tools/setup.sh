#!/usr/bin/env bash
# Installs what building and testing need when it is missing. As root it uses
# apt-get; otherwise it only says what to install.
set -euo pipefail

need_pkgs=()
have() { command -v "$1" >/dev/null 2>&1; }

have cmake || need_pkgs+=(cmake)
have ninja || need_pkgs+=(ninja-build)
have g++ || need_pkgs+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need_pkgs+=(libgtest-dev)
# kestrel snap writes PNG files through libpng (with zlib), linked statically.
[ -f /usr/include/png.h ] || need_pkgs+=(libpng-dev)
[ -f /usr/include/zlib.h ] || need_pkgs+=(zlib1g-dev)
if [ "${1:-}" = "test" ]; then
  # The tests use ffmpeg and ffprobe as oracles.
  have ffprobe || need_pkgs+=(ffmpeg)
  have ffmpeg || need_pkgs+=(ffmpeg)
  have sox || need_pkgs+=(sox)
  # kestrel gui's tests: GTK 3 to build it, a virtual X server, synthesised
  # input and screenshots.
  have pkg-config || need_pkgs+=(pkg-config)
  pkg-config --exists gtk+-3.0 2>/dev/null || need_pkgs+=(libgtk-3-dev)
  have Xvfb || need_pkgs+=(xvfb)
  have xdotool || need_pkgs+=(xdotool)
  have xwd || need_pkgs+=(x11-apps)
  # The installed launcher is checked as desktops read it.
  have desktop-file-validate || need_pkgs+=(desktop-file-utils)
fi

[ ${#need_pkgs[@]} -eq 0 ] && exit 0
# One name once.
mapfile -t need_pkgs < <(printf '%s\n' "${need_pkgs[@]}" | sort -u)
if [ "$(id -u)" = 0 ]; then
  echo "setup: installing ${need_pkgs[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_pkgs[@]}" >/dev/null
else
  echo "setup: please install: ${need_pkgs[*]}" >&2
  exit 1
fi
