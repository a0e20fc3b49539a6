# Scene parameters and Float3 from Python: exact round trips, read-only fields, the
# checked writers, references into the record and sharing between solvers.
import gc

import numpy as np
import pytest

import tolv_py

BOOLS = ["use_gpu", "fix_scene", "use_energy_linesearch", "use_ccd_linesearch", "use_global_ccd",
         "use_quasi_static_mode", "use_static_mode", "print_system_energy", "print_pcg_info", "print_collision_info",
         "use_floor", "use_self_collision", "output_per_frame", "output_per_iteration", "use_untangling",
         "use_untangling_ICM", "use_untangling_GIA", "use_untangling_PRP", "use_gpu_untangling",
         "PRP_use_intrinsic_contour_side_candidates", "PRP_use_rest_geodesic_distance_for_intrinsic_candidates",
         "PRP_use_blended_intrinsic_coordinates", "PRP_use_deformed_boundary_distance_for_intrinsic_candidates",
         "accumulate_ICM_correction", "GIA_use_EF_response", "ignore_near_zero_dist_pairs", "pcg_lm_adaptive",
         "consistent_solve", "collect_iteration_debug", "prp_debug", "PRP_solid_interior_adjacency",
         "PRP_solid_interior_adjacency_all_meshes"]
UINTS = ["scene_id", "load_state_frame", "nonlinear_iter_count", "pcg_iter_count", "current_frame",
         "collision_detection_frequece", "PRP_direction_optimization_iterations",
         "PRP_cpu_contour_batch_size", "untangling_process_contours_count"]
FLOATS = ["implicit_dt", "explicit_dt", "stiffness_bending_ui", "stiffness_collision", "stiffness_untangling",
          "stiffness_dirichlet", "damping_rate", "d_hat", "PRP_intrinsic_tau", "PRP_intrinsic_blend_weight",
          "untangling_response_depth", "pcg_lm_escalation_factor", "PRP_solid_interior_adjacency_normal_eps",
          "PRP_solid_interior_adjacency_dist_eps"]
READ_ONLY = ["num_substep", "current_nonlinear_iter", "current_pcg_it", "current_substep", "dt"]


@pytest.fixture
def solver():
    s = tolv_py.NewtonSolver()
    yield s
    del s
    gc.collect()


def test_every_writable_field_round_trips_exactly(solver):
    cfg = solver.get_config()
    for k, name in enumerate(BOOLS):
        value = not getattr(cfg, name)
        setattr(cfg, name, value)
        assert getattr(cfg, name) is value, name
    for k, name in enumerate(UINTS):
        value = [1, 7, 4294967295, 12345][k % 4]
        setattr(cfg, name, value)
        assert getattr(cfg, name) == value, name
    for k, name in enumerate(FLOATS):
        value = 0.1 + 0.37 * k
        setattr(cfg, name, value)
        assert getattr(cfg, name) == float(np.float32(value)), name
    for value in (0, 1):  # the two contact energies
        cfg.contact_energy_type = value
        assert cfg.contact_energy_type == value
    cfg.qs_inertia_mode = tolv_py.QuasiStaticInertiaMode.Full
    assert cfg.qs_inertia_mode == tolv_py.QuasiStaticInertiaMode.Full
    cfg.gravity = tolv_py.Float3(0.25, -3.5, 1e-7)
    cfg.floor = tolv_py.Float3(0, 0.1, 0)
    assert (cfg.gravity.x, cfg.gravity.y, cfg.gravity.z) == (0.25, -3.5, float(np.float32(1e-7)))
    assert cfg.floor.y == float(np.float32(0.1))
    # The same record is seen through a second solver (through a new Python object once
    # the first one is gone).
    scene_id = cfg.scene_id
    del cfg
    gc.collect()
    second = tolv_py.NewtonSolver()
    other = second.get_config()
    assert other.gravity.y == -3.5 and other.scene_id == scene_id
    other.d_hat = 0.5
    assert solver.get_config().d_hat == 0.5


def test_read_only_fields_and_refused_writes(solver):
    cfg = solver.get_config()
    for name in READ_ONLY:
        before = getattr(cfg, name)
        with pytest.raises(AttributeError):
            setattr(cfg, name, 2)
        assert getattr(cfg, name) == before
    # Values that do not convert to an unsigned 32-bit integer never reach the record.
    for name, value in (("pcg_iter_count", -1), ("nonlinear_iter_count", 2 ** 32), ("scene_id", 1.5)):
        before = getattr(cfg, name)
        with pytest.raises(TypeError):
            setattr(cfg, name, value)
        assert getattr(cfg, name) == before
    # Values the step cannot run with are refused by the checked writers.
    nan, inf = float("nan"), float("inf")
    for name, value in (("implicit_dt", 0.0), ("implicit_dt", -0.01), ("implicit_dt", inf),
                        ("implicit_dt", nan), ("PRP_cpu_contour_batch_size", 0), ("pcg_iter_count", 0),
                        ("contact_energy_type", 2), ("damping_rate", -1.0), ("stiffness_collision", -1.0),
                        ("stiffness_bending_ui", -100.0), ("stiffness_bending_ui", nan),
                        ("untangling_response_depth", 0.0), ("PRP_intrinsic_blend_weight", nan),
                        ("PRP_solid_interior_adjacency_normal_eps", -1.0),
                        ("PRP_solid_interior_adjacency_dist_eps", nan),
                        # The damping of the gated re-solve; refused there mid-frame otherwise.
                        ("pcg_lm_escalation_factor", nan), ("pcg_lm_escalation_factor", -1.0)):
        before = getattr(cfg, name)
        with pytest.raises(RuntimeError, match=f"^{name} must "):
            setattr(cfg, name, value)
        assert getattr(cfg, name) == before, name
    with pytest.raises(TypeError):
        cfg.qs_inertia_mode = 2  # a plain int is not an enum value
    assert not hasattr(cfg, "inv_dt") and not hasattr(cfg, "bool_stats")


def test_defaults_methods_and_step_bookkeeping(solver):
    cfg = solver.get_config()
    assert cfg.implicit_dt == float(np.float32(1.0 / 60.0))
    assert cfg.get_substep_dt() == float(np.float32(1.0 / 60.0))
    assert (cfg.num_substep, cfg.nonlinear_iter_count, cfg.pcg_iter_count) == (1, 50, 1000)
    assert cfg.pcg_relative_tolerance == float(np.float32(1e-6))
    assert cfg.qs_inertia_mode == tolv_py.QuasiStaticInertiaMode.HessianOnly
    assert (cfg.gravity.x, cfg.gravity.y, cfg.gravity.z) == (0.0, float(np.float32(-9.8)), 0.0)
    cfg.update_dt(0.5)
    assert cfg.dt == 0.5
    assert cfg.implicit_dt == float(np.float32(1.0 / 60.0))  # update_dt leaves the frame step alone
    cfg.implicit_dt = 0.01
    assert cfg.get_substep_dt() == float(np.float32(0.01)) and cfg.dt == 0.5
    cfg.stiffness_bending_ui = 2.5
    assert cfg.get_bending_stiffness_scaling() == 2.5


def test_float3_values_and_repr():
    assert repr(tolv_py.Float3()) == "Float3(0.000000, 0.000000, 0.000000)"
    assert repr(tolv_py.Float3(1, -2.5, 0)) == "Float3(1.000000, -2.500000, 0.000000)"
    assert repr(tolv_py.Float3(1e10, 0, 0)) == "Float3(10000000000.000000, 0.000000, 0.000000)"
    v = tolv_py.Float3(1, 2, 3)
    assert v.y == 2.0 and isinstance(v.y, float)
    v.x = 0.1
    assert v.x == 0.10000000149011612
    with pytest.raises(TypeError):
        tolv_py.Float3(x=1, y=2, z=3)
    with pytest.raises(TypeError):
        tolv_py.Float3(1, 2)


def test_vector_and_enum_properties_refer_into_the_record(solver):
    cfg = solver.get_config()
    g = cfg.gravity
    g.y = -1.25
    assert cfg.gravity.y == -1.25
    cfg.floor.z = 3.0
    assert cfg.floor.z == 3.0


def test_config_is_one_object_that_keeps_its_solver_alive():
    s = tolv_py.NewtonSolver()
    cfg = s.get_config()
    assert s.get_config() is cfg
    cfg.implicit_dt = 0.02
    del s
    gc.collect()
    assert cfg.implicit_dt == float(np.float32(0.02))  # the solver and its record live on
    del cfg
    gc.collect()
    # With the last solver gone the record went too: a new one starts from the defaults.
    fresh = tolv_py.NewtonSolver().get_config()
    assert fresh.implicit_dt == float(np.float32(1.0 / 60.0))


def test_debug_info_copies_are_empty_before_any_step(solver):
    info = solver.get_prp_debug_info()
    assert isinstance(info, tolv_py.PyPRPDebugInfo)
    assert (info.bool_stats, info.uint_stats, info.float_stats) == ({}, {}, {})
    info.uint_stats["x"] = 1
    assert solver.get_prp_debug_info().uint_stats == {}
