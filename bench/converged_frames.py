#!/usr/bin/python3
"""Per-frame cost and convergence of contact scenes at the default settings.

For each scene and step path: wall time per frame, Newton iterations and CG steps per frame,
the share of frames that end at the Newton cap (not on the stop test) and the share of CG
solves that end at their step cap; plus a motion figure per scene.

    PYTHONPATH=build/python /usr/bin/python3 bench/converged_frames.py [scene ...] [--paths gpu,cpu]
        [--set key=value ...]

Scenes: demo twist twist30 pile impact2 impact5 impact10 slab0 slab02 floor0 floor02 cloth96
crossed_gia crossed_prp stiff_fixed stiff_free turning funnel.
"""
import argparse
import math
import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import tolv_py  # noqa: E402

sys.path.insert(0, HERE)
from frame_records import STALL_RUN_KEYS, stall_runs  # noqa: E402

from helpers import grid  # noqa: E402
from converged_scenes import (DEMO, G, IMPACT_CLOTH_Y, SLAB_ANGLE, centroid, cloth_on_box_scene,  # noqa: E402
                              crossed_scene, damped_coulomb_distance, fresh_solver, impact_frames, impact_scene,
                              pile_scene, slab_scene, slope_axes, twist_scene)
from stiff_scenes import FUNNEL_Y, cloth_on_turning_sphere, cloth_through_funnel, stiff_cloth_on_sphere  # noqa: E402


def quiet(s, **settings):
    c = s.get_config()
    c.print_pcg_info = False
    c.print_collision_info = False
    c.collect_iteration_debug = True
    for key, value in settings.items():
        setattr(c, key, value)


# ---- Running --------------------------------------------------------------------------------


class Record:
    def __init__(self):
        self.wall, self.newton, self.cg, self.solves, self.capped_solves, self.at_cap = [], [], [], [], [], []
        self.stall = []  # per frame: the longest runs of tiny steps (frame_records.stall_runs)


def run(s, path, frames, record, animate=None, on_frame=None):
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    c = s.get_config()
    for frame in range(frames):
        if animate:
            animate(frame)
        st = s.get_prp_debug_info().uint_stats
        cg0, n0 = (st.get(k, 0) for k in ("pcg_solve_total_iterations", "pcg_solve_total_count"))
        t0 = time.perf_counter()
        step()
        record.wall.append(time.perf_counter() - t0)
        info = s.get_prp_debug_info()
        st = info.uint_stats
        record.newton.append(st.get("nonlinear_iter", 0) + 1)
        record.cg.append(st.get("pcg_solve_total_iterations", 0) - cg0)
        record.solves.append(st.get("pcg_solve_total_count", 0) - n0)
        record.capped_solves.append(st.get("pcg_solve_capped_count", 0))  # counted per frame
        converged = info.bool_stats.get("newton_frame_converged")
        if converged is None:  # a build without the flag: a frame at the cap used every iteration
            converged = record.newton[-1] < c.nonlinear_iter_count
        record.at_cap.append(not converged)
        record.stall.append(stall_runs(st))
        if on_frame:
            on_frame(s, frame)
    return record


def scene_demo(path, settings, frames=150):
    s = fresh_solver()
    s.load_scene_from_json(DEMO)
    quiet(s, **settings)
    s.init_solver()
    r = run(s, path, frames, Record())
    v = s.get_sim_result()[0]
    return r, f"cloth y {v[0][:, 1].min():.3f}..{v[0][:, 1].max():.3f}"


def scene_twist(path, settings):
    s, animate = twist_scene()
    quiet(s, **settings)
    s.init_solver()
    r = run(s, path, 120, Record(), animate=animate)
    return r, ""


def scene_twist30(path, settings):
    # 30 x 30 cloth of 0.5 m, both x-edges pinned at the default stiffness, the x = max edge
    # turned a full turn about the x axis in 2 s through the object's animation targets.
    s = fresh_solver()
    n, side, height = 30, 0.5, 0.5
    v, t = grid(n, side / (n - 1))
    v = v + np.array([-0.5 * side, height, -0.5 * side])
    w = s.create_world_data_from_array("twisted", v, t)
    w.set_physics_material_cloth()
    fixed = np.arange(0, n * n, n, dtype=np.int32)
    turned = np.arange(n - 1, n * n, n, dtype=np.int32)
    w.add_fixed_point_by_indices(np.concatenate([fixed, turned]))
    rid = s.register_world_data(w)
    quiet(s, **settings)
    s.init_solver()
    frames = 120

    def animate(frame):
        a = 2.0 * math.pi * (frame + 1) / frames
        target = v.copy()
        y, z = v[turned, 1] - height, v[turned, 2]
        target[turned, 1] = height + y * math.cos(a) - z * math.sin(a)
        target[turned, 2] = y * math.sin(a) + z * math.cos(a)
        s.update_object_vertex_animation_targets(rid, target.astype(np.float32))

    r = run(s, path, frames, Record(), animate=animate)
    return r, ""


def scene_crossed(method):
    # Two 20 x 20 cloths of 0.4 m at right angles passing through each other from border
    # to border, 0.5 m above the floor, untangled by GIA or PRP.
    def scene(path, settings):
        s = crossed_scene()
        quiet(s, use_untangling=True, use_untangling_GIA=method == "gia", use_untangling_PRP=method == "prp",
              **settings)
        s.init_solver()
        r = run(s, path, 60, Record())
        return r, ""

    return scene


def scene_pile(path, settings):
    s = pile_scene()
    quiet(s, **settings)
    s.init_solver()
    r = run(s, path, 60, Record())
    top = max(float(x[:, 1].max()) for x in s.get_sim_result()[0])
    return r, f"top {top:.4f} m"


def scene_impact(height):
    def scene(path, settings):
        s = impact_scene(height)
        quiet(s, damping_rate=0.0, **settings)
        s.init_solver()
        deepest, touched = [np.inf], []

        def watch(s, frame):
            low = float(np.asarray(s.get_sim_result()[0][1])[:, 1].min())
            deepest[0] = min(deepest[0], low)
            touched.append(low < IMPACT_CLOTH_Y + 0.01)

        r = run(s, path, impact_frames(height, s.get_config().implicit_dt), Record(), on_frame=watch)
        first = touched.index(True) if True in touched else len(touched)
        after = r.at_cap[first:]
        return r, f"sink {IMPACT_CLOTH_Y - deepest[0]:.3f} m, at cap after contact {sum(after)}/{len(after)}"

    return scene


def scene_slab(mu, on_floor=False, frames=80):
    def scene(path, settings):
        with tempfile.TemporaryDirectory() as tmp:
            s = slab_scene(tmp, mu, on_floor)
        extra = {}
        if on_floor:
            extra["gravity"] = tolv_py.Float3(G * math.sin(SLAB_ANGLE), -G * math.cos(SLAB_ANGLE), 0.0)
        else:
            extra["gravity"] = tolv_py.Float3(0.0, -G, 0.0)
        quiet(s, **extra, **settings)
        s.init_solver()
        c = s.get_config()
        start = centroid(s, 0)
        down, _ = slope_axes()
        if on_floor:
            down = np.array([1.0, 0.0, 0.0])
        track = []
        r = run(s, path, frames, Record(), on_frame=lambda s, f: track.append(centroid(s, 0)))
        d40 = float((track[39] - start) @ down)
        ref = damped_coulomb_distance(40, c.implicit_dt, c.damping_rate, math.sin(SLAB_ANGLE), math.cos(SLAB_ANGLE), mu)
        low = min(float(np.asarray(s.get_sim_result()[0][0])[:, 1].min()), 9.0)
        return r, f"40 frames {d40:.3f} m (Coulomb {ref:.3f}), lowest y {low:.3f}"

    return scene


def scene_cloth96(path, settings):
    s = cloth_on_box_scene(96)
    quiet(s, **settings)
    s.init_solver()
    r = run(s, path, 30, Record())
    return r, ""


def scene_stiff(free):
    # A 30 x 30 cloth of 0.8 m with youngs_modulus 1e8 dropped from 2 cm onto a sphere of
    # 0.25 m (fixed, or free on the floor).
    def scene(path, settings):
        s = stiff_cloth_on_sphere(free=free)
        quiet(s, **settings)
        s.init_solver()
        r = run(s, path, 60, Record())
        v = s.get_sim_result()[0]
        return r, f"cloth y {np.asarray(v[0])[:, 1].min():.3f}..{np.asarray(v[0])[:, 1].max():.3f}"

    return scene


def scene_turning(path, settings):
    # A 20 x 20 cloth of 0.5 m resting by friction on a pinned sphere of 0.25 m turning at
    # 2 rad/s about the vertical.
    s, animate = cloth_on_turning_sphere()
    quiet(s, **settings)
    s.init_solver()
    r = run(s, path, 90, Record(), animate=animate)
    v = np.asarray(s.get_sim_result()[0][0])
    angle = math.degrees(math.atan2(v[-1, 2] - v[0, 2], v[-1, 0] - v[0, 0]) - math.pi / 4)
    return r, f"cloth diagonal turned {angle:.0f} deg (sphere {math.degrees(2.0 * 90 * s.get_config().implicit_dt):.0f})"


def scene_funnel(path, settings):
    # A 21 x 21 cloth of 0.3 m pulled by its centre vertex at 0.3 m/s through a fixed funnel
    # whose opening is 4 cm across.
    s, animate = cloth_through_funnel()
    quiet(s, **settings)
    s.init_solver()
    r = run(s, path, 90, Record(), animate=animate)
    v = np.asarray(s.get_sim_result()[0][0])
    return r, f"cloth y {v[:, 1].min():.3f}..{v[:, 1].max():.3f} (opening at {FUNNEL_Y:.2f})"


SCENES = {
    "demo": scene_demo, "twist": scene_twist, "pile": scene_pile, "impact2": scene_impact(2.0),
    "impact5": scene_impact(5.0), "impact10": scene_impact(10.0), "slab0": scene_slab(0.0), "slab02": scene_slab(0.2),
    "floor0": scene_slab(0.0, True), "floor02": scene_slab(0.2, True), "cloth96": scene_cloth96,
    "twist30": scene_twist30, "crossed_gia": scene_crossed("gia"), "crossed_prp": scene_crossed("prp"),
    "stiff_fixed": scene_stiff(False), "stiff_free": scene_stiff(True), "turning": scene_turning,
    "funnel": scene_funnel,
}


def parse_value(text):
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return {"true": True, "false": False}.get(text.lower(), text)


def tiny_runs(r):
    """Longest runs of tiny steps over the frames that met the stop test: all tiny steps, then
    those whose line search saw no change beyond 1, 4, 16 and 64 roundings of the total."""
    done = [st for st, missed in zip(r.stall, r.at_cap) if not missed and st]
    if not done:
        return "-"
    return " / ".join(str(max(st.get(k, 0) for st in done)) for k in STALL_RUN_KEYS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenes", nargs="*", default=list(SCENES))
    ap.add_argument("--paths", default="gpu,cpu")
    ap.add_argument("--set", action="append", default=[])
    args = ap.parse_args()
    settings = {k: parse_value(v) for k, v in (kv.split("=", 1) for kv in args.set)}
    # A log of this run's own (two runs at once must not write into one file: the counts
    # below read it back).
    fd, log_path = tempfile.mkstemp(prefix="converged_frames_solver_", suffix=".log")
    log = os.fdopen(fd, "w")
    print(f"solver log: {log_path}", file=sys.stderr)
    sys.stdout.flush()
    terminal = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(log.fileno(), 1)
    print("| scene | path | ms/frame | Newton/frame | CG/frame | CG/Newton | frames at Newton cap | capped CG solves "
          "| indefinite solves | warnings | motion | tiny-step runs of converged frames |", file=terminal)
    print("|---|---|---|---|---|---|---|---|---|---|---|---|", file=terminal)
    for name in args.scenes:
        for path in args.paths.split(","):
            sys.stdout.flush()
            offset = os.lseek(1, 0, os.SEEK_CUR)
            r, motion = SCENES[name](path, settings)
            n = len(r.wall)
            sys.stdout.flush()
            with open(log_path, errors="replace") as f:
                f.seek(offset)
                lines = f.readlines()
            if sum(r.capped_solves) == 0:  # a build without the counter: the solver log's step-cap lines
                r.capped_solves = [sum("step cap: reached pcg_iter_count" in line or "PCG used its" in line
                                       for line in lines)]
            # Solves that met a direction of non-positive curvature (an indefinite system), and
            # the solver's warnings.
            indefinite = sum("non-positive" in line for line in lines)
            warnings = sum("[warning]" in line for line in lines)
            print(f"| {name} | {path} | {1e3 * sum(r.wall) / n:.1f} | {np.mean(r.newton):.2f} | {np.mean(r.cg):.0f} | "
                  f"{sum(r.cg) / max(1, sum(r.newton)):.0f} | {100.0 * np.mean(r.at_cap):.0f} % | "
                  f"{100.0 * sum(r.capped_solves) / max(1, sum(r.solves)):.0f} % | {indefinite} | {warnings} | {motion} | "
                  f"{tiny_runs(r)} |", file=terminal)


if __name__ == "__main__":
    main()
