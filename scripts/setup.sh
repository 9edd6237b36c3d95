#!/usr/bin/env bash
# Installs everything the host needs to build, test and benchmark on a fresh Debian (bookworm) machine.
# Safe to run again: apt-get skips what is installed, and the ACP SDK is fetched only when missing or wrong.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libzip-dev libarchive-dev zlib1g-dev libbz2-dev uuid-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 unicode-data openssl zip bzip2
)
# Node.js may come from another source that bundles npm (and conflicts with Debian's npm).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash scripts/fetch-acp-sdk.sh
