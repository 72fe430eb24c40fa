#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed yet; installs nothing
# when all of them are there. Needs root, or sudo for a user that may use it.
set -euo pipefail

missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
((${#missing[@]})) || exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null 2>&1; then
  # sudo resets the environment: the frontend setting must go through it.
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
else
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: installing them needs root or sudo; install them as root and run this again" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
# A fresh machine may have no package lists yet, and old lists may name versions that are gone.
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
