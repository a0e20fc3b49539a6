# Scenes of cloth on curved rigid bodies, used by bench/converged_frames.py: a
# stiff cloth dropped onto a fixed or free sphere, a cloth resting on a turning sphere and
# a cloth pulled through the opening of a funnel. Every scene uses the settings a user gets.
import math
import os

import numpy as np

from converged_scenes import fresh_solver
from helpers import RESOURCES, grid

SPHERE_OBJ = os.path.join(RESOURCES, "InputMesh", "sphere.obj")


def sphere_mesh(radius):
    """(vertices, triangles) of the icosphere of the resources scaled to `radius`."""
    v, f = [], []
    with open(SPHERE_OBJ) as fh:
        for line in fh:
            if line.startswith("v "):
                v.append([float(x) for x in line.split()[1:4]])
            elif line.startswith("f "):
                f.append([int(x.split("/")[0]) - 1 for x in line.split()[1:4]])
    v = np.array(v)
    v *= radius / np.linalg.norm(v, axis=1).mean()
    return v, np.array(f, dtype=np.int32)


def funnel_mesh(top_radius, opening, height, wall, segments=32):
    """A closed funnel wall: a truncated cone whose inner surface narrows from top_radius
    to the opening radius over `height` (the opening at y = 0), with a wall `wall` thick;
    outward-facing triangles."""
    rings = [(top_radius + wall, height), (opening + wall, 0.0), (opening, 0.0), (top_radius, height)]
    v = []
    for r, y in rings:
        for k in range(segments):
            a = 2.0 * math.pi * k / segments
            v.append([r * math.cos(a), y, r * math.sin(a)])
    f = []
    for ring in range(4):
        nxt = (ring + 1) % 4
        for k in range(segments):
            k1 = (k + 1) % segments
            a, b = ring * segments + k, ring * segments + k1
            c, d = nxt * segments + k, nxt * segments + k1
            f += [[a, b, c], [b, d, c]]
    v, f = np.array(v), np.array(f, dtype=np.int32)
    # Orient outwards: a positive enclosed volume.
    vol = np.einsum("ij,ij->i", v[f[:, 0]], np.cross(v[f[:, 1]], v[f[:, 2]])).sum()
    if vol < 0:
        f = f[:, [0, 2, 1]]
    return v, f


def stiff_cloth_on_sphere(free=False, n=30, side=0.8, youngs_modulus=1e8, radius=0.25, gap=0.02, offset=0.0):
    """A cloth of n x n vertices and `side` m with the given youngs_modulus, `gap` above a
    sphere of `radius` (fixed, or free and resting on the floor), its centre `offset` m off
    the sphere's axis along x. Returns the solver (not initialised)."""
    s = fresh_solver()
    sv, sf = sphere_mesh(radius)
    centre_y = radius + 0.002 if free else 0.5
    v, t = grid(n, side / (n - 1))
    v = v + np.array([-0.5 * side + offset, centre_y + radius + gap, -0.5 * side])
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth(youngs_modulus=youngs_modulus)
    s.register_world_data(w)
    b = s.create_world_data_from_array("sphere", sv, sf)
    b.set_physics_material_rigid()
    b.set_translation(0.0, centre_y, 0.0)
    if not free:
        b.add_fixed_point_by_method("All")
    s.register_world_data(b)
    return s


TURN_RADIUS, TURN_Y = 0.25, 0.5


def cloth_on_turning_sphere(rate=2.0, n=20, side=0.5, gap=0.005):
    """A default cloth of n x n vertices dropped `gap` onto a pinned sphere that turns about
    the vertical at `rate` rad/s from the first frame. Returns (solver, animate(frame));
    animate sets the sphere's target for the frame about to run."""
    s = fresh_solver()
    sv, sf = sphere_mesh(TURN_RADIUS)
    v, t = grid(n, side / (n - 1))
    v = v + np.array([-0.5 * side, TURN_Y + TURN_RADIUS + gap, -0.5 * side])
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth()
    s.register_world_data(w)
    b = s.create_world_data_from_array("sphere", sv, sf)
    b.set_physics_material_rigid()
    b.set_translation(0.0, TURN_Y, 0.0)
    b.add_fixed_point_by_method("All")
    sid = s.register_world_data(b)

    def animate(frame):
        dt = s.get_config().implicit_dt
        s.update_per_body_animation(sid, np.array([0.0, TURN_Y, 0.0], np.float32),
                                    np.array([0.0, rate * (frame + 1) * dt, 0.0], np.float32))

    return s, animate


FUNNEL_Y = 0.4


def cloth_through_funnel(opening=0.02, speed=0.3, n=20, side=0.3):
    """A default cloth of n x n vertices lying 2 cm above a fixed funnel whose opening has
    radius `opening` (0.02: 4 cm across) at y = FUNNEL_Y, its centre vertex pinned and
    pulled straight down through the opening at `speed` m/s. Returns (solver, animate)."""
    s = fresh_solver()
    height, top = 0.15, 0.2
    fv, ff = funnel_mesh(top, opening, height, 0.01)
    v, t = grid(n | 1, side / ((n | 1) - 1))
    n = n | 1  # an odd count: a vertex at the centre
    v = v + np.array([-0.5 * side, FUNNEL_Y + height + 0.02, -0.5 * side])
    centre = (n // 2) * n + n // 2
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth()
    w.add_fixed_point_by_indices(np.array([centre], dtype=np.int32))
    cid = s.register_world_data(w)
    b = s.create_world_data_from_array("funnel", fv, ff)
    b.set_physics_material_rigid()
    b.set_translation(0.0, FUNNEL_Y, 0.0)
    b.add_fixed_point_by_method("All")
    s.register_world_data(b)
    start = v[centre].copy()

    def animate(frame):
        dt = s.get_config().implicit_dt
        target = start - np.array([0.0, speed * (frame + 1) * dt, 0.0])
        s.update_per_vertex_animation(cid, int(centre), target.astype(np.float32))

    return s, animate
