#!/usr/bin/env bash
# Installs what is missing, builds the Python module (Release), and runs the demo: a cloth
# dropped onto a rigid box resting on the ground, draping over it. Arguments go to the demo, e.g.
#   bash scripts/demo.sh                      # 300 frames into ./demo_output
#   bash scripts/demo.sh /tmp/out --frames 50
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j"$(nproc)" --target tolv_py
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/demo_cloth_and_box.py "$@"
