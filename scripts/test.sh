#!/usr/bin/env bash
# Installs what is missing, builds everything, runs the C++ and Python tests, then
# builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)
PY=/usr/bin/python3

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$PY -DTOLV_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$JOBS"
(cd build && ctest --output-on-failure -j"$JOBS")

if [ -n "$(find tests/python -name 'test_*.py' 2>/dev/null)" ]; then
  PYTHONPATH="$PWD/build/python" $PY -m pytest -q tests/python
fi

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLV_SANITIZE=ON \
  -DTOLV_BUILD_PYTHON=OFF -DTOLV_BUILD_BENCH=OFF >/dev/null
cmake --build build-san -j"$JOBS" --target tolv_tests
(cd build-san && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$JOBS")
