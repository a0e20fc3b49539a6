# A rigid 0.2 m cube pinned as a whole, 2 mm above the floor, under a 30 x 30 cloth of 0.5 m
# dropped onto it from 3 cm; from 0.5 s the cube's pin target moves along +x at 0.25 m/s
# (the speed ramped up over 0.2 s by a cosine). Settings a user gets otherwise. The cube's
# leading top edge pushes into the cloth draped over it; without the mends its edge ended
# through a cloth edge after 6 mm of travel (frame 39 on both paths, every run). Every
# committed frame is checked by the independent intersection checker (double precision).
import math

import numpy as np
import pytest

import intersection_checker as ic
from helpers import grid
from test_contact_defaults import solver
from stiff_scenes import TURN_RADIUS, TURN_Y, cloth_on_turning_sphere
from test_contact_scenes import BOX_FACES, box_vertices

N, SIDE, CUBE = 30, 0.5, 0.2
START, RAMP, SPEED = 0.5, 0.2, 0.25
FRAMES = 44  # the crossing frame was 39


def target_x(t):
    u = t - START
    if u <= 0:
        return 0.0
    if u < RAMP:
        return SPEED / 2 * (u - RAMP / math.pi * math.sin(math.pi * u / RAMP))
    return SPEED / 2 * RAMP + SPEED * (u - RAMP)


@pytest.mark.parametrize("path", ["gpu", "cpu"])
def test_driven_cube_never_pushes_through_a_draped_cloth(path):
    s = solver()
    v, t = grid(N, SIDE / (N - 1))
    w = s.create_world_data_from_array("cloth", v + np.array([-SIDE / 2, 0.002 + CUBE + 0.03, -SIDE / 2]), t)
    w.set_physics_material_cloth()
    s.register_world_data(w)
    b = s.create_world_data_from_array("cube", box_vertices((CUBE / 2,) * 3), BOX_FACES)
    b.set_physics_material_rigid()
    y0 = 0.002 + CUBE / 2
    b.set_translation(0.0, y0, 0.0)
    b.add_fixed_point_by_method("All")
    cube = s.register_world_data(b)
    s.init_solver()
    dt = s.get_config().implicit_dt
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    for frame in range(1, FRAMES + 1):
        s.update_per_body_animation(cube, np.array([target_x(frame * dt), y0, 0.0], np.float32),
                                    np.zeros(3, np.float32))
        step()
        vertices, faces = s.get_sim_result()
        crossing = ic.edge_triangle_crossings(*ic.concatenate(vertices, faces))
        assert len(crossing) == 0, (frame, crossing[:4])
    # The cube moved with its target at first (the crossing came after 6 mm).
    assert np.asarray(vertices[1])[:, 0].mean() > 0.006


# A rigid 0.2 m cube pinned as a whole and driven at 0.5 m/s along +z into a hanging cloth
# (20 x 20, 1 m, pinned along its top row), its face 1 cm from the cloth at the start;
# settings a user gets otherwise. The cube pushes the cloth ahead of it. Without the mend
# the loose linear solves left the cloth rows beside the stiff pin unsolved, their
# directions ran into the cube, and from the first frame of contact every frame ended at
# the Newton cap with the cube held at the cloth.
@pytest.mark.parametrize("path", ["gpu", "cpu"])
def test_driven_cube_pushes_a_hanging_cloth_ahead_and_frames_converge(path):
    from helpers import add_hanging_cloth

    s = solver()
    add_hanging_cloth(s, 20, 1.0)
    b = s.create_world_data_from_array("cube", box_vertices((CUBE / 2,) * 3), BOX_FACES)
    b.set_physics_material_rigid()
    z0 = -CUBE / 2 - 0.01
    b.set_translation(0.0, 1.0, z0)
    b.add_fixed_point_by_method("All")
    cube = s.register_world_data(b)
    s.init_solver()
    dt = s.get_config().implicit_dt
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    capped = []
    for frame in range(1, 16):
        target = z0 + 0.5 * frame * dt
        s.update_per_body_animation(cube, np.array([0.0, 1.0, target], np.float32), np.zeros(3, np.float32))
        step()
        if not s.get_prp_debug_info().bool_stats["newton_frame_converged"]:
            capped.append(frame)
        vertices, faces = s.get_sim_result()
        crossing = ic.edge_triangle_crossings(*ic.concatenate(vertices, faces))
        assert len(crossing) == 0, (frame, crossing[:4])
    assert capped == []
    # The cube follows its target: the cloth moved ahead of it.
    assert abs(np.asarray(vertices[1], np.float64)[:, 2].mean() - target) < 0.002
    assert np.asarray(vertices[0], np.float64)[:, 2].max() > 0.05


# A default 12 x 12 cloth of 0.5 m dropped 5 mm onto a pinned 0.25 m sphere that turns about
# the vertical at 1 or 3 rad/s from the first frame (tests/python/stiff_scenes.py); settings a
# user gets otherwise. The cloth lands, drapes and is carried round by friction. The first
# solve of a frame used to stop after one conjugate-gradient step that moved the sphere alone
# (its pin's pull dwarfs the rest of the right-hand side): the turned facets pushed into the
# resting cloth and dragged it, and the frame spent its iterations undoing that, 15 to 22
# Newton iterations per frame once the cloth rested (both paths, 40 frames). Solving the
# body's own rows first and then the scene for what its move does, the cloth follows in the
# first iteration: 5 to 7. Every committed frame is checked by the independent intersection
# checker (double precision).
@pytest.mark.parametrize("path", ["gpu", "cpu"])
@pytest.mark.parametrize("rate", [1.0, 3.0])
def test_cloth_resting_on_a_turning_sphere_follows_it_in_few_newton_iterations(path, rate):
    s, animate = cloth_on_turning_sphere(rate=rate, n=12)
    s.get_config().collect_iteration_debug = True  # frame statistics only; no effect on the step
    s.init_solver()
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    frames = 40
    iterations, at_cap = [], []
    for frame in range(frames):
        animate(frame)
        step()
        vertices, faces = s.get_sim_result()
        crossing = ic.edge_triangle_crossings(*ic.concatenate(vertices, faces))
        assert len(crossing) == 0, (frame, crossing[:4])
        info = s.get_prp_debug_info()
        iterations.append(info.uint_stats["newton_frame_iterations"])
        at_cap.append(not info.bool_stats["newton_frame_converged"])
    # The second half, once the cloth rests: no frame at the cap and few iterations. (The landing
    # and drape before it are hard frames of their own, about 16 iterations each, and on the
    # device path, whose sums differ from run to run, one of them now and then runs to the cap.)
    rest = frames // 2
    assert not any(at_cap[rest:]), ("frames at the Newton cap", [f for f, c in enumerate(at_cap) if c], iterations)
    assert np.mean(iterations[rest:]) < 10.0, (rate, path, iterations)
    # The cloth rests on the sphere and turns with it (not thrown off, not left behind).
    v = np.asarray(s.get_sim_result()[0][0], np.float64)
    assert v[:, 1].min() > 0.0 and v[:, 1].max() < TURN_Y + TURN_RADIUS + 0.01
    # The turn of the cloth's diagonal (45 degrees at the start) about the vertical.
    turned = math.atan2(v[-1, 2] - v[0, 2], v[-1, 0] - v[0, 0]) - math.pi / 4
    sphere = rate * frames * s.get_config().implicit_dt
    assert 0.5 * sphere < turned < 1.05 * sphere, (turned, sphere)
