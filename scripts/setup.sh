#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Safe to run again:
# it installs only what is missing and refreshes the package lists only when it must.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang-format lld
  clang-16 libclang-rt-16-dev
  libicu-dev libpcre2-dev nlohmann-json3-dev
  libsqlite3-dev libmariadb-dev mariadb-server openssl libssl-dev python3-mysqldb
  libcurl4-openssl-dev curl libspdlog-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
