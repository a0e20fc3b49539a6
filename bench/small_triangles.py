#!/usr/bin/python3
"""Small cloth triangles joined to a larger cloth: where they stop falling with it.

A right triangle of legs `edge` shares one corner (vertex 0, itself a corner of the cloth)
with a 0.1 m square cloth of `spacing` edges, 1 m above the floor, the default cloth material
but for its youngs_modulus, at the default settings otherwise. It falls for --frames frames.
In exact arithmetic a uniform free fall stores no elastic energy, so every vertex falls as
implicit Euler from rest says. Each row: the ratio of the masses of the small triangle's free
vertices (the figure init_solver refuses above its bound), the largest deviation of any
vertex's fall from implicit Euler over the frames (relative), the largest edge stretch of the
small triangle, the Newton iterations and CG steps per frame, and how many frames met the
stop test.

init_solver refuses triangles beyond the mass-ratio bound, so the rows beyond it come from a
measurement build, in which the bound is a million times larger:

    cmake -S . -B build-measure -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 \
        -DTOLV_BUILD_TESTS=OFF -DTOLV_BUILD_BENCH=OFF -DTOLV_MEASURE_STRETCH_BOUND=ON
    cmake --build build-measure -j4 --target tolv_py
    PYTHONPATH=build-measure/python /usr/bin/python3 bench/small_triangles.py \
        [--edges 0.01,0.005,0.003,0.0025,0.002,0.001,0.0001] [--spacings 0.025,0.01] \
        [--moduli 1e5,1e6,1e7,1e8] [--paths gpu,cpu] [--frames 6]

On the normal build the refused rows read "refused". The solver logs to stdout: keep the table
rows with `| grep '^|'`.
"""
import argparse
import math
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from helpers import grid  # noqa: E402
from test_analytic_scenes import positions, solver, stepper  # noqa: E402
from test_precision_limits import expected_drop  # noqa: E402


def scene(s, edge, youngs_modulus, spacing):
    corner = np.array([[0.0, 0.0, 0.0], [-edge, 0.0, 0.0], [0.0, 0.0, -edge]])
    v, t = grid(int(round(0.1 / spacing)) + 1, spacing)
    v = np.vstack([v, corner[1:]])
    t = np.vstack([t, [[0, len(v) - 2, len(v) - 1]]]).astype(np.int32)
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth(youngs_modulus=youngs_modulus)
    w.set_translation(0.0, 1.0, 0.0)
    return s.register_world_data(w), v, t


def mass_ratio(v, t):
    area = 0.5 * np.linalg.norm(np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]]), axis=1)
    m = np.zeros(len(v))
    for k in range(3):
        np.add.at(m, t[:, k], area / 3)
    # Vertex areas below 1e-7 m^2 are raised to it (the default density x thickness is 1 kg/m^2).
    m = np.maximum(m, 1e-7)
    small = m[t[-1]]
    return small.max() / small.min()


def run(edge, youngs_modulus, spacing, path, frames):
    s = solver()
    s.get_config().collect_iteration_debug = True  # the frame statistics are what is measured
    rid, v, t = scene(s, edge, youngs_modulus, spacing)
    ratio = mass_ratio(v, t)
    try:
        s.init_solver()
    except RuntimeError as e:
        kind = "refused (mass ratio)" if "times heavier" in str(e) else "refused (stretch bound)"
        return ratio, kind
    step = stepper(s, path)
    x0 = positions(s, rid)
    drop = expected_drop(s, frames)[1:]
    dev, newton, cg, converged = 0.0, [], [], 0
    for f in range(frames):
        before = s.get_prp_debug_info().uint_stats.get("pcg_solve_total_iterations", 0)
        try:
            step()
        except RuntimeError as e:
            return ratio, f"frame {f} failed: {str(e)[:80]}"
        info = s.get_prp_debug_info()
        newton.append(info.uint_stats["newton_frame_iterations"])
        cg.append(info.uint_stats.get("pcg_solve_total_iterations", 0) - before)
        converged += bool(info.bool_stats["newton_frame_converged"])
        dev = max(dev, float(np.abs((x0[:, 1] - positions(s, rid)[:, 1]) / drop[f] - 1).max()))
    x = positions(s, rid)
    stretch = max(np.linalg.norm(x[-1] - x[0]) / edge, np.linalg.norm(x[-2] - x[0]) / edge,
                  np.linalg.norm(x[-1] - x[-2]) / (math.sqrt(2) * edge))
    return ratio, (f"{dev:.2e} | {stretch:.4f} | {np.mean(newton):.1f} | {np.mean(cg):.0f} | "
                   f"{converged}/{frames}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", default="0.01,0.005,0.003,0.0025,0.002,0.001,0.0001")
    ap.add_argument("--spacings", default="0.025,0.01")
    ap.add_argument("--moduli", default="1e5,1e6,1e7,1e8")
    ap.add_argument("--paths", default="gpu,cpu")
    ap.add_argument("--frames", type=int, default=6)
    a = ap.parse_args()
    print("| cloth edge (m) | triangle edge (m) | youngs_modulus | path | mass ratio | fall deviation | "
          "stretch | Newton / frame | CG / frame | converged |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for spacing in map(float, a.spacings.split(",")):
        for edge in map(float, a.edges.split(",")):
            for E in map(float, a.moduli.split(",")):
                for path in a.paths.split(","):
                    ratio, row = run(edge, E, spacing, path, a.frames)
                    if not re.match(r"^\d", row):
                        row = row + " | | | |"
                    print(f"| {spacing:g} | {edge:g} | {E:g} | {path} | {ratio:.1f} | {row} |", flush=True)


if __name__ == "__main__":
    main()
