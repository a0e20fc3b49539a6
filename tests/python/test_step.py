# Whole frames driven from Python: free fall against a float32 reference, ground contact,
# pinned points, a resting affine body, the two step paths, state and result files, and
# the demo script.
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import tolv_py
from helpers import RESOURCES, configure, grid, parse_state_file, step

BOX_OBJ = os.path.join(RESOURCES, "InputMesh", "box.obj")
DEMO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo_cloth_and_box.py"))
PATHS = ["gpu", "cpu"]
D_HAT = 0.001  # the material setters' default d_hat


def cloth(s, n=5, spacing=0.05, at=(0.0, 0.0, 0.0), youngs_modulus=1e4, bending=0.05, contact_offset=0.0, pins=()):
    v, t = grid(n, spacing)
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth(
        youngs_modulus=youngs_modulus, area_bending_stiffness=bending, contact_offset=contact_offset
    )
    w.set_translation(*at)
    if len(pins):
        # The weight of a pin's inertia term; the scene loader uses the same 1e6.
        w.add_fixed_point_by_indices(np.array(pins, dtype=np.int32), stiffness=1e6)
    return s.register_world_data(w)


def box(s, at=(0.0, 0.0, 0.0), scale=0.2, rotation=(0.0, 0.0, 0.0), contact_offset=0.0):
    w = s.create_world_data_from_file_path("box", BOX_OBJ)
    w.set_physics_material_rigid(density=500.0, contact_offset=contact_offset)
    w.set_scale(scale)
    w.set_rotation(*rotation)
    w.set_translation(*at)
    return s.register_world_data(w)




def solver(build, **settings):
    """A set-up solver: build(s) registers the objects; settings go into the config."""
    s = tolv_py.NewtonSolver()
    s.init_device()
    build(s)
    # The scene parameters are one record shared by every live solver: each test states
    # all the settings it depends on.
    configure(s, **settings)
    s.init_solver()
    return s


def positions(s):
    return [np.array(p, dtype=np.float32) for p in s.get_sim_result()[0]]


def read_state(path):
    return parse_state_file(path, np.float32)


def logs(capfd):
    """The text the default logger wrote since the last call, from either stream."""
    captured = capfd.readouterr()
    return captured.out + captured.err


def assert_clean_log(text):
    """No error lines and no unconverged solve in captured log text."""
    assert "[error]" not in text
    assert "Solver is not converged in 100 iters" not in text


# ---- Free fall ----------------------------------------------------------------------------


@pytest.mark.parametrize("path", PATHS)
def test_free_fall_follows_the_damped_float32_prediction(path, tmp_path):
    h, damping, frames = np.float32(0.01), np.float32(2.0), 8
    g = np.array([0.0, -9.8, 0.0], dtype=np.float32)
    s = solver(
        # A nearly free cloth (tiny stretch stiffness, no bending): the solve then has
        # the inertia term alone to satisfy and lands on the prediction to float32 rounding.
        lambda s: (cloth(s, at=(-0.5, 1.0, 0.0), youngs_modulus=1.0, bending=0.0), box(s, at=(0.5, 1.0, 0.0))),
        use_floor=False,  # free fall against its closed form: nothing to land on
        implicit_dt=float(h),
        damping_rate=float(damping),
        nonlinear_iter_count=3,
    )
    start = positions(s)
    # Every vertex of either object moves by the same translation in free fall, so one
    # float32 recurrence per object predicts all of them.
    x = np.zeros(3, dtype=np.float32)
    v = np.zeros(3, dtype=np.float32)
    decay = np.exp(-damping * h, dtype=np.float32)
    for _ in range(frames):
        step(s, path)
        x_new = x + h * (v + h * g)
        v = (x_new - x) / h * decay
        x = x_new
    end = positions(s)
    # Positions: 1e-6, about eight float32 ulps of coordinates near 1, over eight frames.
    for a, b in zip(start, end):
        np.testing.assert_allclose(b - a, np.broadcast_to(x, a.shape), rtol=0, atol=1e-6)
    # Velocities, from the state file (6 significant digits): 2e-5, since one ulp of a
    # coordinate near 1 divided by h is 1.2e-5. The soft vertices' rows and the box's
    # translation row carry v; the box's matrix rows stay at the identity, at rest.
    s.save_current_state(str(tmp_path / "state.txt"))
    q, q_v = read_state(tmp_path / "state.txt")
    soft = len(start[0])
    assert len(q) == soft + 4
    np.testing.assert_allclose(q_v[: soft + 1], np.broadcast_to(v, (soft + 1, 3)), rtol=0, atol=2e-5)
    np.testing.assert_allclose(q_v[soft + 1 :], 0.0, atol=1e-5)
    np.testing.assert_allclose(q[soft + 1 :], np.eye(3), atol=1e-5)
    assert s.get_config().current_frame == frames


# ---- Ground contact -----------------------------------------------------------------------


@pytest.mark.parametrize("path", PATHS)
def test_cloth_falls_onto_the_ground_and_rests_above_its_offset(path, capfd, tmp_path):
    contact_offset = 0.004
    s = solver(
        lambda s: cloth(s, n=6, spacing=0.05, at=(0.0, 0.05, 0.0), contact_offset=contact_offset),
        use_floor=True,
        floor=tolv_py.Float3(0.0, 0.0, 0.0),
        implicit_dt=0.01,
        nonlinear_iter_count=8,
        pcg_iter_count=100,
    )
    radius = 0.5 * contact_offset  # the per-vertex offset the setup takes from the material
    lowest = np.inf
    for _ in range(60):
        step(s, path)
        lowest = min(lowest, float(positions(s)[0][:, 1].min()))
    assert lowest >= radius * (1.0 - 1e-3)
    # At rest the whole sheet lies flat inside the barrier band [r, r + d_hat] (the
    # material's d_hat, 1 mm), held there by the barrier against its weight.
    final = positions(s)[0]
    assert final[:, 1].min() >= radius * (1.0 - 1e-3)
    assert final[:, 1].max() <= radius + D_HAT
    s.save_current_state(str(tmp_path / "state.txt"))
    _, q_v = read_state(tmp_path / "state.txt")
    assert np.abs(q_v).max() < 1e-3
    assert_clean_log(logs(capfd))


# ---- Pinned points ------------------------------------------------------------------------


@pytest.mark.parametrize("path", PATHS)
def test_pinned_points_hold_and_follow_targets_moved_between_frames(path):
    n = 5
    pins = [0, n - 1]
    s = solver(
        lambda s: cloth(s, n=n, spacing=0.05, at=(0.0, 1.0, 0.0), pins=pins),
        use_floor=False,  # the pins' motion is what this tests; nothing reaches the floor
        implicit_dt=0.01,
        nonlinear_iter_count=4,
    )
    rest = positions(s)[0]
    for _ in range(10):
        step(s, path)
    x = positions(s)[0]
    np.testing.assert_allclose(x[pins], rest[pins], atol=1e-3)
    assert x[:, 1].min() < rest[:, 1].min() - 0.01  # the free part sags
    # Targets moved from Python: a slide along x, one frame at a time.
    targets = rest[pins].copy()
    for _ in range(10):
        targets[:, 0] += 0.01
        for vid, target in zip(pins, targets):
            s.update_per_vertex_animation(0, vid, target)
        step(s, path)
        np.testing.assert_allclose(positions(s)[0][pins], targets, atol=1e-3)
    # The whole-object form takes a full position array and moves only the pinned rows.
    moved = positions(s)[0] + np.array([0.0, 0.05, 0.0], dtype=np.float32)
    s.update_object_vertex_animation_targets(0, moved)
    for _ in range(3):
        step(s, path)
    np.testing.assert_allclose(positions(s)[0][pins], moved[pins], atol=1e-3)


def test_moving_a_vertex_that_is_not_pinned_is_refused():
    s = solver(lambda s: cloth(s, pins=[0]), use_floor=False)  # a refused call: never stepped
    before = positions(s)[0]
    with pytest.raises(RuntimeError, match="is not a pinned vertex"):
        s.update_per_vertex_animation(0, 3, np.zeros(3, dtype=np.float32))
    s.physics_step_cpu()
    np.testing.assert_allclose(positions(s)[0][0], before[0], atol=1e-3)


# ---- Affine body on the ground ------------------------------------------------------------


def fit_affine(rest, x):
    """Least-squares (A, c) with x ~ A rest + c, and the largest residual."""
    design = np.hstack([rest.astype(np.float64), np.ones((len(rest), 1))])
    solution, *_ = np.linalg.lstsq(design, x.astype(np.float64), rcond=None)
    residual = np.abs(design @ solution - x).max()
    return solution[:3].T, solution[3], residual


@pytest.mark.parametrize("path", PATHS)
def test_affine_box_lands_and_rests_as_a_rigid_map_of_its_rest_shape(path, capfd, tmp_path):
    contact_offset = 0.004
    # Dropped tilted, the box lands on a corner, topples and settles on a face.
    s = solver(
        lambda s: box(s, at=(0.0, 0.25, 0.0), scale=0.2, rotation=(0.4, 0.0, 0.3), contact_offset=contact_offset),
        use_floor=True,
        implicit_dt=0.01,
        nonlinear_iter_count=8,
        pcg_iter_count=100,
    )
    rest = s.get_object_by_registration_id(0).get_rest_positions()
    s.save_current_state(str(tmp_path / "rest.txt"))
    q_rest, _ = read_state(tmp_path / "rest.txt")
    for frame in range(120):
        step(s, path)
        x = positions(s)[0]
        A, c, residual = fit_affine(rest, x)
        assert residual < 1e-5, frame
        # The orthogonality term keeps A a rotation; the landing strains it by ~1e-3.
        np.testing.assert_allclose(A.T @ A, np.eye(3), atol=5e-3)
        assert x[:, 1].min() >= 0.5 * contact_offset * (1.0 - 1e-3)
    # At rest on the floor: the bottom face lies level inside the barrier band, the
    # other four corners a box side (0.2 m) above it.
    heights = np.sort(x[:, 1])
    bottom = heights[:4]
    assert bottom.max() - bottom.min() < 1e-4
    assert heights[4] > bottom.max() + 0.19
    assert 0.5 * contact_offset <= bottom.min() and bottom.max() <= 0.5 * contact_offset + D_HAT
    s.save_current_state(str(tmp_path / "state.txt"))
    q, q_v = read_state(tmp_path / "state.txt")
    assert np.abs(q_v).max() < 1e-3
    # The body's own DOFs: row 0 its translation p, rows 1..3 the columns of its matrix,
    # which starts at the rest orientation. Both follow the fitted map x -> A x + c.
    A_rest, A_now = q_rest[1:4].T, q[1:4].T
    np.testing.assert_allclose(A_rest.T @ A_rest, np.eye(3), atol=1e-5)
    np.testing.assert_allclose(A_now, A @ A_rest, atol=1e-4)
    np.testing.assert_allclose(q[0], A @ q_rest[0] + c, atol=1e-4)
    assert_clean_log(logs(capfd))


# ---- Two paths, determinism ---------------------------------------------------------------


def pinned_cloth_beside_box(s):
    cloth(s, n=8, spacing=0.05, at=(-0.45, 0.3, 0.0), pins=[0, 7], contact_offset=0.004)
    box(s, at=(0.3, 0.3, 0.0), scale=0.2, contact_offset=0.004)


SCENE_SETTINGS = dict(use_floor=True, implicit_dt=0.01, nonlinear_iter_count=6, pcg_iter_count=100)


def run(s, path, frames):
    out = []
    for _ in range(frames):
        step(s, path)
        out.append(positions(s))
    return out


def test_gpu_and_cpu_paths_agree_over_thirty_frames():
    gpu = run(solver(pinned_cloth_beside_box, **SCENE_SETTINGS), "gpu", 30)
    cpu = run(solver(pinned_cloth_beside_box, **SCENE_SETTINGS), "cpu", 30)
    # The paths sum in different orders, and the device path's atomic sums differ from run
    # to run; the box's floor contact amplifies such float32 differences (typically 5e-5 m,
    # up to 1e-3 m in one run of forty), so the paths must agree within 2 mm.
    for frame, (a, b) in enumerate(zip(gpu, cpu)):
        for pa, pb in zip(a, b):
            np.testing.assert_allclose(pa, pb, rtol=0, atol=2e-3, err_msg=f"frame {frame}")
    # The scene did move: the box fell onto the floor and the cloth swung.
    assert gpu[-1][1][:, 1].min() < 0.01
    assert np.abs(gpu[-1][0] - gpu[0][0]).max() > 0.05


def test_consistent_solve_repeats_bitwise_across_solvers_and_restarts(capfd):
    settings = dict(SCENE_SETTINGS, consistent_solve=True)
    a = solver(pinned_cloth_beside_box, **settings)
    b = solver(pinned_cloth_beside_box, **settings)
    first = run(a, "gpu", 15)  # routed to the deterministic host path
    assert "routing physics_step_GPU to the deterministic CPU path" in logs(capfd)
    second = run(b, "cpu", 15)
    a.restart_system()
    third = run(a, "cpu", 15)
    for frames in (second, third):
        for x, y in zip(first, frames):
            for px, py in zip(x, y):
                assert np.array_equal(px, py)


# ---- Files --------------------------------------------------------------------------------


def test_saved_state_and_result_load_back_into_a_new_solver(tmp_path):
    s = solver(pinned_cloth_beside_box, **SCENE_SETTINGS)
    for _ in range(12):
        s.physics_step_cpu()
    expected = positions(s)
    s.save_current_state(str(tmp_path / "state.txt"))
    s.save_sim_result(str(tmp_path / "result.obj"))

    # The state file restores cloth and box (affine rows included); its numbers carry 6
    # significant digits.
    t = solver(pinned_cloth_beside_box, **SCENE_SETTINGS)
    t.load_target_state(str(tmp_path / "state.txt"))
    for a, b in zip(expected, positions(t)):
        np.testing.assert_allclose(b, a, rtol=2e-6, atol=1e-6)
    # Stepping on from the loaded state follows the original.
    s.physics_step_cpu()
    t.physics_step_cpu()
    for a, b in zip(positions(s), positions(t)):
        np.testing.assert_allclose(b, a, atol=1e-4)

    # A result OBJ holds vertex positions only: it loads into a scene of soft vertices.
    c = solver(lambda s: cloth(s, n=8, spacing=0.05, at=(-0.45, 0.3, 0.0), pins=[0, 7]), **SCENE_SETTINGS)
    for _ in range(5):
        c.physics_step_cpu()
    saved = positions(c)
    c.save_sim_result(str(tmp_path / "cloth.obj"))
    d = solver(lambda s: cloth(s, n=8, spacing=0.05, at=(-0.45, 0.3, 0.0), pins=[0, 7]), **SCENE_SETTINGS)
    d.load_target_state_from_obj(str(tmp_path / "cloth.obj"))
    np.testing.assert_allclose(positions(d)[0], saved[0], rtol=2e-6, atol=1e-6)
    # A scene with an affine body cannot take vertex positions as DOF rows.
    with pytest.raises(RuntimeError, match="Cannot load OBJ file"):
        t.load_target_state_from_obj(str(tmp_path / "result.obj"))


# ---- Self-collision -----------------------------------------------------------------------


def box_frame(b, scale):
    """Centre and the inverse of the affine map of a box from its eight vertices."""
    rest = BOX_CORNERS * scale
    centre = b.mean(axis=0)
    a, *_ = np.linalg.lstsq(rest, b - centre, rcond=None)
    return centre, np.linalg.inv(a)


BOX_CORNERS = np.array([[-0.5, -0.5, -0.5], [-0.5, -0.5, 0.5], [-0.5, 0.5, -0.5], [-0.5, 0.5, 0.5],
                        [0.5, -0.5, -0.5], [0.5, -0.5, 0.5], [0.5, 0.5, -0.5], [0.5, 0.5, 0.5]])


@pytest.mark.parametrize("global_ccd", [True, False])
@pytest.mark.parametrize("path", PATHS)
def test_cloth_dropped_on_a_box_with_self_collision_stays_outside_it(path, global_ccd):
    # The swept collision bound and the contact forces keep the cloth out of the box: no
    # cloth vertex may enter the box grown by half the pair thickness.
    offset = 0.01  # contact_offset of both objects: pair thickness 0.01
    frames = 20
    s = solver(
        lambda s: (cloth(s, n=9, spacing=0.04, at=(-0.16, 0.32, -0.16), contact_offset=offset),
                   box(s, at=(0.0, 0.15, 0.0), contact_offset=offset)),
        use_self_collision=True,
        use_global_ccd=global_ccd,
        collect_iteration_debug=True,
    )
    lowest, pairs = np.inf, 0
    for _ in range(frames):
        step(s, path)
        c, b = positions(s)
        centre, inverse = box_frame(b, 0.2)
        local = (c - centre) @ inverse
        # Depth of each cloth vertex inside the box grown by half the thickness (in the
        # box's own frame, so a tilted box is measured along its axes).
        depth = np.min(0.1 + 0.5 * offset - np.abs(local), axis=1)
        assert depth.max() < 0, f"a cloth vertex entered the box by {depth.max()}"
        lowest = min(lowest, c[:, 1].min())
        pairs = max(pairs, s.get_prp_debug_info().uint_stats["narrow_phase_count"])
    top = b[:, 1].max()
    assert s.get_config().current_frame == frames
    assert pairs > 0  # contact pairs were found
    # Contact holds the part over the box on its top face while the overhang drapes past
    # it, with one bound for the scene or bounds per element.
    assert lowest < top - 0.02
    on_top = np.all(np.abs(local[:, [0, 2]]) < 0.1, axis=1)
    assert on_top.any() and np.all(c[on_top, 1] > top)


STAGE_TIMES = ["stage_time_rebuild_ms", "stage_time_broad_phase_ms", "stage_time_narrow_phase_ms",
               "stage_time_contact_assembly_ms", "stage_time_swept_bound_ms", "stage_time_cg_ms"]


@pytest.mark.parametrize("path", PATHS)
def test_stage_times_cover_one_frame_each(path):
    # The stage timers start from zero every frame: each frame's stages fit in its wall
    # time, and with self-collision switched off only the solve is timed.
    s = solver(
        lambda s: (cloth(s, n=9, spacing=0.04, at=(-0.16, 0.27, -0.16), contact_offset=0.01),
                   box(s, at=(0.0, 0.15, 0.0), contact_offset=0.01)),
        use_self_collision=True,
        collect_iteration_debug=True,
    )
    for frame in range(6):
        if frame == 4:
            s.get_config().use_self_collision = False
        start = time.perf_counter()
        step(s, path)
        wall_ms = 1e3 * (time.perf_counter() - start)
        stats = s.get_prp_debug_info().float_stats
        times = {key: stats[key] for key in STAGE_TIMES}
        assert all(t >= 0.0 for t in times.values()), times
        assert sum(times.values()) <= wall_ms, (times, wall_ms)
        assert times["stage_time_cg_ms"] > 0.0
        if frame < 4:
            assert all(t > 0.0 for t in times.values()), times
        else:
            assert all(t == 0.0 for key, t in times.items() if key != "stage_time_cg_ms"), times


@pytest.mark.parametrize("path", PATHS)
def test_untangling_with_self_collision_raises_and_changes_nothing(path, tmp_path):
    s = solver(pinned_cloth_beside_box, **SCENE_SETTINGS)
    for _ in range(3):
        s.physics_step_cpu()
    before = positions(s)
    frame = s.get_config().current_frame
    s.save_current_state(str(tmp_path / "before.txt"))
    s.get_config().use_self_collision = True
    s.get_config().use_untangling = True
    s.get_config().use_untangling_ICM = True
    s.get_config().use_gpu_untangling = True
    with pytest.raises(RuntimeError) as e:
        step(s, path)
    # The device untangling path serves PRP only.
    assert str(e.value) == (
        "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM=true, GIA=false)."
    )
    s.get_config().use_gpu_untangling = False
    s.get_config().use_untangling_ICM = False
    for a, b in zip(before, positions(s)):
        assert np.array_equal(a, b)
    s.save_current_state(str(tmp_path / "after.txt"))
    assert (tmp_path / "before.txt").read_text() == (tmp_path / "after.txt").read_text()
    assert s.get_config().current_frame == frame
    # Without untangling the same solver steps on, with self-collision.
    s.get_config().use_untangling = False
    step(s, path)
    assert s.get_config().current_frame == frame + 1
    s.get_config().use_self_collision = False


def test_non_finite_positions_are_refused_and_stepping_goes_on():
    s = solver(lambda s: cloth(s, at=(0.0, 0.3, 0.0)))
    s.physics_step_gpu()
    before = positions(s)[0]
    bad = before.copy()
    bad[2, 1] = np.nan
    with pytest.raises(RuntimeError) as e:
        s.set_object_vertex_positions(0, bad)
    assert "is not finite" in str(e.value)
    assert np.array_equal(positions(s)[0], before)
    s.physics_step_gpu()
    assert np.all(np.isfinite(positions(s)[0]))


# ---- Demo ---------------------------------------------------------------------------------


def test_demo_runs_a_few_frames_and_writes_results(tmp_path):
    env = dict(os.environ)
    module_dir = os.path.dirname(tolv_py.__file__)
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    out = tmp_path / "out"
    done = subprocess.run(
        [sys.executable, DEMO, "--frames", "4", str(out)], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    frames = [line.split() for line in lines if line.startswith("frame")]
    assert [words[1] for words in frames] == ["0", "1", "2", "3"]
    for words in frames:
        # frame k  newton n  cg c  contacts p  wall t ms
        assert words[2::2] == ["newton", "cg", "contacts", "wall", "ms"]
        assert int(words[3]) >= 1 and int(words[5]) >= 1 and int(words[7]) >= 0 and float(words[9]) > 0.0
    # The solver's own log stays out of the per-frame lines.
    assert not any(line.startswith("[") for line in lines)
    assert lines[-1].endswith("0 errors)")
    objs = sorted(p.name for p in out.iterdir() if p.suffix == ".obj")
    assert objs == ["frame_0000.obj", "frame_0001.obj", "frame_0002.obj", "frame_0003.obj", "frame_rest.obj"]
    # The last OBJ is the solver's state after four frames: the cloth falls towards the box,
    # which rests on the ground.
    last = [line.split() for line in (out / "frame_0003.obj").read_text().splitlines() if line.startswith("v ")]
    rest = [line.split() for line in (out / "frame_rest.obj").read_text().splitlines() if line.startswith("v ")]
    assert len(last) == len(rest) == 408
    x_last, x_rest = (np.array([[float(c) for c in v[1:4]] for v in rows]) for rows in (last, rest))
    assert (x_last[:400, 1] < x_rest[:400, 1] - 0.005).all()
    assert np.abs(x_last[400:] - x_rest[400:]).max() < 1e-3
    assert_clean_log((out / "solver.log").read_text() + done.stderr)
