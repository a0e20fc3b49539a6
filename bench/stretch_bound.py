#!/usr/bin/python3
"""Where a free cloth stops in mid-air: the stretch-to-inertia ratio at which a stiff cloth no
longer falls as free fall says.

A cloth of `--size` m with n x n vertices (the default cloth material but for its
youngs_modulus) starts at rest 1 m above the floor, with no pins, no self-contact (a flat free
cloth meets nothing) and damping_rate 0, and steps `--frames` frames of step h. Implicit Euler
from rest drops it g h^2 F (F + 1) / 2 after F frames; a cloth that drops less than 95 % of
that (or whose frame fails) counts as stopped. For each side and step the ratio of the
stiffest face's stretch coefficient to the inertia m / h^2 of its lightest vertex (the figure
that init_solver refuses above its bound) is doubled from --start until the cloth stops
--misses times in a row (twice by default); the table gives the last ratio that fell and the
first that stopped, and W, the last ratio that fell times A sqrt(2 A) / h^2 (A the rest area
of a face: W is the edge-length bound the refusal uses, in m^3/s^2).

The refusal at init_solver and at each frame keeps such cloths from stepping, so this runs
on a measurement build, in which the bound is a million times larger (the ratios are read
from its refusal of a far stiffer cloth):

    cmake -S . -B build-measure -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 \
        -DTOLV_BUILD_TESTS=OFF -DTOLV_BUILD_BENCH=OFF -DTOLV_MEASURE_STRETCH_BOUND=ON
    cmake --build build-measure -j4 --target tolv_py
    PYTHONPATH=build-measure/python /usr/bin/python3 bench/stretch_bound.py [--sides 10,40,100,200,400]
        [--dts 1/60,1/240] [--frames 3] [--size 0.5] [--start R] [--top R] [--misses 2]
        [--path gpu|cpu] [--log FILE]
"""
import argparse
import gc
import os
import re
import sys
import time
from fractions import Fraction

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import tolv_py  # noqa: E402

from helpers import grid  # noqa: E402

G = 9.8
HEIGHT = 1.0
PROBE_MODULUS = 1e30  # far beyond any bound: init_solver refuses it and names the ratio


def cloth_solver(n, size, dt, youngs_modulus):
    gc.collect()
    s = tolv_py.NewtonSolver()
    s.init_device()
    c = s.get_config()
    c.use_self_collision = False  # a flat free cloth meets nothing: contact only costs time
    c.damping_rate = 0.0  # so that free fall is g h^2 F (F + 1) / 2
    c.implicit_dt = dt
    c.current_frame = 0
    c.print_pcg_info = False
    c.print_collision_info = False
    c.collect_iteration_debug = True
    v, t = grid(n, size / (n - 1))
    w = s.create_world_data_from_array("cloth", v + np.array([0.0, HEIGHT, 0.0]), t)
    w.set_physics_material_cloth(youngs_modulus=youngs_modulus)
    s.register_world_data(w)
    return s


def ratio_per_modulus(n, size, dt):
    """The module's stretch-to-inertia ratio of this cloth per unit of youngs_modulus."""
    s = cloth_solver(n, size, dt, PROBE_MODULUS)
    try:
        s.init_solver()
    except RuntimeError as e:
        m = re.search(r"is (\S+) times the inertia", str(e))
        if m:
            return float(m.group(1)) / PROBE_MODULUS
        raise
    raise SystemExit("init_solver accepted youngs_modulus 1e30: is this a measurement build?")


def drop_fraction(n, size, dt, youngs_modulus, frames, path):
    """The cloth's mean drop over free fall's after `frames` frames, whether every frame
    reported converged, and the wall time per frame; a failed frame: (None, its message)."""
    s = cloth_solver(n, size, dt, youngs_modulus)
    s.init_solver()
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    converged = True
    start = time.perf_counter()
    try:
        for _ in range(frames):
            step()
            converged &= bool(s.get_prp_debug_info().bool_stats["newton_frame_converged"])
    except RuntimeError as e:
        return None, str(e).splitlines()[0][:120], 0.0
    seconds = (time.perf_counter() - start) / frames
    y = np.asarray(s.get_sim_result()[0][0])[:, 1]
    expected = G * dt * dt * frames * (frames + 1) / 2
    return (HEIGHT - float(y.mean())) / expected, converged, seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sides", default="10,40,100,200,400")
    ap.add_argument("--dts", default="1/60,1/240")
    ap.add_argument("--size", type=float, default=0.5)
    ap.add_argument("--frames", type=int, default=3)
    ap.add_argument("--start", type=float, default=2.5e5, help="first ratio tried")
    ap.add_argument("--top", type=float, default=1e12, help="largest ratio tried")
    ap.add_argument("--misses", type=int, default=2, help="stopped runs in a row that end a sweep")
    ap.add_argument("--path", default="cpu", choices=["gpu", "cpu"])
    ap.add_argument("--log", default=os.devnull, help="where the solver's log goes (it logs to stdout)")
    args = ap.parse_args()
    # The solver logs to file descriptor 1: the table goes to a copy of it, the log elsewhere.
    sys.stdout.flush()
    out = os.fdopen(os.dup(1), "w", buffering=1)
    log = os.open(args.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(log, 1)
    os.close(log)
    sides = [int(x) for x in args.sides.split(",")]
    dts = [Fraction(x) for x in args.dts.split(",")]

    print(f"free cloth of {args.size} m, {args.frames} frames, {args.path} path; fell: drop within 5 % of free fall",
          file=out)
    print(f"{'side':>5} {'dt':>6} {'last fell':>10} {'first stopped':>13} {'W':>8}  "
          "runs (ratio: drop / free fall, s/frame)", file=out)
    for n in sides:
        for dt in dts:
            h = float(dt)
            per_e = ratio_per_modulus(n, args.size, h)
            fell, stopped, runs, misses = None, None, [], 0
            r = args.start
            while r <= args.top and misses < args.misses:
                e = r / per_e
                frac, conv, sec = drop_fraction(n, args.size, h, e, args.frames, args.path)
                ok = frac is not None and 0.95 <= frac <= 1.05
                runs.append(f"{r:.3g}: " + (f"{frac:.3f}{'' if conv else ' (unconverged)'}, {sec:.2f}"
                                            if frac is not None else f"failed ({conv})"))
                if ok and stopped is None:
                    fell = r
                elif not ok:
                    stopped = r if stopped is None else stopped
                    misses += 1
                if ok:
                    misses = 0
                r *= 2
            text = lambda x: "-" if x is None else f"{x:.3g}"
            area = 0.5 * (args.size / (n - 1)) ** 2
            w = None if fell is None else fell * area * (2 * area) ** 0.5 / (h * h)
            print(f"{n:>5} {str(dt):>6} {text(fell):>10} {text(stopped):>13} {text(w):>8}  " + "; ".join(runs),
                  file=out)


if __name__ == "__main__":
    main()
