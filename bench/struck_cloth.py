#!/usr/bin/python3
"""A rigid cube thrown into a hanging cloth at the library defaults (damping 0; scene of
tests/python/struck_cloth_scenes.py). Every committed frame is checked by the brute-force
double-precision checker (tests/python/intersection_checker.py).

    PYTHONPATH=build/python /usr/bin/python3 bench/struck_cloth.py [--speeds 5,10,20,40,80]
        [--heights 1.0] [--gap 0.1] [--paths gpu,cpu] [--frames 20] [--runs 1] [--verbose]

Per speed, height, path and run: frames at the Newton cap, frames not converged, Newton
iterations and CG steps per frame, seconds per frame, frames with a crossing.
"""
import argparse
import os
import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from frame_records import record_frames  # noqa: E402
from struck_cloth_scenes import struck_cloth  # noqa: E402


def run_once(speed, height, gap, path, frames):
    with tempfile.TemporaryDirectory() as tmp:
        s = struck_cloth(speed, pathlib.Path(tmp), height=height, gap=gap)
    return s, record_frames(s, path, frames, extra=lambda v: dict(cube_z=float(np.asarray(v[1])[:, 2].mean())))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--speeds", default="5,10,20,40,80")
    ap.add_argument("--heights", default="1.0")
    ap.add_argument("--gap", type=float, default=0.1, help="cube front face to the cloth, m")
    ap.add_argument("--paths", default="gpu,cpu")
    ap.add_argument("--frames", type=int, default=20)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--verbose", action="store_true", help="one line per frame")
    a = ap.parse_args()
    print("| speed m/s | height m | path | run | at the cap | not converged | Newton/frame | CG/frame | s/frame | "
          "crossing frames |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for speed in map(float, a.speeds.split(",")):
        for height in map(float, a.heights.split(",")):
            for path in a.paths.split(","):
                for run in range(a.runs):
                    s, rows = run_once(speed, height, a.gap, path, a.frames)
                    cap = s.get_config().nonlinear_iter_count
                    # A split frame sums its parts' iterations: at the cap means a part ran it.
                    capped = [k + 1 for k, r in enumerate(rows) if not r["converged"] and r["newton"] >= cap]
                    missed = [k + 1 for k, r in enumerate(rows) if not r["converged"]]
                    if a.verbose:
                        for k, r in enumerate(rows):
                            print(f"  frame {k + 1}: {r}")
                    print(f"| {speed:g} | {height:g} | {path} | {run} | {len(capped)}/{a.frames} {capped[:12]} | "
                          f"{len(missed)} | {np.mean([r['newton'] for r in rows]):.1f} | "
                          f"{np.mean([r['cg'] for r in rows]):.0f} | {np.mean([r['seconds'] for r in rows]):.2f} | "
                          f"{sum(r['crossings'] > 0 for r in rows)} |", flush=True)
                    del s


if __name__ == "__main__":
    main()
