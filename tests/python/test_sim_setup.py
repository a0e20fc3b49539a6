# Simulation setup driven from Python: materials that no simulation can use, scenes
# that cannot be laid out, and repeated setups of one solver.
import json
import os

import numpy as np
import pytest

import tolv_py
from helpers import RESOURCES, grid

POISSON_MESSAGE = "Poisson ratio {} of '{}' is out of range: it must lie strictly between -1 and 0.5."


@pytest.mark.parametrize("nu, text", [(0.5, "0.5"), (0.75, "0.75"), (-1.0, "-1"), (float("nan"), "nan")])
def test_poisson_ratio_outside_the_open_range_is_refused_by_the_setters(nu, text):
    s = tolv_py.NewtonSolver()
    v, t = grid(3)
    w = s.create_world_data_from_array("sheet", v, t)
    for setter in (w.set_physics_material_cloth, w.set_physics_material_tet):
        with pytest.raises(RuntimeError) as e:
            setter(poisson_ratio=nu)
        assert str(e.value) == POISSON_MESSAGE.format(text, "sheet")
    assert w.set_physics_material_cloth(poisson_ratio=0.49) is w


def test_poisson_ratio_in_a_scene_file_is_refused(tmp_path):
    with open(os.path.join(RESOURCES, "Scenes", "cloth_and_box.json")) as f:
        scene = json.load(f)
    scene["shells"][0]["material"]["poisson_ratio"] = 0.5
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(scene))
    s = tolv_py.NewtonSolver()
    with pytest.raises(RuntimeError) as e:
        s.load_scene_from_json(str(path))
    assert str(e.value) == POISSON_MESSAGE.format(0.5, "cloth")


def test_cloth_and_pinned_box_set_up_twice_give_the_rest_state():
    s = tolv_py.NewtonSolver()
    s.init_device()
    s.load_scene_from_json(os.path.join(RESOURCES, "Scenes", "cloth_and_box.json"))
    s.init_solver()
    first = s.get_sim_result()
    s.init_solver()  # a second setup builds everything afresh
    second = s.get_sim_result()
    for a, b in zip(first[0], second[0]):
        np.testing.assert_array_equal(a, b)
    cloth = s.get_object_by_registration_id(0)
    np.testing.assert_allclose(first[0][0], cloth.get_rest_positions(), atol=1e-6)


def test_rod_sorted_after_a_rigid_body_cannot_be_laid_out():
    s = tolv_py.NewtonSolver()
    s.init_device()
    v, t = grid(2)
    s.register_world_data(s.create_world_data_from_array("rod", v, t).set_simulation_type(tolv_py.Rod))
    box = s.create_world_data_from_file_path("box", os.path.join(RESOURCES, "InputMesh", "box.obj"))
    s.register_world_data(box.set_simulation_type(tolv_py.Rigid))
    with pytest.raises(RuntimeError) as e:
        s.init_solver()
    assert str(e.value).startswith("Soft DOF 0 maps to mesh vertex 8")
