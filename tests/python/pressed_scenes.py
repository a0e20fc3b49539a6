# Scenes of tests/python/test_pressed_scenes.py and bench/pressed_scenes.py: a cloth pressed
# by rigid bodies, library defaults.
#   squeeze family: two rigid 0.2 m boxes pinned "All", the upper one offset in x (and turned
#     about y when skewed), a 30 x 30 cloth of 0.5 m laid 3 mm over the lower one (shifted in x
#     and z when off centre); the pin targets move toward each other at 0.1 m/s until the
#     target boxes overlap by 1 cm, then stay there.
#   jaws: two small boxes pinned "All" on either side of a hanging cloth (a 20 x 20 cloth of
#     0.3 m hung by its top row), closing on it at 0.1 m/s until their targets overlap by 5 mm,
#     then lifting at 0.1 m/s.
#   heavy: a free rigid box of 0.2 m and density 1e4 dropped 2 cm onto a 30 x 30 cloth of 0.5 m
#     laid 3 mm over a fixed (pinned) 0.2 m box.
import gc

import numpy as np

import tolv_py
from helpers import grid
from test_contact_scenes import BOX_FACES, box_vertices

BOX = 0.2
SPEED = 0.1  # m/s, each moving target
LOWER_Y = 0.002 + BOX / 2  # lower box centre, 2 mm above the floor
CLOTH_Y = LOWER_Y + BOX / 2 + 0.003  # the cloth, 3 mm over the lower box
UPPER_GAP = 0.02  # the upper box's bottom above the cloth at the start
OVERLAP = 0.01  # the target boxes' overlap when held

# name: (upper box x offset in m, upper box turn about y in rad, cloth (x, z) offset in m)
SQUEEZES = {
    "aligned": (0.0, 0.0, (0.0, 0.0)),
    "apart1": (0.01, 0.0, (0.0, 0.0)),
    "apart3": (0.03, 0.0, (0.0, 0.0)),
    "apart5": (0.05, 0.0, (0.0, 0.0)),
    "skewed": (0.03, 0.35, (0.0, 0.0)),
    "off_centre": (0.03, 0.0, (0.12, 0.07)),
}


def solver():
    # Scene parameters are shared by every live solver: with none alive, a new one starts
    # from the defaults.
    gc.collect()
    s = tolv_py.NewtonSolver()
    s.init_device()
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False  # output only
    return s


def cloth(s, n, side, origin, vertical=False):
    v, t = grid(n, side / (n - 1))
    if vertical:  # the grid's z becomes -y: a sheet in the xy plane hanging down from origin
        v = np.stack([v[:, 0], -v[:, 2], np.zeros(len(v))], axis=1)
    w = s.create_world_data_from_array("cloth", v + np.asarray(origin, np.float64), t)
    w.set_physics_material_cloth()
    return w


def box(s, name, half, centre, turn=0.0, pinned=True, density=None):
    b = s.create_world_data_from_array(name, box_vertices(half), BOX_FACES)
    if density is None:
        b.set_physics_material_rigid()
    else:
        b.set_physics_material_rigid(density=density)
    b.set_translation(*centre)
    if turn:
        b.set_rotation(0.0, turn, 0.0)
    if pinned:
        b.add_fixed_point_by_method("All")
    return b


def squeeze_travel(gap=UPPER_GAP):
    """Each target's way in: from the start until the target boxes overlap by OVERLAP."""
    return (gap + 0.003 + OVERLAP) / 2


def squeeze_held_from(dt, gap=UPPER_GAP):
    """First frame whose targets are held (the frame after the way in)."""
    return int(np.ceil(squeeze_travel(gap) / SPEED / dt - 1e-9)) + 1


def squeeze(name, gap=UPPER_GAP):
    """(solver, drive) of a squeeze of the family, the upper box's bottom `gap` above the
    cloth at the start; drive(frame) sets the frame's targets."""
    dx, turn, (cx, cz) = SQUEEZES[name]
    s = solver()
    side = 0.5
    s.register_world_data(cloth(s, 30, side, (cx - side / 2, CLOTH_Y, cz - side / 2)))
    upper_y0 = CLOTH_Y + gap + BOX / 2
    bodies = [s.register_world_data(box(s, "lower", (BOX / 2,) * 3, (0.0, LOWER_Y, 0.0))),
              s.register_world_data(box(s, "upper", (BOX / 2,) * 3, (dx, upper_y0, 0.0), turn))]
    s.init_solver()
    dt = s.get_config().implicit_dt

    def drive(frame):
        d = min(SPEED * frame * dt, squeeze_travel(gap))
        for body, (x, y, r) in zip(bodies, ((0.0, LOWER_Y + d, 0.0), (dx, upper_y0 - d, turn))):
            s.update_per_body_animation(body, np.array([x, y, 0.0], np.float32), np.array([0.0, r, 0.0], np.float32))

    return s, drive


JAW = 0.02  # half size of a jaw
JAW_N, JAW_SIDE = 20, 0.3
JAW_TOP = 0.6  # the hanging cloth's top row
JAW_Y = JAW_TOP - JAW_SIDE + 0.04  # the jaws' centres, 4 cm above the cloth's lower edge
JAW_GAP = 0.015  # each jaw's face from the cloth at the start
JAW_OVERLAP = 0.005
JAW_LIFT_FRAMES = 10


def jaws_close_frames(dt):
    """Frames in which the jaws close; they lift from the next one."""
    return int(np.ceil((JAW_GAP + JAW_OVERLAP / 2) / SPEED / dt - 1e-9))


def jaws():
    """(solver, drive): the jaws close on the hanging cloth, then lift it."""
    s = solver()
    w = cloth(s, JAW_N, JAW_SIDE, (-JAW_SIDE / 2, JAW_TOP, 0.0), vertical=True)
    w.add_fixed_point_by_indices(np.arange(JAW_N, dtype=np.int32))  # the top row
    s.register_world_data(w)
    z0 = JAW + JAW_GAP
    bodies = [s.register_world_data(box(s, name, (JAW,) * 3, (0.0, JAW_Y, sign * z0)))
              for name, sign in (("front jaw", 1.0), ("back jaw", -1.0))]
    s.init_solver()
    dt = s.get_config().implicit_dt
    closing = jaws_close_frames(dt)

    def drive(frame):
        shut = min(SPEED * frame * dt, JAW_GAP + JAW_OVERLAP / 2)
        lift = SPEED * max(0, frame - closing) * dt
        for body, sign in zip(bodies, (1.0, -1.0)):
            s.update_per_body_animation(body, np.array([0.0, JAW_Y + lift, sign * (z0 - shut)], np.float32),
                                        np.zeros(3, np.float32))

    return s, drive


def heavy():
    """(solver, drive): the heavy box dropped onto the cloth over the fixed box."""
    s = solver()
    side = 0.5
    s.register_world_data(cloth(s, 30, side, (-side / 2, CLOTH_Y, -side / 2)))
    s.register_world_data(box(s, "fixed", (BOX / 2,) * 3, (0.0, LOWER_Y, 0.0)))
    s.register_world_data(box(s, "heavy", (BOX / 2,) * 3, (0.0, CLOTH_Y + 0.02 + BOX / 2, 0.0), pinned=False,
                              density=1e4))
    s.init_solver()
    return s, lambda frame: None


def build(name):
    if name in SQUEEZES:
        return squeeze(name)
    return {"jaws": jaws, "heavy": heavy}[name]()
