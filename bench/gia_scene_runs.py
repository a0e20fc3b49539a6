#!/usr/bin/python3
"""GIA on the suite's tangled scenes, run many times: how often each comes apart, and when.

    PYTHONPATH=build/python /usr/bin/python3 bench/gia_scene_runs.py [--scene corner|sheets]
        [--paths gpu,cpu,consistent] [--runs 20] [--frames N]

corner: squares_corner_through of test_untangling_scenes.py (a square whose corner passes
1.5 cm through another), judged as its test judges it (apart within --frames, 10 by default,
then three more frames apart). sheets: crossed_sheets of test_untangling_defaults.py (two
crossed 10 x 10 sheets of a soft cloth), apart when the pair count is 0 and the checker finds
no crossing, within --frames (40 by default). One line per run with the per-frame pair
counts, then the count of runs apart per path. Runs of one process repeat the same settings;
several processes at once vary the step more (the parallel sums meet in other orders).
"""
import argparse
import gc
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import test_untangling_defaults as defaults  # noqa: E402
import test_untangling_scenes as scenes  # noqa: E402


def corner_run(path, frames):
    s = scenes.start(scenes.squares_corner_through, "gia", path=path)
    counts = scenes.frame_until_apart(s, path, frames)
    apart = counts[-1] == 0 and len(scenes.crossings(s)) == 0
    for _ in range(3):
        apart = apart and scenes.frame(s, path) == 0
    return apart and len(scenes.crossings(s)) == 0, counts


def sheets_run(path, frames):
    s, _ = defaults.start(defaults.crossed_sheets, "gia", consistent_solve=path == "consistent")
    counts = []
    while len(counts) < frames:
        counts.append(defaults.frame(s, path))
        if counts[-1] == 0 and len(defaults.crossings(s)) == 0:
            break
    return counts[-1] == 0 and len(defaults.crossings(s)) == 0, counts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scene", choices=["corner", "sheets"], default="corner")
    ap.add_argument("--paths", default="gpu,cpu,consistent")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--frames", type=int, default=0)
    a = ap.parse_args()
    run = corner_run if a.scene == "corner" else sheets_run
    frames = a.frames or (10 if a.scene == "corner" else 40)
    summary = []
    for path in a.paths.split(","):
        apart = 0
        for r in range(a.runs):
            ok, counts = run(path, frames)
            apart += ok
            print(f"{a.scene} {path} run {r}: {'apart' if ok else 'NOT APART'} after {len(counts)} frames {counts}",
                  flush=True)
            gc.collect()
        summary.append(f"{a.scene} {path}: {apart} of {a.runs} apart within {frames} frames")
    print("\n".join(summary), flush=True)


if __name__ == "__main__":
    main()
