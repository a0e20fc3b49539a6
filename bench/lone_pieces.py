#!/usr/bin/python3
"""Small lone pieces of cloth in free flight: do they keep their shape as they fall?

A piece is a right triangle of legs `edge`, or a 4 x 4 vertex patch of side `edge`, 1 m above
the floor, the default cloth material but for its youngs_modulus (and a d_hat of half its
edge length, which fits it), at the default settings otherwise but for implicit_dt. With
--beside, the piece falls beside a 30 x 30 default cloth of 0.5 m (another object of the same
scene, 0.3 m away), whose rows then carry nearly all of each solve's right-hand side. The
piece starts at rest or with a velocity (--velocities, m/s, given to the piece alone) and
flies for --duration seconds. Implicit Euler moves every vertex of a free piece alike, so
each row gives "tilt", the largest distance over the frames of any vertex from its place
about the piece's centre at rest, over the piece's extent (its bounding-box diagonal);
"lag", the largest distance of the piece's centre from its implicit-Euler path, over the
length of that path; the Newton iterations and CG steps per frame (of the whole scene) and
how many frames met the stop test.

    PYTHONPATH=build/python /usr/bin/python3 bench/lone_pieces.py [--shapes triangle,patch] \\
        [--edges 2e-5,5e-5,1e-4,2e-4,5e-4,1e-3] [--moduli 1e4,1e5,1e6,1e7] \\
        [--dts 0.0333333,0.0166667,0.00416667] [--velocities 0,0,0/1,0,0.5] [--paths gpu,cpu] \\
        [--duration 0.4] [--beside] [--no-self-collision]

Moduli beyond the stretch bound, and pieces smaller than the Newton stop distance (0.01
implicit_dt), read "refused". The solver logs to stdout: keep the table rows
with `| grep '^|'`.
"""
import argparse
import math
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from helpers import grid, set_velocities  # noqa: E402
from test_analytic_scenes import implicit_euler_flight, positions, solver, stepper  # noqa: E402


def piece(s, shape, edge, youngs_modulus):
    if shape == "triangle":
        v, t = np.array([[0.0, 0.0, 0.0], [-edge, 0.0, 0.0], [0.0, 0.0, -edge]]), np.array([[0, 1, 2]], dtype=np.int32)
        spacing = edge
    else:
        v, t = grid(4, edge / 3)
        spacing = edge / 3
    w = s.create_world_data_from_array("piece", v, t)
    # A contact distance within the piece's own edges: its triangles do not push each other.
    w.set_physics_material_cloth(youngs_modulus=youngs_modulus, d_hat=spacing / 2)
    w.set_translation(0.0, 1.0, 0.0)
    return s.register_world_data(w)


def run(shape, edge, youngs_modulus, dt, velocity, beside, path, duration, self_collision):
    s = solver()
    c = s.get_config()
    c.implicit_dt = dt  # the step is one of the measured settings
    c.use_self_collision = self_collision  # and so is self-collision (on by default)
    c.collect_iteration_debug = True  # the frame statistics are what is measured
    rid = piece(s, shape, edge, youngs_modulus)
    if beside:
        v, t = grid(30, 0.5 / 29)
        w = s.create_world_data_from_array("cloth", v, t)
        w.set_physics_material_cloth()
        w.set_translation(0.3, 1.0, 0.0)
        s.register_world_data(w)
    try:
        s.init_solver()
    except RuntimeError as e:
        return "refused (stretch bound)" if "too stiff" in str(e) else f"refused: {str(e)[:60]}"
    n = len(positions(s, rid))
    if any(velocity):
        with tempfile.TemporaryDirectory() as d:
            q_v = np.zeros((n + (900 if beside else 0), 3))
            q_v[:n] = velocity  # the piece is registered first and its vertices come first
            set_velocities(s, q_v, Path(d) / "state.txt")
    step = stepper(s, path)
    x0 = positions(s, rid)
    extent = float(np.linalg.norm(x0.max(axis=0) - x0.min(axis=0)))
    frames = int(round(duration / dt))
    flight = implicit_euler_flight((0.0, 0.0, 0.0), velocity, dt, c.damping_rate, frames)
    tilt = lag = 0.0
    newton, cg, converged = [], [], 0
    for f in range(frames):
        before = s.get_prp_debug_info().uint_stats.get("pcg_solve_total_iterations", 0)
        try:
            step()
        except RuntimeError as e:
            return f"frame {f} failed: {str(e)[:60]}"
        info = s.get_prp_debug_info()
        newton.append(info.uint_stats["newton_frame_iterations"])
        cg.append(info.uint_stats.get("pcg_solve_total_iterations", 0) - before)
        converged += bool(info.bool_stats["newton_frame_converged"])
        x = positions(s, rid)
        expected = x0 + flight[f + 1]
        # The piece's shape about its centre, and its centre's path.
        shape_error = (x - x.mean(axis=0)) - (x0 - x0.mean(axis=0))
        tilt = max(tilt, float(np.linalg.norm(shape_error, axis=1).max()) / extent)
        lag = max(lag, float(np.linalg.norm(x.mean(axis=0) - expected.mean(axis=0))) /
                  float(np.linalg.norm(flight[f + 1])))
    return f"{tilt:.2e} | {lag:.2e} | {np.mean(newton):.2f} | {np.mean(cg):.1f} | {converged}/{frames}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shapes", default="triangle,patch")
    ap.add_argument("--edges", default="2e-5,5e-5,1e-4,2e-4,5e-4,1e-3")
    ap.add_argument("--moduli", default="1e4,1e5,1e6,1e7")
    ap.add_argument("--dts", default="0.0333333,0.0166667,0.00416667")
    ap.add_argument("--velocities", default="0,0,0/1,0,0.5")
    ap.add_argument("--paths", default="gpu,cpu")
    ap.add_argument("--duration", type=float, default=0.4)
    ap.add_argument("--beside", action="store_true")
    ap.add_argument("--no-self-collision", action="store_true")
    a = ap.parse_args()
    print("| shape | edge (m) | youngs_modulus | dt (s) | velocity (m/s) | path | tilt | lag | Newton / frame | "
          "CG / frame | converged |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for shape in a.shapes.split(","):
        for edge in map(float, a.edges.split(",")):
            for E in map(float, a.moduli.split(",")):
                for dt in map(float, a.dts.split(",")):
                    for vel in a.velocities.split("/"):
                        velocity = tuple(map(float, vel.split(",")))
                        for path in a.paths.split(","):
                            row = run(shape, edge, E, dt, velocity, a.beside, path, a.duration,
                                      not a.no_self_collision)
                            if "|" not in row:
                                row = row + " | | | |"
                            print(f"| {shape}{' beside a cloth' if a.beside else ''} | {edge:g} | {E:g} | "
                                  f"1/{1 / dt:.0f} | {vel} | {path} | {row} |", flush=True)


if __name__ == "__main__":
    main()
