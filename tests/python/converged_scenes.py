# Scenes of the converged-frame tests and of bench/converged_frames.py: a cloth sliding
# down a fixed slab (and its floor control), a cube dropped onto a pinned cloth, a twisted
# cloth, a pile of cloths and a large cloth on a box.
import gc
import json
import math
import os

import numpy as np

import tolv_py
from helpers import RESOURCES, grid

BOX_OBJ = os.path.join(RESOURCES, "InputMesh", "box.obj")
DEMO = os.path.join(RESOURCES, "Scenes", "demo_cloth_and_box.json")
G = 9.8


def fresh_solver():
    gc.collect()
    s = tolv_py.NewtonSolver()
    s.init_device()
    return s


def write_obj(path, v, t):
    with open(path, "w") as f:
        for x, y, z in v:
            f.write(f"v {x!r} {y!r} {z!r}\n")
        for a, b, c in t + 1:
            f.write(f"f {a} {b} {c}\n")


CLOTH_MATERIAL = {"type": "Cloth", "density": 200, "thickness": 0.001, "youngs_modulus": 1e5,
                  "poisson_ratio": 0.3, "area_bending_stiffness": 0.05, "d_hat": 0.002,
                  "contact_offset": 0.002}


# ---- The slab slide ---------------------------------------------------------------------
# A 20 x 20 cloth of 0.3 m lies on a fixed slab (the unit box scaled to 1.0 x 0.02 x 0.6,
# turned SLAB_ANGLE about z) near its upper end, parallel to its top, and slides down it;
# the slab's lower edge stands SLAB_EDGE_HEIGHT above the floor. On the floor control the
# same cloth lies on the floor and gravity is tilted by the same angle.
SLAB_ANGLE = math.radians(25.0)
SLAB_HALF = (0.5, 0.01, 0.3)
SLAB_CENTRE = (0.0, 0.5, 0.0)
CLOTH_N, CLOTH_SIDE = 20, 0.3
CLOTH_START_ALONG = 0.3  # cloth centre along the slab's +x axis from its centre
GAP = 0.003  # cloth above the slab top, inside the barrier band of its pair (thickness 2 mm, band 2 mm)


def slope_axes():
    """Down-slope unit vector and the top-face normal of the slab."""
    c, s = math.cos(SLAB_ANGLE), math.sin(SLAB_ANGLE)
    return np.array([-c, -s, 0.0]), np.array([-s, c, 0.0])


def slab_scene(tmp, mu, on_floor=False):
    """(solver, cloth id) of the slab slide (on_floor: the floor control)."""
    n, side = CLOTH_N, CLOTH_SIDE
    v, t = grid(n, side / (n - 1))
    v = v - np.array([0.5 * side, 0.0, 0.5 * side])  # centred, in the x-z plane
    cloth_obj = os.path.join(tmp, "slab_cloth.obj")
    shells = []
    if on_floor:
        write_obj(cloth_obj, v + np.array([0.0, 0.0012, 0.0]), t)
    else:
        c, s = math.cos(SLAB_ANGLE), math.sin(SLAB_ANGLE)
        rot = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
        local = v + np.array([CLOTH_START_ALONG, SLAB_HALF[1] + GAP, 0.0])
        write_obj(cloth_obj, local @ rot.T + np.asarray(SLAB_CENTRE), t)
        shells.append({"absolute_path": BOX_OBJ, "model_name": "slab", "material_type": "Rigid",
                       "translation": list(SLAB_CENTRE), "rotation": [0.0, 0.0, SLAB_ANGLE],
                       "scale": [2 * h for h in SLAB_HALF], "fixed_points": [{"method": "All"}],
                       "material": {"type": "Rigid", "density": 500, "d_hat": 0.002, "contact_offset": 0.002,
                                    "friction_mu": mu}})
    shells.insert(0, {"absolute_path": cloth_obj, "model_name": "cloth", "material_type": "Cloth",
                      "material": dict(CLOTH_MATERIAL, friction_mu=mu)})
    path = os.path.join(tmp, "slab.json")
    with open(path, "w") as f:
        json.dump({"shells": shells}, f)
    s = fresh_solver()
    s.load_scene_from_json(path)
    return s


def damped_coulomb_distance(frames, h, c, sin_t, cos_t, mu):
    """Distance slid in `frames` frames by the damped Coulomb recurrence from rest."""
    v, d = 0.0, 0.0
    for _ in range(frames):
        u = max(0.0, v + h * G * (sin_t - mu * cos_t))
        d += h * u
        v = u * math.exp(-c * h)
    return d


# ---- The impact ----------------------------------------------------------------------------
IMPACT_CLOTH_N, IMPACT_CLOTH_SIDE, IMPACT_CLOTH_Y, CUBE = 30, 0.5, 1.0, 0.1


def impact_scene(drop_height):
    """A 0.1 m rigid cube whose bottom starts drop_height above a 30 x 30 cloth of 0.5 m at
    y = 1 pinned at its four corners; no damping."""
    from test_contact_scenes import BOX_FACES, box_vertices

    s = fresh_solver()
    n, side = IMPACT_CLOTH_N, IMPACT_CLOTH_SIDE
    v, t = grid(n, side / (n - 1))
    v = v + np.array([-0.5 * side, IMPACT_CLOTH_Y, -0.5 * side])
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth(youngs_modulus=1e5, d_hat=0.002, contact_offset=0.002)
    w.add_fixed_point_by_indices(np.array([0, n - 1, n * (n - 1), n * n - 1], dtype=np.int32))
    s.register_world_data(w)
    b = s.create_world_data_from_array("cube", box_vertices((0.5 * CUBE,) * 3), BOX_FACES)
    b.set_physics_material_rigid(density=500.0, d_hat=0.002, contact_offset=0.002)
    b.set_translation(0.0, IMPACT_CLOTH_Y + drop_height + 0.5 * CUBE, 0.0)
    s.register_world_data(b)
    return s


def impact_frames(drop_height, h):
    """Frames to the landing plus 0.35 s."""
    return int((math.sqrt(2 * drop_height / G) + 0.35) / h)


# ---- Other scenes --------------------------------------------------------------------------


def add_crossed_cloths(s):
    """Two 20 x 20 cloths of 0.4 m (the default cloth material) at right angles passing
    through each other from border to border, 0.5 m above the floor, registered with s;
    returns the flat one's id."""
    v, t = grid(20, 0.4 / 19)
    ids = []
    for name, verts in (("flat", v + np.array([-0.2, 0.5, -0.2])),
                        ("upright", v[:, [0, 2, 1]] + np.array([-0.2, 0.5 - 0.2 + 0.0007, 0.0103]))):
        w = s.create_world_data_from_array(name, verts, t)
        w.set_physics_material_cloth()
        ids.append(s.register_world_data(w))
    return ids[0]


def crossed_scene():
    """A fresh solver with the crossed cloths registered, not initialised."""
    s = fresh_solver()
    add_crossed_cloths(s)
    return s


def twist_scene():
    s = fresh_solver()
    n, spacing, height = 20, 0.015, 0.5
    side = (n - 1) * spacing
    v, t = grid(n, spacing)
    v = v + np.array([-0.5 * side, height, 0.0])
    w = s.create_world_data_from_array("twisted", v, t)
    w.set_physics_material_cloth()
    turned = np.arange(n * (n - 1), n * n, dtype=np.int32)
    w.add_fixed_point_by_indices(np.concatenate([np.arange(n, dtype=np.int32), turned]), stiffness=1e6)
    rid = s.register_world_data(w)

    def animate(frame, frames=120):
        angle = 2.0 * math.pi * (frame + 1) / frames
        for k in turned:
            x, y, z = v[k]
            s.update_per_vertex_animation(rid, int(k), np.array(
                [x * math.cos(angle), height + x * math.sin(angle), z], dtype=np.float32))

    return s, animate


def pile_scene():
    """Four 20 x 20 cloths of 0.3 m, 1 cm apart, each turned a little, dropped on the floor."""
    s = fresh_solver()
    n, side = 20, 0.3
    v, t = grid(n, side / (n - 1))
    v = v - np.array([0.5 * side, 0.0, 0.5 * side])
    for k in range(4):
        a = 0.3 * k
        rot = np.array([[math.cos(a), 0.0, -math.sin(a)], [0.0, 1.0, 0.0], [math.sin(a), 0.0, math.cos(a)]])
        w = s.create_world_data_from_array(f"cloth_{k}", v @ rot.T + np.array([0.02 * k, 0.05 + 0.01 * k, 0.0]), t)
        w.set_physics_material_cloth(youngs_modulus=1e5, d_hat=0.002, contact_offset=0.002)
        s.register_world_data(w)
    return s


def cloth_on_box_scene(n=96):
    """A 1 m cloth of n x n vertices dropped from 2 cm onto a 0.4 m rigid box on the floor."""
    from test_contact_scenes import BOX_FACES, box_vertices

    s = fresh_solver()
    v, t = grid(n, 1.0 / (n - 1))
    v = v + np.array([-0.5, 0.4 + 0.003 + 0.02, -0.5])
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth(youngs_modulus=1e5, d_hat=0.002, contact_offset=0.002)
    s.register_world_data(w)
    b = s.create_world_data_from_array("box", box_vertices((0.2,) * 3), BOX_FACES)
    b.set_physics_material_rigid(density=500.0, d_hat=0.002, contact_offset=0.002)
    b.set_translation(0.0, 0.2 + 0.0015, 0.0)
    s.register_world_data(b)
    return s


def centroid(s, k):
    return np.asarray(s.get_sim_result()[0][k], dtype=np.float64).mean(axis=0)
