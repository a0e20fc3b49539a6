#!/usr/bin/python3
"""GIA on two crossed sheets at several Newton caps: does it part them, when, and do they stay apart.

The scene is crossed_gia of converged_frames.py: two 20 x 20 cloths of 0.4 m at right angles
passing through each other from border to border, 0.5 m above the floor, `use_untangling` and
`use_untangling_GIA` on, everything else at its default except `nonlinear_iter_count`. With
--scene turned, the same sheets turned against each other (turned_crossed_cloths of
test_untangling_defaults.py: 15 and -15 degrees about z, the second also 40 degrees about y).
--jitter moves every start position by a uniform random offset of at most that many metres
(a different one per run), to see how far an outcome follows the last bits of the state.

    PYTHONPATH=build/python /usr/bin/python3 bench/gia_crossed_caps.py [--caps 8,16,24,50]
        [--paths gpu,cpu] [--runs 3] [--frames 40] [--scene crossed|turned] [--jitter 1e-6]

One line per run: the first frame from which the resolver's pair count is 0 and the
independent checker finds no crossing for every later frame of the run ("-" when never),
the largest pair count, Newton iterations per frame and the share of frames at the cap.
"""
import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import intersection_checker as ic  # noqa: E402
from converged_scenes import add_crossed_cloths, crossed_scene, fresh_solver  # noqa: E402
from test_untangling_defaults import turned_crossed_cloths  # noqa: E402

EF_COUNT = "intersection_resolver_input_ef_pair_count"


class Jittered:
    """The solver's world-data calls with every start position moved by up to `jitter` m."""

    def __init__(self, s, jitter, rng):
        self.s, self.jitter, self.rng = s, jitter, rng

    def create_world_data_from_array(self, name, v, t):
        return self.s.create_world_data_from_array(name, v + self.rng.uniform(-self.jitter, self.jitter, v.shape), t)

    def register_world_data(self, w):
        return self.s.register_world_data(w)


def crossed_sheets(cap, scene="crossed", jitter=0.0, seed=0):
    if scene == "crossed" and jitter == 0.0:
        s = crossed_scene()
    else:
        s = fresh_solver()
        build = turned_crossed_cloths if scene == "turned" else add_crossed_cloths
        build(Jittered(s, jitter, np.random.default_rng(seed)))
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False
    c.collect_iteration_debug = True
    c.use_untangling = c.use_untangling_GIA = True
    c.use_untangling_PRP = False
    c.nonlinear_iter_count = cap
    s.init_solver()
    return s


def crossing_count(s):
    v, f = ic.concatenate(*s.get_sim_result())
    return len(ic.edge_triangle_crossings(v, f))


def run(cap, path, frames, scene="crossed", jitter=0.0, seed=0):
    s = crossed_sheets(cap, scene, jitter, seed)
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    counts, newton, at_cap, apart = [], [], [], []
    t0 = time.perf_counter()
    for _ in range(frames):
        step()
        info = s.get_prp_debug_info()
        counts.append(int(info.uint_stats[EF_COUNT]))
        newton.append(int(info.uint_stats.get("newton_frame_iterations", 0)))
        at_cap.append(not info.bool_stats.get("newton_frame_converged", False))
        apart.append(counts[-1] == 0 and crossing_count(s) == 0)
    wall = time.perf_counter() - t0
    parted = None
    for k in range(frames):
        if all(apart[k:]):
            parted = k + 1
            break
    return parted, counts, newton, at_cap, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--caps", default="8,16,24,50")
    ap.add_argument("--paths", default="gpu,cpu")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--frames", type=int, default=40)
    ap.add_argument("--scene", choices=["crossed", "turned"], default="crossed")
    ap.add_argument("--jitter", type=float, default=0.0)
    args = ap.parse_args()
    print("| cap | path | run | apart from frame | largest pair count | Newton / frame | frames at cap | s / frame |")
    print("|---|---|---|---|---|---|---|---|")
    for cap in (int(c) for c in args.caps.split(",")):
        for path in args.paths.split(","):
            for r in range(args.runs):
                parted, counts, newton, at_cap, wall = run(cap, path, args.frames, args.scene, args.jitter, r)
                print(f"| {cap} | {path} | {r + 1} | {parted if parted else '-'} | {max(counts)} | "
                      f"{np.mean(newton):.1f} | {100.0 * np.mean(at_cap):.0f} % | {wall / args.frames:.2f} |", flush=True)
                print(f"  cap {cap} {path} run {r + 1}: pair counts {counts}, Newton iterations {newton}", file=sys.stderr,
                      flush=True)


if __name__ == "__main__":
    main()
