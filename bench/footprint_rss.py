#!/usr/bin/python3
"""Resident memory per cloth vertex of a whole scene driven from Python.

An n x n cloth (1 m side, pinned at two corners, 5 mm above the floor) is set up and
stepped; the script prints the process's resident set (VmRSS) and its peak (VmHWM) per
vertex, counted from the resident set just before the cloth's arrays are made: after
setup (the peak then is the setup peak) and after the frames (the peak over setup and
stepping). Each run is one fresh process, so the peak belongs to this scene alone.

    PYTHONPATH=build-bench/python /usr/bin/python3 bench/footprint_rss.py [n] [--frames F]
        [--path gpu|cpu] [--self-collision]
"""
import argparse
import os
import sys


def status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{key} not in /proc/self/status")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n", nargs="?", type=int, default=256, help="vertices per cloth side (default 256)")
    parser.add_argument("--frames", type=int, default=3, help="frames to step (default 3)")
    parser.add_argument("--path", choices=["gpu", "cpu"], default="gpu", help="step path (default gpu)")
    parser.add_argument("--self-collision", action="store_true", help="keep self-collision on (the default "
                        "scene parameter); off by default, as in bench_footprint's scene")
    args = parser.parse_args(argv)
    if args.n < 2:
        parser.error("n must be at least 2")

    import numpy as np

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
    import tolv_py
    from helpers import grid

    n = args.n
    base = status_bytes("VmRSS")
    s = tolv_py.NewtonSolver()
    s.init_device()
    v, t = grid(n, 1.0 / (n - 1))
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth(youngs_modulus=1e5, area_bending_stiffness=0.05, thickness=0.001)
    w.set_translation(0.0, 0.005, 0.0)
    w.add_fixed_point_by_indices(np.array([0, n - 1], dtype=np.int32), stiffness=1e6)
    s.register_world_data(w)
    c = s.get_config()
    c.use_self_collision = args.self_collision
    c.print_pcg_info = False
    c.print_collision_info = False
    c.implicit_dt = 0.01
    c.nonlinear_iter_count = 8
    c.pcg_iter_count = 200
    del v, t
    before_setup = status_bytes("VmRSS")
    s.init_solver()
    setup_rss, setup_hwm = status_bytes("VmRSS"), status_bytes("VmHWM")
    for _ in range(args.frames):
        (s.physics_step_gpu if args.path == "gpu" else s.physics_step_cpu)()
    step_rss, step_hwm = status_bytes("VmRSS"), status_bytes("VmHWM")

    nv = n * n
    kb = lambda b: (b - base) / nv / 1000.0
    print(f"{n}x{n} cloth ({nv} vertices), {args.path} path, self-collision {'on' if args.self_collision else 'off'}; "
          f"KB per vertex over the resident set before the scene ({base / 1048576:.1f} MiB):")
    print(f"  before init_solver (input arrays, world data): {kb(before_setup):.2f}")
    print(f"  after setup: resident {kb(setup_rss):.2f}, peak {kb(setup_hwm):.2f}")
    print(f"  after {args.frames} frames: resident {kb(step_rss):.2f}, peak {kb(step_hwm):.2f} "
          f"({step_hwm / 1048576:.1f} MiB peak in all)")


if __name__ == "__main__":
    main(sys.argv[1:])
