"""Bodies at rest on the floor under a tilted load: do they creep?

A cube (half sizes 0.03, 0.05, 0.08 m) or a 0.4 m cloth (11 x 11 or 21 x 21 vertices) settles
on the floor for ten frames; gravity is then tilted along +x by atan(tan theta) and the run goes
on for --frames frames, with the default friction coefficient 0.5. Prints, per body, path, step
and tan theta, the take-up (mean x move over the first ten frames after the tilt) and the creep
from there to the last frame; above mu (tan theta > 0.5) instead the slide against the damped
Coulomb recurrence, and the frames that ended at the Newton cap.

    PYTHONPATH=build/python python3 bench/ground_creep.py [--frames 200] [--paths gpu,cpu]
        [--dts default,0.01] [--tans 0.15,0.3,0.45,0.6]
"""
import argparse
import gc
import math
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import tolv_py  # noqa: E402
from helpers import grid  # noqa: E402
from test_analytic_scenes import G, GAP, box, positions, settle_then_tilt_gravity, solver, stepper  # noqa: E402


def cube(half):
    return f"cube {half}", lambda s: box(s, half, (0.0, GAP + half, 0.0))


def cloth(n):
    def build(s):
        v, t = grid(n, 0.4 / (n - 1))
        w = s.create_world_data_from_array("cloth", v + np.array([-0.2, GAP, -0.2]), t)
        w.set_physics_material_cloth()
        return s.register_world_data(w)

    return f"cloth {n}x{n}", build


def coulomb(theta, h, damping, frames, mu=0.5):
    decay, u, distance = math.exp(-damping * h), 0.0, 0.0
    for _ in range(frames):
        u += h * G * (math.sin(theta) - mu * math.cos(theta))
        distance += h * u
        u *= decay
    return distance


def run(build, path, dt, tan_theta, frames):
    s = solver()
    c = s.get_config()
    if dt is not None:
        c.implicit_dt = dt  # the step is one of the settings the family covers
    c.collect_iteration_debug = True
    top = build(s)
    s.init_solver()
    step = stepper(s, path)
    theta = settle_then_tilt_gravity(s, step, tan_theta)
    start = positions(s, top).mean(axis=0)
    track, capped = [], 0
    for _ in range(frames):
        step()
        capped += s.get_prp_debug_info().uint_stats.get("newton_frame_iterations", 0) >= c.nonlinear_iter_count
        track.append(positions(s, top).mean(axis=0) - start)
    track = np.array(track)
    h, damping = c.implicit_dt, c.damping_rate
    del s, c, step
    gc.collect()
    if tan_theta < 0.5:
        return f"take-up {track[9, 0] * 1e6:8.2f} um  creep {np.abs(track[10:] - track[9]).max() * 1e6:9.4f} um", capped
    slid, expected = track[-1, 0], coulomb(theta, h, damping, frames)
    return f"slid {slid:8.4f} m  Coulomb {expected:8.4f} m  ratio {slid / expected:6.4f}", capped


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--paths", default="gpu,cpu")
    parser.add_argument("--dts", default="default,0.01")
    parser.add_argument("--tans", default="0.15,0.3,0.45,0.6")
    args = parser.parse_args()
    bodies = [cube(0.03), cube(0.05), cube(0.08), cloth(11), cloth(21)]
    dts = [None if d == "default" else float(d) for d in args.dts.split(",")]
    tans = [float(t) for t in args.tans.split(",")]

    report(bodies, args.paths.split(","), dts, tans, args.frames, "ground_creep_")


def report(bodies, paths, dts, tans, frames, log_prefix):
    """One line per body, path, step and load; bodies are (name, build(solver)) pairs."""
    # The solver logs to file descriptor 1: send it to a file, keep our lines on the terminal.
    sys.stdout.flush()
    out = os.fdopen(os.dup(1), "w", buffering=1)
    log_fd, log_path = tempfile.mkstemp(prefix=log_prefix, suffix=".log")
    os.dup2(log_fd, 1)
    print(f"{frames} frames after the tilt; creep: largest mean x move after the first ten", file=out)
    for name, build in bodies:
        for path in paths:
            for dt in dts:
                for tan_theta in tans:
                    line, capped = run(build, path, dt, tan_theta, frames)
                    step = "default dt" if dt is None else f"dt {dt:g}"
                    print(f"{name:12} {path} {step:10} tan {tan_theta:4.2f}  {line}  at cap {capped}", file=out)
    sys.stdout.flush()
    warnings = sum("[warning]" in line for line in open(log_path, errors="replace"))
    print(f"solver log {log_path}: {warnings} warnings", file=out)


if __name__ == "__main__":
    main()
