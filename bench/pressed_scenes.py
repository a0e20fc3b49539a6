#!/usr/bin/python3
"""A cloth pressed by rigid bodies at the library defaults (scenes of tests/python/pressed_scenes.py):
the squeeze family (aligned, apart1, apart3, apart5, skewed, off_centre), the jaws lifting a
hanging cloth and a heavy box on a cloth. Every committed frame is checked by the brute-force
double-precision checker (tests/python/intersection_checker.py).

    PYTHONPATH=build/python /usr/bin/python3 bench/pressed_scenes.py [scene ...] [--paths gpu,cpu]
        [--frames N] [--runs R]

Per scene, path and run: frames not on the stop test, of them the frames that ran the whole
Newton budget (at the cap; for a squeeze also the held ones after the first held frame), Newton
iterations and CG steps per frame, seconds per frame, frames with a crossing.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import pressed_scenes as scenes  # noqa: E402
from frame_records import record_frames  # noqa: E402

DEFAULT_FRAMES = {"jaws": 30, "heavy": 60}  # squeezes: 60


def run_once(name, path, frames):
    s, drive = scenes.build(name)
    return s, record_frames(s, path, frames, drive)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenes", nargs="*", default=list(scenes.SQUEEZES) + ["jaws", "heavy"])
    ap.add_argument("--paths", default="gpu,cpu")
    ap.add_argument("--frames", type=int, default=0)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--verbose", action="store_true", help="one line per frame")
    a = ap.parse_args()
    print("| scene | path | run | not converged | at the cap | held at the cap after the first | Newton/frame | "
          "CG/frame | s/frame | crossing frames |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name in a.scenes:
        frames = a.frames or DEFAULT_FRAMES.get(name, 60)
        for path in a.paths.split(","):
            for run in range(a.runs):
                s, rows = run_once(name, path, frames)
                dt = s.get_config().implicit_dt
                cap = s.get_config().nonlinear_iter_count
                missed = [k + 1 for k, r in enumerate(rows) if not r["converged"]]
                capped = [f for f in missed if rows[f - 1]["newton"] >= cap]
                held = []
                if name in scenes.SQUEEZES:
                    first = scenes.squeeze_held_from(dt)
                    held = [f for f in capped if f > first]
                if a.verbose:
                    for k, r in enumerate(rows):
                        print(f"  frame {k + 1}: {r}")
                print(f"| {name} | {path} | {run} | {len(missed)}/{frames} | {len(capped)} {capped[:10]} | "
                      f"{len(held) if name in scenes.SQUEEZES else '-'} | "
                      f"{np.mean([r['newton'] for r in rows]):.1f} | {np.mean([r['cg'] for r in rows]):.0f} | "
                      f"{np.mean([r['seconds'] for r in rows]):.2f} | "
                      f"{sum(1 for r in rows if r['crossings'])} |", flush=True)
                del s


if __name__ == "__main__":
    main()
