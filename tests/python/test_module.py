# The module as Python sees it: enums, classes, member order, doc strings, what
# importing does and does not do, and the interpreter version check.
import glob
import os
import pickle
import re
import subprocess
import sys

import pytest

import tolv_py


def test_enums_and_module_attributes():
    mt = tolv_py.MaterialType
    assert [(m.name, int(m)) for m in (mt.Cloth, mt.Tetrahedral, mt.Rigid, mt.Rod)] == [
        ("Cloth", 0), ("Tetrahedral", 1), ("Rigid", 2), ("Rod", 3)]
    for name in ("Cloth", "Tetrahedral", "Rigid", "Rod"):
        assert getattr(tolv_py, name) is getattr(mt, name)
    qs = tolv_py.QuasiStaticInertiaMode
    assert [int(qs.Off), int(qs.HessianOnly), int(qs.Full)] == [0, 1, 2]
    assert not hasattr(tolv_py, "Off") and not hasattr(tolv_py, "HessianOnly")
    assert mt(2) == mt.Rigid and qs(1).value == 1 and mt.Rod.__index__() == 3
    assert pickle.loads(pickle.dumps(qs.Full)) == qs.Full
    with pytest.raises(TypeError):
        mt.Cloth + 1  # not arithmetic


def test_classes_doc_string_and_constructors():
    for name in ("MakeFixedPointsInterface", "WorldData", "ConstWorldData", "PyPRPDebugInfo", "NewtonSolver",
                 "Float3", "SceneParams"):
        assert isinstance(getattr(tolv_py, name), type)
    assert tolv_py.__doc__ == "Python bindings for basic NewtonSolver scene building (lightweight)"
    for cls in (tolv_py.WorldData, tolv_py.ConstWorldData, tolv_py.SceneParams):
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()
    info = tolv_py.PyPRPDebugInfo()
    assert (info.bool_stats, info.uint_stats, info.float_stats) == ({}, {}, {})


def _members(cls):
    return [k for k in cls.__dict__ if not k.startswith("__")]


def test_solver_methods_are_registered_in_order():
    assert _members(tolv_py.NewtonSolver) == [
        "create_world_data_from_array", "create_world_data_from_file_path", "register_world_data",
        "load_scene_from_json", "num_meshes", "get_mesh_names", "print_registered_meshes_info", "init_device",
        "set_device", "cleanup_device", "get_device_ptr", "get_stream_ptr", "get_config", "init_solver",
        "physics_step_cpu", "physics_step_gpu", "restart_system", "update_per_vertex_animation",
        "update_per_body_animation", "get_sim_result", "get_material_position_data", "get_visualize_curves",
        "get_intersection_contour_data", "get_response_pair_data", "get_collision_buffer_bytes",
        "query_local_vid_from_global_vid", "query_registration_id_from_global_vid",
        "query_global_vid_from_registration_id_and_local_vid", "query_vert_adj_edges",
        "get_object_sim_result_by_registration_id", "get_object_by_registration_id", "set_object_vertex_positions",
        "update_object_vertex_animation_targets", "set_object_vertex_positions_with_animation_targets",
        "save_sim_result", "save_current_state", "export_contour_submeshes", "load_target_state",
        "load_target_state_from_obj", "get_prp_debug_info", "get_surface_edges"]
    assert _members(tolv_py.WorldData) == [
        "set_name", "set_simulation_type", "set_auto_scaling", "set_physics_material_cloth",
        "set_physics_material_tet", "set_physics_material_rigid", "set_physics_material_rod",
        "add_fixed_point_by_method", "add_fixed_point_by_indices", "set_translation", "set_rotation", "set_scale",
        "set_face_orientation", "get_rest_translation", "get_rest_rotation", "get_rest_scale", "get_name", "get_id",
        "get_registration_index", "get_fixed_point_indices", "get_rest_positions"]
    assert _members(tolv_py.ConstWorldData) == [
        "get_name", "get_registration_index", "get_fixed_point_indices", "get_rest_positions",
        "get_rest_translation", "get_rest_rotation", "get_rest_scale"]
    assert _members(tolv_py.Float3) == ["x", "y", "z"]
    members = _members(tolv_py.SceneParams)
    assert members[:3] == ["update_dt", "use_gpu", "fix_scene"]
    assert members[-2:] == ["get_substep_dt", "get_bending_stiffness_scaling"]
    assert len(members) == 68
    assert members.index("qs_inertia_mode") == 8 and members.index("floor") == 31
    assert members.index("pcg_relative_tolerance") == members.index("pcg_iter_count") + 1


def test_doc_strings_and_signatures():
    ns = tolv_py.NewtonSolver
    assert ns.init_device.__doc__.endswith(
        "Create and own a nuvra compute device/stream.\n\n"
        "backend_name: optional backend string (e.g. 'cuda','metal','dx')\n"
        "binary_path: optional binary path passed to nuvra::compute::Context\n")
    assert ns.set_device.__doc__.endswith(
        "Borrow an existing nuvra Device/Stream (non-owning).\n\n"
        "device_ptr: integer address of a nuvra::compute::Device object\n"
        "stream_ptr: integer address of a nuvra::compute::Stream object\n"
        "The caller must ensure these objects outlive this solver.\n")
    assert "init_device(self: tolv_py.NewtonSolver, backend_name: object = None, binary_path: object = None)" \
        in ns.init_device.__doc__
    assert "Register configured WorldData and return object registration id" in ns.register_world_data.__doc__
    cloth = tolv_py.WorldData.set_physics_material_cloth.__doc__
    for default in ("stretch_model: str = 'FEM_Membrane'", "bending_model: str = 'DihedralAngle'",
                    "thickness: float = 0.0010000000474974513", "youngs_modulus: float = 1000000.0",
                    "poisson_ratio: float = 0.3499999940395355", "area_bending_stiffness: float = 0.05000000074505806",
                    "d_hat: float = 0.0010000000474974513", "contact_offset: float = 0.0"):
        assert default in cloth
    assert "model: str = 'Spring'" in tolv_py.WorldData.set_physics_material_tet.__doc__
    assert "model: str = 'Orthogonality'" in tolv_py.WorldData.set_physics_material_rigid.__doc__
    rod = tolv_py.WorldData.set_physics_material_rod.__doc__
    assert "model: str = 'Spring'" in rod and "bending_stiffness: float = 10000.0" in rod
    method = tolv_py.WorldData.add_fixed_point_by_method.__doc__
    assert "stiffness: float = 1000000.0" in method and "range: float = 0.0010000000474974513" in method
    assert "along_triangle_winding: bool = True" in tolv_py.WorldData.set_face_orientation.__doc__
    # The float arrays keep their numpy types in the signatures.
    assert "target_pos: numpy.ndarray[numpy.float32]" in ns.update_per_vertex_animation.__doc__
    assert "vertices: numpy.ndarray[numpy.float64]" in ns.create_world_data_from_array.__doc__


def test_every_solver_shares_one_config_and_its_doc_string_says_so():
    # Called solver-owned, while a second solver's settings are the first's.
    assert "solver-owned" not in tolv_py.NewtonSolver.get_config.__doc__
    assert "Every solver of the process shares this one record" in tolv_py.NewtonSolver.get_config.__doc__
    first, second = tolv_py.NewtonSolver(), tolv_py.NewtonSolver()
    c = first.get_config()
    before = (c.current_frame, c.implicit_dt)
    try:
        c.current_frame = 7
        second.get_config().current_frame = 0
        second.get_config().implicit_dt = 0.02
        assert (c.current_frame, c.implicit_dt) == (0, pytest.approx(0.02))
    finally:
        c.current_frame, c.implicit_dt = before


def test_import_alone_starts_nothing():
    code = ("import os, tolv_py; "
            "print(len(os.listdir('/proc/self/task'))); "
            "s = tolv_py.NewtonSolver(); print(s.get_device_ptr(), s.get_config().current_frame)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    threads, rest = out.stdout.split("\n", 1)
    assert threads == "1"  # no scheduler or device threads
    assert rest.split() == ["0", "0"]  # the first solver has no device and fresh parameters


def _other_interpreters():
    mine = "%d.%d" % sys.version_info[:2]
    found = {}
    for path in glob.glob("/usr/bin/python3.*") + glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")):
        if not os.access(path, os.X_OK) or path.endswith("-config"):
            continue
        try:
            version = subprocess.run([path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                     capture_output=True, text=True, timeout=30).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            continue
        if re.fullmatch(r"3\.\d+", version) and version != mine:
            found.setdefault(version, path)
    return found


def test_other_interpreter_versions_are_refused_by_the_module_entry():
    interpreters = _other_interpreters()
    if not interpreters:
        pytest.skip("no other Python 3 version installed")
    module_file = tolv_py.__file__
    built_for = "%d.%d" % sys.version_info[:2]
    # The file name carries the interpreter tag, so load it explicitly to reach the entry.
    loader = ("import importlib.machinery as m, importlib.util as u, sys\n"
              "p = sys.argv[1]\n"
              "spec = u.spec_from_file_location('tolv_py', p, loader=m.ExtensionFileLoader('tolv_py', p))\n"
              "try:\n    u.module_from_spec(spec)\nexcept ImportError as e:\n    print(e)\n")
    reached_entry = 0
    for version, path in sorted(interpreters.items()):
        out = subprocess.run([path, "-c", loader, module_file], capture_output=True, text=True, timeout=60)
        message = out.stdout.strip()
        if "undefined symbol" in message:
            continue  # the interpreter cannot even link the file, so the entry never runs
        full_version = subprocess.run([path, "-c", "import sys; print(sys.version)"], capture_output=True,
                                      text=True).stdout.strip()
        assert message == ("Python version mismatch: module was compiled for Python %s, but the interpreter "
                           "version is incompatible: %s." % (built_for, full_version)), version
        reached_entry += 1
    if reached_entry == 0:
        pytest.skip("no other interpreter could load the module file")
