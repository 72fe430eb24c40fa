#!/usr/bin/env bash
# Makes build/peers-venv, a virtual environment of its own for the ray-casting libraries that
# bench/python_queries.py compares quorvex with (open3d and trimesh). It is kept apart from
# .venv so that the project's environment holds only its pinned tooling. Run
# scripts/setup.sh first; then run the benchmark with:
#   PYTHONPATH=.venv/lib/python3.12/site-packages build/peers-venv/bin/python bench/python_queries.py
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# open3d's wheel links libusb, which a minimal Debian lacks.
bash "$root/scripts/install_debian_packages.sh" libusb-1.0-0

peers="$root/build/peers-venv"
base_python="$("$root/.venv/bin/python" -c 'import sys; print(sys._base_executable)')"
if ! [ -x "$peers/bin/python" ]; then
  "$base_python" -m venv "$peers"
fi
# trimesh's ray module needs rtree for its triangle index; open3d brings numpy.
"$peers/bin/python" -m pip install -q --disable-pip-version-check \
  numpy==2.5.5 open3d==0.20.0 trimesh==5.2.5 rtree==1.4.1
"$peers/bin/python" -c 'import numpy, open3d, trimesh; print("peers-venv: numpy", numpy.__version__,
  "open3d", open3d.__version__, "trimesh", trimesh.__version__)'
