# Contact pairs held in the float band of the swept bound: frozen, failed and crossing runs of
# two scenes, every committed frame checked by the brute-force double-precision checker of the
# tests (tests/python/intersection_checker.py).
#
# Scenes (library defaults except where named):
#   throw80, throw40: a rigid 0.1 m cube at (0, 1.25, -0.75) given 80 (40) m/s along +z, the
#     library's way (its translation row under "o Velocity" of a saved state, loaded with
#     load_target_state), into a 30 x 30 cloth of 0.5 m in the xy plane hung by its top row;
#     damping_rate 0 (the throw keeps its speed).
#   squeeze: two rigid 0.2 m boxes pinned "All", one above the other with their faces in the
#     same planes; a 30 x 30 cloth of 0.5 m laid 3 mm over the lower one, the upper one 2 cm
#     above the cloth. Both pin targets move toward each other at 0.1 m/s until the target
#     boxes overlap by 1 cm, are held there, then move back apart at 0.1 m/s.
#
# Usage: PYTHONPATH=build/python /usr/bin/python3 bench/float_band_scenes.py SCENE PATH RUNS FRAMES
#   SCENE throw80, throw40 or squeeze; PATH gpu (physics_step_gpu) or cpu (physics_step_cpu).
#   Default FRAMES: 20 for the throws, 45 for the squeeze (at the default step of 1/60 s the
#   targets move in to frame 9, are held from 10 to 21, then move apart).
# Prints one line per run and a summary line. A frame is "capped" when it did not end on the
# stop test (newton_frame_converged false), "frozen" when it is capped and no vertex moved more
# than 1e-5 m in it; "failed" is an exception from the step; "crossing" the first frame in
# which the checker finds an edge through a triangle.
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import float_band_scenes as scenes  # noqa: E402
import intersection_checker as ic  # noqa: E402

FROZEN_MOVE = 1e-5  # m: below the stop test's contact move


def run_once(scene, path, frames, folder):
    s, drive = scenes.build(scene, folder)
    c = s.get_config()
    c.collect_iteration_debug = True  # frame statistics only; no effect on the step
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    before = np.concatenate([np.asarray(v, np.float64) for v in s.get_sim_result()[0]])
    out = dict(frozen=[], capped=[], failed=None, crossing=None, iterations=[], seconds=[], contact=[])
    for frame in range(1, frames + 1):
        drive(frame)
        t0 = time.perf_counter()
        try:
            step()
        except Exception as error:  # noqa: BLE001 (reported per run)
            out["failed"] = (frame, str(error).splitlines()[0][:120])
            break
        out["seconds"].append(time.perf_counter() - t0)
        info = s.get_prp_debug_info()
        converged = info.bool_stats["newton_frame_converged"]
        out["iterations"].append(info.uint_stats["newton_frame_iterations"])
        vertices, faces = s.get_sim_result()
        now = np.concatenate([np.asarray(v, np.float64) for v in vertices])
        move = float(np.abs(now - before).max())
        before = now
        if not converged:
            out["capped"].append(frame)
            if move < FROZEN_MOVE:
                out["frozen"].append(frame)
        out["contact"].append(scenes.in_contact(scene, vertices))
        crossing = ic.edge_triangle_crossings(*ic.concatenate(vertices, faces))
        if len(crossing) and out["crossing"] is None:
            out["crossing"] = (frame, len(crossing))
    out["body"] = scenes.body_summary(scene, s)
    return out


def main():
    scene, path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    frames = int(sys.argv[4]) if len(sys.argv) > 4 else (45 if scene == "squeeze" else 20)
    folder = tempfile.mkdtemp()
    totals = dict(frozen=0, failed=0, crossing=0)
    for run in range(runs):
        r = run_once(scene, path, frames, folder)
        contact_s = [t for t, c in zip(r["seconds"], r["contact"]) if c]
        totals["frozen"] += bool(r["frozen"])
        totals["failed"] += r["failed"] is not None
        totals["crossing"] += r["crossing"] is not None
        print(f"{scene} {path} run {run}: frozen {len(r['frozen'])} (first {r['frozen'][:1]}), "
              f"failed {r['failed']}, crossing {r['crossing']}, capped {len(r['capped'])}/{len(r['seconds'])} "
              f"{r['capped'][:12]}, Newton it/frame {np.mean(r['iterations']) if r['iterations'] else 0:.1f}, "
              f"s/frame {np.mean(r['seconds']) if r['seconds'] else 0:.2f} "
              f"(contact frames {np.mean(contact_s) if contact_s else 0:.2f}), {r['body']}", flush=True)
    print(f"{scene} {path}: {runs} runs, frozen {totals['frozen']}, failed {totals['failed']}, "
          f"crossing {totals['crossing']}", flush=True)


if __name__ == "__main__":
    main()
