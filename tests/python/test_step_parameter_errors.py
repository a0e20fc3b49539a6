# Inputs a frame cannot honour are refused, naming the field or object and the value, with
# nothing of the state changed: scene parameters where they are set (and again when a frame
# starts and at init_solver, for values written in place or that only the scene's elements
# rule out), after which the frame steps as usual; vertex positions written to a rigid body.
import math

import numpy as np
import pytest

from helpers import default_solver, grid, read_state, set_velocities

PATHS = ["gpu", "cpu"]

REFUSED = [
    ("damping_rate", math.nan),
    ("damping_rate", -1.0),
    ("damping_rate", math.inf),
    ("contact_energy_type", 2),
    ("contact_energy_type", 4294967295),
    ("stiffness_collision", 0.0),
    ("stiffness_collision", -1e8),
    ("stiffness_collision", math.inf),
    ("pcg_iter_count", 0),
    ("stiffness_bending_ui", -100.0),
    ("stiffness_bending_ui", math.nan),
    ("stiffness_bending_ui", math.inf),
]


def small_cloth():
    s = default_solver()
    v, t = grid(4, 0.1)
    w = s.create_world_data_from_array("cloth", v + np.array([0.0, 0.5, 0.0]), t)
    w.set_physics_material_cloth()
    s.register_world_data(w)
    s.init_solver()
    return s


def positions(s):
    return np.asarray(s.get_sim_result()[0][0]).copy()


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("field, value", REFUSED, ids=[f"{f}={v}" for f, v in REFUSED])
def test_a_parameter_a_frame_cannot_run_with_is_refused_where_it_is_set(field, value, path):
    s = small_cloth()
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    step()
    c = s.get_config()
    before, frame = positions(s), c.current_frame
    good = getattr(c, field)
    with pytest.raises(RuntimeError, match=f"^{field} must "):
        setattr(c, field, value)
    assert getattr(c, field) == good
    step()
    assert c.current_frame == frame + 1
    assert np.abs(positions(s) - before).max() > 1e-4  # the cloth falls on


# Values the writers cannot rule out: a vector component written in place, and a bending
# scale that is finite but takes this cloth's bending elements beyond single precision.
IN_FRAME = [
    ("gravity", lambda c: setattr(c.gravity, "y", 2e9), lambda c: setattr(c.gravity, "y", -9.8),
     r"^gravity must be finite with components of at most 1e\+09 in size"),
    ("floor", lambda c: setattr(c.floor, "y", math.nan), lambda c: setattr(c.floor, "y", 0.0),
     r"^floor must be finite"),
    ("stiffness_bending_ui", lambda c: setattr(c, "stiffness_bending_ui", 1e38),
     lambda c: setattr(c, "stiffness_bending_ui", 1.0),
     r"^stiffness_bending_ui = 1e\+38 is too large: the bending of the hinge at vertex \d+ of object 'cloth'"),
    # Finite and positive, but the cloth's contact gradient leaves single precision, or the
    # contact cannot carry a vertex's weight above its smallest gap.
    ("stiffness_collision=1e38", lambda c: setattr(c, "stiffness_collision", 1e38),
     lambda c: setattr(c, "stiffness_collision", 1e8),
     r"^stiffness_collision = 1e\+38 is too large: the contact of vertex \d+ of object 'cloth'"),
    ("stiffness_collision=1e-30", lambda c: setattr(c, "stiffness_collision", 1e-30),
     lambda c: setattr(c, "stiffness_collision", 1e8),
     r"^stiffness_collision = 1e-30 is too small: .* the contact of vertex \d+ of object 'cloth' .* less than the "
     r"weight"),
]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("field, spoil, mend, message", IN_FRAME, ids=[c[0] for c in IN_FRAME])
def test_a_frame_refuses_a_parameter_it_cannot_run_with(field, spoil, mend, message, path):
    s = small_cloth()
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    step()
    c = s.get_config()
    before, frame = positions(s), c.current_frame
    spoil(c)
    with pytest.raises(RuntimeError, match=message):
        step()
    assert c.current_frame == frame
    np.testing.assert_array_equal(positions(s), before)
    mend(c)
    step()
    assert c.current_frame == frame + 1
    assert np.abs(positions(s) - before).max() > 1e-4  # the cloth falls on


# Finite values beyond what this cloth's terms can take (its bending, its contact), and a
# contact distance beyond the size of the object.
AT_INIT = [
    ("stiffness_bending_ui", lambda c, w: setattr(c, "stiffness_bending_ui", 1e38),
     "stiffness_bending_ui = 1e\\+38 is too large"),
    ("stiffness_collision=1e38", lambda c, w: setattr(c, "stiffness_collision", 1e38),
     "stiffness_collision = 1e\\+38 is too large"),
    ("stiffness_collision=1e-30", lambda c, w: setattr(c, "stiffness_collision", 1e-30),
     "stiffness_collision = 1e-30 is too small"),
    ("d_hat", lambda c, w: w.set_physics_material_cloth(d_hat=1e38),
     r"the d_hat 1e\+38 of object 'cloth' \(registration id 0\) is larger than the object itself \(the diagonal of "
     r"its rest bounding box is 0.42"),
]


@pytest.mark.parametrize("field, spoil, message", AT_INIT, ids=[c[0] for c in AT_INIT])
def test_init_solver_refuses_a_parameter_it_cannot_run_with(field, spoil, message):
    s = default_solver()
    v, t = grid(4, 0.1)
    w = s.create_world_data_from_array("cloth", v + np.array([0.0, 0.5, 0.0]), t)
    w.set_physics_material_cloth()
    spoil(s.get_config(), w)
    s.register_world_data(w)
    with pytest.raises(RuntimeError, match=message):
        s.init_solver()


@pytest.mark.parametrize("path", PATHS)
def test_a_velocity_that_full_newton_steps_cannot_follow_is_refused(path, tmp_path):
    # One free vertex at 1e4 m/s (the state file allows 1e5): with the energy line search
    # off (what this test is about) the frame is refused, naming the vertex and the
    # velocity, with nothing changed; with it on (the default) the same state steps.
    s = small_cloth()
    c = s.get_config()
    state = tmp_path / "state.txt"
    s.save_current_state(str(state))
    lines = state.read_text().splitlines()
    lines[lines.index("o Velocity") + 1 + 5] = "v 10000 0 0"
    state.write_text("\n".join(lines) + "\n")
    s.load_target_state(str(state))
    before = positions(s)
    c.use_energy_linesearch = False  # whole Newton steps: the setting this test is about
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    with pytest.raises(RuntimeError, match=r"^Cannot step frame 0: vertex 5 of object 'cloth' .* moves at 10000 m/s "
                                           r".* use_energy_linesearch off"):
        step()
    assert c.current_frame == 0
    np.testing.assert_array_equal(positions(s), before)
    c.use_energy_linesearch = True
    for _ in range(3):
        step()
    assert c.current_frame == 3
    assert positions(s)[5, 0] > before[5, 0] + 1.0  # the vertex flies on, dragging the cloth


# A uniform velocity moves a cloth as a whole: nothing stretches. With the energy line search
# off every Newton step is taken whole, so the first direction must be solved to well within
# an edge of the move (at 9e4 m/s and 1/60 s the cloth moves 1500 m, 15000 edges): a loose
# solve tore the cloth apart (80 m across) or overflowed single precision. Directions across
# the cloth's plane, along it, and oblique to its edges.
UNIFORM = [(0.0, 9e4, 0.0), (9e4, 0.0, 0.0), (5.4e4, 0.0, 7.2e4), (0.0, 3e4, 0.0)]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("velocity", UNIFORM, ids=["across", "along", "oblique", "across-3e4"])
def test_a_cloth_moving_as_a_whole_keeps_its_shape_with_whole_newton_steps(velocity, path, tmp_path):
    s = small_cloth()
    c = s.get_config()
    c.use_energy_linesearch = False  # whole Newton steps: the setting this test is about
    c.damping_rate = 0.0  # the move is then exactly h (v + h g) per frame
    _, q_v = read_state(s, tmp_path / "state.txt")
    q_v[:] = velocity
    set_velocities(s, q_v, tmp_path / "state.txt")
    rest = positions(s)
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    h = c.implicit_dt
    for frame in range(1, 4):
        step()
        x = positions(s)
        expected = np.array(velocity) * h * frame + np.array([0.0, -9.8, 0.0]) * h * h * frame * (frame + 1) / 2
        # Positions near 4000 m hold about 5e-4 m in single precision.
        np.testing.assert_allclose(x - rest, np.broadcast_to(expected, x.shape), rtol=0, atol=2e-3)


@pytest.mark.parametrize("path", PATHS)
def test_a_move_beyond_what_whole_newton_steps_resolve_is_refused(path, tmp_path):
    # A cloth of 2 mm edges at 15000 m/s (the state file allows 1e5) moves 250 m in a step,
    # 1.25e5 edge lengths: past what a single-precision solve resolves to within an edge.
    # With the energy line search off (what this test is about) the frame is refused, naming
    # the vertex, its velocity and the setting, with nothing changed.
    s = default_solver()
    v, t = grid(4, 0.002)
    w = s.create_world_data_from_array("cloth", v + np.array([0.0, 0.5, 0.0]), t)
    w.set_physics_material_cloth(youngs_modulus=1e3, d_hat=2e-4, contact_offset=0.0)  # contact within its edges
    s.register_world_data(w)
    s.init_solver()
    c = s.get_config()
    c.use_energy_linesearch = False  # whole Newton steps: the setting this test is about
    _, q_v = read_state(s, tmp_path / "state.txt")
    q_v[:] = (9000.0, 0.0, 12000.0)
    set_velocities(s, q_v, tmp_path / "state.txt")
    before = positions(s)
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    with pytest.raises(RuntimeError, match=r"^Cannot step frame 0: vertex \d+ of object 'cloth' .* moves at 15000 m/s "
                                           r"\(velocity float3\(9000, 0, 12000\)\), 250 m in one step .* "
                                           r"use_energy_linesearch off"):
        step()
    assert c.current_frame == 0
    np.testing.assert_array_equal(positions(s), before)


def pinned_cloth(tmp_path, velocity):
    # The small cloth with two corners pinned at their rest positions, every row at velocity.
    s = default_solver()
    v, t = grid(4, 0.1)
    w = s.create_world_data_from_array("cloth", v + np.array([0.0, 0.5, 0.0]), t)
    w.set_physics_material_cloth()
    w.add_fixed_point_by_indices(np.array([0, 3], dtype=np.int32), stiffness=1e6)
    s.register_world_data(w)
    s.init_solver()
    s.get_config().use_energy_linesearch = False  # whole Newton steps: the setting these tests are about
    _, q_v = read_state(s, tmp_path / "state.txt")
    q_v[:] = velocity
    set_velocities(s, q_v, tmp_path / "state.txt")
    return s


# A pinned vertex moves to its target in a step, whatever velocity it has: against a fast
# cloth it holds still, and a target set far away moves it fast. Measured with the velocity
# the step gives it, such a frame is refused as for a free cloth, naming the pinned vertex
# (a frame at 3e4 m/s stretched the 0.1 m edges to 512 m, and a target 1 km away overflowed
# the assembly).
PINNED_FAST = [
    ((0.0, 0.0, 3e3), None, r"vertex 1 of object 'cloth' \(registration id 0\) moves at 3000 m/s \(velocity "
                            r"float3\(0, 0, 3000\)\) relative to its neighbour pinned vertex 0 "),
    ((0.0, 3e4, 0.0), None, r"vertex 1 of object 'cloth' \(registration id 0\) moves at 30000 m/s .* relative to its "
                            r"neighbour pinned vertex 0 "),
    ((5.4e4, 0.0, 7.2e4), None, r"vertex 1 of object 'cloth' \(registration id 0\) moves at 90000 m/s .* relative to "
                                r"its neighbour pinned vertex 0 "),
    ((0.0, 0.0, 0.0), (0.0, 1e3, 0.0), r"pinned vertex 0 of object 'cloth' \(registration id 0\) moves at 60000 m/s "),
]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("velocity, target_offset, message", PINNED_FAST,
                         ids=["3e3-held", "3e4-held", "9e4-held", "target-1km"])
def test_a_frame_whole_newton_steps_cannot_follow_past_pins_is_refused(velocity, target_offset, message, path,
                                                                       tmp_path):
    s = pinned_cloth(tmp_path, velocity)
    if target_offset is not None:
        s.update_per_vertex_animation(0, 0, (positions(s)[0] + target_offset).astype(np.float32))
    before = positions(s)
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    with pytest.raises(RuntimeError, match=rf"^Cannot step frame 0: {message}.* use_energy_linesearch off .* move the "
                                           r"pinned vertices' targets with the cloth \(update_per_vertex_animation\)\.$"):
        step()
    assert s.get_config().current_frame == 0
    np.testing.assert_array_equal(positions(s), before)


@pytest.mark.parametrize("path", PATHS)
def test_pins_moved_with_a_fast_cloth_are_not_refused(path, tmp_path):
    # A cloth at 500 m/s whose pinned corners' targets move with it: the pins move at the
    # cloth's speed in each step, so nothing stretches and the frames step and converge, the
    # pins on their targets.
    s = pinned_cloth(tmp_path, (0.0, 500.0, 0.0))
    s.get_config().collect_iteration_debug = True  # the converged flag under test is collected with it
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    for _ in range(3):
        targets = positions(s)[[0, 3]] + np.array([0.0, 500.0 / 60.0, 0.0])
        for k, target in zip((0, 3), targets):
            s.update_per_vertex_animation(0, k, target.astype(np.float32))
        step()
        assert s.get_prp_debug_info().bool_stats["newton_frame_converged"]
        np.testing.assert_allclose(positions(s)[[0, 3]], targets, atol=1e-3)
    assert s.get_config().current_frame == 3


@pytest.mark.parametrize("path", PATHS)
def test_a_fast_spinning_rigid_body_is_not_refused_for_its_edges(path, tmp_path):
    # A 0.2 m box spinning at 2e4 1/s: its corners move at 4000 m/s relative to each other,
    # but its edges do not stretch, so the relative-velocity refusal of whole Newton steps
    # (use_energy_linesearch off: the setting this test is about) leaves it out. Its frames
    # stay finite and it keeps its shape; the implicit step loses nearly all the spin.
    from test_analytic_scenes import box, skew

    s = default_solver()
    c = s.get_config()
    b = box(s, 0.1, (0.0, 1.0, 0.0))
    s.init_solver()
    q, q_v = read_state(s, tmp_path / "state.txt")
    q_v[1:4] = (skew(np.array([0.0, 2e4, 0.0])) @ q[1:4].T).T
    set_velocities(s, q_v, tmp_path / "state.txt")
    c.use_energy_linesearch = False  # whole Newton steps: the setting this test is about
    rest = np.asarray(s.get_sim_result()[0][b], dtype=np.float64)
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    for _ in range(3):
        step()
    x = np.asarray(s.get_sim_result()[0][b], dtype=np.float64)
    assert np.isfinite(x).all()
    edges = lambda y: np.linalg.norm(y[:, None] - y[None], axis=2)
    assert np.abs(edges(x) - edges(rest)).max() < 1e-3
    _, q_v = read_state(s, tmp_path / "state.txt")
    assert np.isfinite(q_v).all() and np.abs(q_v[1:4]).max() < 2e4


def test_vertex_positions_of_a_rigid_body_are_refused():
    from test_untangling_scenes import BOX_FACES, box_vertices

    s = default_solver()
    w = s.create_world_data_from_array("crate", box_vertices(0.05) + np.array([0.0, 0.5, 0.0]), BOX_FACES)
    w.set_physics_material_rigid()
    rid = s.register_world_data(w)
    s.init_solver()
    before = np.asarray(s.get_sim_result()[0][rid]).copy()
    with pytest.raises(RuntimeError, match="object 'crate' \\(registration id 0\\) is a rigid body"):
        s.set_object_vertex_positions(rid, before + np.array([0.1, 0.0, 0.0]))
    np.testing.assert_array_equal(np.asarray(s.get_sim_result()[0][rid]), before)


def test_index_conversion_short_of_memory_raises_memory_error():
    """A broadcast (2^26, 3) int32 view as triangles, with room for one int64 copy of the
    indices and not two: a MemoryError, not a crash (in a process of its own)."""
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import resource
        import numpy as np
        import tolv_py
        s = tolv_py.NewtonSolver()
        tri = np.broadcast_to(np.array([0, 1, 2], dtype=np.int32), (1 << 26, 3))
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        limit = vm + (1 << 26) * 3 * 8 + (512 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            s.create_world_data_from_array("big", np.zeros((3, 3)), tri)
        except MemoryError:
            print("MemoryError")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                       env=dict(__import__("os").environ))
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert "MemoryError" in r.stdout


MATERIALS = [
    ("cloth", dict(d_hat=math.nan), "d_hat"),
    ("cloth", dict(d_hat=math.inf), "d_hat"),
    ("cloth", dict(area_bending_stiffness=math.inf), "area_bending_stiffness"),
    ("cloth", dict(area_bending_stiffness=-1.0), "area_bending_stiffness"),
    ("rigid", dict(stiffness=math.nan), "stiffness"),
    ("rigid", dict(mass=-1.0), "mass"),
]


@pytest.mark.parametrize("kind, values, field", MATERIALS, ids=[f"{k}-{f}={list(v.values())[0]}" for k, v, f in MATERIALS])
def test_material_values_that_no_simulation_can_use_are_refused(kind, values, field):
    s = default_solver()
    v, t = grid(3, 0.1)
    w = s.create_world_data_from_array("sheet", v, t)
    setter = w.set_physics_material_cloth if kind == "cloth" else w.set_physics_material_rigid
    setter()
    with pytest.raises(RuntimeError, match=f"{field} = .* of 'sheet' is invalid"):
        setter(**values)


@pytest.mark.parametrize("stiffness", [math.nan, math.inf, -1.0, 0.0])
def test_pins_that_hold_nothing_are_refused(stiffness):
    s = default_solver()
    v, t = grid(3, 0.1)
    w = s.create_world_data_from_array("sheet", v, t)
    w.set_physics_material_cloth()
    with pytest.raises(RuntimeError, match="Fixed point stiffness .* of 'sheet' is invalid"):
        w.add_fixed_point_by_indices(np.array([0, 1], dtype=np.int32), stiffness=stiffness)


def test_a_scene_file_material_with_negative_friction_is_refused(tmp_path):
    import json

    obj = tmp_path / "sheet.obj"
    obj.write_text("v 0 0.1 0\nv 1 0.1 0\nv 0 0.1 1\nf 1 2 3\n")
    shell = {"absolute_path": str(obj), "model_name": "sheet", "material_type": "Cloth",
             "material": {"type": "Cloth", "friction_mu": -5}}
    path = tmp_path / "scene.json"
    path.write_text(json.dumps({"shells": [shell]}))
    s = default_solver()
    with pytest.raises(RuntimeError, match="friction_mu = -5 of 'sheet' is invalid"):
        s.load_scene_from_json(str(path))


# A free 4 x 4 cloth of 0.1 m edges froze in mid-air at these stretch moduli with a step of
# 1/60 s, every frame reported converged: its stretch Hessian swamped the vertices' inertia
# in single precision. Each steps (and falls) at a step short enough for its inertia, and is
# refused, naming the object, youngs_modulus and its value, at init_solver with 1/60 s and
# at a frame after implicit_dt was raised to it.
FROZE_AT = [(3e10, "3e\\+10", 1 / 400), (2e11, "2e\\+11", 1 / 1000), (1e12, "1e\\+12", 1 / 2500)]


def stiff_cloth(youngs_modulus, implicit_dt):
    s = default_solver()
    s.get_config().implicit_dt = implicit_dt  # the step is what the refusal depends on
    v, t = grid(4, 0.1)
    w = s.create_world_data_from_array("stiff", v + np.array([0.0, 0.5, 0.0]), t)
    w.set_physics_material_cloth(youngs_modulus=youngs_modulus)
    s.register_world_data(w)
    return s


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("modulus, text, short_dt", FROZE_AT, ids=[f"E={m:g}" for m, _, _ in FROZE_AT])
def test_a_cloth_too_stiff_for_its_inertia_is_refused_not_frozen(modulus, text, short_dt, path):
    message = (rf"^Object 'stiff' \(registration id 0\): youngs_modulus = {text} is too stiff for a step of "
               r"0.0166667 s \(implicit_dt 0.0166667\): .* lower youngs_modulus to at most \S+, or implicit_dt to at "
               r"most \S+ s$")
    s = stiff_cloth(modulus, 1 / 60)
    with pytest.raises(RuntimeError, match=message):
        s.init_solver()

    s = stiff_cloth(modulus, short_dt)
    s.init_solver()
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    for _ in range(3):
        step()
    info = s.get_prp_debug_info()
    assert info.bool_stats["newton_frame_converged"]
    # Free fall from rest, undamped to within 1 % over three steps: 6 g dt^2.
    drop = 0.5 - positions(s)[:, 1]
    np.testing.assert_allclose(drop, 6 * 9.8 * short_dt ** 2, rtol=0.05)
    c = s.get_config()
    before, frame = positions(s), c.current_frame
    c.implicit_dt = 1 / 60
    with pytest.raises(RuntimeError, match=message):
        step()
    assert c.current_frame == frame
    np.testing.assert_array_equal(positions(s), before)


@pytest.mark.parametrize("path", PATHS)
def test_a_stiff_cloth_just_below_the_bound_falls(path):
    # E = 5e9 puts this cloth's stretch at 1.5e6 times its lightest vertex's inertia at 1/60 s,
    # below the bound: it is accepted and falls freely (a bound that refuses fine or stiff
    # cloths a single-precision solve still resolves fails here).
    s = stiff_cloth(5e9, 1 / 60)
    s.init_solver()
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    for _ in range(3):
        step()
    assert s.get_prp_debug_info().bool_stats["newton_frame_converged"]
    drop = 0.5 - positions(s)[:, 1]
    np.testing.assert_allclose(drop, 6 * 9.8 * (1 / 60) ** 2, rtol=0.05)


@pytest.mark.parametrize("mend", ["youngs_modulus", "step"])
def test_the_values_a_stiffness_refusal_suggests_are_accepted(mend):
    # The refusal names the largest youngs_modulus and the largest step its bound allows,
    # taken at the stiffest face of the cloth (not the first face over the bound: on this
    # grid a corner face at the end is 1.5 times stiffer for its vertex than the first).
    import re

    s = stiff_cloth(1e12, 1 / 60)
    with pytest.raises(RuntimeError) as refused:
        s.init_solver()
    # Only what a user can set is suggested (num_substep is read-only from Python).
    assert "num_substep" not in str(refused.value)
    found = re.search(r"to at most (\S+), or implicit_dt to at most (\S+) s$", str(refused.value))
    modulus, step = float(found.group(1)), float(found.group(2))
    s = stiff_cloth(modulus * 0.999 if mend == "youngs_modulus" else 1e12, step * 0.999 if mend == "step" else 1 / 60)
    s.init_solver()


def free_cloth(side, size, youngs_modulus, implicit_dt):
    s = default_solver()
    c = s.get_config()
    c.implicit_dt = implicit_dt  # the step is what the bound depends on
    c.damping_rate = 0.0  # free fall is then g h^2 F (F + 1) / 2 after F frames
    v, t = grid(side, size / (side - 1))
    w = s.create_world_data_from_array("sheet", v + np.array([0.0, 1.0, 0.0]), t)
    w.set_physics_material_cloth(youngs_modulus=youngs_modulus)
    s.register_world_data(w)
    return s


@pytest.mark.parametrize("path", PATHS)
def test_a_fine_stiff_cloth_past_the_fixed_ratio_falls_at_a_long_step(path):
    # 40 x 40 vertices over 0.5 m, youngs_modulus 1e9 at 1/60 s: 1.9e7 times its corner
    # vertex's inertia, past the fixed bound 2e6 but within the bound of its resolution
    # (2.9e7 at this step); it falls freely.
    s = free_cloth(40, 0.5, 1e9, 1 / 60)
    s.init_solver()
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    for _ in range(3):
        step()
    drop = 1.0 - positions(s)[:, 1]
    np.testing.assert_allclose(drop, 6 * 9.8 * (1 / 60) ** 2, rtol=0.02)


# Past the bound of their resolution: a coarse cloth at its fixed ratio, a fine one at a long
# step, where its short edges allow more, and a fine one at a short step, where the fixed
# ratio is the bound again.
REFUSED_STIFF = [(10, 4e9, 1 / 60, 0.0556, 2e6), (40, 2e10, 1 / 60, 0.0128, 2.9e7), (40, 2e11, 1 / 1000, 0.0128, 2e6)]


@pytest.mark.parametrize("side, modulus, dt, edge, bound", REFUSED_STIFF,
                         ids=["coarse", "fine-long-step", "fine-short-step"])
def test_a_cloth_past_the_bound_of_its_resolution_is_refused(side, modulus, dt, edge, bound):
    import re

    s = free_cloth(side, 0.5, modulus, dt)
    with pytest.raises(RuntimeError, match=r"^Object 'sheet' \(registration id 0\): youngs_modulus = .* above \S+ "
                                           r"\(the bound for its edge length \S+ at this step\)") as e:
        s.init_solver()
    found = re.search(r"above (\S+) \(the bound for its edge length (\S+) at", str(e.value))
    assert float(found.group(1)) == pytest.approx(bound, rel=0.02)
    assert float(found.group(2)) == pytest.approx(edge, rel=0.02)


def test_a_fine_cloth_ten_times_the_default_stiffness_is_accepted():
    # 200 x 200 vertices over 0.5 m, youngs_modulus 1e7 at the default step: past the fixed
    # ratio, far within the bound of its resolution.
    s = free_cloth(200, 0.5, 1e7, 1 / 60)
    s.get_config().use_self_collision = False  # its self-pair scan only costs time here
    s.init_solver()
