# A pleated cloth whose hinges fold flat onto themselves and beyond: a Z-folded strip (an
# accordion of four panels stacked with small gaps, each pleat's hinge bent to nearly pi)
# held by its bottom panel, well above the floor. Self-collision is off, which is what this
# tests: under gravity the free panels swing down through the panels below them, so the
# pleat hinges pass through the flat fold, where the dihedral angle wraps from +pi to -pi.
# Every other setting is the default. The bending energy must stay finite and continuous
# there, so the step goes on: the solver raises on a non-finite energy in any line search
# and on a failed line search, so a frame that returns had a finite energy and an accepted
# step.
import gc

import numpy as np
import pytest

import tolv_py

PATHS = ["gpu", "cpu"]
FRAMES = 20
PANELS = 4
PANEL_LENGTH = 0.2  # along x
PANEL_GAP = 0.02  # rise of each panel: the pleat hinges start at pi - 2 atan(0.1)
DEPTH = 0.1  # along z
CELLS_PER_PANEL = 2
ROWS = 2


def pleated_strip(lift=0.3):
    """Vertices and triangles of the Z-folded strip, and the vertices of its bottom panel."""
    cols = PANELS * CELLS_PER_PANEL + 1
    vertices = []
    for j in range(ROWS + 1):
        for c in range(cols):
            k = min(c // CELLS_PER_PANEL, PANELS - 1)
            s = c / CELLS_PER_PANEL - k
            x = PANEL_LENGTH * (s if k % 2 == 0 else 1 - s)
            vertices.append([x, lift + PANEL_GAP * (k + s), DEPTH * j / ROWS])
    triangles = []
    for j in range(ROWS):
        for c in range(cols - 1):
            a = j * cols + c
            triangles += [[a, a + cols, a + 1], [a + 1, a + cols, a + cols + 1]]
    bottom = [j * cols + c for j in range(ROWS + 1) for c in range(CELLS_PER_PANEL + 1)]
    return np.array(vertices), np.array(triangles, dtype=np.int32), np.array(bottom, dtype=np.int32)


def hinges(triangles):
    """Stencils (edge a, edge b, wing of one triangle, wing of the other) of interior edges."""
    wings = {}
    for t in triangles:
        for k in range(3):
            a, b, o = t[k], t[(k + 1) % 3], t[(k + 2) % 3]
            wings.setdefault((min(a, b), max(a, b)), []).append((a, b, o))
    stencils = []
    for w in wings.values():
        if len(w) == 2:
            (a, b, o1), (_, _, o2) = w
            stencils.append([a, b, o1, o2])
    return np.array(stencils)


def dihedral(x, stencils):
    """Signed dihedral angle in [-pi, pi] of each stencil, in double precision."""
    x0, x1, x2, x3 = (x[stencils[:, i]] for i in range(4))
    n1 = np.cross(x1 - x2, x0 - x2)
    n2 = np.cross(x0 - x3, x1 - x3)
    e = x0 - x1
    s = np.einsum("ij,ij->i", np.cross(n1, n2), e) / np.linalg.norm(e, axis=1)
    return np.arctan2(s, np.einsum("ij,ij->i", n1, n2))


@pytest.mark.parametrize("path", PATHS)
def test_pleated_cloth_folds_flat_through_its_hinges_and_keeps_stepping(path):
    vertices, triangles, bottom = pleated_strip()
    stencils = hinges(triangles)
    rest = dihedral(vertices, stencils)
    pleats = np.abs(rest) > 2.5
    assert pleats.sum() == (PANELS - 1) * ROWS  # each pleat line is ROWS edges

    # The scene parameters are shared by every live solver: with none alive, the new
    # solver starts from the defaults.
    gc.collect()
    s = tolv_py.NewtonSolver()
    s.init_device()
    w = s.create_world_data_from_array("pleats", vertices, triangles)
    w.set_physics_material_cloth()
    w.add_fixed_point_by_indices(bottom, stiffness=1e6)
    s.register_world_data(w)
    c = s.get_config()
    assert c.use_energy_linesearch and c.use_ccd_linesearch and c.use_global_ccd and c.use_floor
    assert c.use_self_collision and c.gravity.y < 0  # the defaults
    c.use_self_collision = False  # what this scene tests: layers and hinges pass through
    s.init_solver()

    free = np.setdiff1d(np.arange(len(vertices)), bottom)
    # Angles of the pleat hinges per frame, each unwrapped against the frame before: a hinge
    # that passes through the flat fold goes beyond pi in magnitude.
    previous = rest[pleats]
    unwrapped = previous.copy()
    deepest = np.abs(unwrapped)
    for frame in range(FRAMES):
        (s.physics_step_gpu if path == "gpu" else s.physics_step_cpu)()
        x = np.asarray(s.get_sim_result()[0][0], dtype=np.float64)
        assert np.isfinite(x).all(), f"frame {frame}"
        current = dihedral(x, stencils)[pleats]
        unwrapped = unwrapped + np.remainder(current - previous + np.pi, 2 * np.pi) - np.pi
        previous = current
        deepest = np.maximum(deepest, np.abs(unwrapped))
    # The free panels fell, the held one stayed, and the pleat hinges went well through the
    # flat fold.
    assert (x[free, 1] < vertices[free, 1] - 0.02).all()
    assert np.abs(x[bottom] - vertices[bottom]).max() < 1e-3
    assert (deepest > np.pi + 0.1).all(), deepest
