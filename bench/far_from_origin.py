#!/usr/bin/python3
"""How a free cloth falls far from the origin, where single-precision positions are coarse.

A 0.1 m cloth of 5 x 5 vertices (the default cloth material and settings) starts at rest at
height y and steps --frames frames. For each y the table gives the float spacing there, the
first frame's fall under gravity in spacings (g dt^2 / spacing, the figure init_solver refuses
below its bound) and the cloth's mean fall over the implicit-Euler fall (with the default
damping) after frames 1, 3, 10, 30 and 60, on both step paths, and whether init_solver refuses
the scene. The refused heights step too: each is set up at a step of 1 s, which init_solver
accepts, and then stepped at --dt.

    PYTHONPATH=build/python /usr/bin/python3 bench/far_from_origin.py [--dt 1/60] [--frames 60]
        [--heights 1e3,2e3,3e3,4e3,5e3,7e3,1e4,2e4,3e4,6e4,1e5,1e6]
"""
import argparse
import gc
import math
import os
import sys
from fractions import Fraction

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import tolv_py  # noqa: E402
from helpers import default_solver, grid  # noqa: E402

REPORTED = (1, 3, 10, 30, 60)


def cloth(s, y):
    v, t = grid(5, 0.025)
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth()
    w.set_translation(0.0, y, 0.0)
    return s.register_world_data(w)


def refused(y, dt):
    gc.collect()
    s = default_solver()
    s.get_config().implicit_dt = dt
    cloth(s, y)
    try:
        s.init_solver()
        return False
    except RuntimeError:
        return True


def fall(y, dt, frames, path):
    gc.collect()
    s = default_solver()
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False
    c.implicit_dt = 1.0  # set up at a long step, which resolves the fall at any height here
    rid = cloth(s, y)
    s.init_solver()
    c.implicit_dt = dt
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    x0 = np.asarray(s.get_object_sim_result_by_registration_id(rid)[0], dtype=np.float64)
    h, damping = c.implicit_dt, c.damping_rate
    p, v, out = 0.0, 0.0, []
    for f in range(1, frames + 1):
        step()
        moved = p + h * (v - h * 9.8)
        v, p = (moved - p) / h * math.exp(-damping * h), moved
        if f in REPORTED:
            x = np.asarray(s.get_object_sim_result_by_registration_id(rid)[0], dtype=np.float64)
            out.append((x0[:, 1] - x[:, 1]).mean() / -p)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dt", default="1/60")
    ap.add_argument("--frames", type=int, default=60)
    ap.add_argument("--heights", default="1e3,2e3,3e3,4e3,5e3,7e3,1e4,2e4,3e4,6e4,1e5,1e6")
    a = ap.parse_args()
    dt = float(Fraction(a.dt))
    shown = [f for f in REPORTED if f <= a.frames]
    print(f"| y (m) | spacing (m) | g dt^2 / spacing | refused | " +
          " | ".join(f"{p} fall / expected at frames {', '.join(map(str, shown))}" for p in ("gpu", "cpu")) + " |")
    print("|" + " --- |" * 6)
    for y in map(float, a.heights.split(",")):
        spacing = float(np.spacing(np.float32(y)))
        ratio = 9.8 * dt * dt / spacing
        cells = [" ".join(f"{r:.3f}" for r in fall(y, dt, a.frames, p)) for p in ("gpu", "cpu")]
        print(f"| {y:g} | {spacing:.3g} | {ratio:.3g} | {'yes' if refused(y, dt) else 'no'} | {cells[0]} | {cells[1]} |",
              flush=True)


if __name__ == "__main__":
    main()
