#!/usr/bin/env bash
# Installs everything quorvex needs on a Debian 12 machine and builds it: the Debian packages,
# a Python 3.12 virtual environment with the pinned tooling, the C++ core with its tests, and
# the extension module installed into the environment. Safe to run again: finished steps are
# skipped, and the builds are incremental. With --example it builds of the C++ side only what
# scripts/example.sh runs: the core and the example, not the tests and the benchmarks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

build_what="the C++ core, its tests, the examples and the benchmarks"
build_targets=()
case "${1-}" in
  "") ;;
  --example)
    build_what="the C++ core and the example"
    build_targets=(--target ray_query)
    ;;
  *)
    echo "setup: unknown argument '$1' (the one argument it takes is --example)" >&2
    exit 2
    ;;
esac

bash "$root/scripts/install_debian_packages.sh" build-essential cmake libgtest-dev libtbb-dev \
  libthrust-dev libspdlog-dev libfmt-dev libtet1.5-dev

# A working CPython 3.12: on PATH, else the pyenv build.
find_python312() {
  local candidate
  candidate="$(command -v python3.12 || true)"
  if [ -n "$candidate" ] && "$candidate" -c 'import sys' >/dev/null 2>&1; then
    echo "$candidate"
    return
  fi
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  for candidate in "$pyenv_root"/versions/3.12*/bin/python3.12; do
    if [ -x "$candidate" ] && "$candidate" -c 'import sys' >/dev/null 2>&1; then
      echo "$candidate"
      return
    fi
  done
  return 1
}

venv_python="$root/.venv/bin/python"
if ! [ -x "$venv_python" ] ||
   ! "$venv_python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  python312="$(find_python312)" || {
    echo "setup: no CPython 3.12 found (looked on PATH and in pyenv's versions)" >&2
    exit 1
  }
  echo "setup: creating .venv with $python312"
  rm -rf "$root/.venv"
  "$python312" -m venv "$root/.venv"
fi

stamp="$root/.venv/.requirements-installed"
if ! [ -f "$stamp" ] || ! cmp -s requirements.txt "$stamp"; then
  echo "setup: installing the pinned Python tooling into .venv"
  "$venv_python" -m pip install -q --disable-pip-version-check -r requirements.txt
  cp requirements.txt "$stamp"
fi

echo "setup: configuring the C++ build in build/release"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_TESTS=ON >/dev/null
echo "setup: building $build_what"
cmake --build build/release -j "$jobs" "${build_targets[@]}"

# The extension module, built once into build/wheel and installed into the environment.
echo "setup: building the quorvex module and installing it into .venv"
"$venv_python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  --force-reinstall "$root"
