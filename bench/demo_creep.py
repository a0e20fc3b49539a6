"""The demo's cloth at rest over many frames: does it creep?

Runs Resources/Scenes/demo_cloth_and_box.json with its own settings for --frames frames on
one step path and prints, at the listed frames, the cloth's highest point and centroid
height, the mean Newton and conjugate-gradient iterations per frame so far and the frames
that ran to the Newton cap. A cloth that has come to rest on the box must stay where it is.

    PYTHONPATH=build/python python3 bench/demo_creep.py [--frames 1000] [--cpu]
"""
import argparse
import os
import sys
import tempfile

import numpy as np

import tolv_py

REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SCENE = os.path.join(REPOSITORY, "Resources", "Scenes", "demo_cloth_and_box.json")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--cpu", action="store_true", help="host step (default: the device step)")
    parser.add_argument("--report", default="100,200,500,1000", help="frames to report at")
    args = parser.parse_args()
    report = sorted({int(f) for f in args.report.split(",")})

    # The solver logs to file descriptor 1: send it to a file, keep our lines on the terminal.
    sys.stdout.flush()
    out = os.fdopen(os.dup(1), "w", buffering=1)
    log_fd, log_path = tempfile.mkstemp(prefix="demo_creep_", suffix=".log")
    os.dup2(log_fd, 1)

    solver = tolv_py.NewtonSolver()
    solver.init_device()
    solver.load_scene_from_json(SCENE)
    config = solver.get_config()
    config.collect_iteration_debug = True
    config.print_pcg_info = False
    config.print_collision_info = False
    solver.init_solver()
    names = solver.get_mesh_names()
    cloth = next(i for i, n in enumerate(names) if "cloth" in n.lower())
    cap = config.nonlinear_iter_count
    step = solver.physics_step_cpu if args.cpu else solver.physics_step_gpu

    newton = cg = capped = 0
    cg_before = 0
    print(f"{'host' if args.cpu else 'device'} path, {args.frames} frames, cloth '{names[cloth]}'", file=out)
    print(f"{'frame':>6} {'highest (m)':>12} {'centroid (m)':>13} {'newton/frame':>13} {'cg/frame':>9} "
          f"{'at cap':>7}", file=out)
    for frame in range(1, args.frames + 1):
        step()
        stats = solver.get_prp_debug_info().uint_stats
        n = stats.get("nonlinear_iter", 0) + 1
        total_cg = stats.get("pcg_solve_total_iterations", 0)
        newton += n
        cg += total_cg - cg_before
        cg_before = total_cg
        capped += n >= cap
        if frame in report:
            x = np.asarray(solver.get_sim_result()[0][cloth], dtype=np.float64)
            print(f"{frame:6d} {x[:, 1].max():12.5f} {x[:, 1].mean():13.5f} {newton / frame:13.2f} "
                  f"{cg / frame:9.1f} {capped:7d}", file=out)
    sys.stdout.flush()
    warnings = sum("[warning]" in line for line in open(log_path, errors="replace"))
    print(f"solver log {log_path}: {warnings} warnings", file=out)


if __name__ == "__main__":
    main()
