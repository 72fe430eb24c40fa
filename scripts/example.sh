#!/usr/bin/env bash
# Sets up what the example needs and runs the example ray queries on an octahedron: the C++
# program, then the Python script through the installed module.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" --example
"$root/build/release/ray_query"
"$root/.venv/bin/python" "$root/examples/ray_query.py"
