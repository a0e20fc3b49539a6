# A rigid 0.1 m cube (1 kg) thrown along +x at a free body, for the struck-body tests and
# bench/struck_bodies.py. Targets:
#   "box":    a free 0.2 m box (8 kg) resting on the floor;
#   "column": the middle one of three 0.2 m boxes stacked on the floor;
#   "cube":   an equal free 0.1 m cube, in zero gravity far above the floor.
# The cube starts GAP in front of the target's face, at the height of the struck body's
# centre, shifted along z by `offset` (0: square on); it is given its speed through a saved
# state's "o Velocity" row, the library's way. Everything else is what a user gets.
import numpy as np

import tolv_py

import intersection_checker as ic
from helpers import default_solver, parse_state_file, set_velocities
from test_contact_scenes import BOX_FACES, box_vertices

GAP = 0.05
CUBE_HALF = 0.05
BOX_HALF = 0.1
# Above the floor band, so every body starts free.
LIFT = 0.002
TARGETS = ("box", "column", "cube")


def target_centres(target):
    """Centres of the target bodies and the index of the one struck."""
    if target == "box":
        return [(0.0, BOX_HALF + LIFT, 0.0)], 0
    if target == "column":
        return [(0.0, (2 * k + 1) * (BOX_HALF + LIFT), 0.0) for k in range(3)], 1
    return [(0.0, 1.0, 0.0)], 0


def struck_scene(target, speed, offset, tmp_path):
    """The solver (initialised, the cube moving) and the scene's layout: body half sizes in
    registration order (the cube first) and the index of the struck body."""
    s = default_solver()
    if target == "cube":
        # Zero gravity is the setting under test here: the struck pair is isolated, so its
        # momentum alone decides the outcome (no floor, no weight).
        s.get_config().gravity = tolv_py.Float3(0.0, 0.0, 0.0)
    centres, struck = target_centres(target)
    half = CUBE_HALF if target == "cube" else BOX_HALF
    halves = [CUBE_HALF] + [half] * len(centres)
    y = centres[struck][1]
    cube = s.create_world_data_from_array("cube", box_vertices((CUBE_HALF,) * 3), BOX_FACES)
    cube.set_physics_material_rigid()
    cube.set_translation(-(half + GAP + CUBE_HALF), y, offset)
    s.register_world_data(cube)
    for k, c in enumerate(centres):
        b = s.create_world_data_from_array(f"{target}{k}", box_vertices((half,) * 3), BOX_FACES)
        b.set_physics_material_rigid()
        b.set_translation(*c)
        s.register_world_data(b)
    s.init_solver()
    state = tmp_path / "state.txt"
    s.save_current_state(str(state))
    _, q_v = parse_state_file(state)
    q_v[0] = (speed, 0.0, 0.0)  # the cube's translation row
    set_velocities(s, q_v, state)
    return s, halves, struck + 1


def centres_and_velocities(s, tmp_path):
    """Per body: the translation row and its velocity (state file rows, 4 per body)."""
    path = tmp_path / "rows.txt"
    s.save_current_state(str(path))
    q, q_v = parse_state_file(path)
    return q[0::4], q_v[0::4]


def straight_motion_crossings(before, after, faces, samples=(0.25, 0.5, 0.75)):
    """Edge-triangle crossings of the scene at a few points of the straight motion from one
    committed frame to the next (both ends included), by the independent checker."""
    found = []
    for t in (0.0, *samples, 1.0):
        x = [(1.0 - t) * np.asarray(a, np.float64) + t * np.asarray(b, np.float64) for a, b in zip(before, after)]
        crossing = ic.edge_triangle_crossings(*ic.concatenate(x, faces))
        if len(crossing):
            found.append((t, len(crossing)))
    return found
