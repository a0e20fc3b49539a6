"""Per-frame records of a scene stepped at the library defaults, shared by the benchmarks:
the stop test, Newton iterations, parts, CG steps, capped solves, seconds and the frames'
crossings (the brute-force checker of tests/python/intersection_checker.py)."""
import time

import intersection_checker as ic


STALL_RUN_KEYS = ("newton_stall_tiny_run_max", "newton_stall_rounding_run_max_1", "newton_stall_rounding_run_max_4",
                  "newton_stall_rounding_run_max_16", "newton_stall_rounding_run_max_64")


def stall_runs(uint_stats):
    """The frame's longest runs of tiny steps (all, and those whose line search saw only the
    rounding of the total energy, within 1, 4, 16 and 64 roundings), where the build records them."""
    return {k: uint_stats[k] for k in STALL_RUN_KEYS if k in uint_stats}


def record_frames(s, path, frames, drive=None, extra=None):
    """One record per frame stepped: stop test, Newton iterations, parts, CG steps, capped
    solves, seconds and crossings (plus extra(vertices)'s entries); drive(frame) runs first."""
    s.get_config().collect_iteration_debug = True  # frame statistics only; no effect on the step
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    rows = []
    for frame in range(1, frames + 1):
        if drive:
            drive(frame)
        cg0 = s.get_prp_debug_info().uint_stats.get("pcg_solve_total_iterations", 0)
        t0 = time.perf_counter()
        step()
        seconds = time.perf_counter() - t0
        info = s.get_prp_debug_info()
        vertices, faces = s.get_sim_result()
        crossings = len(ic.edge_triangle_crossings(*ic.concatenate(vertices, faces)))
        rows.append(dict(converged=info.bool_stats["newton_frame_converged"],
                         newton=info.uint_stats["newton_frame_iterations"],
                         parts=info.uint_stats.get("frame_step_parts", 1),
                         cg=info.uint_stats.get("pcg_solve_total_iterations", 0) - cg0,
                         capped_solves=info.uint_stats.get("pcg_solve_capped_count", 0),
                         seconds=seconds, crossings=crossings, **stall_runs(info.uint_stats),
                         **(extra(vertices) if extra else {})))
    return rows
