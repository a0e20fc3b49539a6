# The intersection checker on hand-made configurations whose answers are known, and its
# box-filtered search against unfiltered brute force.
from fractions import Fraction

import numpy as np
import pytest

import intersection_checker as ic
from helpers import grid

UNIT = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])


def two_triangles(second):
    """The unit triangle in z = 0 (vertices 0..2) and a second triangle (vertices 3..5)."""
    return np.vstack([UNIT, np.asarray(second, dtype=np.float64)]), np.array([[0, 1, 2], [3, 4, 5]])


def segment_and_unit(p, q):
    """A thin triangle whose edge 3-4 is the segment p-q, its third corner far off to the side."""
    p, q = np.asarray(p, np.float64), np.asarray(q, np.float64)
    return two_triangles([p, q, p + np.array([5.0, 5.0, 0.0]) + 0.5 * (q - p)])


def crossed_by_edge(x, f, edge):
    c = ic.edge_triangle_crossings(x, f)
    return any(tuple(r[:2]) == tuple(sorted(edge)) and r[2] == 0 for r in c)


# ---- Edge-triangle crossings ----------------------------------------------------------------

EPS = 1e-12
CROSSING_CASES = [
    # (what, p, q, meets the unit triangle)
    ("through the interior", (0.2, 0.2, 1.0), (0.2, 0.2, -1.0), True),
    ("stops short above", (0.2, 0.2, 1.0), (0.2, 0.2, EPS), False),
    ("ends on the interior (touch)", (0.2, 0.2, 1.0), (0.2, 0.2, 0.0), True),
    ("through a corner", (1.0, 0.0, 1.0), (1.0, 0.0, -1.0), True),
    ("just past a corner", (1.0 + EPS, 0.0, 1.0), (1.0 + EPS, 0.0, -1.0), False),
    ("through the long edge", (0.5, 0.5, 1.0), (0.5, 0.5, -1.0), True),
    ("just outside the long edge", (0.5, 0.5 + EPS, 1.0), (0.5, 0.5 + EPS, -1.0), False),
    ("just inside the long edge", (0.5, 0.5 - EPS, 1.0), (0.5, 0.5 - EPS, -1.0), True),
    ("slanted through near the corner", (-0.1, 0.05, 1.0), (0.1, -0.03, -1.0), True),
    ("slanted past the corner", (-0.1, -0.01, 1.0), (0.1, -0.03, -1.0), False),
    ("in the plane, across an edge", (0.5, -0.5, 0.0), (0.5, 0.5, 0.0), True),
    ("in the plane, outside", (0.6, 0.6, 0.0), (2.0, 0.6, 0.0), False),
    ("in the plane, along an edge", (0.25, 0.0, 0.0), (0.75, 0.0, 0.0), True),
    ("in the plane, touching a corner", (1.0, 0.0, 0.0), (2.0, 1.0, 0.0), True),
    ("parallel to the plane, above", (-1.0, 0.2, EPS), (2.0, 0.2, EPS), False),
]


@pytest.mark.parametrize("what,p,q,meets", CROSSING_CASES, ids=[c[0] for c in CROSSING_CASES])
def test_segment_against_the_unit_triangle(what, p, q, meets):
    x, f = segment_and_unit(p, q)
    assert crossed_by_edge(x, f, (3, 4)) == meets


def test_piercing_triangles_report_each_crossing_edge_once():
    # The second triangle stands upright through the first: its two slanted edges pierce.
    x, f = two_triangles([[0.2, 0.2, -1.0], [0.3, 0.25, 1.0], [0.25, 0.3, 1.0]])
    c = ic.edge_triangle_crossings(x, f)
    assert sorted(map(tuple, c)) == [(3, 4, 0), (3, 5, 0)]
    # Lifted by a small gap, nothing crosses and the nearest pair is the lowest vertex over
    # the first triangle's interior.
    x[3:, 2] += 1.0 + 1e-6
    r = ic.check(x, f)
    assert len(r.crossings) == 0
    assert r.min_vf == pytest.approx(1e-6, rel=1e-9)


def test_triangles_touching_along_an_edge_count_as_meeting():
    # The second triangle, standing at 90 degrees, rests with one edge lying in the first
    # triangle's plane and along part of its edge y = 0; no vertex is shared.
    x, f = two_triangles([[0.2, 0.0, 0.0], [0.6, 0.0, 0.0], [0.4, 0.0, 1.0]])
    c = ic.edge_triangle_crossings(x, f)
    assert (3, 4, 0) in map(tuple, c)
    # Moved just off the edge, nothing meets.
    x[3:, 1] -= 1e-9
    assert len(ic.edge_triangle_crossings(x, f)) == 0


def test_shared_vertices_exclude_pairs_and_a_flat_sheet_is_clean():
    x, f = grid(6, 0.1)
    # Pair thickness 0.02, far below the spacing; pairs up to 0.2 apart are collected.
    r = ic.check(x, f, vertex_thickness=0.01, cutoff=0.2)
    assert r.ok, r.describe()
    # Nearest non-adjacent pairs: a cell's corner and the cell's diagonal, spacing / sqrt(2).
    assert r.min_vf == pytest.approx(0.1 / np.sqrt(2), rel=1e-12)
    assert r.min_ee == pytest.approx(0.1 / np.sqrt(2), rel=1e-12)
    # Folding two grid rows back through the sheet makes its edges cross.
    x[-12:, 1] = 0.05
    x[-12:, 2] = 0.1
    x[-6:, 1] = -0.05
    r = ic.check(x, f, vertex_thickness=0.01)
    assert not r.ok


def test_zero_area_triangles_are_left_to_the_distance_test():
    # The second triangle is a segment crossing the first (collinear corners): it has no
    # area to cross, but its edge crosses the first triangle and its edges meet the first
    # triangle's edges only through that crossing.
    x, f = two_triangles([[0.2, 0.2, -1.0], [0.2, 0.2, 0.0], [0.2, 0.2, 1.0]])
    c = ic.edge_triangle_crossings(x, f)
    assert sorted(map(tuple, c)) == [(3, 4, 0), (3, 5, 0), (4, 5, 0)]


# ---- Orientation signs are exact ------------------------------------------------------------


def exact_sign(a, b, c, d):
    m = [[Fraction(float(a[k])) - Fraction(float(d[k])), Fraction(float(b[k])) - Fraction(float(d[k])),
          Fraction(float(c[k])) - Fraction(float(d[k]))] for k in range(3)]
    det = (m[0][0] * (m[1][1] * m[2][2] - m[2][1] * m[1][2]) - m[0][1] * (m[1][0] * m[2][2] - m[2][0] * m[1][2])
           + m[0][2] * (m[1][0] * m[2][1] - m[2][0] * m[1][1]))
    return (det > 0) - (det < 0)


def test_orientation_signs_of_nearly_coplanar_points_match_rational_arithmetic():
    rng = np.random.default_rng(7)
    n = 3000
    a, b, c = (rng.uniform(-1, 1, (n, 3)) for _ in range(3))
    u, v = rng.uniform(-1, 2, (2, n, 1))
    d = a + u * (b - a) + v * (c - a)  # coplanar up to the rounding of this line
    d[: n // 3] = a[: n // 3] + u[: n // 3] * (b[: n // 3] - a[: n // 3])  # nearly collinear too
    d[-10:] = a[-10:]  # exactly on the plane
    got = ic.orient3d(a, b, c, d)
    want = np.array([exact_sign(a[k], b[k], c[k], d[k]) for k in range(n)])
    np.testing.assert_array_equal(got, want)
    assert np.count_nonzero(want == 0) >= 10 and np.count_nonzero(want > 0) > 100 and np.count_nonzero(want < 0) > 100


# ---- Distances --------------------------------------------------------------------------------

DISTANCE_CASES = [
    # (what, point, distance to the unit triangle)
    ("above the interior", (0.2, 0.3, 0.25), 0.25),
    ("beyond a corner", (2.0, -1.0, 0.0), np.sqrt(2.0)),
    ("beside the long edge", (1.0, 1.0, 0.0), np.sqrt(0.5)),
    ("below an edge, off the plane", (0.5, -0.3, -0.4), 0.5),
]


@pytest.mark.parametrize("what,p,want", DISTANCE_CASES, ids=[c[0] for c in DISTANCE_CASES])
def test_vertex_triangle_distance(what, p, want):
    # The vertex is the apex of a far-away sliver whose own triangle is out of the way.
    x = np.vstack([UNIT, [p, [p[0] + 50, p[1], p[2]], [p[0] + 50, p[1] + 1e-3, p[2]]]])
    f = np.array([[0, 1, 2], [3, 4, 5]])
    r = ic.close_pairs(x, f, cutoff=10.0)
    vf = {tuple(k): d for k, d in zip(r["vf"], r["vf_distance"])}
    assert vf[(3, 0)] == pytest.approx(want, rel=1e-12)


EDGE_CASES = [
    # (what, b0, b1, distance of segment b0-b1 to segment (0,0,0)-(1,0,0))
    ("parallel, overlapping", (0.2, 0.01, 0.0), (0.8, 0.01, 0.0), 0.01),
    ("parallel, shifted past the end", (1.5, 0.0, 0.3), (2.5, 0.0, 0.3), np.hypot(0.5, 0.3)),
    ("collinear, overlapping", (0.5, 0.0, 0.0), (1.5, 0.0, 0.0), 0.0),
    ("skew, crossing above", (0.5, -1.0, 0.2), (0.5, 1.0, 0.2), 0.2),
    ("skew, crossing beyond the end", (3.0, -1.0, 0.0), (3.0, 1.0, 0.0), 2.0),
    ("crossing", (0.3, -1.0, 0.0), (0.3, 1.0, 0.0), 0.0),
]


@pytest.mark.parametrize("what,b0,b1,want", EDGE_CASES, ids=[c[0] for c in EDGE_CASES])
def test_edge_edge_distance(what, b0, b1, want):
    a = ic.segment_segment_distance(np.array([[0.0, 0, 0]]), np.array([[1.0, 0, 0]]),
                                    np.array([b0], np.float64), np.array([b1], np.float64))
    assert a[0] == pytest.approx(want, rel=1e-12, abs=1e-15)


def test_pair_thickness_rule_flags_only_pairs_below_thickness_less_tolerance():
    # Two parallel unit triangles 0.01 apart; vertex shares 0.004 (object 0) and 0.006
    # (object 1): pair thickness 0.01, equal to the gap.
    x, f = two_triangles(UNIT + [0.0, 0.0, 0.01])
    h = np.array([0.004] * 3 + [0.006] * 3)
    assert ic.check(x, f, h, tolerance=1e-6).ok
    r = ic.check(x, f, h + 1e-5, tolerance=1e-6)  # thickness 0.01002: every facing pair too close
    assert not r.ok and len(r.crossings) == 0
    assert len(r.vf_too_close) == 6  # each corner over the other triangle
    assert r.min_vf == pytest.approx(0.01) and r.min_ee == pytest.approx(0.01)


def test_box_filter_finds_the_same_pairs_as_unfiltered_brute_force():
    rng = np.random.default_rng(3)
    # A soup of small random triangles in a unit box, some sharing vertices.
    x = rng.uniform(0, 1, (120, 3))
    f = np.array([rng.choice(120, 3, replace=False) for _ in range(150)])
    x[f[:, 1]] = x[f[:, 0]] + rng.uniform(-0.15, 0.15, (150, 3))
    x[f[:, 2]] = x[f[:, 0]] + rng.uniform(-0.15, 0.15, (150, 3))
    cutoff = 0.05
    near = ic.close_pairs(x, f, cutoff)
    every = ic.close_pairs(x, f, None)
    for kind in ("vf", "ee"):
        within = every[f"{kind}_distance"] <= cutoff
        want = {tuple(r): d for r, d in zip(every[kind][within], every[f"{kind}_distance"][within])}
        got = {tuple(r): d for r, d in zip(near[kind], near[f"{kind}_distance"])}
        assert got == want and len(got) > 10, kind
    # All pairs, checked one by one with the plain loops below.
    e = every["edges"]
    n_ee = sum(1 for i in range(len(e)) for j in range(i + 1, len(e)) if not set(e[i]) & set(e[j]))
    n_vf = sum(1 for v in np.unique(f) for t in f if v not in t)
    assert len(every["ee"]) == n_ee and len(every["vf"]) == n_vf
    # Crossings against every edge-triangle pair with no box filter.
    got = set(map(tuple, ic.edge_triangle_crossings(x, f)))
    want = set()
    for t, tri in enumerate(f):
        rows = [k for k in range(len(e)) if not set(e[k]) & set(tri)]
        E = e[rows]
        met = ic.segments_meet_triangles(x[E[:, 0]], x[E[:, 1]], *(np.repeat(x[tri][None, k], len(E), 0) for k in range(3)))
        want |= {(int(a), int(b), t) for (a, b) in E[met]}
    assert got == want and len(got) > 5


def test_box_pairs_against_all_pairs():
    rng = np.random.default_rng(5)
    for n_a, n_b, size in ((300, 200, 0.05), (1000, 700, 0.02), (5, 400, 0.5)):
        lo_a = rng.uniform(0, 1, (n_a, 3)) * [1.0, 0.6, 0.1]  # spread most along x, least along z
        lo_b = rng.uniform(0, 1, (n_b, 3)) * [1.0, 0.6, 0.1]
        hi_a = lo_a + rng.uniform(0, size, (n_a, 3))
        hi_b = lo_b + rng.uniform(0, size, (n_b, 3))
        hi_b[:3] = lo_b[:3]  # flat boxes touch too
        want = np.all((lo_a[:, None] <= hi_b[None]) & (lo_b[None] <= hi_a[:, None]), axis=2)
        i, j = ic.box_pairs(lo_a, hi_a, lo_b, hi_b)
        got = np.zeros_like(want)
        got[i, j] = True
        assert len(i) == np.count_nonzero(want) > 0  # each pair once
        np.testing.assert_array_equal(got, want)


def test_point_triangle_and_segment_distances_against_dense_sampling():
    rng = np.random.default_rng(11)
    n = 120
    p, a, b, c = (rng.uniform(-1, 1, (n, 3)) for _ in range(4))
    c[:20] = a[:20] + 0.5 * (b[:20] - a[:20])  # zero-area triangles
    d = ic.point_triangle_distance(p, a, b, c)
    s = np.linspace(0, 1, 121)
    u, v = np.meshgrid(s, s)
    keep = (u + v) <= 1
    u, v = u[keep], v[keep]
    pts = a[:, None] + u[None, :, None] * (b - a)[:, None] + v[None, :, None] * (c - a)[:, None]
    sampled = np.linalg.norm(pts - p[:, None], axis=2).min(axis=1)
    assert np.all(d <= sampled + 1e-12)
    assert np.all(sampled - d < 0.02)
    q0, q1 = (rng.uniform(-1, 1, (n, 3)) for _ in range(2))
    q1[:20] = q0[:20] + 1e-3 * (a[:20] - p[:20])  # near-parallel to p-a
    a0 = p
    a1 = a
    dd = ic.segment_segment_distance(a0, a1, q0, q1)
    t = np.linspace(0, 1, 201)
    pa = a0[:, None] + t[None, :, None] * (a1 - a0)[:, None]
    pb = q0[:, None] + t[None, :, None] * (q1 - q0)[:, None]
    sampled = np.linalg.norm(pa[:, :, None] - pb[:, None, :], axis=3).min(axis=(1, 2))
    assert np.all(dd <= sampled + 1e-12)
    assert np.all(sampled - dd < 0.02)


def test_bad_input_is_refused():
    x, f = two_triangles(UNIT + 1.0)
    with pytest.raises(ValueError, match="out of range"):
        ic.check(x, f + 1)
    x[0, 0] = np.nan
    with pytest.raises(ValueError, match="not finite"):
        ic.check(x, f)


# ---- Flat configurations ------------------------------------------------------------------


def exact_segment_meets_triangle(p, q, a, b, c):
    """Closed segment p-q against closed triangle a b c in rationals, without projecting: the
    point where the segment meets the plane, tested against the three edges along the normal;
    a segment in the plane meets it where an endpoint is inside or it crosses an edge."""
    P, Q, A, B, C = ([Fraction(float(x)) for x in v] for v in (p, q, a, b, c))

    def sub(u, v):
        return [u[i] - v[i] for i in range(3)]

    def cross(u, v):
        return [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]

    def dot(u, v):
        return sum(u[i] * v[i] for i in range(3))

    n = cross(sub(B, A), sub(C, A))
    edges = ((A, B), (B, C), (C, A))

    def inside(x):
        s = [dot(n, cross(sub(v, u), sub(x, u))) for u, v in edges]
        return all(k >= 0 for k in s) or all(k <= 0 for k in s)

    dp, dq = dot(n, sub(P, A)), dot(n, sub(Q, A))
    if dp * dq > 0:
        return False
    if dp != 0 or dq != 0:
        t = dp / (dp - dq)
        return inside([P[i] + t * (Q[i] - P[i]) for i in range(3)])
    if inside(P) or inside(Q):
        return True

    def between(x, u, v):
        return all(min(u[i], v[i]) <= x[i] <= max(u[i], v[i]) for i in range(3))

    for u, v in edges:
        s1, s2 = dot(n, cross(sub(Q, P), sub(u, P))), dot(n, cross(sub(Q, P), sub(v, P)))
        s3, s4 = dot(n, cross(sub(v, u), sub(P, u))), dot(n, cross(sub(v, u), sub(Q, u)))
        if s1 * s2 < 0 and s3 * s4 < 0:
            return True
        if (s1 == 0 and between(u, P, Q)) or (s2 == 0 and between(v, P, Q)) or (s3 == 0 and between(P, u, v)) \
                or (s4 == 0 and between(Q, u, v)):
            return True
    return False


def test_flat_edges_beside_triangles_match_exact_rationals():
    # Edges lying in a triangle's plane, in single precision as the solver reports them (so
    # off a tilted plane by as little as 1e-19 m, on an axis plane exactly in it), ending just
    # beside one of its edges or just across it (1e-12 to 1e-5 of a 5 cm triangle).
    rng = np.random.default_rng(17)
    got, want = [], []
    for trial in range(12):
        axes = np.eye(3)[rng.permutation(3)] if trial % 3 == 0 else np.linalg.qr(rng.normal(size=(3, 3)))[0]
        n = 120
        tri = rng.uniform(0.0, 0.05, (n, 3, 2))
        e0, e1 = tri[:, 0], tri[:, 1]
        mid = e0 + (e1 - e0) * rng.uniform(0.0, 1.0, (n, 1))
        out = np.stack([-(e1 - e0)[:, 1], (e1 - e0)[:, 0]], 1)
        out /= np.linalg.norm(out, axis=1, keepdims=True)
        out *= -np.sign(np.einsum("ij,ij->i", tri[:, 2] - e0, out))[:, None]  # away from the third corner
        gap = 10.0 ** rng.uniform(-12, -5, (n, 1)) * rng.choice([-1.0, 1.0], (n, 1))  # beside or across
        p = mid + gap * out
        q = p + out * rng.uniform(0.0, 0.02, (n, 1)) + rng.normal(size=(n, 2)) * 1e-3
        flat = np.stack([p, q, tri[:, 0], tri[:, 1], tri[:, 2]], 1)
        off_plane = rng.normal(size=(n, 5, 1)) * 10.0 ** rng.uniform(-21, -15, (n, 1, 1))
        x = rng.uniform(-1, 1, 3) + flat[..., :1] * axes[0] + flat[..., 1:] * axes[1] + off_plane * axes[2]
        x = x.astype(np.float32).astype(np.float64)
        got.extend(ic.segments_meet_triangles(*(x[:, k] for k in range(5))))
        want.extend(exact_segment_meets_triangle(*x[k]) for k in range(n))
    assert got == want
    assert 200 < sum(want) < len(want) - 200  # both kinds well represented


def test_box_edge_in_the_plane_of_a_side_face_above_it_is_no_crossing():
    # Two boxes stacked with their faces in the same planes, 3 um apart: the upper one's
    # bottom edge lies in the plane of the lower one's side face, beside its top edge.
    upper = [[0.1, 0.2135015, -0.1], [0.1, 0.2135015, 0.1]]
    side = [[0.1, 0.002, -0.1], [0.1, 0.2134984, -0.1], [0.1, 0.2134984, 0.1]]
    x = np.array(side + upper + [[0.1, 0.4135015, -0.1]], np.float32).astype(np.float64)
    f = np.array([[0, 1, 2], [3, 4, 5]])
    assert len(ic.edge_triangle_crossings(x, f)) == 0
    x[3:, 1] -= 3.1e-6  # down onto the top edge: touching
    assert crossed_by_edge(x, f, (3, 4))
