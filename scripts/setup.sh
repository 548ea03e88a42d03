#!/usr/bin/env bash
# Installs whatever this project needs that the machine lacks (Debian 12). Quiet when all is there.
set -euo pipefail
pkgs=(cmake make ninja-build g++ gcc g++-multilib gcc-multilib clang libclang-rt-14-dev pkg-config
      googletest libgtest-dev libgmock-dev libbenchmark-dev libeigen3-dev
      libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
      libgtk-3-dev xvfb xauth qemu-user clang-format python3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
