# Bad input through the Python interface: each case is a clear RuntimeError that changes
# nothing (or the described fallback with a warning), and the process goes on. Includes
# the floor band as whole scenes on both step paths.
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import tolv_py
from helpers import RESOURCES, configure, grid, run_isolated, step

PATHS = ["gpu", "cpu"]


def new_solver():
    s = tolv_py.NewtonSolver()
    s.init_device()
    configure(s, contact_energy_type=1)
    return s


def add_cloth(s, name="cloth", n=4, spacing=0.1, at=(0.0, 0.5, 0.0), pins=(), contact_offset=0.002):
    v, t = grid(n, spacing)
    w = s.create_world_data_from_array(name, v, t)
    w.set_physics_material_cloth(youngs_modulus=1e4, contact_offset=contact_offset, d_hat=0.002)
    w.set_translation(*at)
    if len(pins):
        w.add_fixed_point_by_indices(np.array(pins, dtype=np.int32), stiffness=1e6)
    return s.register_world_data(w)


def ready_solver(**kw):
    s = new_solver()
    rid = add_cloth(s, **kw)
    s.init_solver()
    return s, rid


def state(s):
    vertices, _ = s.get_sim_result()
    return [v.copy() for v in vertices], s.get_config().current_frame


def same_state(a, b):
    return a[1] == b[1] and all(np.array_equal(x, y) for x, y in zip(a[0], b[0]))


# ---- Argument checks on WorldData and scene building ------------------------------------

V, T = grid(3)
BIG = 2**32 + 7


@pytest.mark.parametrize(
    "call, message",
    [
        # Indices must be integers: a cast would truncate 0.7 to 0, or wrap 2^32 + 7 to 7.
        (lambda s, w: s.create_world_data_from_array("f", V, T.astype(np.float64) + 0.7), "array of ints (got an array of dtype float64)"),
        (lambda s, w: s.create_world_data_from_array("b", V, np.ones((1, 3), bool)), "array of ints (got an array of dtype bool)"),
        (lambda s, w: s.create_world_data_from_array("w", V, np.array([[0, 1, BIG]], np.int64)), f"references vertex {BIG}"),
        (lambda s, w: s.create_world_data_from_array("u", V, np.array([[0, 1, 2**63 + 1]], np.uint64)), "out of range"),
        (lambda s, w: w.add_fixed_point_by_indices(np.array([0.7, 2.0])), "indices must be a 1-D array of ints (got"),
        (lambda s, w: w.add_fixed_point_by_indices(np.array([1, BIG], np.int64)), f"indices: index {BIG} at position 1 is out of range"),
        # Non-finite transforms and a collapsing scale.
        (lambda s, w: w.set_translation(0.0, float("nan"), 0.0), "translation must be finite"),
        (lambda s, w: w.set_rotation(float("inf"), 0.0, 0.0), "rotation must be finite"),
        (lambda s, w: w.set_scale(float("nan")), "scale must be a finite, non-zero number"),
        (lambda s, w: w.set_scale(float("-inf")), "scale must be a finite, non-zero number"),
        (lambda s, w: w.set_scale(0.0), "scale must be a finite, non-zero number"),
        # Material values no simulation can use.
        (lambda s, w: w.set_physics_material_cloth(youngs_modulus=-1.0), "youngs_modulus = -1"),
        (lambda s, w: w.set_physics_material_cloth(thickness=-0.001), "thickness = -0.001"),
        (lambda s, w: w.set_physics_material_cloth(contact_offset=float("nan")), "contact_offset = nan"),
        (lambda s, w: w.set_physics_material_tet(density=-5.0), "density = -5"),
        (lambda s, w: w.set_physics_material_rigid(contact_offset=-0.01), "contact_offset = -0.01"),
        (lambda s, w: w.set_physics_material_rod(density=float("inf")), "density = inf"),
    ],
)
def test_bad_world_data_arguments_are_refused_and_change_nothing(call, message):
    s = tolv_py.NewtonSolver()
    w = s.create_world_data_from_array("g", V, T).set_translation(1.0, 2.0, 3.0)
    w.add_fixed_point_by_indices(np.array([4], np.int32))
    before = (w.get_rest_positions().copy(), w.get_fixed_point_indices(), w.get_rest_scale())
    with pytest.raises(RuntimeError) as e:
        call(s, w)
    assert message in str(e.value)
    assert np.array_equal(w.get_rest_positions(), before[0])
    assert (w.get_fixed_point_indices(), w.get_rest_scale()) == before[1:]


BOX_OBJ = os.path.join(RESOURCES, "InputMesh", "box.obj")


def state_rows(path):
    """The position and velocity rows of a state file as float32 arrays."""
    lines = open(path).read().splitlines()
    k = lines.index("o Velocity")
    rows = lambda part: np.array([[np.float32(w) for w in line.split()[1:]] for line in part], np.float32)
    return rows(lines[1:k]), rows(lines[k + 1:])


# pybind11 makes an enum value of any integer; a simulation type that contradicts the material
# set for the object would make setup drop that material for the type's defaults.
@pytest.mark.parametrize(
    "material, call, message",
    [
        ("rigid", lambda w: w.set_simulation_type(tolv_py.MaterialType(4)),
         r"^Object 'box': simulation type 4 is not a MaterialType \(Cloth 0, Tetrahedral 1, Rigid 2, Rod 3\)\.$"),
        ("rigid", lambda w: w.set_simulation_type(tolv_py.MaterialType(99)), r"^Object 'box': simulation type 99 is not"),
        ("rigid", lambda w: w.set_simulation_type(tolv_py.Cloth),
         r"^Object 'box' has a Rigid material: simulation type Cloth would replace it by the default Cloth material"),
        ("cloth", lambda w: w.set_simulation_type(tolv_py.Rigid),
         r"^Object 'box' has a Cloth material: simulation type Rigid would replace it by the default Rigid material"),
    ],
)
def test_a_simulation_type_outside_the_enum_or_against_the_material_is_refused(tmp_path, material, call, message):
    s = new_solver()
    w = s.create_world_data_from_file_path("box", BOX_OBJ).set_translation(0.0, 2.0, 0.0)
    getattr(w, f"set_physics_material_{material}")()
    with pytest.raises(RuntimeError, match=message):
        call(w)
    # The type is still the material's: a rigid box is one body of four rows, a cloth box eight vertices.
    s.register_world_data(w)
    s.init_solver()
    s.save_current_state(str(tmp_path / "s.txt"))
    assert len(state_rows(tmp_path / "s.txt")[0]) == (4 if material == "rigid" else 8)


# A rigid body's orthogonality stiffness holds its matrix near a rotation; one too low for the
# loads of a frame crushed the body unseen (a 0.2 m box of density 1000 dropped 0.4 m onto the
# floor at stiffness 1e3 or below ended flat, with a column of 0.2 to 0.33 and determinant 0).
# Such a frame is not committed and names the body and its stiffness; from 1e4 up the box
# held within 18 % (dropped from 2 m) and lands.
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("stiffness, crushed", [(0.0, True), (1e3, True), (1e4, False)])
def test_a_frame_that_would_crush_a_rigid_body_is_not_committed(path, stiffness, crushed):
    s = tolv_py.NewtonSolver()
    s.init_device()  # default settings
    w = s.create_world_data_from_file_path("box", BOX_OBJ).set_translation(0.0, 0.5, 0.0).set_scale(0.2)
    w.set_rotation(0.3, 0.2, 0.1).set_physics_material_rigid(stiffness=stiffness, d_hat=0.002, contact_offset=0.002)
    s.register_world_data(w)
    s.init_solver()
    for _ in range(40):
        before = s.get_sim_result()[0][0].copy()
        try:
            step(s, path)
        except RuntimeError as e:
            assert crushed, str(e)
            assert re.match(r"Frame \d+ would leave object 'box' \(registration id 0\) (shrunk|flat|mirrored)", str(e))
            assert f"Its stiffness {stiffness:g} is too low to hold it rigid" in str(e)
            assert np.array_equal(s.get_sim_result()[0][0], before)
            return
    assert not crushed
    assert 0.0 < s.get_sim_result()[0][0][:, 1].min() < 0.01  # landed on the floor


def test_a_simulation_type_on_the_default_material_still_chooses_the_type(tmp_path):
    # Setup gives the object the type's default material; nothing the caller set is lost.
    s = new_solver()
    s.register_world_data(s.create_world_data_from_file_path("box", BOX_OBJ).set_translation(0.0, 2.0, 0.0)
                          .set_simulation_type(tolv_py.Rigid))
    s.init_solver()
    s.save_current_state(str(tmp_path / "s.txt"))
    assert len(state_rows(tmp_path / "s.txt")[0]) == 4


def test_other_enum_values_outside_their_enum_are_refused():
    s = tolv_py.NewtonSolver()
    c = s.get_config()
    c.qs_inertia_mode = tolv_py.QuasiStaticInertiaMode.Full
    with pytest.raises(RuntimeError, match=r"^qs_inertia_mode must be Off \(0\), HessianOnly \(1\) or Full \(2\), got 3\.$"):
        c.qs_inertia_mode = tolv_py.QuasiStaticInertiaMode(3)
    assert c.qs_inertia_mode == tolv_py.QuasiStaticInertiaMode.Full
    c.qs_inertia_mode = tolv_py.QuasiStaticInertiaMode.HessianOnly
    f = tolv_py.MakeFixedPointsInterface()
    for bad in (22, -1):
        with pytest.raises(RuntimeError, match=rf"^MakeFixedPointsInterface.method must be a fixed-point method from "
                                               rf"0 \(None\) to 21 \(All\), got {bad}$"):
            f.method = bad
    assert f.method == 21


def test_integer_index_arrays_of_any_width_still_work():
    s = tolv_py.NewtonSolver()
    for dtype in (np.int64, np.uint32, np.uint8):
        w = s.create_world_data_from_array("g", V, T.astype(dtype))
        w.add_fixed_point_by_indices(np.array([8, 0], dtype))
        assert w.get_fixed_point_indices() == [8, 0]
    w.add_fixed_point_by_indices([])  # an empty list (float64 to numpy) holds nothing to truncate
    assert w.get_fixed_point_indices() == [8, 0]


def test_unknown_names_fall_back_with_a_warning(capfd):
    s = tolv_py.NewtonSolver()
    w = s.create_world_data_from_array("g", V, T)
    w.set_physics_material_cloth(stretch_model="membrane", bending_model="DihedralAngle")
    w.set_physics_material_rigid(model="rigid")
    out = capfd.readouterr().out
    assert "Unknown stretch model 'membrane'; using 'FEM_Membrane' instead." in out
    assert "Unknown rigid model 'rigid'; using 'Orthogonality' instead." in out
    assert "Unknown bending model" not in out


def test_scene_parameter_vectors_refuse_non_finite_values():
    s = tolv_py.NewtonSolver()
    cfg = s.get_config()
    for name in ("gravity", "floor"):
        before = getattr(cfg, name)
        before = (before.x, before.y, before.z)
        for bad in (float("nan"), 1e38, 1.0001e9):
            message = "must be finite with components of at most 1e\\+09 in size"
            with pytest.raises(RuntimeError, match=f"^{name} {message}"):
                setattr(cfg, name, tolv_py.Float3(0.0, bad, 0.0))
            now = getattr(cfg, name)
            assert (now.x, now.y, now.z) == before
    for bad in (1e38, float("inf"), 0.0):
        with pytest.raises(RuntimeError, match="^implicit_dt must be a positive finite number of seconds, at most 1000"):
            cfg.implicit_dt = bad
    assert cfg.implicit_dt == 1.0 / 60.0 or cfg.implicit_dt > 0.0
    cfg.gravity = tolv_py.Float3(0.0, -1.0, 0.0)
    assert cfg.gravity.y == -1.0


# A membrane cloth's shear stiffness is thickness x lambda, negative for a negative Poisson
# ratio: its rest shape is then no minimum, and a free cloth sheared away from it (edges 2 %
# longer at -0.01, 11 % at -0.05 within half a second; blown apart within three frames from
# -0.3 at the default youngs_modulus). The ratio is refused where it is set, from Python and
# scene files, and at init_solver; the Spring stretch model has no lambda term and keeps
# the whole range. Accepted cloths keep their shape in free fall.
@pytest.mark.parametrize("nu, model, refused", [
    (-0.3, "FEM_Membrane", True), (-0.01, "FEM_Membrane", True), (-1e-6, "FEM_Membrane", True),
    (0.0, "FEM_Membrane", False), (-0.9, "Spring", False),
])
@pytest.mark.parametrize("source", ["python", "scene"])
def test_a_negative_poisson_ratio_of_a_membrane_cloth_is_refused(tmp_path, source, nu, model, refused):
    s = tolv_py.NewtonSolver()
    s.init_device()  # default settings: self collision and the floor on
    v, t = grid(5, 0.1)
    if source == "python":
        w = s.create_world_data_from_array("cloth", v, t).set_translation(0.0, 0.5, 0.0)
        call = lambda: w.set_physics_material_cloth(stretch_model=model, poisson_ratio=nu, d_hat=0.002,
                                                    contact_offset=0.002)
    else:
        mesh = tmp_path / "cloth.obj"
        mesh.write_text("".join(f"v {x!r} {y!r} {z!r}\n" for x, y, z in v) +
                        "".join(f"f {a + 1} {b + 1} {c + 1}\n" for a, b, c in t))
        material = {"type": "Cloth", "stretch_model": model, "poisson_ratio": nu, "d_hat": 0.002, "contact_offset": 0.002}
        (tmp_path / "s.json").write_text(json.dumps({"shells": [{"absolute_path": str(mesh), "model_name": "cloth",
                                                                 "translation": [0, 0.5, 0], "material": material}]}))
        call = lambda: s.load_scene_from_json(str(tmp_path / "s.json"))
    if refused:
        with pytest.raises(RuntimeError, match=rf"^Poisson ratio {nu:g} of 'cloth' is out of range for the FEM_Membrane "
                                               r"stretch model: it must lie in \[0, 0\.5\)"):
            call()
        assert s.num_meshes() == 0
        return
    call()
    if source == "python":
        s.register_world_data(w)
    s.init_solver()
    rest = s.get_sim_result()[0][0].astype(np.float64)
    for _ in range(30):
        s.physics_step_cpu()
    x = s.get_sim_result()[0][0].astype(np.float64)
    stretch = np.linalg.norm(x[t[:, 0]] - x[t[:, 1]], axis=1) / np.linalg.norm(rest[t[:, 0]] - rest[t[:, 1]], axis=1)
    assert np.abs(stretch - 1.0).max() < 1e-3
    assert x[:, 1].min() < 0.1  # it fell to the floor


# Material values each fine on its own whose element coefficients overflow single precision
# (no frame could be computed): init_solver refuses them naming the object and element, and
# the solver can be set up again once the value is fixed.
@pytest.mark.parametrize(
    "material, message",
    [
        (dict(youngs_modulus=1e38, thickness=10.0), r"the stretch of triangle 0 has no finite value"),
        (dict(youngs_modulus=1e4, area_bending_stiffness=1e38), r"the bending of dihedral edge \d+ has no finite value"),
    ],
    ids=["stretch", "bending"],
)
def test_material_values_that_overflow_an_element_are_refused_at_init(material, message):
    s = new_solver()
    v, t = grid(4, 0.1)
    w = s.create_world_data_from_array("sheet", v, t)
    w.set_physics_material_cloth(**material)
    w.set_translation(0.0, 0.5, 0.0)
    s.register_world_data(w)
    with pytest.raises(RuntimeError, match=r"^Object 'sheet' \(registration id 0\): " + message):
        s.init_solver()
    w.set_physics_material_cloth(youngs_modulus=1e4)
    s2 = new_solver()
    s2.register_world_data(w)
    s2.init_solver()
    s2.physics_step_cpu()


def test_calls_naming_a_missing_object_say_so():
    s = new_solver()
    rid = add_cloth(s, pins=[0])
    s.init_solver()
    x = s.get_sim_result()[0][rid]
    for call in (lambda: s.update_per_vertex_animation(7, 0, np.zeros(3, np.float32)),
                 lambda: s.set_object_vertex_positions(7, x)):
        with pytest.raises(RuntimeError, match=r"^No object has registration id 7 \(1 laid out\)\. "):
            call()


def test_untangling_strengths_refuse_values_the_response_cannot_use():
    cfg = tolv_py.NewtonSolver().get_config()
    stiffness, depth = cfg.stiffness_untangling, cfg.untangling_response_depth
    stiff = "stiffness_untangling must be a positive finite number, got"
    deep = "untangling_response_depth must be a positive finite distance, got"
    refused = [("stiffness_untangling", 0.0, f"{stiff} 0."),
               ("stiffness_untangling", -1e8, f"{stiff} -100000000."),
               ("stiffness_untangling", float("inf"), f"{stiff} inf."),
               ("stiffness_untangling", float("nan"), f"{stiff} nan."),
               ("untangling_response_depth", -0.01, f"{deep} -0.01."),
               ("untangling_response_depth", float("-inf"), f"{deep} -inf."),
               ("untangling_response_depth", float("nan"), f"{deep} nan."),
               # A depth of 0 asks for no separation: crossed sheets would stay crossed.
               ("untangling_response_depth", 0.0, f"{deep} 0."),
               ("PRP_intrinsic_blend_weight", float("nan"),
                "PRP_intrinsic_blend_weight must be a finite number (it is clamped to [0, 1]), got nan."),
               ("PRP_solid_interior_adjacency_normal_eps", -1e-3,
                "PRP_solid_interior_adjacency_normal_eps must be finite and not negative, got -0.001."),
               ("PRP_solid_interior_adjacency_dist_eps", float("inf"),
                "PRP_solid_interior_adjacency_dist_eps must be finite and not negative, got inf.")]
    weight = cfg.PRP_intrinsic_blend_weight
    for name, value, message in refused:
        with pytest.raises(RuntimeError) as e:
            setattr(cfg, name, value)
        assert str(e.value) == message
        assert (cfg.stiffness_untangling, cfg.untangling_response_depth) == (stiffness, depth)
        assert cfg.PRP_intrinsic_blend_weight == weight
    cfg.stiffness_untangling = 2.5e7
    cfg.untangling_response_depth = 1e-4
    cfg.PRP_intrinsic_blend_weight = 3.0  # clamped to 1 where it is used
    assert (cfg.stiffness_untangling, cfg.untangling_response_depth) == (2.5e7, np.float32(1e-4))


# A contact_offset near the edge length puts faces and edges across a vertex's neighbours
# inside their pair thickness at rest (a pinned vertex keeps half the offset whatever its
# edges); such pairs cannot separate and would hold the cloth still, so init_solver refuses
# the value. Smaller offsets fall as usual. 5 x 5 cloth, edges 0.1, triangle heights 0.0707.
@pytest.mark.parametrize("offset, pins, refused", [
    (0.002, [0], False), (0.05, [0], False), (0.07, [0], False),
    (0.08, [0], True), (0.12, [0], True), (1.0, [0], True), (3e38, [0], True),
    (0.06, [], False), (0.12, [], True),
])
def test_a_contact_offset_that_puts_neighbours_inside_their_thickness_is_refused(offset, pins, refused):
    s = new_solver()
    configure(s, use_self_collision=True)  # the pairs of one cloth are what this tests
    add_cloth(s, n=5, pins=pins, contact_offset=offset)
    if refused:
        with pytest.raises(RuntimeError, match=rf"^init_solver: the contact_offset {re.escape(f'{offset:g}')} of object 'cloth' "
                                               r"\(registration id 0\) is too large for its edges: .*shortest edge or "
                                               r"triangle height 0\.0707"):
            s.init_solver()
        return
    s.init_solver()
    for _ in range(10):
        s.physics_step_gpu()
    assert s.get_sim_result()[0][0][:, 1].min() < 0.47  # it falls (a held cloth stays at 0.5)


# A contact_offset from about twice the mesh spacing up is cut to the mesh at its free
# vertices (their thickness becomes 0.45 times their shortest edge or triangle height), while
# one a little smaller is refused above; init_solver warns of the cut, naming the object, the
# offset and the thickness used, which is what the cloth rests at on the floor. 5 x 5 cloth,
# triangle heights 0.0707: cut from an offset of 0.127 up, to a thickness of 0.0318.
@pytest.mark.parametrize("offset, warned", [(0.002, False), (0.06, False), (0.13, True), (0.5, True), (3e38, True)])
def test_a_contact_offset_cut_to_the_mesh_is_warned(offset, warned, capfd):
    s = tolv_py.NewtonSolver()
    s.init_device()  # default settings: self collision and the floor on
    add_cloth(s, n=5, contact_offset=offset)
    capfd.readouterr()
    s.init_solver()
    out = capfd.readouterr().out
    message = (f"the contact_offset {offset:g} of object 'cloth' (registration id 0) is larger than its mesh allows "
               f"at 25 of its 25 vertices: their contact thickness is cut to 0.45 times")
    assert (message in out) == warned
    if warned:
        assert re.search(r"down to 0\.0318\d* at vertex \d+ of object 'cloth'", out)
        for _ in range(60):
            s.physics_step_cpu()
        assert 0.03 < s.get_sim_result()[0][0][:, 1].min() < 0.035  # at the cut thickness, not half the offset


# A d_hat that reaches across a vertex's neighbours puts faces and edges of the same cloth
# inside the range where their barrier acts at rest: the cloth starts pushed apart by its own
# mesh (a 20 x 20 cloth of 0.5 m with d_hat 0.01 ran every frame to the Newton and CG caps).
# init_solver warns, naming the object and both values. 5 x 5 cloth, edges 0.1, triangle
# heights 0.0707, pair thickness 0.05 (a vertex's d_hat is cut to 0.9 times its feature size
# less its own thickness, which leaves the pair's sum of two thicknesses out).
@pytest.mark.parametrize("d_hat, warned", [(0.002, False), (0.015, False), (0.03, True), (0.2, True)])
def test_a_d_hat_that_reaches_across_the_neighbours_is_warned(d_hat, warned, capfd):
    s = new_solver()
    configure(s, use_self_collision=True)  # the pairs of one cloth are what this tests
    v, t = grid(5, 0.1)
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth(youngs_modulus=1e4, contact_offset=0.05, d_hat=d_hat)
    w.set_translation(0.0, 0.5, 0.0)
    s.register_world_data(w)
    capfd.readouterr()
    s.init_solver()
    out = capfd.readouterr()
    lines = [line for line in (out.out + out.err).splitlines() if "reach across its edges" in line]
    if not warned:
        assert lines == []
        return
    assert len(lines) == 1 and "[warning]" in lines[0], lines
    assert re.search(rf"the contact_offset 0\.05 and d_hat {re.escape(f'{d_hat:g}')} of object 'cloth' "
                     r"\(registration id 0\) reach across its edges: .*triangle height 0\.0707", lines[0]), lines[0]


# ---- Registration after setup, scene files ------------------------------------------------


def test_registration_after_init_solver_is_refused(tmp_path):
    s, _ = ready_solver()
    with pytest.raises(RuntimeError, match=r"^Cannot register 'late' after init_solver\(\): register every object"):
        s.register_world_data(s.create_world_data_from_array("late", V, T))
    scene = tmp_path / "scene.json"
    scene.write_text(json.dumps({"implicit_dt": 0.5, "shells": []}))
    with pytest.raises(RuntimeError, match="after init_solver"):
        s.load_scene_from_json(str(scene))
    assert s.num_meshes() == 1
    assert s.get_mesh_names() == ["cloth"]
    assert s.get_config().implicit_dt == pytest.approx(0.01)  # the file changed nothing


def test_scene_file_values(tmp_path):
    mesh = tmp_path / "short.obj"
    mesh.write_text("v 0 1 0\nv 1 1 0\nv 0 1 1\nv 1 1 1\nf 1 2 3\nf 2 4\nf 2 4 3\n")
    s = tolv_py.NewtonSolver()
    # The iteration caps are integers stored as their low 32 bits: -1 is "no cap".
    scene = {"pcg_iter_count": -1, "nonlinear_iter_count": -1,
             "shells": [{"absolute_path": str(mesh), "material": {"type": "Cloth", "youngs_modulus": -3}}]}
    (tmp_path / "a.json").write_text(json.dumps(scene))
    caps = (s.get_config().pcg_iter_count, s.get_config().nonlinear_iter_count)
    with pytest.raises(RuntimeError, match="youngs_modulus = -3"):
        s.load_scene_from_json(str(tmp_path / "a.json"))
    cfg = s.get_config()
    assert (cfg.pcg_iter_count, cfg.nonlinear_iter_count) == caps  # nothing of a refused file applies
    assert s.num_meshes() == 0
    del scene["shells"]
    (tmp_path / "a.json").write_text(json.dumps(scene))
    s.load_scene_from_json(str(tmp_path / "a.json"))
    cfg = s.get_config()
    assert (cfg.pcg_iter_count, cfg.nonlinear_iter_count) == (4294967295, 4294967295)
    # A face with fewer than three corners is skipped; the rest of the file loads.
    w = s.create_world_data_from_file_path("short", str(mesh))
    assert len(w.get_rest_positions()) == 4
    s.register_world_data(w)
    s.init_device()
    s.init_solver()
    assert [f.tolist() for f in s.get_sim_result()[1]] == [[[0, 1, 2], [1, 3, 2]]]
    # A zero scale from a scene file collapses the object: init_solver refuses it.
    flat = tolv_py.NewtonSolver()
    (tmp_path / "b.json").write_text(json.dumps({"shells": [{"absolute_path": str(mesh), "scale": [1, 0, 1]}]}))
    flat.load_scene_from_json(str(tmp_path / "b.json"))
    flat.init_device()
    with pytest.raises(RuntimeError, match=r"^Object 'short.obj' \(registration id 0\) has an unusable rest transform"):
        flat.init_solver()


# A type name that is not one of the four loaded the box as cloth, which then deformed.
@pytest.mark.parametrize("name", ["rigid", "Bogus", "", " Rigid"])
@pytest.mark.parametrize("keys", ["type", "type with material_type", "material_type"])
def test_an_unknown_material_type_in_a_scene_file_is_refused(tmp_path, keys, name):
    def scene(name):
        shell = {"absolute_path": BOX_OBJ, "model_name": "box", "translation": [0, 1, 0]}
        if keys == "material_type":
            shell.update(material_type=name, material={"type": "Rigid"})
        else:
            shell["material"] = {"type": name}
            if keys == "type with material_type":
                shell["material_type"] = "Rigid"
        path = tmp_path / "scene.json"
        path.write_text(json.dumps({"shells": [shell]}))
        return str(path)

    s = new_solver()
    key = "material_type" if keys == "material_type" else "material.type"
    # A material's "type" also takes "Tet" and "TetMaterial" for the tetrahedral kind.
    names = "Cloth, Tetrahedral, Rigid, Rod" if keys == "material_type" else "Cloth, Tet, Tetrahedral, TetMaterial, Rigid, Rod"
    with pytest.raises(RuntimeError, match=rf'^Scene file .*scene\.json: object \'box\': "shells\[0\]\.{key}" must be '
                                           rf'one of {names}, got {re.escape(json.dumps(name))}$'):
        s.load_scene_from_json(scene(name))
    assert s.num_meshes() == 0
    # Spelt right, the box is one rigid body of four state rows.
    s.load_scene_from_json(scene("Rigid"))
    s.init_solver()
    s.save_current_state(str(tmp_path / "s.txt"))
    assert len(state_rows(tmp_path / "s.txt")[0]) == 4


# ---- Unusable input files ----------------------------------------------------------------

QUAD = "v 0 1 0\nv 1 1 0\nv 1 1 1\nv 0 1 1\n"
BOX = os.path.join(RESOURCES, "InputMesh", "box.obj")


def input_file(tmp_path, name, text):
    """A file of that text; a FIFO for text None; "/dev/zero" as itself."""
    if name == "/dev/zero":
        return name
    p = tmp_path / name
    if text is None:
        os.mkfifo(p)
    else:
        p.write_text(text)
    return str(p)


@pytest.mark.parametrize(
    "kind, name, text, message",
    [
        # OBJ files: every line the reader would misread is an error naming file and line.
        ("obj", "wrap.obj", QUAD + "f 1 2 4294967299\n", r"wrap\.obj, line 5: vertex index 4294967299 is out of range"),
        ("obj", "nan.obj", "v nan 0 0\n" + QUAD + "f 2 3 4\n", r"nan\.obj, line 1: vertex value 'nan' is not a finite number"),
        ("obj", "inf.obj", QUAD + "v inf 0 0\nf 1 2 3\n", r"inf\.obj, line 5: vertex value 'inf' is not a finite number"),
        ("obj", "words.obj", QUAD + "v a b c\nf 1 2 3\n", r"words\.obj, line 5: vertex value 'a' is not a finite number"),
        ("obj", "short.obj", QUAD + "v 1\nf 1 2 3\n", r"short\.obj, line 5: a vertex needs 3 to 7 numbers, the line has 1"),
        ("obj", "/dev/zero", None, r"^Cannot read /dev/zero: it is a character device, not a regular file$"),
        ("obj", "pipe.obj", None, r"pipe\.obj: it is a FIFO, not a regular file$"),
        # Scene files.
        ("scene", "missing.json", "", r"^Cannot find scene file '/no/such/dir/cloth_and_box\.json'$"),
        ("scene", "/dev/zero", None, r"^Cannot read /dev/zero: it is a character device"),
        ("scene", "pipe.json", None, r"pipe\.json: it is a FIFO, not a regular file$"),
        ("scene", "truncated.json", '{"shells": [', r"^Cannot parse scene file .*truncated\.json: "),
        ("scene", "empty.json", "", r"^Cannot parse scene file .*empty\.json: "),
        ("scene", "comma.json", '{"use_floor": true,}', r"^Cannot parse scene file .*comma\.json: "),
        ("scene", "big.json", '{"implicit_dt": 1e400}', r"^Cannot parse scene file .*big\.json: "),
        ("scene", "gravity.json", '{"gravity": ["a", "b", "c"]}',
         r'gravity\.json: "gravity" must be an array of three finite numbers, got \["a","b","c"\]$'),
        ("scene", "iters.json", '{"nonlinear_iter_count": 1099511627776}',
         r'iters\.json: "nonlinear_iter_count" must be an integer from -2147483648 to 4294967295, got 1099511627776$'),
        ("scene", "shells.json", '{"shells": {"absolute_path": "x.obj"}}', r'shells\.json: "shells" must be an array of objects'),
        ("scene", "nomesh.json", '{"shells": [{"absolute_path": "/no/such/mesh.obj"}]}',
         r"nomesh\.json: mesh file not found: neither \"shells\[0\]\.absolute_path\" '/no/such/mesh\.obj' exists$"),
        # An unknown fixed-point method would pin every vertex of the shell.
        ("scene", "method.json", json.dumps({"shells": [{"absolute_path": BOX, "fixed_points": [{"method": "Bogus"}]}]}),
         r'method\.json: "shells\[0\]\.fixed_points\[0\]\.method" must be one of None, FromIndices, FromFunction, '
         r'Left, Right, Front, Back, Up, Down, LeftBack, LeftFront, RightBack, RightFront, All, got "Bogus"$'),
        # A NUL byte would cut the mesh path short: box.obj would load in place of the named file.
        ("scene", "nul.json", json.dumps({"shells": [{"absolute_path": BOX + "\u0000.bak"}]}),
         r"box\.obj\\0\.bak' holds a NUL byte at position \d+: the system would cut the path there$"),
        # State files.
        ("state", "/dev/zero", None, r"^Cannot read /dev/zero: it is a character device"),
        ("state", "pipe.txt", None, r"pipe\.txt: it is a FIFO, not a regular file$"),
    ],
)
def test_unusable_input_files_raise_and_change_nothing(tmp_path, kind, name, text, message):
    s, _ = ready_solver()
    before, cfg = state(s), s.get_config()
    path = input_file(tmp_path, name, text)
    with pytest.raises(RuntimeError, match=message):
        if kind == "obj":
            s.create_world_data_from_file_path("mesh", path)
        elif kind == "scene":
            fresh = new_solver()
            fresh.load_scene_from_json("/no/such/dir/cloth_and_box.json" if name == "missing.json" else path)
        else:
            s.load_target_state(path)
    assert same_state(state(s), before)
    after = s.get_config()
    assert (after.gravity, after.nonlinear_iter_count, after.use_floor) == (cfg.gravity, cfg.nonlinear_iter_count, cfg.use_floor)


# A UTF-8 byte order mark, as some editors write it, is no part of the first line. Left in,
# it hid the first line's keyword: an OBJ file silently lost its first vertex (every face
# then named the vertex after the one meant), and scene and state files were refused.
@pytest.mark.parametrize("kind", ["obj", "scene", "state"])
def test_a_byte_order_mark_reads_as_the_same_file_without_it(tmp_path, kind):
    s, _ = ready_solver()
    plain, marked = tmp_path / f"plain.{kind}", tmp_path / f"marked.{kind}"
    if kind == "obj":
        text = "v 0 1 0\nv 1 1 0\nv 1 1 1\nv 0 1 1\nv 2 1 2\nf 1 2 3\nf 1 3 4\n"
    elif kind == "scene":
        text = json.dumps({"implicit_dt": 0.02, "shells": [{"absolute_path": BOX, "model_name": "b"}]})
    else:
        step(s, "gpu")
        s.save_current_state(str(plain))
        text = plain.read_text()
    plain.write_text(text)
    marked.write_bytes(b"\xef\xbb\xbf" + text.encode())

    def read(path):
        if kind == "obj":
            return s.create_world_data_from_file_path("m", str(path)).get_rest_positions()
        if kind == "scene":
            fresh = new_solver()
            fresh.load_scene_from_json(str(path))
            return fresh.get_mesh_names(), fresh.get_config().implicit_dt
        s.restart_system()
        s.load_target_state(str(path))
        return state(s)

    expected, got = read(plain), read(marked)
    if kind == "obj":
        assert got.shape == (5, 3) and np.array_equal(got, expected)
    elif kind == "scene":
        assert got == expected == (["b"], float(np.float32(0.02)))
    else:
        assert same_state(got, expected)


# Opening a FIFO for writing blocks until a reader comes; run in a child process so that
# a blocked save fails this test instead of stalling the run.
SAVE_CHILD = """
import sys
import numpy as np
import tolv_py
s = tolv_py.NewtonSolver()
s.init_device()
s.register_world_data(s.create_world_data_from_array("t", np.array([[0, 1, 0], [1, 1, 0], [0, 1, 1.0]]),
                                                     np.array([[0, 1, 2]])))
s.init_solver()
for call, path in zip(sys.argv[1::2], sys.argv[2::2]):
    try:
        getattr(s, call)(path)
        print("RESULT saved", flush=True)
    except RuntimeError as e:
        print("RESULT", e, flush=True)
"""


def test_saving_to_something_that_is_not_a_regular_file_is_refused(tmp_path):
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    link = tmp_path / "result.obj"
    link.symlink_to(fifo)
    folder = tmp_path / "folder"
    folder.mkdir()
    cases = [("save_current_state", fifo, "a FIFO"), ("save_sim_result", link, "a FIFO"),
             ("save_sim_result", fifo, "a FIFO"), ("save_current_state", folder, "a folder")]
    args = [str(x) for call, path, _ in cases for x in (call, path)]
    done = run_isolated(SAVE_CHILD, *args)
    assert done.returncode == 0, done.stderr
    results = [line[len("RESULT "):] for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert results == [f"Cannot write {path}: it is {kind}, not a regular file" for _, path, kind in cases]
    assert fifo.is_fifo() and link.is_symlink() and not any(folder.iterdir())


@pytest.mark.parametrize(
    "name, prepare, call",
    [
        ("save_current_state", None, lambda s, p: s.save_current_state(p)),
        ("save_sim_result", None, lambda s, p: s.save_sim_result(p)),
        ("load_target_state", lambda s, p: s.save_current_state(p), lambda s, p: s.load_target_state(p)),
        ("load_target_state_from_obj", lambda s, p: s.save_sim_result(p), lambda s, p: s.load_target_state_from_obj(p)),
        ("create_world_data_from_file_path", lambda s, p: open(p, "w").write(QUAD + "f 1 2 3\n"),
         lambda s, p: s.create_world_data_from_file_path("m", p)),
        ("load_scene_from_json", lambda s, p: open(p, "w").write('{"gravity": [0, 5, 0]}'),
         lambda s, p: new_solver().load_scene_from_json(p)),
    ],
)
def test_paths_with_a_nul_byte_are_refused(tmp_path, name, prepare, call):
    # The system would cut the path at the NUL: "a.file\0.bak" would read or write a.file.
    s, _ = ready_solver()
    cut = str(tmp_path / "a.file")
    if prepare:
        prepare(s, cut)
    before, gravity, meshes = state(s), s.get_config().gravity.y, s.num_meshes()
    with pytest.raises(RuntimeError) as e:
        call(s, cut + "\0.bak")
    assert str(e.value) == f"Path '{cut}\\0.bak' holds a NUL byte at position {len(cut)}: the system would cut the path there"
    assert os.path.exists(cut) == bool(prepare)
    assert same_state(state(s), before)
    assert (s.get_config().gravity.y, s.num_meshes()) == (gravity, meshes)


def test_scene_paths_are_tried_as_given_first(tmp_path, monkeypatch):
    (tmp_path / "m.obj").write_text(QUAD + "f 1 2 3\nf 1 3 4\n")
    (tmp_path / "sub").mkdir()
    # Named like a bundled scene: the local file is the one loaded, relative to the working directory.
    (tmp_path / "sub" / "cloth_and_box.json").write_text(json.dumps({"shells": [{"absolute_path": "m.obj", "model_name": "mine"}]}))
    monkeypatch.chdir(tmp_path)
    s = new_solver()
    s.load_scene_from_json("sub/cloth_and_box.json")
    assert s.get_mesh_names() == ["mine"]


# ---- Device, state files, targets ---------------------------------------------------------


@pytest.mark.parametrize("path", PATHS)
def test_a_step_after_cleanup_device_is_refused(path):
    s, _ = ready_solver()
    step(s, path)
    before = state(s)
    s.cleanup_device()
    with pytest.raises(RuntimeError, match="^Device not initialized"):
        step(s, path)
    s.init_device()
    with pytest.raises(RuntimeError, match=r"call init_solver\(\) again"):
        step(s, path)
    assert same_state(state(s), before)
    s.init_solver()
    step(s, path)
    assert s.get_config().current_frame == before[1] + 1


def test_bad_state_files_change_nothing(tmp_path):
    s, rid = ready_solver()
    good = tmp_path / "good.txt"
    s.save_current_state(str(good))
    rows = good.read_text().splitlines()
    n = rows.index("o Velocity") - 1
    s.save_sim_result(str(tmp_path / "good.obj"))
    obj = (tmp_path / "good.obj").read_text().splitlines()
    cases = {
        "few.txt": ("\n".join(rows[:3] + rows[n + 1:]), "has 2 position rows"),
        "many.txt": ("\n".join(rows[:n + 1] + ["v 0 1 0"] + rows[n + 1:]),
                     rf"stopping load: line {n + 2} of state file .*many\.txt is position row {n + 1}, but the sim "
                     rf"data has {n} state q\.$"),
        "nan.txt": ("\n".join(rows[:2] + ["v 0 nan 0"] + rows[3:]), "Line 3 of state file .* not finite"),
        "inf.txt": ("\n".join(rows[:-1] + ["v inf 0 0"]), "not finite"),
        # Finite but huge: every later frame would fail with a non-finite assembly.
        "huge_q.txt": ("\n".join(rows[:2] + ["v 0 1e30 0"] + rows[3:]),
                       r"^Line 3 of state file .*huge_q\.txt holds a position component beyond \S+ in size: 'v 0 1e30 0'$"),
        "huge_v.txt": ("\n".join(rows[:n + 2] + ["v 0 1e30 0"] + rows[n + 3:]),
                       rf"^Line {n + 3} of state file .*huge_v\.txt holds a velocity component beyond \S+ in size"),
        "huge.obj": ("\n".join(obj[:3] + ["v 0 1e30 0"] + obj[4:]),
                     r"^Vertex line 4 of .*huge\.obj holds a value that is not finite or beyond \S+ in size"),
    }
    before = state(s)
    for name, (text, message) in cases.items():
        (tmp_path / name).write_text(text + "\n")
        load = s.load_target_state_from_obj if name.endswith(".obj") else s.load_target_state
        with pytest.raises(RuntimeError, match=message):
            load(str(tmp_path / name))
        assert same_state(state(s), before), name
    s.load_target_state(str(good))  # the complete file still loads
    assert same_state(state(s), before)


@pytest.mark.parametrize("x", [0.0, 1e5], ids=["origin", "1e5"])
def test_a_saved_state_restores_the_run_bit_for_bit(tmp_path, x):
    s, _ = ready_solver(at=(x, 0.5, 0.0))
    s.physics_step_cpu()  # a frame gives the vertices velocities
    saved = tmp_path / "saved.txt"
    s.save_current_state(str(saved))
    positions = state(s)[0]
    assert np.abs(state_rows(saved)[1]).max() > 0.0
    s.physics_step_cpu()
    s.load_target_state(str(saved))
    assert all(np.array_equal(a, b) for a, b in zip(state(s)[0], positions))
    # The velocities too: each float has one text, so an equal file holds equal rows.
    again = tmp_path / "again.txt"
    s.save_current_state(str(again))
    assert again.read_text() == saved.read_text()


def test_a_state_that_makes_a_rigid_body_flat_mirrored_shrunk_or_stretched_is_refused(tmp_path):
    s = new_solver()
    s.register_world_data(s.create_world_data_from_file_path("box", BOX_OBJ).set_translation(0.0, 2.0, 0.0)
                          .set_physics_material_rigid())
    s.init_solver()
    good = tmp_path / "good.txt"
    s.save_current_state(str(good))
    rows = good.read_text().splitlines()  # "o State", translation, the three matrix columns, ...
    before = state(s)
    # A uniformly shrunk matrix passes the flatness test at any scale: at 1e-6 or 1e-30 the
    # box stayed a point, at 0.01 it sprang back and was thrown up.
    shrunk = [[f"v {a} 0 0", f"v 0 {a} 0", f"v 0 0 {a}"] for a in ("1e-6", "1e-30", "0.01")]
    for columns, kind in [(["v 0 0 0"] * 3, "flat"), (["v 1 0 0", "v 2 0 0", "v 0 0 0"], "flat"),
                          (["v 0 1 0", "v 1 0 0", "v 0 0 1"], "mirrored"), *((c, "shrunk") for c in shrunk),
                          (["v 3 0 0", "v 0 3 0", "v 0 0 3"], "stretched")]:
        bad = tmp_path / "bad.txt"
        bad.write_text("\n".join(rows[:2] + columns + rows[5:]) + "\n")
        with pytest.raises(RuntimeError, match=rf"^State file .*bad\.txt: lines 3, 4 and 5 give object 'box' "
                                               rf"\(registration id 0\) the affine matrix columns .* the body would "
                                               rf"be {kind}"):
            s.load_target_state(str(bad))
        assert same_state(state(s), before)
    s.load_target_state(str(good))


@pytest.mark.parametrize("path", PATHS)
def test_a_state_velocity_at_the_size_limit_gives_a_finite_frame(tmp_path, path):
    # The limit is read from the refusal of a larger value, so this follows the library's limit.
    s, _ = ready_solver()
    good = tmp_path / "good.txt"
    s.save_current_state(str(good))
    rows = good.read_text().splitlines()
    k = rows.index("o Velocity")
    rows[k + 1] = "v 1e30 0 0"
    (tmp_path / "huge.txt").write_text("\n".join(rows) + "\n")
    with pytest.raises(RuntimeError) as e:
        s.load_target_state(str(tmp_path / "huge.txt"))
    limit = float(re.search(r"velocity component beyond (\S+) in size", str(e.value)).group(1))
    # The whole cloth moves up at the limit: one frame takes it dt * limit up, finite.
    rows[k + 1:] = [f"v 0 {limit!r} 0"] * (len(rows) - k - 1)
    (tmp_path / "fast.txt").write_text("\n".join(rows) + "\n")
    s.load_target_state(str(tmp_path / "fast.txt"))
    start = state(s)[0][0]
    step(s, path)
    moved = state(s)[0][0] - start
    assert np.isfinite(moved).all()
    dt = s.get_config().implicit_dt
    np.testing.assert_allclose(moved[:, 1], dt * limit, rtol=0.01)


@pytest.mark.parametrize("bad", [float("nan"), np.inf, 1e30], ids=["nan", "inf", "huge"])
def test_non_finite_or_huge_targets_are_refused(bad):
    s = new_solver()
    rid = add_cloth(s, pins=[0, 3])
    s.init_solver()
    before = state(s)
    with pytest.raises(RuntimeError, match="not finite"):
        s.update_per_vertex_animation(rid, 0, np.array([0.0, bad, 0.0], np.float32))
    x = s.get_sim_result()[0][rid].copy()
    x[0, 1] += 0.1  # a valid new target before the bad one must not be written either
    x[3, 0] = bad
    for setter in (s.update_object_vertex_animation_targets, s.set_object_vertex_positions,
                   s.set_object_vertex_positions_with_animation_targets):
        with pytest.raises(RuntimeError, match="not finite"):
            setter(rid, x)
    assert same_state(state(s), before)
    # The targets are unchanged too: a frame still holds the pins where they were.
    s.physics_step_cpu()
    assert np.allclose(s.get_sim_result()[0][rid][[0, 3]], before[0][rid][[0, 3]], atol=1e-4)


# A complex array was cast to float, dropping its imaginary parts without a word.
@pytest.mark.parametrize(
    "name, call",
    [
        ("target_pos", lambda s, rid, x: s.update_per_vertex_animation(rid, 0, x[0] + 1j)),
        ("target_translation", lambda s, rid, x: s.update_per_body_animation(rid, x[0] * 1j, np.zeros(3))),
        ("target_rotation", lambda s, rid, x: s.update_per_body_animation(rid, x[0], np.zeros(3, np.complex64))),
        ("positions", lambda s, rid, x: s.set_object_vertex_positions(rid, x + 0.1j)),
        ("positions", lambda s, rid, x: s.update_object_vertex_animation_targets(rid, x.astype(np.complex64))),
        ("positions", lambda s, rid, x: s.set_object_vertex_positions_with_animation_targets(rid, (x + 1j).tolist())),
        ("vertices", lambda s, rid, x: s.create_world_data_from_array("c", V + 0.5j, T)),
    ],
)
def test_complex_position_arrays_are_refused(name, call):
    s = new_solver()
    rid = add_cloth(s, pins=[0, 3])
    s.init_solver()
    before = state(s)
    x = s.get_sim_result()[0][rid].copy()
    with pytest.raises(RuntimeError, match=rf"^{name} must be an array of real numbers, got an array of dtype "
                                           rf"complex(64|128) \(its imaginary parts would be dropped\)$"):
        call(s, rid, x)
    assert same_state(state(s), before)
    # The targets are unchanged too: a frame still holds the pins where they were.
    s.physics_step_cpu()
    assert np.allclose(s.get_sim_result()[0][rid][[0, 3]], before[0][rid][[0, 3]], atol=1e-4)
    # Real arrays of other dtypes still convert.
    s.set_object_vertex_positions(rid, x.astype(np.float64))
    s.update_per_vertex_animation(rid, 0, x[0].tolist())


@pytest.mark.parametrize("path", PATHS)
def test_non_finite_gravity_fails_the_frame_before_it_starts(path):
    s, _ = ready_solver()
    before = state(s)
    s.get_config().gravity.y = float("inf")  # written in place, past the property check
    with pytest.raises(RuntimeError, match="^gravity must be finite"):
        step(s, path)
    assert same_state(state(s), before)


@pytest.mark.parametrize("path", PATHS)
def test_a_position_whose_elements_would_overflow_is_refused(path):
    s, rid = ready_solver()
    x = s.get_sim_result()[0][rid].copy()
    x[5, 1] = 3e37  # finite, but its stretch gradient would overflow
    before = state(s)
    with pytest.raises(RuntimeError, match=r"^Input vertex 5 of the mesh with registration id 0 is not finite or beyond"):
        s.set_object_vertex_positions(rid, x)
    step(s, path)
    assert s.get_config().current_frame == before[1] + 1


# Positions within the input range can still be too far apart for single precision: one
# vertex 1e9 from its neighbours stretches its edges 1e10 times. The frame fails without
# committing anything and names that vertex and its position; the whole cloth moved to 1e9
# (no stretch) steps.
@pytest.mark.parametrize("path", PATHS)
def test_a_frame_whose_system_overflows_names_the_input_that_caused_it(path):
    s, rid = ready_solver()
    rest = s.get_sim_result()[0][rid].copy()
    x = rest.copy()
    x[5, 0] = 1e9
    s.set_object_vertex_positions(rid, x)
    before = state(s)
    with pytest.raises(RuntimeError, match=r"Frame 0: its most stretched edge joins .*vertex 5 of object 'cloth' "
                                           r"\(registration id 0\) at float3\(1000000000, .*1e\+10 times its rest length"):
        step(s, path)
    assert same_state(state(s), before)
    s.set_object_vertex_positions(rid, rest + np.array([1e9, 0.0, 0.0], np.float32))
    step(s, path)
    after = s.get_sim_result()[0][rid]
    assert s.get_config().current_frame == 1 and np.isfinite(after).all()


# ---- The floor band as whole scenes ---------------------------------------------------------


@pytest.mark.parametrize("path", PATHS)
def test_floor_band(path):
    # A vertex of another object that starts inside the band is refused at init_solver.
    s = new_solver()
    add_cloth(s, "falling", at=(-1.0, 1.0, 0.0))
    add_cloth(s, "lying", at=(1.0, 0.0005, 0.0))  # band top: half the contact offset, 0.001
    with pytest.raises(RuntimeError, match=r"^init_solver: vertex 0 of object 'lying' \(registration id 1\) "
                                           r"starts inside the floor band"):
        s.init_solver()

    # Pinned, the same vertices are allowed, and they stall nothing: the cloth 1 m away
    # keeps falling under the global bound, on both paths.
    s = new_solver()
    falling = add_cloth(s, "falling", at=(-1.0, 1.0, 0.0))
    lying = add_cloth(s, "lying", at=(1.0, 0.0005, 0.0), pins=range(16))
    s.init_solver()
    heights = []
    for _ in range(5):
        step(s, path)
        heights.append(s.get_sim_result()[0][falling][:, 1].mean())
    assert np.all(np.diff(heights) < -1e-3)
    assert np.allclose(s.get_sim_result()[0][lying][:, 1], 0.0005)

    # Moved into the band by a setter: refused, nothing changed.
    x = s.get_sim_result()[0][falling].copy()
    x[7, 1] = 0.0
    before = state(s)
    with pytest.raises(RuntimeError, match=r"vertex 7 of object 'falling' \(registration id 0\) starts inside"):
        s.set_object_vertex_positions(falling, x)
    assert same_state(state(s), before)

    # A frame that would start with a free vertex in the band (the floor raised under
    # it) fails and is not committed.
    s.get_config().floor = tolv_py.Float3(0.0, 1.0, 0.0)
    with pytest.raises(RuntimeError, match=r"^Cannot step: vertex \d+ of object 'falling'"):
        step(s, path)
    assert same_state(state(s), before)
    s.get_config().floor = tolv_py.Float3(0.0, 0.0, 0.0)
    step(s, path)
    assert s.get_config().current_frame == before[1] + 1


# An object made by __new__ alone never had its C++ part constructed; each call must raise
# instead of running on uninitialised memory. Run in a child so that a crash fails the test.
@pytest.mark.parametrize(
    "cls, use",
    [
        ("NewtonSolver", "o.num_meshes()"),
        ("NewtonSolver", "o.save_current_state('x.state')"),
        ("WorldData", "o.get_name()"),
        ("WorldData", "tolv_py.NewtonSolver().register_world_data(o)"),
        ("ConstWorldData", "o.get_rest_positions()"),
        ("MakeFixedPointsInterface", "o.range"),
        ("PyPRPDebugInfo", "o.bool_stats"),
        ("SceneParams", "o.implicit_dt"),
        ("Float3", "o.x"),
        ("MaterialType", "int(o)"),
        ("QuasiStaticInertiaMode", "o.name"),
    ],
)
def test_objects_made_without_init_raise_instead_of_crashing(cls, use):
    code = f"""
import tolv_py
o = tolv_py.{cls}.__new__(tolv_py.{cls})
try:
    {use}
    print("no error")
except RuntimeError as e:
    print("RuntimeError:", e)
"""
    done = run_isolated(code)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    assert done.stdout.splitlines()[-1] == (f"RuntimeError: This {cls} object was made without running __init__ (as by "
                                   f"{cls}.__new__({cls})): it holds no C++ object and cannot be used.")


def test_init_after_new_gives_a_working_object():
    done = run_isolated("""
import tolv_py
o = tolv_py.NewtonSolver.__new__(tolv_py.NewtonSolver)
o.__init__()
print(o.num_meshes(), tolv_py.Float3.__new__(tolv_py.Float3).__init__(1, 2, 3))
""")
    assert (done.returncode, done.stdout.strip()) == (0, "0 None"), done.stderr


def test_the_module_exports_only_its_entry_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", tolv_py.__file__], capture_output=True, text=True, check=True)
    exported = [line.split()[-1] for line in out.stdout.splitlines() if line.split()[1].isupper()]
    assert exported == ["PyInit_tolv_py"]
