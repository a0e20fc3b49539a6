# Scenes of the settling tests and of bench/settle_scenes.py: a cloth dropped onto a rigid
# sphere resting on the floor.
import os

import numpy as np

from converged_scenes import fresh_solver
from helpers import RESOURCES, grid

SPHERE_OBJ = os.path.join(RESOURCES, "InputMesh", "sphere.obj")  # radius 0.5


def sphere_mesh(radius):
    v, f = [], []
    with open(SPHERE_OBJ) as src:
        for line in src:
            if line.startswith("v "):
                v.append([float(x) for x in line.split()[1:4]])
            elif line.startswith("f "):
                f.append([int(x.split("/")[0]) - 1 for x in line.split()[1:4]])
    return np.array(v) * (radius / 0.5), np.array(f, dtype=np.int32)


def sphere_scene(youngs_modulus, n=40, side=0.8, radius=0.2, drop=0.02, spin=0.0):
    """(solver, cloth id, sphere id, animate): an n x n cloth of `side` m and the given
    `youngs_modulus` (the rest of the default cloth material), `drop` m above a rigid sphere of
    `radius` resting on the floor. With spin 0 the sphere is free; otherwise it is pinned and
    turned about the vertical axis at `spin` rad/s through its animation targets."""
    s = fresh_solver()
    v, t = grid(n, side / (n - 1))
    v = v + np.array([-0.5 * side, 2.0 * radius + 0.005 + drop, -0.5 * side])
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth(youngs_modulus=youngs_modulus)
    cloth = s.register_world_data(w)
    sv, sf = sphere_mesh(radius)
    b = s.create_world_data_from_array("sphere", sv, sf)
    b.set_physics_material_rigid()
    b.set_translation(0.0, radius + 0.002, 0.0)
    if spin:
        b.add_fixed_point_by_method("All")
    sphere = s.register_world_data(b)
    animate = None
    if spin:
        dt = s.get_config().implicit_dt

        def animate(frame):
            s.update_per_body_animation(sphere, np.array([0.0, radius + 0.002, 0.0], dtype=np.float32),
                                        np.array([0.0, spin * dt * (frame + 1), 0.0], dtype=np.float32))

    return s, cloth, sphere, animate
