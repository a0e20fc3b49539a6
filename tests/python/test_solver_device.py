# Device ownership from Python, the guards of the solver methods, setup refusal and
# two solvers alive on one thread.
import gc

import numpy as np
import pytest

import tolv_py
from helpers import TRIANGLE_F, TRIANGLE_V, grid

NOT_INITIALIZED = "Solver not initialized. Call init_solver() first."
ALREADY = ("Device already initialized. Call cleanup_device() firstor use set_device_from_pointers() to set external "
           "device and stream.")


def error_of(call, *args):
    with pytest.raises(RuntimeError) as e:
        call(*args)
    return str(e.value)


def test_owned_device_states():
    s = tolv_py.NewtonSolver()
    assert (s.get_device_ptr(), s.get_stream_ptr()) == (0, 0)
    s.cleanup_device()  # in any state, any number of times
    s.cleanup_device()
    s.init_device()  # the default backend, the module file as binary path
    device, stream = s.get_device_ptr(), s.get_stream_ptr()
    assert device != 0 and stream != 0 and device != stream
    assert error_of(s.init_device) == ALREADY
    assert error_of(s.init_device, "cpu", "/tmp") == ALREADY
    assert error_of(s.set_device, device, stream) == "Device already initialized. Call cleanup_device() first."
    assert error_of(s.set_device, 0, stream) == "device_ptr and stream_ptr must be non-null."
    assert s.get_device_ptr() == device  # the first device stays
    s.cleanup_device()
    assert (s.get_device_ptr(), s.get_stream_ptr()) == (0, 0)
    s.init_device("cpu", b"/some/path")
    assert s.get_device_ptr() != 0
    s.cleanup_device()
    s.cleanup_device()


@pytest.mark.parametrize("backend", ["cuda", "dx", "metal", "opencl"])
def test_backends_without_devices(backend):
    s = tolv_py.NewtonSolver()
    assert error_of(s.init_device, backend) == "No hardware device found for backend: " + backend
    assert s.get_device_ptr() == 0
    s.init_device()  # a later create works
    assert s.get_device_ptr() != 0


def test_init_device_arguments_must_be_text():
    s = tolv_py.NewtonSolver()
    for args in ((3.5,), (None, 7)):
        with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
            s.init_device(*args)
        assert s.get_device_ptr() == 0


def test_borrowed_device_from_a_second_solver():
    lender = tolv_py.NewtonSolver()
    lender.init_device()
    device, stream = lender.get_device_ptr(), lender.get_stream_ptr()
    borrower = tolv_py.NewtonSolver()
    borrower.set_device(device, stream)
    assert borrower.get_device_ptr() != 0
    assert error_of(borrower.init_device) == ALREADY
    # Cleaning up the borrower leaves the lender alone, and borrowing again works.
    borrower.cleanup_device()
    assert borrower.get_device_ptr() == 0 and lender.get_device_ptr() == device
    borrower.set_device(device, stream)
    # The borrower keeps its device when the lender goes; the lender's addresses die with it.
    del lender
    gc.collect()
    assert borrower.get_device_ptr() != 0
    late = tolv_py.NewtonSolver()
    assert "is not the address of a live nuvra::compute::Device" in error_of(late.set_device, device, stream)
    # A borrower lends on.
    late.set_device(borrower.get_device_ptr(), borrower.get_stream_ptr())
    assert late.get_device_ptr() != 0


def test_bogus_pointers_are_refused():
    owner = tolv_py.NewtonSolver()
    owner.init_device()
    other = tolv_py.NewtonSolver()
    other.init_device()
    s = tolv_py.NewtonSolver()
    device, stream = owner.get_device_ptr(), owner.get_stream_ptr()
    cases = [
        (12345, stream, "device_ptr 0x3039 is not the address of a live nuvra::compute::Device of this process."),
        (device, 1, "stream_ptr 0x1 is not the address of a live nuvra::compute::Stream of this process."),
        (stream, device, "device_ptr %#x is not the address of a live nuvra::compute::Device of this process." % stream),
        (device, other.get_stream_ptr(),
         "stream_ptr %#x is not a stream of the device at device_ptr %#x." % (other.get_stream_ptr(), device)),
        (0, 0, "device_ptr and stream_ptr must be non-null."),
    ]
    for d, st, message in cases:
        assert error_of(s.set_device, d, st) == message
        assert s.get_device_ptr() == 0
    for d, st in ((-1, 0), (2 ** 64, 1), (1.0, 2)):
        with pytest.raises(TypeError):
            s.set_device(d, st)


def test_init_solver_needs_a_device():
    s = tolv_py.NewtonSolver()
    s.get_config().use_floor = False  # the triangle touches the floor's height
    s.register_world_data(s.create_world_data_from_array("tri", TRIANGLE_V, TRIANGLE_F))
    assert error_of(s.init_solver) == "Device not initialized. Call create_device() or set_device_from_pointers() first."
    assert error_of(s.get_sim_result) == NOT_INITIALIZED
    s.init_device()
    s.init_solver()
    assert s.num_meshes() == 1
    assert s.query_registration_id_from_global_vid(2) == 0


GUARDED = [
    ("physics_step_cpu", ()), ("physics_step_gpu", ()), ("restart_system", ()),
    ("update_per_vertex_animation", (0, 0, np.zeros(3, np.float32))),
    ("update_per_body_animation", (0, np.zeros(3, np.float32), np.zeros(3, np.float32))),
    ("get_sim_result", ()), ("get_material_position_data", ()), ("get_visualize_curves", ()),
    ("get_intersection_contour_data", ()), ("get_response_pair_data", ()), ("get_collision_buffer_bytes", ()),
    ("query_local_vid_from_global_vid", (0,)), ("query_registration_id_from_global_vid", (0,)),
    ("query_global_vid_from_registration_id_and_local_vid", (0, 0)), ("query_vert_adj_edges", (0,)),
    ("get_object_sim_result_by_registration_id", (0,)),
    ("set_object_vertex_positions", (0, np.zeros((3, 3), np.float32))),
    ("update_object_vertex_animation_targets", (0, np.zeros((3, 3), np.float32))),
    ("set_object_vertex_positions_with_animation_targets", (0, np.zeros((3, 3), np.float32))),
    ("save_sim_result", ("out.obj",)), ("save_current_state", ("state.txt",)),
    ("export_contour_submeshes", ("out", 0, 1)), ("load_target_state", ("state.txt",)),
    ("load_target_state_from_obj", ("state.obj",)), ("get_surface_edges", ()),
]


@pytest.mark.parametrize("name, args", GUARDED, ids=[g[0] for g in GUARDED])
def test_methods_reading_solver_data_refuse_before_init_solver(name, args, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = tolv_py.NewtonSolver()
    s.register_world_data(s.create_world_data_from_array("tri", TRIANGLE_V, TRIANGLE_F))
    s.init_device()
    assert error_of(getattr(s, name), *args) == NOT_INITIALIZED
    assert list(tmp_path.iterdir()) == []  # nothing written


def test_unguarded_methods_work_before_init_solver():
    s = tolv_py.NewtonSolver()
    assert s.num_meshes() == 0 and s.get_mesh_names() == []
    s.print_registered_meshes_info()
    assert s.get_config().current_frame == 0
    assert isinstance(s.get_prp_debug_info(), tolv_py.PyPRPDebugInfo)
    with pytest.raises(TypeError):
        s.query_local_vid_from_global_vid(-1)  # refused before the body runs
    with pytest.raises(TypeError):
        s.update_per_vertex_animation(0, 0, "xyz")


def _select_left_on_big_grid(solver):
    v, t = grid(200)  # 40000 vertices: the bounding box is reduced in parallel
    w = solver.create_world_data_from_array("g", v, t).add_fixed_point_by_method("Left", range=0.001)
    return w.get_fixed_point_indices()


@pytest.mark.parametrize("destroy", ["first", "second"])
def test_two_solvers_on_one_thread_both_work_and_either_can_go_first(destroy):
    expected = list(range(0, 40000, 200))
    first, second = tolv_py.NewtonSolver(), tolv_py.NewtonSolver()
    assert _select_left_on_big_grid(first) == expected
    assert _select_left_on_big_grid(second) == expected
    if destroy == "first":
        del first
        survivor = second
    else:
        del second
        survivor = first
    gc.collect()
    assert _select_left_on_big_grid(survivor) == expected
    survivor.init_device()
    assert survivor.get_device_ptr() != 0
    del survivor
    gc.collect()
    # With no solver left the loops run on the default scheduler.
    assert _select_left_on_big_grid(tolv_py.NewtonSolver()) == expected
