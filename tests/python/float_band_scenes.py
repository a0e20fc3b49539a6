# Scenes of tests/python/test_float_band_scenes.py and bench/float_band_scenes.py: contact pairs
# that come as close as single-precision rounding allows.
#   throw80, throw40: a rigid 0.1 m cube thrown at 80 (40) m/s into a 30 x 30 cloth of 0.5 m
#     hung by its top row (the scene of test_thrown_body_contact.py), damping_rate 0.
#   squeeze: two rigid 0.2 m boxes pinned "All", one above the other with their faces in the
#     same planes, a 30 x 30 cloth of 0.5 m laid 3 mm over the lower one, the upper one 2 cm
#     above the cloth; their pin targets
#     move toward each other at 0.1 m/s until the target boxes overlap by 1 cm, are held, then
#     move back apart at 0.1 m/s.
import pathlib

import numpy as np

from helpers import grid
from test_contact_scenes import BOX_FACES, box_vertices
from test_prp_hooked_cube import push_cube
from test_thrown_body_contact import N, hanging_cloth_and_cube

SQUEEZE_N, SQUEEZE_SIDE, BOX = 30, 0.5, 0.2
LOWER_Y = 0.002 + BOX / 2  # lower box centre, 2 mm above the floor
CLOTH_Y = LOWER_Y + BOX / 2 + 0.003  # the cloth, 3 mm over the lower box
UPPER_Y0 = CLOTH_Y + 0.02 + BOX / 2  # the upper box's bottom 2 cm above the cloth
SPEED = 0.1  # m/s, each target
OVERLAP = 0.01  # the target boxes' overlap when held
HOLD_FRAMES = 12  # frames the targets stay where they overlap by OVERLAP


def squeeze_targets(frame, dt):
    """(lower y, upper y) of the pin targets after `frame` frames: toward each other until the
    target boxes overlap by OVERLAP, held for HOLD_FRAMES frames, then back apart."""
    travel = (UPPER_Y0 - LOWER_Y - BOX + OVERLAP) / 2  # each target's way in
    t_in = travel / SPEED
    t_hold = t_in + HOLD_FRAMES * dt
    t = frame * dt
    d = SPEED * t if t <= t_in else travel if t <= t_hold else max(0.0, travel - SPEED * (t - t_hold))
    return LOWER_Y + d, UPPER_Y0 - d


def squeeze_phase(frame, dt):
    """'in', 'held' or 'apart' for the frame's targets."""
    travel = (UPPER_Y0 - LOWER_Y - BOX + OVERLAP) / 2
    t = frame * dt
    if t < travel / SPEED - 1e-9:
        return "in"
    return "held" if t <= travel / SPEED + HOLD_FRAMES * dt + 1e-9 else "apart"


def squeeze_solver(solver):
    """(solver, drive): drive(frame) sets the pin targets for that frame."""
    s = solver()
    v, t = grid(SQUEEZE_N, SQUEEZE_SIDE / (SQUEEZE_N - 1))
    w = s.create_world_data_from_array("cloth", v + np.array([-SQUEEZE_SIDE / 2, CLOTH_Y, -SQUEEZE_SIDE / 2]), t)
    w.set_physics_material_cloth()
    s.register_world_data(w)
    boxes = []
    for name, y in (("lower", LOWER_Y), ("upper", UPPER_Y0)):
        b = s.create_world_data_from_array(name, box_vertices((BOX / 2,) * 3), BOX_FACES)
        b.set_physics_material_rigid()
        b.set_translation(0.0, y, 0.0)
        b.add_fixed_point_by_method("All")
        boxes.append(s.register_world_data(b))
    s.init_solver()
    dt = s.get_config().implicit_dt

    def drive(frame):
        for body, y in zip(boxes, squeeze_targets(frame, dt)):
            s.update_per_body_animation(body, np.array([0.0, y, 0.0], np.float32), np.zeros(3, np.float32))

    return s, drive


def build(scene, folder):
    """(solver, drive) of a scene by name; drive(frame) is called before each frame's step."""
    if scene == "squeeze":
        from test_contact_defaults import solver

        return squeeze_solver(solver)
    speed = {"throw80": 80.0, "throw40": 40.0}[scene]
    s = hanging_cloth_and_cube()
    s.get_config().print_pcg_info = s.get_config().print_collision_info = False  # output only
    push_cube(s, speed, pathlib.Path(folder), cloth_vertices=N * N)
    return s, lambda frame: None


def in_contact(scene, vertices):
    """Whether the bodies are at the cloth: the cube's front within 1 cm of the cloth's
    farthest-back vertex, or the upper box's bottom within 1 cm of the cloth's top."""
    cloth = np.asarray(vertices[0], np.float64)
    if scene == "squeeze":
        return np.asarray(vertices[2], np.float64)[:, 1].min() < cloth[:, 1].max() + 0.01
    return np.asarray(vertices[1], np.float64)[:, 2].max() > cloth[:, 2].min() - 0.01


def body_summary(scene, s):
    vertices = s.get_sim_result()[0]
    if scene == "squeeze":
        lower, upper = (np.asarray(v, np.float64)[:, 1].mean() for v in vertices[1:3])
        return f"box centres y {lower:.5f} {upper:.5f}"
    return f"cube lowest z {np.asarray(vertices[1], np.float64)[:, 2].min():.3f}"
