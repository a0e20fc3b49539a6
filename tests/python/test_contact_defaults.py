# Contact with the settings a user gets (SceneParams defaults: energy line search, swept
# bound, global CCD, gravity, floor), on both step paths, judged by the independent
# intersection checker: pairs that start inside their contact thickness do not freeze the
# scene, and a pinned edge keeps contact with the free triangles of its own cloth.
import gc
import math
import os

import numpy as np
import pytest

import intersection_checker as ic
import tolv_py
from helpers import RESOURCES, grid
from test_contact_scenes import BOX_FACES, box_vertices

PATHS = ["gpu", "cpu"]


def solver():
    # The scene parameters are shared by every live solver: with none alive, the new
    # solver starts from the defaults.
    gc.collect()
    s = tolv_py.NewtonSolver()
    s.init_device()
    c = s.get_config()
    # Output only: the per-iteration lines would bury the warning under test.
    c.print_pcg_info = False
    c.print_collision_info = False
    return s


def step(s, path):
    (s.physics_step_gpu if path == "gpu" else s.physics_step_cpu)()


def positions(s):
    return [np.asarray(p, dtype=np.float64) for p in s.get_sim_result()[0]]


def crossings(s):
    v, f = ic.concatenate(*s.get_sim_result())
    return ic.edge_triangle_crossings(v, f)


def surface_gap(s):
    """Smallest distance between two different objects' surfaces (double precision)."""
    vertices, faces = s.get_sim_result()
    v, f = ic.concatenate(vertices, faces)
    owner = np.concatenate([np.full(len(x), k) for k, x in enumerate(vertices)])
    pairs = ic.close_pairs(v, f, cutoff=0.05)
    e = pairs["edges"]
    gaps = [d for (a, t), d in zip(pairs["vf"], pairs["vf_distance"]) if owner[a] != owner[f[t][0]]]
    gaps += [d for (a, b), d in zip(pairs["ee"], pairs["ee_distance"]) if owner[e[a][0]] != owner[e[b][0]]]
    return min(gaps, default=np.inf)


def free_fall_drop(frames, dt, damping, g):
    """Drop of a free DOF after the given frames: each implicit step moves it by h v + h^2 g
    and takes the velocity of that move damped by exp(-damping h)."""
    v, y = 0.0, 0.0
    for _ in range(frames):
        d = dt * v - dt * dt * g
        y += d
        v = d / dt * math.exp(-damping * dt)
    return -y


def cloth(s, name, n, spacing, at, contact_offset):
    v, t = grid(n, spacing)
    w = s.create_world_data_from_array(name, v + np.asarray(at, dtype=np.float64), t)
    w.set_physics_material_cloth(contact_offset=contact_offset)
    return s.register_world_data(w)


@pytest.mark.parametrize("path", PATHS)
def test_cloths_inside_their_thickness_do_not_hold_a_far_cloth(path, capfd):
    s = solver()
    # Two 6x6 cloths 2 mm apart with pair thickness 4 mm, and a third 1.5 m away.
    cloth(s, "near_low", 6, 0.02, (0.0, 0.5, 0.0), 0.004)
    cloth(s, "near_high", 6, 0.02, (0.01, 0.502, 0.01), 0.004)
    far = cloth(s, "far", 6, 0.02, (1.5, 0.5, 0.0), 0.004)
    s.init_solver()
    c = s.get_config()
    start = positions(s)
    frames = 3
    for _ in range(frames):
        step(s, path)
        assert len(crossings(s)) == 0
    out = capfd.readouterr()
    text = out.out + out.err
    now = positions(s)
    drop = free_fall_drop(frames, c.implicit_dt, c.damping_rate, -c.gravity.y)
    far_drop = start[far][:, 1] - now[far][:, 1]
    # The near pair keeps every frame at its Newton budget (it warns), so the far cloth ends
    # each frame at an unconverged iterate too: measured within 1 % of free fall as a rule,
    # once 4 % beyond it under load. A held cloth would fall far less than that.
    assert np.allclose(far_drop, drop, rtol=0.06), (far_drop.min(), far_drop.max(), drop)
    assert np.abs(now[far][:, [0, 2]] - start[far][:, [0, 2]]).max() < 1e-4
    # The near pair keeps its order and falls with the far cloth: its barrier pushes it apart
    # with a bounded force and does not stiffen the step.
    assert now[1][:, 1].min() > now[0][:, 1].max()
    for k in (0, 1):
        assert (start[k][:, 1] - now[k][:, 1]).mean() > 0.8 * drop, (k, (start[k][:, 1] - now[k][:, 1]).mean(), drop)
    # One warning per frame at most, naming both objects; no bare device assertions.
    warnings = [line for line in text.splitlines() if "start inside their contact thickness" in line]
    assert 1 <= len(warnings) <= frames, text[-2000:]
    assert "'near_low'" in warnings[0] and "'near_high'" in warnings[0], warnings[0]
    assert "Device assertion failed" not in text


def stacked_boxes():
    s = solver()
    # 1 cm boxes, 0.5 mm apart, contact offset 1 mm each (pair thickness 1 mm).
    half = 0.005
    for name, y in (("box_low", 0.3), ("box_high", 0.3 + 2 * half + 0.0005)):
        w = s.create_world_data_from_array(name, box_vertices((half,) * 3), BOX_FACES)
        w.set_physics_material_rigid(density=500.0, contact_offset=0.001)
        w.set_translation(0.0, y, 0.0)
        s.register_world_data(w)
    s.init_solver()
    return s


@pytest.mark.parametrize("path", PATHS)
def test_rigid_boxes_stacked_inside_their_offset_are_not_held_by_the_swept_bound(path):
    s = stacked_boxes()
    inside = []
    for _ in range(5):
        step(s, path)
        assert len(crossings(s)) == 0
        # The swept bound of the frame's last line search leaves the step free.
        assert s.get_prp_debug_info().float_stats["ccd_toi"] > 0.5
        inside.append(s.get_prp_debug_info().uint_stats["ccd_inside_thickness_pair_count"])
    now = positions(s)
    # The default Newton budget may end a frame before it converges, and such an iterate
    # can tilt the boxes a little: order and gap are judged by the centres and by the
    # closest pair of the two surfaces, not by the boxes' extents.
    assert now[1][:, 1].mean() > now[0][:, 1].mean()
    # The pairs start inside their thickness and are pushed apart until they regain it.
    assert inside[0] > 0 and inside[-1] == 0, inside
    assert surface_gap(s) > 0.001


@pytest.mark.parametrize("path", PATHS)
def test_rigid_boxes_stacked_inside_their_offset_fall(path):
    s = stacked_boxes()
    c = s.get_config()
    start = positions(s)
    frames = 5
    for _ in range(frames):
        step(s, path)
    now = positions(s)
    drop = free_fall_drop(frames, c.implicit_dt, c.damping_rate, -c.gravity.y)
    for k in (0, 1):
        assert (start[k][:, 1] - now[k][:, 1]).min() > 0.5 * drop


@pytest.mark.parametrize("path", PATHS)
def test_cloth_twisted_a_full_turn_by_a_pinned_edge_does_not_cross_itself(path):
    s = solver()
    n, spacing, height = 20, 0.015, 0.5
    side = (n - 1) * spacing
    v, t = grid(n, spacing)
    v = v + np.array([-0.5 * side, height, 0.0])
    w = s.create_world_data_from_array("twisted", v, t)
    w.set_physics_material_cloth()
    fixed_row = np.arange(n, dtype=np.int32)  # z = 0
    turned_row = np.arange(n * (n - 1), n * n, dtype=np.int32)  # z = side
    # pin stiffness that holds (becomes the default)
    w.add_fixed_point_by_indices(np.concatenate([fixed_row, turned_row]), stiffness=1e6)
    rid = s.register_world_data(w)
    s.init_solver()
    c = s.get_config()
    frames = 120  # one turn in two seconds at the default step
    seen = 0
    for frame in range(1, frames + 1):
        angle = 2.0 * math.pi * frame / frames
        for k in turned_row:
            x, y, z = v[k]
            target = np.array([x * math.cos(angle), height + x * math.sin(angle), z], dtype=np.float32)
            s.update_per_vertex_animation(rid, int(k), target)
        step(s, path)
        if frame % 4 == 0 or frame == frames:
            assert len(crossings(s)) == 0, f"{path} frame {frame}"
            seen += 1
    x = positions(s)[0]
    # The turned edge came round, and the free middle moved.
    assert np.abs(x[turned_row] - v[turned_row]).max() < 0.01
    middle = (n // 2) * n + n // 4
    assert abs(x[middle, 1] - v[middle, 1]) > 1e-3
    assert seen == frames // 4


@pytest.mark.parametrize("path", PATHS)
def test_cloth_landing_on_a_box_converges_without_warnings(path, capfd):
    # The demo scene as a user loads it (its own settings, gravity and floor on): the cloth
    # lands on the box and slides over its edges. Each frame's Newton iterations end near
    # the stop test, with no solver warning; the cloth keeps moving, the box stays put.
    s = solver()
    s.load_scene_from_json(os.path.join(RESOURCES, "Scenes", "demo_cloth_and_box.json"))
    s.init_solver()
    names = s.get_mesh_names()
    cloth_id, box_id = names.index("cloth"), names.index("box")
    start = positions(s)
    contact_frames = 0
    previous = start
    for frame in range(45):
        step(s, path)
        contact_frames += s.get_prp_debug_info().uint_stats.get("narrow_phase_count", 0) > 0
        now = positions(s)
        if frame == 44:
            assert np.abs(now[cloth_id] - previous[cloth_id]).max() > 1e-4, "the cloth froze"
        previous = now
    assert len(crossings(s)) == 0
    assert contact_frames >= 20
    assert np.abs(previous[box_id] - start[box_id]).max() < 2e-3
    out = capfd.readouterr()
    warnings = [line for line in (out.out + out.err).splitlines() if "[warning]" in line or "[error]" in line]
    assert warnings == [], warnings[:5]
