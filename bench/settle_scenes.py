#!/usr/bin/python3
"""Cloth at rest and cloth settling on rigid bodies, at the default settings.

For each scene and step path: frames at the Newton cap, Newton iterations and CG steps per
frame, seconds per frame, and a motion figure; `demo_rest` tracks the demo cloth's highest
point, centroid and kinetic energy over a long run (its creep at rest).

    PYTHONPATH=build/python /usr/bin/python3 bench/settle_scenes.py [scene ...] [--paths gpu,cpu]
        [--frames N]

Scenes: demo_rest sphere_soft sphere_stiff sphere_turn.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from converged_scenes import DEMO, fresh_solver  # noqa: E402
from settle_scenes import sphere_scene  # noqa: E402


def quiet(s):
    c = s.get_config()
    c.print_pcg_info = False
    c.print_collision_info = False
    c.collect_iteration_debug = True


class Record:
    def __init__(self):
        self.wall, self.newton, self.cg, self.at_cap = [], [], [], []


def run(s, path, frames, record, animate=None, on_frame=None):
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    for frame in range(frames):
        if animate:
            animate(frame)
        cg0 = s.get_prp_debug_info().uint_stats.get("pcg_solve_total_iterations", 0)
        t0 = time.perf_counter()
        step()
        record.wall.append(time.perf_counter() - t0)
        info = s.get_prp_debug_info()
        record.newton.append(info.uint_stats.get("newton_frame_iterations", 0))
        record.cg.append(info.uint_stats.get("pcg_solve_total_iterations", 0) - cg0)
        record.at_cap.append(not info.bool_stats.get("newton_frame_converged", False))
        if on_frame:
            on_frame(s, frame)
    return record


def kinetic_energy(s, cloth, mass):
    with tempfile.TemporaryDirectory() as tmp:
        p = os.path.join(tmp, "state.txt")
        s.save_current_state(p)
        rows, section = [], None
        with open(p) as f:
            for line in f:
                if line.startswith("o "):
                    section = line.split()[1]
                elif line.startswith("v ") and section == "Velocity":
                    rows.append([float(x) for x in line.split()[1:4]])
    v = np.array(rows)[:cloth]
    return 0.5 * mass * float((v * v).sum())


def scene_demo_rest(path, frames):
    s = fresh_solver()
    s.load_scene_from_json(DEMO)
    quiet(s)
    s.init_solver()
    x0 = np.asarray(s.get_sim_result()[0][0])
    n = len(x0)
    mass = 200 * 0.001 * 1.0 / n  # density x thickness x area per vertex (1 m cloth)
    marks = sorted({100, 200, 300, 500, 700, frames} & set(range(frames + 1)))
    rows = []

    def watch(s, frame):
        if frame + 1 in marks:
            x = np.asarray(s.get_sim_result()[0][0])
            rows.append((frame + 1, x[:, 1].max(), x[:, 1].mean(), kinetic_energy(s, n, mass)))

    r = run(s, path, frames, Record(), on_frame=watch)
    lines = [f"frame {f}: top {top:.4f} m, centroid {c:.4f} m, kinetic {k:.1e} J" for f, top, c, k in rows]
    return r, "; ".join(lines)


def scene_sphere(youngs_modulus, spin=0.0, frames=90):
    def scene(path, frames_arg):
        s, cloth, sphere, animate = sphere_scene(youngs_modulus, spin=spin)
        quiet(s)
        s.init_solver()
        r = run(s, path, frames_arg or frames, Record(), animate=animate)
        x = np.asarray(s.get_sim_result()[0][cloth])
        return r, f"cloth y {x[:, 1].min():.3f}..{x[:, 1].max():.3f}"

    return scene


SCENES = {"demo_rest": scene_demo_rest, "sphere_soft": scene_sphere(1e4), "sphere_stiff": scene_sphere(1e8),
          "sphere_turn": scene_sphere(1e6, spin=2.0)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenes", nargs="*", default=list(SCENES))
    ap.add_argument("--paths", default="gpu,cpu")
    ap.add_argument("--frames", type=int, default=0, help="frames per scene (0: the scene's own; demo_rest 1000)")
    args = ap.parse_args()
    fd, log_path = tempfile.mkstemp(prefix="settle_scenes_solver_", suffix=".log")
    print(f"solver log: {log_path}", file=sys.stderr)
    sys.stdout.flush()
    terminal = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(fd, 1)
    print("| scene | path | frames at cap | Newton/frame | CG/frame | s/frame | motion |", file=terminal)
    print("|---|---|---|---|---|---|---|", file=terminal)
    for name in args.scenes:
        for path in args.paths.split(","):
            frames = args.frames or (1000 if name == "demo_rest" else 0)
            r, motion = SCENES[name](path, frames)
            n = len(r.wall)
            print(f"| {name} | {path} | {sum(r.at_cap)}/{n} | {np.mean(r.newton):.1f} | {np.mean(r.cg):.0f} | "
                  f"{sum(r.wall) / n:.3f} | {motion} |", file=terminal)


if __name__ == "__main__":
    main()
