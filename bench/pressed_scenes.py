#!/usr/bin/python3
"""A cloth pressed by rigid bodies at the library defaults (scenes of tests/python/pressed_scenes.py):
the squeeze family (aligned, apart1, apart3, apart5, skewed, off_centre), the jaws lifting a
hanging cloth and a heavy box on a cloth. Every committed frame is checked by the brute-force
double-precision checker (tests/python/intersection_checker.py).

    PYTHONPATH=build/python /usr/bin/python3 bench/pressed_scenes.py [scene ...] [--paths gpu,cpu]
        [--frames N] [--runs R]

Per scene, path and run: frames on the stop test (converged), frames ended early as not
converged (by the stall exit: before the Newton cap), frames that ran the whole Newton budget (at
the cap; for a squeeze also the held ones after the first held frame), Newton iterations and CG
steps per frame, seconds per frame, frames with a crossing. For a squeeze the converged and
stalled counts are also given over its held frames. The last column gives, over the frames that
met the stop test, the longest runs of Newton iterations each applying under 1 % of the direction
(all, then those whose line search saw no energy change beyond 1, 4, 16 and 64 float epsilons of
the total): a stall exit shorter than them would have cut a converged frame. --json FILE writes
every frame's record.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import pressed_scenes as scenes  # noqa: E402
from frame_records import STALL_RUN_KEYS, record_frames  # noqa: E402

DEFAULT_FRAMES = {"jaws": 30, "heavy": 60}  # squeezes: 60


def run_once(name, path, frames):
    s, drive = scenes.build(name)
    return s, record_frames(s, path, frames, drive)


def tiny_runs(rows):
    """Longest runs of tiny steps over the frames that met the stop test (frame_records.stall_runs)."""
    done = [r for r in rows if r["converged"] and "newton_stall_tiny_run_max" in r]
    if not done:
        return "-"
    return " / ".join(str(max(r[k] for r in done)) for k in STALL_RUN_KEYS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenes", nargs="*", default=list(scenes.SQUEEZES) + ["jaws", "heavy"])
    ap.add_argument("--paths", default="gpu,cpu")
    ap.add_argument("--frames", type=int, default=0)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--verbose", action="store_true", help="one line per frame")
    ap.add_argument("--json", default="", help="write every frame's record to this file")
    a = ap.parse_args()
    print("| scene | path | run | converged | stalled (before the cap) | at the cap | held at the cap after the first | "
          "held: converged / stalled | Newton/frame | CG/frame | s/frame | crossing frames | tiny-step runs of converged frames |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    records = []
    for name in a.scenes:
        frames = a.frames or DEFAULT_FRAMES.get(name, 60)
        for path in a.paths.split(","):
            for run in range(a.runs):
                s, rows = run_once(name, path, frames)
                dt = s.get_config().implicit_dt
                cap = s.get_config().nonlinear_iter_count
                missed = [k + 1 for k, r in enumerate(rows) if not r["converged"]]
                capped = [f for f in missed if rows[f - 1]["newton"] >= cap]
                stalled = [f for f in missed if rows[f - 1]["newton"] < cap]
                held, held_counts = [], "-"
                if name in scenes.SQUEEZES:
                    first = scenes.squeeze_held_from(dt)
                    held = [f for f in capped if f > first]
                    held_rows = rows[first - 1:]
                    held_counts = (f"{sum(r['converged'] for r in held_rows)} / "
                                   f"{sum(not r['converged'] and r['newton'] < cap for r in held_rows)} "
                                   f"of {len(held_rows)}")
                records.append(dict(scene=name, path=path, run=run, cap=cap, frames=rows))
                if a.verbose:
                    for k, r in enumerate(rows):
                        print(f"  frame {k + 1}: {r}")
                print(f"| {name} | {path} | {run} | {frames - len(missed)}/{frames} | {len(stalled)} | "
                      f"{len(capped)} {capped[:10]} | {len(held) if name in scenes.SQUEEZES else '-'} | {held_counts} | "
                      f"{np.mean([r['newton'] for r in rows]):.1f} | {np.mean([r['cg'] for r in rows]):.0f} | "
                      f"{np.mean([r['seconds'] for r in rows]):.2f} | "
                      f"{sum(1 for r in rows if r['crossings'])} | {tiny_runs(rows)} |", flush=True)
                del s
                if a.json:
                    with open(a.json, "w") as f:
                        json.dump(records, f)


if __name__ == "__main__":
    main()
