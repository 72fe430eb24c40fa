#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ suite, the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the Python suite against the installed module.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

bash scripts/setup.sh

echo "== C++ tests"
ctest --test-dir build/release -j "$jobs" --output-on-failure

# The test suite alone, with the core's portable branches: the release build already runs the
# SSE2 ones, so this build is the one that runs the scalar code an arm64 machine would.
echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, portable branches"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_SANITIZE=ON \
  -DQUORVEX_BUILD_TESTS=ON -DQUORVEX_BUILD_TOOLS=OFF -DQUORVEX_PORTABLE=ON >/dev/null
cmake --build build/sanitize -j "$jobs" --target quorvex_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize -j "$jobs" --output-on-failure

echo "== Python tests"
cd tests/python
"$root/.venv/bin/python" -m pytest -q
