# A rigid cube set sliding on a flat surface, the floor or a pinned cloth, comes to rest at
# the Coulomb deceleration mu g (mu 0.5, the default of every material) on both step
# paths. Friction is what decides the step here: from the inertial prediction the
# friction's optimum lies behind, so the step that decelerates the cube raises every
# other energy term, and only a line-search energy that holds the friction (the floor's
# and the contact pairs') accepts it whole.
#
# Settings as a user gets them; the test tilts gravity for a few frames to set the cube
# sliding (that push is what starts the slide), then sets it upright again.
import math

import numpy as np
import pytest

import tolv_py
from helpers import default_solver, grid
from test_untangling_scenes import BOX_FACES, box_vertices

G, MU = 9.8, 0.5
SETTLE, PUSH, SLIDE = 10, 8, 12  # frames


def sliding_cube(surface):
    """A free 8 cm rigid cube resting on the floor or on a fully pinned 9 x 9 cloth 0.2 m up."""
    s = default_solver()
    top = 0.0
    if surface == "cloth":
        v, t = grid(9, 0.05)
        w = s.create_world_data_from_array("cloth", v + np.array([-0.2, 0.2, -0.2]), t)
        w.set_physics_material_cloth(youngs_modulus=1e5)
        w.add_fixed_point_by_indices(np.arange(len(v), dtype=np.int32), stiffness=1e6)
        s.register_world_data(w)
        top = 0.2
    w = s.create_world_data_from_array("box", box_vertices(0.04), BOX_FACES)
    w.set_physics_material_rigid(density=500.0)
    w.set_translation(-0.15, top + 0.043, 0.0)
    cube = s.register_world_data(w)
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False  # quiet logs; no effect on the step
    s.init_solver()
    return s, cube


@pytest.mark.parametrize("path", ["gpu", "cpu"])
@pytest.mark.parametrize("surface", ["floor", "cloth"])
def test_sliding_cube_stops_at_the_coulomb_deceleration(surface, path, capfd):
    s, cube = sliding_cube(surface)
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    c = s.get_config()
    centre = lambda: np.asarray(s.get_object_sim_result_by_registration_id(cube)[0], dtype=np.float64).mean(axis=0)
    for _ in range(SETTLE):
        step()
    theta = math.atan(1.5)
    c.gravity = tolv_py.Float3(G * math.sin(theta), -G * math.cos(theta), 0.0)
    x = [centre()]
    for _ in range(PUSH):
        step()
        x.append(centre())
    capfd.readouterr()
    c.gravity = tolv_py.Float3(0.0, -G, 0.0)
    for _ in range(SLIDE):
        step()
        x.append(centre())
    text = "".join(capfd.readouterr())
    x = np.array(x)
    h = c.implicit_dt
    decay = math.exp(-c.damping_rate * h)
    u = np.diff(x[:, 0]) / h  # each frame's move over h
    assert u[PUSH - 1] > 0.5, u
    # The damped Coulomb recurrence u_{k+1} = u_k exp(-c h) - h mu g, frame by frame while
    # the cube is well under way (the first frame after the push is a transition).
    for k in range(PUSH, len(u) - 1):
        if u[k + 1] < 0.1:
            break
        a = (u[k + 1] - u[k] * decay) / h
        assert a == pytest.approx(-MU * G, rel=0.1), f"frame {k + 1}: deceleration {a}, speeds {np.round(u, 3)}"
    # At rest on the surface before the end.
    assert abs(u[-1]) < 1e-3 and abs(u[-2]) < 1e-3, u
    assert abs(x[-1, 1] - x[0, 1]) < 2e-4
    assert "Line search found no energy decrease" not in text
