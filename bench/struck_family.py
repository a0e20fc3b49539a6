#!/usr/bin/python3
"""Strikes at free bodies over a family a user would build (tests/python/struck_family_scenes.py),
at the library's defaults on both step paths, every committed frame and the straight motion
between two of them checked by the independent double-precision checker.

Strikers: rigid cubes of edge 0.02 to 0.2 m and a small free cloth piece; struck: a box, thin
upright slabs, the middle box of a column, a cloth patch on the floor or on a box. Speeds,
lean of the throw (square, 30 and 60 degrees), offset of its aim, gravity (on: on the floor;
off: no floor), frame steps 1/60 and 1/30 s.

Per case and path: the striker's lead past the struck body's far side along the approach axis
(mm; at the end and the largest over the frames, positive = past it), the frames that end
with the striker past it and in line with it (its centroid within the struck body's extent
across the axis; past it but beside it is a glance), the struck body's move
along the axis (mm), the momentum along the throw over the throw's (zero gravity only, the
damping divided out), frames with a crossing (committed frame or straight motion), frames
run in parts, ms per frame. A row is flagged FAIL when a frame ends with the striker beyond the
struck body, a frame crosses, or (zero gravity) the momentum is off by more than 2 %.

    PYTHONPATH=build/python /usr/bin/python3 bench/struck_family.py [--set base|full|quick]
        [--frames 6] [--paths gpu,cpu] [--strikers cube0.02,...] [--struck box,...]
        [--speeds 5,20,50,150] [--angles 0,30,60] [--offsets 0,0.04] [--gravity 1,0]
        [--dts 0.0166667,0.0333333] [--only-fail]
"""
import argparse
import itertools
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import intersection_checker as ic  # noqa: E402
import struck_family_scenes as fs  # noqa: E402

DAMPING_RATE = 2.0  # the default damping_rate


def smallest_dimension(strike):
    dims = []
    for b in strike.bodies:
        ext = np.ptp(b.vertices, axis=0)
        ext = ext[ext > 0]
        dims.append(ext.min() if b.kind == "rigid" else max(ext.max() / 4, 0.01))
    return min(dims)


def run(striker, struck, speed, offset, angle, gravity, dt, path, frames, tmp):
    kind, size = ("cloth", None) if striker == "cloth" else ("cube", float(striker[4:]))
    st = fs.Strike(kind, size or 0.1, struck, speed, offset, angle, gravity, dt, tmp)
    c = st.s.get_config()
    c.print_pcg_info = c.print_collision_info = False
    c.collect_iteration_debug = True
    d = st.velocity / np.linalg.norm(st.velocity)
    p0 = float(st.momentum() @ d)
    spacing = 0.5 * smallest_dimension(st)
    before, faces = st.result()
    start_struck = st.lead(before)[2]
    crossing, split, leads, beyond = 0, 0, [], 0
    wall = 0.0
    for _ in range(frames):
        t0 = time.perf_counter()
        st.step(path)
        wall += time.perf_counter() - t0
        after, faces = st.result()
        bad = len(ic.edge_triangle_crossings(*ic.concatenate(after, faces))) > 0
        bad = bad or bool(fs.straight_motion_crossings(before, after, faces, spacing))
        crossing += bad
        split += st.s.get_prp_debug_info().uint_stats.get("frame_step_parts", 1) > 1
        lead, in_line, _ = st.lead(after)
        leads.append(lead)
        beyond += lead > 0 and in_line
        before = after
    lead_end, _, struck_now = st.lead(before)
    ratio = float("nan")
    if not gravity:
        ratio = float(st.momentum() @ d) / (p0 * math.exp(-DAMPING_RATE * st.dt * frames))
    fail = beyond > 0 or crossing > 0 or (not gravity and abs(ratio - 1) > 0.02)
    row = (f"| {striker} | {struck} | {speed:g} | {offset:g} | {angle:g} | {'g' if gravity else '0'} | "
           f"1/{round(1 / st.dt)} | {path} | {1e3 * lead_end:.0f} / {1e3 * max(leads):.0f} | {beyond} | "
           f"{1e3 * (struck_now - start_struck):.0f} | {'' if gravity else f'{ratio:.3f}'} | {crossing} | {split} | "
           f"{1e3 * wall / frames:.0f} | {'FAIL' if fail else ''} |")
    del st
    return row, fail


SETS = {
    # Every striker at every struck body, speed and lean, square on, with gravity, 1/60 s.
    "base": dict(strikers="cube0.02,cube0.1,cube0.2,cloth", struck="box,slab5,slab20,column,cloth_floor,cloth_box",
                 speeds="5,20,50,150", angles="0,30,60", offsets="0", gravity="1", dts="0.0166667"),
    # Off centre, zero gravity and the longer step on the rigid family.
    "vary": dict(strikers="cube0.02,cube0.1,cube0.2", struck="box,slab5,slab20", speeds="5,50,150", angles="0,30",
                 offsets="0,0.04", gravity="1,0", dts="0.0166667,0.0333333"),
    "quick": dict(strikers="cube0.1", struck="box,slab5", speeds="20,150", angles="0", offsets="0", gravity="1",
                  dts="0.0166667"),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", default="base", choices=sorted(SETS))
    ap.add_argument("--frames", type=int, default=6)
    ap.add_argument("--paths", default="gpu,cpu")
    for k in SETS["base"]:
        ap.add_argument(f"--{k}")
    ap.add_argument("--only-fail", action="store_true")
    a = ap.parse_args()
    chosen = {k: (getattr(a, k) or v).split(",") for k, v in SETS[a.set].items()}
    # The solver's log goes to a file; the table to the terminal.
    fd, log_path = tempfile.mkstemp(prefix="struck_family_solver_", suffix=".log")
    print(f"solver log: {log_path}", file=sys.stderr)
    terminal = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(fd, 1)
    print("| striker | struck | m/s | offset m | lean deg | gravity | dt s | path | lead end / max mm | frames beyond | struck moved mm "
          "| momentum ratio | frames crossing | frames split | ms/frame | |", file=terminal)
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|", file=terminal)
    fails = total = 0
    with tempfile.TemporaryDirectory() as tmp:
        for striker, struck, speed, angle, offset, gravity, dt in itertools.product(
                chosen["strikers"], chosen["struck"], chosen["speeds"], chosen["angles"], chosen["offsets"],
                chosen["gravity"], chosen["dts"]):
            for path in a.paths.split(","):
                sys.stdout.flush()
                try:
                    row, fail = run(striker, struck, float(speed), float(offset), float(angle), gravity == "1",
                                    float(dt), path, a.frames, Path(tmp))
                except RuntimeError as e:  # a step that raises is a failure of its case, not of the table
                    row, fail = (f"| {striker} | {struck} | {speed} | {offset} | {angle} | {gravity} | {dt} | {path} | "
                                 f"raised: {str(e)[:80]} |"), True
                fails += fail
                total += 1
                if fail or not a.only_fail:
                    print(row, file=terminal)
    print(f"\n{fails} of {total} runs fail", file=terminal)


if __name__ == "__main__":
    main()
