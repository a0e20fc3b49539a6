# Small scenes shared by the Python tests.
import numpy as np


def grid(n, spacing=1.0):
    """An n x n vertex grid in the x-z plane with two triangles per cell."""
    xs, zs = np.meshgrid(np.arange(n, dtype=np.float64), np.arange(n, dtype=np.float64), indexing="xy")
    vertices = np.stack([xs.ravel() * spacing, np.zeros(n * n), zs.ravel() * spacing], axis=1)
    triangles = []
    for j in range(n - 1):
        for i in range(n - 1):
            a = j * n + i
            triangles.append([a, a + 1, a + n])
            triangles.append([a + 1, a + n + 1, a + n])
    return vertices, np.array(triangles, dtype=np.int32)


TRIANGLE_V = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
TRIANGLE_F = np.array([[0, 1, 2]], dtype=np.int32)

import os

RESOURCES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "Resources"))
