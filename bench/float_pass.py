#!/usr/bin/python3
"""Contact scenes placed far from the origin, where single-precision positions are coarse
against the contact gap: does any pair end on the other side of a face?

Every committed frame is checked by the test suite's brute-force double-precision checker
(tests/python/intersection_checker.py) for edges through triangles; a cloth vertex that
ends inside a rigid box, and a dropped cube that ends below the whole cloth, count as
crossings too (a surface can pass whole between two checked frames).

Scenes, at the library defaults (default_solver(), the default materials) except for what a
case sets:
  box    a 16 x 16 cloth of 0.375 m, 8 cm over a 0.2 m rigid box resting on the floor;
  fold   a 12 x 24 cloth folded over onto itself (its two layers 4 cm apart), 5 cm over the floor;
  cube   a 0.1 m rigid cube 5 cm over a 20 x 20 cloth of 0.5 m pinned at its corners;
  thin   two 12 x 12 cloths of 0.33 m, 2 mm apart, 5 cm over the floor.
The dropped object (the cloth, the folded cloth, the cube, both thin cloths) starts with
--speed m/s downwards (given the library's way, a saved state's velocity rows loaded back).
The whole scene is moved by --offset m along --axis; along y the floor moves with it (the
floor is part of the scene). --dhat scales every object's d_hat (default 1e-3 m) and
contact_offset (default 0) by the given factor.

    PYTHONPATH=build/python /usr/bin/python3 bench/float_pass.py [--scenes box,fold,cube,thin]
        [--offsets 0,10,100,1e3,3e3,1e4] [--axes x,y,z] [--paths gpu,cpu] [--speeds 1]
        [--dhat 1] [--frames 60] [--jobs 3] [--cores-per-job 2]

Prints one table row per case: crossings (frames with one) per path, the first crossing's
frame and pair, the float spacing at the pair's largest coordinate against the gap d_hat;
"refused" when init_solver refuses the scene (its message's start is shown).
"""
import argparse
import multiprocessing as mp
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

BOX_FACES = np.array([[0, 3, 2], [0, 1, 3], [4, 6, 7], [4, 7, 5], [0, 5, 1], [0, 4, 5],
                      [2, 3, 7], [2, 7, 6], [0, 6, 4], [0, 2, 6], [1, 5, 7], [1, 7, 3]], dtype=np.int32)
D_HAT = 1e-3  # the materials' default


def box_vertices(half):
    return np.array([[(2 * ((k >> 2) & 1) - 1) * half, (2 * ((k >> 1) & 1) - 1) * half, (2 * (k & 1) - 1) * half]
                     for k in range(8)], dtype=np.float64)


def sheet(nx, nz, spacing):
    from helpers import grid
    v, t = grid(max(nx, nz), spacing)
    keep = (np.round(v[:, 0] / spacing) < nx) & (np.round(v[:, 2] / spacing) < nz)
    index = -np.ones(len(v), np.int64)
    index[keep] = np.arange(keep.sum())
    t = t[np.all(keep[t], axis=1)]
    return v[keep], index[t].astype(np.int32)


def folded(n, spacing, gap):
    """An n-wide strip of 2n rows folded at its middle row about a half circle of diameter gap:
    the lower layer at y = 0, the upper at y = gap, both over z in [0, (n - 1) spacing]."""
    rows = []
    length = (n - 1) * spacing
    arc = 3  # rows on the fold's half circle, besides the layers' end rows
    for j in range(n):
        rows.append((0.0, j * spacing))
    for k in range(1, arc + 1):
        a = np.pi * k / (arc + 1)
        rows.append((0.5 * gap * (1 - np.cos(a)), length + 0.5 * gap * np.sin(a)))
    for j in reversed(range(n)):
        rows.append((gap, j * spacing))
    v = np.array([[i * spacing, y, z] for (y, z) in rows for i in range(n)], dtype=np.float64)
    t = []
    for j in range(len(rows) - 1):
        for i in range(n - 1):
            a = j * n + i
            t += [[a, a + 1, a + n], [a + 1, a + n + 1, a + n]]
    return v, np.array(t, dtype=np.int32)


def build(scene, offset, axis, dhat, speed, folder):
    """The scene's solver after init_solver, the indices of its rigid boxes in the result
    list, and which objects were dropped."""
    import tolv_py
    from helpers import default_solver, read_state, set_velocities
    s = default_solver()
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False
    shift = np.zeros(3)
    shift["xyz".index(axis)] = offset
    if axis == "y":
        c.floor = tolv_py.Float3(0.0, float(offset), 0.0)  # the scene's floor, moved with it
    mat = {} if dhat == 1 else dict(d_hat=D_HAT * dhat, contact_offset=0.0 * dhat)
    objects = []  # (name, kind, vertices, triangles, dropped, pinned)

    if scene == "box":
        v, t = sheet(16, 16, 0.025)
        objects.append(("cloth", "cloth", v + [-0.1875, 0.2 + 0.003 + 0.08, -0.1875], t, True, None))
        objects.append(("box", "rigid", box_vertices(0.1) + [0.0, 0.103, 0.0], BOX_FACES, False, None))
    elif scene == "fold":
        v, t = folded(12, 0.03, 0.04)
        objects.append(("folded cloth", "cloth", v + [-0.165, 0.05, -0.165], t, True, None))
    elif scene == "cube":
        n = 20
        v, t = sheet(n, n, 0.5 / (n - 1))
        corners = np.array([0, n - 1, n * (n - 1), n * n - 1], dtype=np.int32)
        objects.append(("cloth", "cloth", v + [-0.25, 0.5, -0.25], t, False, corners))
        objects.append(("cube", "rigid", box_vertices(0.05) + [0.0, 0.5 + 0.05 + 0.05, 0.0], BOX_FACES, True, None))
    elif scene == "thin":
        v, t = sheet(12, 12, 0.03)
        objects.append(("lower cloth", "cloth", v + [-0.165, 0.05, -0.165], t, True, None))
        objects.append(("upper cloth", "cloth", v + [-0.165, 0.052, -0.165], t, True, None))
    else:
        raise SystemExit(f"unknown scene {scene}")

    # Objects in layout order (cloths, then rigid bodies), as the state rows follow it.
    objects.sort(key=lambda o: o[1] == "rigid")
    for name, kind, v, t, _, pinned in objects:
        w = s.create_world_data_from_array(name, v, t)
        if kind == "cloth":
            w.set_physics_material_cloth(**mat)
        else:
            w.set_physics_material_rigid(**mat)
        w.set_translation(*map(float, shift))
        if pinned is not None:
            w.add_fixed_point_by_indices(pinned)
        s.register_world_data(w)
    s.init_solver()
    if speed:
        q, q_v = read_state(s, Path(folder) / "state.txt")
        row = 0
        for _, kind, v, _, dropped, _ in objects:
            rows = len(v) if kind == "cloth" else 4
            if dropped:
                if kind == "cloth":
                    q_v[row:row + rows] = [0.0, -speed, 0.0]
                else:
                    q_v[row] = [0.0, -speed, 0.0]
            row += rows
        assert row == len(q_v)
        set_velocities(s, q_v, Path(folder) / "state.txt")
    rigid = [k for k, o in enumerate(objects) if o[1] == "rigid"]
    return s, rigid, objects


def inside_box(points, box):
    """Points strictly inside the parallelepiped of a box's 8 vertices (BOX_FACES order)."""
    o = box[0]
    axes = np.stack([box[4] - o, box[2] - o, box[1] - o], axis=1)
    u = np.linalg.solve(axes, (points - o).T).T
    return np.nonzero(np.all((u > 1e-9) & (u < 1 - 1e-9), axis=1))[0]


def run_case(args):
    scene, offset, axis, dhat, speed, path, frames = args
    import intersection_checker as ic
    folder = tempfile.mkdtemp()
    try:
        s, rigid, objects = build(scene, offset, axis, dhat, speed, folder)
    except RuntimeError as e:
        return dict(refused=str(e).splitlines()[0][:150])
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    out = dict(frames_crossing=0, first=None, failed=None, inside=0)
    for frame in range(1, frames + 1):
        try:
            step()
        except RuntimeError as e:
            out["failed"] = (frame, str(e).splitlines()[0][:150])
            break
        vertices, faces = s.get_sim_result()
        v, f = ic.concatenate(vertices, faces)
        crossing = ic.edge_triangle_crossings(v, f)
        found = None
        if len(crossing):
            e0, e1, tri = crossing[0]
            pts = np.vstack([v[[e0, e1]], v[f[tri]]])
            found = ("edge-triangle", len(crossing), (int(e0), int(e1), int(tri)), pts)
        else:
            cloth = [np.asarray(x, np.float64) for k, x in enumerate(vertices) if k not in rigid]
            for b in rigid:
                box = np.asarray(vertices[b], np.float64)
                for x in cloth:
                    ins = inside_box(x, box)
                    if len(ins):
                        found = ("vertex inside box", len(ins), (int(ins[0]),), np.vstack([x[ins[:1]], box]))
                        break
                if found:
                    break
            if found is None and scene == "cube":
                cube, cl = np.asarray(vertices[rigid[0]], np.float64), cloth[0]
                if cube[:, 1].max() < cl[:, 1].min():
                    found = ("cube below the cloth", 1, (), np.vstack([cube, cl]))
        if found:
            out["frames_crossing"] += 1
            if out["first"] is None:
                kind, count, pair, pts = found
                largest = float(np.abs(pts).max())
                spacing = float(np.spacing(np.float32(largest)))
                out["first"] = dict(frame=frame, kind=kind, count=count, pair=pair, spacing=spacing,
                                    gap=D_HAT * dhat, largest=largest)
    return out


def cell(r):
    if "refused" in r:
        return "refused"
    text = f"{r['frames_crossing']}"
    if r["failed"]:
        text += f" (failed at frame {r['failed'][0]}: {r['failed'][1][:60]})"
    if r["first"]:
        f = r["first"]
        text += (f" (first: frame {f['frame']}, {f['kind']} x{f['count']} {f['pair']}, spacing "
                 f"{f['spacing']:.3g} m = {f['spacing'] / f['gap']:.3g} gap)")
    return text


def init_worker(cores):
    os.sched_setaffinity(0, cores.get())
    # The solver's log goes to the worker's stdout; the table is the main process's.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenes", default="box,fold,cube,thin")
    ap.add_argument("--offsets", default="0,10,100,1e3,3e3,1e4")
    ap.add_argument("--axes", default="x,y,z")
    ap.add_argument("--paths", default="gpu,cpu")
    ap.add_argument("--speeds", default="1")
    ap.add_argument("--dhat", default="1", help="factors of the default d_hat, comma separated")
    ap.add_argument("--frames", type=int, default=60)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--cores-per-job", type=int, default=2)
    a = ap.parse_args()
    paths = a.paths.split(",")
    cases = []
    for scene in a.scenes.split(","):
        for dhat in map(float, a.dhat.split(",")):
            for speed in map(float, a.speeds.split(",")):
                for offset in map(float, a.offsets.split(",")):
                    for axis in (a.axes.split(",") if offset else ["x"]):
                        cases.append((scene, offset, axis, dhat, speed))
    work = [c + (p, a.frames) for c in cases for p in paths]
    available = sorted(os.sched_getaffinity(0))
    manager = mp.Manager()
    cores = manager.Queue()
    for j in range(a.jobs):
        cores.put(available[(j * a.cores_per_job) % len(available):][:a.cores_per_job] or available)
    print("| scene | d_hat | speed (m/s) | offset (m) | axis | " + " | ".join(f"{p}: frames crossing" for p in paths) + " |")
    print("|" + " --- |" * (5 + len(paths)), flush=True)
    with mp.get_context("spawn").Pool(a.jobs, initializer=init_worker, initargs=(cores,)) as pool:
        results = pool.imap(run_case, work)
        for case in cases:
            row = [cell(next(results)) for _ in paths]
            scene, offset, axis, dhat, speed = case
            print(f"| {scene} | {D_HAT * dhat:g} | {speed:g} | {offset:g} | {axis if offset else '-'} | " +
                  " | ".join(row) + " |", flush=True)


if __name__ == "__main__":
    main()
