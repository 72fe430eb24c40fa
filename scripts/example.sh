#!/usr/bin/env bash
# Sets everything up and runs the example ray query.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
"$root/build/release/ray_query"
