# A family of strikes at free bodies, for tests/python/test_struck_family.py and
# bench/struck_family.py. A striker (a rigid cube of edge `size`, or a small free cloth
# piece) is thrown at a free struck body:
#   "box":         a 0.2 m box;
#   "slabT":       an upright rigid slab T mm thick (along the approach), 0.3 m square;
#   "column":      the middle one of three 0.2 m boxes stacked;
#   "cloth_floor": a free 0.3 m cloth patch lying flat, struck from above;
#   "cloth_box":   the same patch lying on a 0.2 m box, struck from above.
# With gravity the struck bodies stand on the floor; without it there is no floor and the
# scene floats 1 m up, so the bodies' momentum alone decides the outcome. The throw leans by
# `angle` degrees from the struck face's normal (the approach axis), and its line meets that
# face `offset` m from the face's centre, both toward the same side. The striker starts GAP
# in front of the face along the throw. Everything else is what a user gets.
import math

import numpy as np

import tolv_py

import intersection_checker as ic
from helpers import default_solver, grid, parse_state_file, set_velocities
from test_contact_scenes import BOX_FACES, box_vertices

GAP = 0.05
BOX_HALF = 0.1
SLAB_SIDE = 0.3
CLOTH_SIDE, CLOTH_N = 0.3, 16
PIECE_SIDE, PIECE_N = 0.1, 6
# Above the floor band, so every body starts free.
LIFT = 0.002
# Rigid bodies' and cloths' default densities; the cloth's default thickness.
RIGID_DENSITY = 1000.0
CLOTH_AREA_DENSITY = 1000.0 * 0.001
ZERO_G_HEIGHT = 1.0


class Body:
    """One registered object: its kind ("rigid" or "cloth"), rest vertices and triangles."""

    def __init__(self, name, kind, vertices, faces):
        self.name, self.kind = name, kind
        self.vertices, self.faces = np.asarray(vertices, np.float64), np.asarray(faces, np.int64)

    def masses(self):
        """Per vertex (cloth, lumped by area) or the body's (rigid, from its volume)."""
        x, f = self.vertices, self.faces
        if self.kind == "rigid":
            return RIGID_DENSITY * abs(float(np.einsum("ij,ij->i", x[f[:, 0]], np.cross(x[f[:, 1]], x[f[:, 2]])).sum()) / 6.0)
        area = 0.5 * np.linalg.norm(np.cross(x[f[:, 1]] - x[f[:, 0]], x[f[:, 2]] - x[f[:, 0]]), axis=1)
        m = np.zeros(len(x))
        for k in range(3):
            np.add.at(m, f[:, k], area / 3.0)
        return CLOTH_AREA_DENSITY * m


def _sheet(side, n, normal_axis):
    """An n x n grid of side `side` centred on the origin, its normal along `normal_axis`."""
    v, t = grid(n, side / (n - 1))
    v = v - np.array([side / 2, 0.0, side / 2])  # in the x-z plane (normal y)
    if normal_axis == 0:
        v = v[:, [1, 0, 2]]
    return v, t


def approach_frame(struck):
    """(approach axis n, lean tangent t) for a struck kind."""
    if struck.startswith("cloth"):
        return np.array([0.0, -1.0, 0.0]), np.array([1.0, 0.0, 0.0])
    return np.array([1.0, 0.0, 0.0]), np.array([0.0, 0.0, 1.0])


def struck_layout(struck, gravity):
    """The struck side's bodies as (Body, centre) and the index of the struck one; the face
    centre the throw aims at."""
    base = 0.0 if gravity else ZERO_G_HEIGHT
    cube = box_vertices((BOX_HALF,) * 3)
    if struck == "box":
        c = np.array([0.0, base + BOX_HALF + LIFT, 0.0])
        return [(Body("box", "rigid", cube, BOX_FACES), c)], 0, c - [BOX_HALF, 0, 0]
    if struck.startswith("slab"):
        t = 1e-3 * float(struck[4:])
        c = np.array([0.0, base + SLAB_SIDE / 2 + LIFT, 0.0])
        v = box_vertices((t / 2, SLAB_SIDE / 2, SLAB_SIDE / 2))
        return [(Body("slab", "rigid", v, BOX_FACES), c)], 0, c - [t / 2, 0, 0]
    if struck == "column":
        bodies = [(Body(f"column{k}", "rigid", cube, BOX_FACES),
                   np.array([0.0, base + (2 * k + 1) * (BOX_HALF + LIFT), 0.0])) for k in range(3)]
        return bodies, 1, bodies[1][1] - [BOX_HALF, 0, 0]
    v, t = _sheet(CLOTH_SIDE, CLOTH_N, 1)
    if struck == "cloth_floor":
        c = np.array([0.0, base + LIFT, 0.0])
        return [(Body("patch", "cloth", v, t), c)], 0, c
    assert struck == "cloth_box"
    box_c = np.array([0.0, base + BOX_HALF + LIFT, 0.0])
    c = np.array([0.0, base + 2 * BOX_HALF + 2 * LIFT, 0.0])
    return [(Body("patch", "cloth", v, t), c), (Body("box", "rigid", cube, BOX_FACES), box_c)], 0, c


def striker_body(striker, size, struck):
    """The striker's Body (at the origin) and its half depth along the approach axis."""
    if striker == "cube":
        return Body("striker", "rigid", box_vertices((size / 2,) * 3), BOX_FACES), size / 2
    n, _ = approach_frame(struck)
    v, t = _sheet(PIECE_SIDE, PIECE_N, 0 if n[0] != 0 else 1)
    return Body("striker", "cloth", v, t), 0.0


class Strike:
    """A built, initialised scene: the solver, the bodies in result order, the index of the
    striker and of the struck body, the approach axis and the throw's velocity."""

    def __init__(self, striker="cube", size=0.1, struck="box", speed=10.0, offset=0.0, angle=0.0, gravity=True,
                 dt=None, tmp_path=None, stiffness=None):
        s = default_solver()
        c = s.get_config()
        if not gravity:
            # Zero gravity and no floor are the setting under test (gravity=False): the
            # throw's momentum is then kept but for the damping, which the momentum cases of
            # test_struck_family.py assert.
            c.gravity = tolv_py.Float3(0.0, 0.0, 0.0)  # tested: momentum without external force
            c.use_floor = False  # tested: nothing but the bodies exchanges momentum
        if dt is not None:
            c.implicit_dt = dt  # the frame step is the setting under test
        n, t = approach_frame(struck)
        a = math.radians(angle)
        d = math.cos(a) * n + math.sin(a) * t
        layout, struck_index, face = struck_layout(struck, gravity)
        striker_b, depth = striker_body(striker, size, struck)
        start = face + offset * t - depth * n - (GAP / math.cos(a)) * d
        placed = [(striker_b, start)] + layout
        # Setup puts cloths before rigid bodies; registering in that order keeps the results
        # and the state rows in this order too.
        placed.sort(key=lambda bc: bc[0].kind != "cloth")
        self.bodies = []
        for body, centre in placed:
            if body.kind == "cloth":
                w = s.create_world_data_from_array(body.name, body.vertices + centre, body.faces)
                w.set_physics_material_cloth()
            else:
                w = s.create_world_data_from_array(body.name, body.vertices, body.faces)
                if stiffness is None:
                    w.set_physics_material_rigid()
                else:
                    w.set_physics_material_rigid(stiffness=stiffness)
                w.set_translation(*centre)
            s.register_world_data(w)
            body.centre0 = centre
            self.bodies.append(body)
        s.init_solver()
        self.s, self.axis, self.velocity = s, n, speed * d
        self.striker = [b.name for b in self.bodies].index("striker")
        self.struck = [b.name for b in self.bodies].index(layout[struck_index][0].name)
        self.tmp = tmp_path
        _, q_v = self.rows()
        rows = self.row_range(self.striker)
        if self.bodies[self.striker].kind == "cloth":
            q_v[rows] = self.velocity
        else:
            q_v[rows.start] = self.velocity
        set_velocities(s, q_v, tmp_path / "state.txt")
        self.dt = c.implicit_dt

    def row_range(self, i):
        start = 0
        for b in self.bodies[:i]:
            start += len(b.vertices) if b.kind == "cloth" else 4
        b = self.bodies[i]
        return slice(start, start + (len(b.vertices) if b.kind == "cloth" else 4))

    def rows(self):
        path = self.tmp / "rows.txt"
        self.s.save_current_state(str(path))
        return parse_state_file(path)

    def momentum(self):
        """The scene's momentum from the state's velocity rows."""
        _, q_v = self.rows()
        p = np.zeros(3)
        for i, b in enumerate(self.bodies):
            r = self.row_range(i)
            p += b.masses() @ q_v[r] if b.kind == "cloth" else b.masses() * q_v[r.start]
        return p

    def step(self, path):
        (self.s.physics_step_gpu if path == "gpu" else self.s.physics_step_cpu)()

    def result(self):
        return self.s.get_sim_result()

    def lead(self, x):
        """How far the striker's centroid is past the struck body's far side along the
        approach axis (positive: beyond it), whether the centroid lies within the struck
        body's extent across the axis (in line with it, not beside it), and the struck
        body's centroid along the axis. A struck cloth's far side is taken under the
        striker: over its vertices within the striker's extent across the axis (all of them
        where none is)."""
        xs, xb = np.asarray(x[self.striker], np.float64), np.asarray(x[self.struck], np.float64)
        striker, struck = xs @ self.axis, xb @ self.axis
        across = lambda v: v - np.outer(v @ self.axis, self.axis)  # noqa: E731
        a, b = across(xs), across(xb)
        far = struck
        if self.bodies[self.struck].kind == "cloth":
            under = np.all((b >= a.min(axis=0) - 1e-9) & (b <= a.max(axis=0) + 1e-9), axis=1)
            if under.any():
                far = struck[under]
        centroid = a.mean(axis=0)
        in_line = bool(np.all((centroid >= b.min(axis=0) - 1e-9) & (centroid <= b.max(axis=0) + 1e-9)))
        return float(striker.mean() - far.max()), in_line, float(struck.mean())


def straight_motion_crossings(before, after, faces, spacing):
    """Edge-triangle crossings (t, count) of the straight motion from one committed frame to
    the next, by the independent checker at samples no vertex moves more than `spacing`
    between; samples at which no two objects' boxes overlap are skipped."""
    before = [np.asarray(a, np.float64) for a in before]
    after = [np.asarray(b, np.float64) for b in after]
    move = max(float(np.abs(b - a).max()) for a, b in zip(before, after))
    n = max(2, math.ceil(move / spacing))
    found = []
    for k in range(n + 1):
        t = k / n
        x = [(1.0 - t) * a + t * b for a, b in zip(before, after)]
        lo = np.array([v.min(axis=0) for v in x])
        hi = np.array([v.max(axis=0) for v in x])
        overlap = np.all((lo[:, None, :] <= hi[None, :, :]) & (lo[None, :, :] <= hi[:, None, :]), axis=2)
        np.fill_diagonal(overlap, False)
        if k not in (0, n) and not overlap.any():
            continue
        crossing = ic.edge_triangle_crossings(*ic.concatenate(x, faces))
        if len(crossing):
            found.append((t, len(crossing)))
    return found
