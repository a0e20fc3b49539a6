#!/usr/bin/python3
"""A rigid 0.1 m cube thrown at a free box, at the middle of a column of boxes and at an
equal cube in zero gravity (tests/python/struck_scenes.py), square on and off centre, at
the library's defaults on both step paths.

Per scene and path: where the cube ends (its centre's x, and how far its front is behind
the struck body's back face, negative when beyond it), how far the struck body moved along
x, the two bodies' final x velocities, the frames whose straight motion from the previous
frame passes an edge through a triangle (the independent checker, sampled so that no vertex
moves more than 2.5 cm between samples), and the frames run in parts.

    PYTHONPATH=build/python /usr/bin/python3 bench/struck_bodies.py [--frames 4] [--speeds 10,30,50]
"""
import argparse
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import struck_scenes as ss  # noqa: E402


def samples(before, after):
    move = max(float(np.abs(np.asarray(b) - np.asarray(a)).max()) for a, b in zip(before, after))
    n = max(2, math.ceil(move / (0.5 * ss.CUBE_HALF)))
    return tuple(k / n for k in range(1, n))


def run(target, speed, offset, path, frames, tmp):
    s, halves, struck = ss.struck_scene(target, speed, offset, tmp)
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False
    c.collect_iteration_debug = True
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    start, _ = ss.centres_and_velocities(s, tmp)
    before = s.get_sim_result()[0]
    crossing_frames, split_frames = 0, 0
    t0 = time.perf_counter()
    for _ in range(frames):
        step()
        after, faces = s.get_sim_result()
        crossing_frames += bool(ss.straight_motion_crossings(before, after, faces, samples(before, after)))
        split_frames += s.get_prp_debug_info().uint_stats.get("frame_step_parts", 1) > 1
        before = after
    wall = time.perf_counter() - t0
    centres, velocities = ss.centres_and_velocities(s, tmp)
    gap = np.asarray(before[struck])[:, 0].min() - np.asarray(before[0])[:, 0].max()
    row = (f"| {target} | {speed:g} | {offset:g} | {path} | {centres[0][0]:.3f} | {1e3 * gap:.0f} | "
           f"{1e3 * (centres[struck][0] - start[struck][0]):.1f} | {velocities[0][0]:.2f} / {velocities[struck][0]:.2f} | "
           f"{crossing_frames} | {split_frames} | {1e3 * wall / frames:.0f} |")
    del s, step
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=4)
    ap.add_argument("--speeds", default="10,30,50")
    args = ap.parse_args()
    # The solver's log goes to a file; the table to the terminal.
    fd, log_path = tempfile.mkstemp(prefix="struck_bodies_solver_", suffix=".log")
    print(f"solver log: {log_path}", file=sys.stderr)
    terminal = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(fd, 1)
    print("| target | m/s | offset m | path | cube x m | cube behind struck back mm | struck moved mm | v_x cube / struck "
          "m/s | frames crossing | frames split | ms/frame |", file=terminal)
    print("|---|---|---|---|---|---|---|---|---|---|---|", file=terminal)
    with tempfile.TemporaryDirectory() as tmp:
        for target in ss.TARGETS:
            for speed in (float(v) for v in args.speeds.split(",")):
                for offset in (0.0, 0.04):
                    for path in ("gpu", "cpu"):
                        sys.stdout.flush()
                        print(run(target, speed, offset, path, args.frames, Path(tmp)), file=terminal)


if __name__ == "__main__":
    main()
