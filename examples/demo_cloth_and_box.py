#!/usr/bin/python3
"""A cloth dropped onto a rigid box that rests on the ground: the cloth drapes over the box.

Loads Resources/Scenes/demo_cloth_and_box.json, steps it, writes one OBJ per saved frame
into the output folder and prints, per frame, the Newton iterations, the conjugate-gradient
iterations, the contact pairs and the wall time of the step; the last line gives each
object's lowest and highest point (the draped cloth's highest point lies just above the
box's top face). The solver's own log goes to solver.log in the
output folder (--verbose keeps it on the terminal).

    PYTHONPATH=build/python /usr/bin/python3 examples/demo_cloth_and_box.py [out_dir] [--frames N]
"""
import argparse
import os
import sys
import time

import tolv_py

REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SCENE = os.path.join(REPOSITORY, "Resources", "Scenes", "demo_cloth_and_box.json")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "out_dir", nargs="?", default="demo_output", help="folder for the OBJ files (default ./demo_output)"
    )
    parser.add_argument("--frames", type=int, default=300, help="frames to simulate (default 300: 3 s at 100 fps)")
    parser.add_argument("--save-every", type=int, default=1, help="write an OBJ every N frames (default 1)")
    parser.add_argument("--cpu", action="store_true", help="use the host step instead of the device step")
    parser.add_argument("--scene", default=SCENE, help="scene file (default: the demo scene)")
    parser.add_argument("--verbose", action="store_true", help="leave the solver's log on the terminal")
    args = parser.parse_args(argv)
    if args.frames < 0:
        parser.error("--frames must not be negative")
    if args.save_every < 1:
        parser.error("--save-every must be at least 1")
    # The scene loader falls back to default parameters (and no objects) for a missing file.
    if not os.path.isfile(args.scene):
        parser.error(f"scene file not found: {args.scene}")
    return args


def redirect_solver_log(path):
    """Points file descriptor 1 (where the solver logs) at path; returns a text stream on
    the original standard output for the demo's own lines."""
    sys.stdout.flush()
    terminal = os.dup(1)
    log = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(log, 1)
    os.close(log)
    return os.fdopen(terminal, "w", buffering=1)


def count_problems(path):
    """Warning and error lines of a solver log."""
    warnings = errors = 0
    with open(path, errors="replace") as f:
        for line in f:
            warnings += "[warning]" in line
            errors += "[error]" in line
    return warnings, errors


def cg_total(solver):
    return solver.get_prp_debug_info().uint_stats.get("pcg_solve_total_iterations", 0)


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    os.makedirs(args.out_dir, exist_ok=True)
    log_path = os.path.join(args.out_dir, "solver.log")
    out = sys.stdout if args.verbose else redirect_solver_log(log_path)

    solver = tolv_py.NewtonSolver()
    solver.init_device()
    solver.load_scene_from_json(args.scene)
    config = solver.get_config()
    # Per-iteration statistics carry the contact pair count printed per frame.
    config.collect_iteration_debug = True
    config.print_pcg_info = False
    config.print_collision_info = False
    solver.init_solver()

    step = solver.physics_step_cpu if args.cpu else solver.physics_step_gpu
    names = solver.get_mesh_names()
    dt = config.implicit_dt
    print(f"scene {os.path.basename(args.scene)}: {', '.join(names)}; dt {dt:g} s, {args.frames} frames, "
          f"{'host' if args.cpu else 'device'} step, output in {args.out_dir}", file=out)
    solver.save_sim_result(os.path.join(args.out_dir, "frame_rest.obj"))

    total_wall = 0.0
    total_newton = total_cg = 0
    for frame in range(args.frames):
        cg_before = cg_total(solver)
        start = time.perf_counter()
        step()
        wall = time.perf_counter() - start
        stats = solver.get_prp_debug_info().uint_stats
        newton = stats.get("nonlinear_iter", 0) + 1
        cg = cg_total(solver) - cg_before
        total_wall += wall
        total_newton += newton
        total_cg += cg
        contacts = stats.get("narrow_phase_count", 0)
        print(f"frame {frame:4d}  newton {newton:2d}  cg {cg:5d}  contacts {contacts:5d}  wall {wall * 1e3:8.2f} ms",
              file=out, flush=True)
        if (frame + 1) % args.save_every == 0 or frame + 1 == args.frames:
            solver.save_sim_result(os.path.join(args.out_dir, f"frame_{frame:04d}.obj"))

    if args.frames:
        vertices, _ = solver.get_sim_result()
        extent = {name: (float(v[:, 1].min()), float(v[:, 1].max())) for name, v in zip(names, vertices)}
        print(f"done: {args.frames} frames ({args.frames * dt:g} s simulated) in {total_wall:.2f} s wall, "
              f"{total_newton} Newton and {total_cg} CG iterations; y from lowest to highest: "
              + ", ".join(f"{name} {lo:.4f} to {hi:.4f}" for name, (lo, hi) in extent.items()), file=out)
    if not args.verbose:
        sys.stdout.flush()
        warnings, errors = count_problems(log_path)
        print(f"solver log: {log_path} ({warnings} warnings, {errors} errors)", file=out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
