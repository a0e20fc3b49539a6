# Independent check of a scene's surface for intersections and close pairs, in double
# precision and by brute force over box-filtered candidates (numpy only).
#
# Input: vertex positions (V, 3) and triangles (F, 3) of the whole scene, all objects
# concatenated with their triangle indices offset to the concatenated rows. Two questions:
#   * which edges pass through (or touch) a triangle they share no vertex with; the sign
#     tests are orientation determinants, filtered in floating point and decided exactly
#     with rationals where the floating-point value is too small to trust;
#   * the vertex-triangle and edge-edge distances of the pairs that share no vertex, their
#     minimum, and the pairs closer than their pair thickness less a tolerance.
from fractions import Fraction

import numpy as np

# Candidate pairs tested per numpy batch (bounds the temporary arrays to a few tens of MB).
CHUNK_PAIRS = 1 << 19
# Boxes per block of the sweep.
_SWEEP_BLOCK = 64
# Relative error bound of the floating-point 3x3 orientation determinant (twice the
# classic (7 + 56 eps) eps bound with eps = 2^-53, for margin).
_ORIENT3D_BOUND = 2.0 * (7.0 + 56.0 * 2.0**-53) * 2.0**-53


def concatenate(vertices_list, faces_list):
    """One (V, 3) float64 array and one (F, 3) int64 array from per-object results."""
    vertices, faces, offset = [], [], 0
    for v, f in zip(vertices_list, faces_list):
        v = np.asarray(v, dtype=np.float64).reshape(-1, 3)
        vertices.append(v)
        faces.append(np.asarray(f, dtype=np.int64).reshape(-1, 3) + offset)
        offset += len(v)
    return np.concatenate(vertices), np.concatenate(faces)


def edges_of(faces):
    """Unique undirected edges (E, 2) of a triangle list, lower index first."""
    f = np.asarray(faces, dtype=np.int64)
    e = np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]])
    e.sort(axis=1)
    return np.unique(e, axis=0)


# ---- Candidate pairs from bounding boxes ----------------------------------------------------


def box_pairs(lo_a, hi_a, lo_b, hi_b):
    """Index pairs (i, j) whose boxes [lo, hi] overlap (closed), as two int64 arrays.

    The a-boxes are taken in compact blocks: columns along the sweep axis (the axis on which
    the boxes spread most), each column ordered along the axis of the next largest spread. The b-boxes are sorted
    by their lower bound on the sweep axis; for each block, the b-boxes that can reach the
    block's bounds on the sweep axis are narrowed to those overlapping the block's bounding
    box, then compared with each box of the block.
    """
    lo_a, hi_a, lo_b, hi_b = (np.asarray(x, dtype=np.float64) for x in (lo_a, hi_a, lo_b, hi_b))
    none = (np.zeros(0, np.int64), np.zeros(0, np.int64))
    if len(lo_a) == 0 or len(lo_b) == 0:
        return none
    # Axes by decreasing spread of the lower corners (unbounded boxes spread nowhere).
    corners = np.vstack([lo_a, lo_b])
    corners = np.where(np.isfinite(corners), corners, 0.0)
    axes = np.argsort(-np.ptp(corners, axis=0), kind="stable")
    lo_a, hi_a, lo_b, hi_b = (x[:, axes] for x in (lo_a, hi_a, lo_b, hi_b))

    n = len(lo_a)
    columns = max(1, int(np.sqrt(n / _SWEEP_BLOCK)))
    finite = np.isfinite(lo_a[:, 0])
    low = lo_a[finite, 0].min() if finite.all() else 0.0
    span = np.ptp(lo_a[:, 0]) if finite.all() else 0.0
    if span > 0:
        column = np.minimum(((lo_a[:, 0] - low) / span * columns).astype(np.int64), columns - 1)
    else:
        column = np.zeros(n, dtype=np.int64)
    order_a = np.lexsort((lo_a[:, 1], column))
    order_b = np.argsort(lo_b[:, 0], kind="stable")
    la, ha = lo_a[order_a], hi_a[order_a]
    lb, hb = lo_b[order_b], hi_b[order_b]
    width_b = float(np.max(hb[:, 0] - lb[:, 0]))
    out_i, out_j = [], []
    for start in range(0, n, _SWEEP_BLOCK):
        stop = min(n, start + _SWEEP_BLOCK)
        block_lo, block_hi = la[start:stop].min(axis=0), ha[start:stop].max(axis=0)
        first = np.searchsorted(lb[:, 0], block_lo[0] - width_b, side="left")
        last = np.searchsorted(lb[:, 0], block_hi[0], side="right")
        if last <= first:
            continue
        wl, wh = lb[first:last], hb[first:last]
        near = (wl[:, 0] <= block_hi[0]) & (wl[:, 1] <= block_hi[1]) & (wl[:, 2] <= block_hi[2])
        near &= (wh[:, 0] >= block_lo[0]) & (wh[:, 1] >= block_lo[1]) & (wh[:, 2] >= block_lo[2])
        window = first + np.nonzero(near)[0]
        # Very wide windows (huge boxes) are split to bound the temporary arrays.
        step = max(1, CHUNK_PAIRS // (stop - start))
        for k in range(0, len(window), step):
            w = window[k : k + step]
            hit = np.ones((stop - start, len(w)), dtype=bool)
            for c in range(3):
                hit &= la[start:stop, c, None] <= hb[None, w, c]
                hit &= lb[None, w, c] <= ha[start:stop, c, None]
            i, j = np.nonzero(hit)
            out_i.append(order_a[start + i])
            out_j.append(order_b[w[j]])
    if not out_i:
        return none
    return np.concatenate(out_i), np.concatenate(out_j)


def _boxes(x, elements, pad=0.0):
    p = x[elements]
    return p.min(axis=1) - pad, p.max(axis=1) + pad


def _no_shared_vertex(a_elements, b_elements):
    """Row mask: element a shares no vertex index with element b (rows of index arrays)."""
    shared = np.zeros(len(a_elements), dtype=bool)
    for k in range(a_elements.shape[1]):
        shared |= np.any(a_elements[:, k : k + 1] == b_elements, axis=1)
    return ~shared


def _chunks(n):
    for s in range(0, n, CHUNK_PAIRS):
        yield slice(s, min(n, s + CHUNK_PAIRS))


# ---- Orientation signs ----------------------------------------------------------------------


def _orient3d_exact(a, b, c, d):
    """Sign of det[a - d, b - d, c - d] in rational arithmetic (inputs are doubles)."""
    a, b, c, d = ([Fraction(float(v)) for v in p] for p in (a, b, c, d))
    ad = [a[k] - d[k] for k in range(3)]
    bd = [b[k] - d[k] for k in range(3)]
    cd = [c[k] - d[k] for k in range(3)]
    det = (
        ad[0] * (bd[1] * cd[2] - bd[2] * cd[1])
        - ad[1] * (bd[0] * cd[2] - bd[2] * cd[0])
        + ad[2] * (bd[0] * cd[1] - bd[1] * cd[0])
    )
    return (det > 0) - (det < 0)


def orient3d(a, b, c, d):
    """Exact signs (-1, 0, 1) of det[a - d, b - d, c - d] for rows of (N, 3) arrays.

    Positive when d lies below the plane through a, b, c seen with a, b, c counter-clockwise.
    The floating-point value decides where it exceeds its error bound; the rest are
    recomputed exactly.
    """
    ad, bd, cd = a - d, b - d, c - d
    m0 = bd[:, 1] * cd[:, 2] - bd[:, 2] * cd[:, 1]
    m1 = bd[:, 0] * cd[:, 2] - bd[:, 2] * cd[:, 0]
    m2 = bd[:, 0] * cd[:, 1] - bd[:, 1] * cd[:, 0]
    det = ad[:, 0] * m0 - ad[:, 1] * m1 + ad[:, 2] * m2
    abs_ad, abs_bd, abs_cd = np.abs(ad), np.abs(bd), np.abs(cd)
    permanent = (
        abs_ad[:, 0] * (abs_bd[:, 1] * abs_cd[:, 2] + abs_bd[:, 2] * abs_cd[:, 1])
        + abs_ad[:, 1] * (abs_bd[:, 0] * abs_cd[:, 2] + abs_bd[:, 2] * abs_cd[:, 0])
        + abs_ad[:, 2] * (abs_bd[:, 0] * abs_cd[:, 1] + abs_bd[:, 1] * abs_cd[:, 0])
    )
    sign = np.sign(det).astype(np.int8)
    # A zero permanent means every product has a zero factor: the value 0 is exact.
    unsure = np.nonzero((np.abs(det) <= _ORIENT3D_BOUND * permanent) & (permanent > 0))[0]
    for k in unsure:
        sign[k] = _orient3d_exact(a[k], b[k], c[k], d[k])
    return sign


def _orient2d_exact(a, b, c):
    det = (a[0] - c[0]) * (b[1] - c[1]) - (a[1] - c[1]) * (b[0] - c[0])
    return (det > 0) - (det < 0)


def _on_segment_2d(p, a, b):
    """p, known collinear with a-b, lies on the closed segment a-b."""
    return min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= p[1] <= max(a[1], b[1])


def _segments_meet_2d(p, q, a, b):
    o1, o2 = _orient2d_exact(p, q, a), _orient2d_exact(p, q, b)
    o3, o4 = _orient2d_exact(a, b, p), _orient2d_exact(a, b, q)
    if o1 * o2 < 0 and o3 * o4 < 0:
        return True
    return (
        (o1 == 0 and _on_segment_2d(a, p, q))
        or (o2 == 0 and _on_segment_2d(b, p, q))
        or (o3 == 0 and _on_segment_2d(p, a, b))
        or (o4 == 0 and _on_segment_2d(q, a, b))
    )


def _coplanar_segment_meets_triangle(p, q, a, b, c):
    """Exact closed test of a segment lying in the plane of a non-degenerate triangle."""
    n = np.cross(b - a, c - a)
    drop = int(np.argmax(np.abs(n)))
    keep = [k for k in range(3) if k != drop]
    p2, q2, a2, b2, c2 = ([Fraction(float(v[k])) for k in keep] for v in (p, q, a, b, c))
    area = _orient2d_exact(a2, b2, c2)

    def inside(x):
        s = (_orient2d_exact(a2, b2, x), _orient2d_exact(b2, c2, x), _orient2d_exact(c2, a2, x))
        return all(v * area >= 0 for v in s)

    if inside(p2) or inside(q2):
        return True
    return any(_segments_meet_2d(p2, q2, u, v) for u, v in ((a2, b2), (b2, c2), (c2, a2)))


def segments_meet_triangles(p, q, a, b, c):
    """Row mask: closed segment p-q meets closed triangle a b c (touching counts).

    Exact up to the input doubles. A triangle of zero area (its three corners exactly
    collinear) is reported as not met: the edge-edge distances cover its edges.
    """
    degenerate = _degenerate_rows(a, b, c)
    sp = orient3d(a, b, c, p)
    sq = orient3d(a, b, c, q)
    met = np.zeros(len(p), dtype=bool)
    # Endpoints on opposite sides of the plane, or one of them on it: the line through
    # p and q meets the plane inside the segment; it meets the triangle when it passes on
    # the same side of (or along) all three edges.
    through = np.nonzero((sp.astype(np.int16) * sq <= 0) & ((sp != 0) | (sq != 0)) & ~degenerate)[0]
    if len(through):
        P, Q = p[through], q[through]
        s1 = orient3d(P, Q, a[through], b[through])
        s2 = orient3d(P, Q, b[through], c[through])
        s3 = orient3d(P, Q, c[through], a[through])
        all_pos = (s1 >= 0) & (s2 >= 0) & (s3 >= 0)
        all_neg = (s1 <= 0) & (s2 <= 0) & (s3 <= 0)
        met[through] = all_pos | all_neg
    coplanar = np.nonzero((sp == 0) & (sq == 0) & ~degenerate)[0]
    if len(coplanar):
        # In the plane the segment meets the triangle where an endpoint lies in it or the
        # segment crosses one of its edges: a clearly positive floating-point distance rules
        # that out; what is left is decided exactly.
        P, Q, A, B, C = (v[coplanar] for v in (p, q, a, b, c))
        gap = np.minimum(point_triangle_distance(P, A, B, C), point_triangle_distance(Q, A, B, C))
        for u, w in ((A, B), (B, C), (C, A)):
            gap = np.minimum(gap, segment_segment_distance(P, Q, u, w))
        scale = np.max(np.abs(np.stack([P, Q, A, B, C])), axis=(0, 2))
        for k in np.nonzero(gap <= 1e-9 * scale)[0]:
            i = coplanar[k]
            met[i] = _coplanar_segment_meets_triangle(p[i], q[i], a[i], b[i], c[i])
    return met


def _degenerate_exact(a, b, c):
    a, b, c = ([Fraction(float(v)) for v in x] for x in (a, b, c))
    u = [b[k] - a[k] for k in range(3)]
    w = [c[k] - a[k] for k in range(3)]
    return u[1] * w[2] == u[2] * w[1] and u[2] * w[0] == u[0] * w[2] and u[0] * w[1] == u[1] * w[0]


def _degenerate_rows(a, b, c):
    n = np.cross(b - a, c - a)
    scale = np.linalg.norm(b - a, axis=1) * np.linalg.norm(c - a, axis=1)
    unsure = np.nonzero(np.linalg.norm(n, axis=1) <= 1e-12 * scale)[0]
    out = np.zeros(len(a), dtype=bool)
    for k in unsure:
        out[k] = _degenerate_exact(a[k], b[k], c[k])
    return out


def edge_triangle_crossings(vertices, faces, edges=None):
    """Rows (edge vertex 0, edge vertex 1, triangle index) of every edge that meets a
    triangle it shares no vertex with (touching counts as meeting)."""
    x = np.asarray(vertices, dtype=np.float64)
    f = np.asarray(faces, dtype=np.int64)
    e = edges_of(f) if edges is None else np.asarray(edges, dtype=np.int64)
    ie, it = box_pairs(*_boxes(x, e), *_boxes(x, f))
    keep = _no_shared_vertex(e[ie], f[it])
    ie, it = ie[keep], it[keep]
    found = []
    for s in _chunks(len(ie)):
        E, T = e[ie[s]], f[it[s]]
        met = segments_meet_triangles(x[E[:, 0]], x[E[:, 1]], x[T[:, 0]], x[T[:, 1]], x[T[:, 2]])
        found.append(np.column_stack([E[met], it[s][met]]))
    if not found:
        return np.zeros((0, 3), np.int64)
    out = np.concatenate(found)
    return out[np.lexsort((out[:, 2], out[:, 1], out[:, 0]))]


# ---- Distances ------------------------------------------------------------------------------


def _dot(u, v):
    return np.einsum("ij,ij->i", u, v)


def point_segment_distance(p, a, b):
    ab = b - a
    length2 = _dot(ab, ab)
    t = np.where(length2 > 0, _dot(p - a, ab) / np.where(length2 > 0, length2, 1.0), 0.0)
    t = np.clip(t, 0.0, 1.0)
    return np.linalg.norm(p - (a + t[:, None] * ab), axis=1)


def point_triangle_distance(p, a, b, c):
    """Distance of p to the closed triangle a b c: the plane projection where it falls inside,
    else the nearest of the three edges (so also for zero-area triangles)."""
    e1, e2, d = b - a, c - a, p - a
    aa, ab, bb = _dot(e1, e1), _dot(e1, e2), _dot(e2, e2)
    r0, r1 = _dot(e1, d), _dot(e2, d)
    det = aa * bb - ab * ab
    ok = det > 1e-14 * aa * bb
    safe = np.where(ok, det, 1.0)
    u = (bb * r0 - ab * r1) / safe
    v = (aa * r1 - ab * r0) / safe
    inside = ok & (u >= 0) & (v >= 0) & (u + v <= 1)
    plane = np.linalg.norm(d - u[:, None] * e1 - v[:, None] * e2, axis=1)
    best = np.minimum(point_segment_distance(p, a, b), point_segment_distance(p, b, c))
    best = np.minimum(best, point_segment_distance(p, c, a))
    return np.where(inside, np.minimum(plane, best), best)


def segment_segment_distance(a0, a1, b0, b1):
    """Distance of the closed segments a0-a1 and b0-b1: the interior stationary point where
    it lies in both, else the best endpoint against the other segment."""
    ea, eb, d = a1 - a0, b1 - b0, b0 - a0
    aa, bb, ab = _dot(ea, ea), _dot(eb, eb), _dot(ea, eb)
    det = aa * bb - ab * ab
    ok = det > 1e-14 * aa * bb
    safe = np.where(ok, det, 1.0)
    ra, rb = _dot(ea, d), -_dot(eb, d)
    s = (bb * ra + ab * rb) / safe
    t = (aa * rb + ab * ra) / safe
    interior = ok & (s >= 0) & (s <= 1) & (t >= 0) & (t <= 1)
    mid = np.linalg.norm(a0 + s[:, None] * ea - b0 - t[:, None] * eb, axis=1)
    best = np.minimum(point_segment_distance(a0, b0, b1), point_segment_distance(a1, b0, b1))
    best = np.minimum(best, point_segment_distance(b0, a0, a1))
    best = np.minimum(best, point_segment_distance(b1, a0, a1))
    return np.where(interior, np.minimum(mid, best), best)


def close_pairs(vertices, faces, cutoff=None, edges=None):
    """Non-adjacent pairs whose distance is at most cutoff (all pairs when None).

    Returns dict(vf=(P, 2) rows (vertex, triangle index), vf_distance=(P,),
                 ee=(Q, 2) rows (edge index, edge index) with the first < second,
                 ee_distance=(Q,), edges=(E, 2)).
    """
    x = np.asarray(vertices, dtype=np.float64)
    f = np.asarray(faces, dtype=np.int64)
    e = edges_of(f) if edges is None else np.asarray(edges, dtype=np.int64)
    pad = np.inf if cutoff is None else 0.5 * float(cutoff)
    verts = np.arange(len(x), dtype=np.int64)[:, None]
    # Only vertices used by a triangle take part.
    used = np.unique(f)
    verts = verts[used]

    vf_rows, vf_dist = [], []
    iv, it = box_pairs(*_boxes(x, verts, pad), *_boxes(x, f, pad))
    keep = _no_shared_vertex(verts[iv], f[it])
    iv, it = iv[keep], it[keep]
    for s in _chunks(len(iv)):
        v, T = verts[iv[s], 0], f[it[s]]
        dist = point_triangle_distance(x[v], x[T[:, 0]], x[T[:, 1]], x[T[:, 2]])
        near = dist <= (np.inf if cutoff is None else cutoff)
        vf_rows.append(np.column_stack([v[near], it[s][near]]))
        vf_dist.append(dist[near])

    ee_rows, ee_dist = [], []
    i, j = box_pairs(*_boxes(x, e, pad), *_boxes(x, e, pad))
    keep = (i < j) & _no_shared_vertex(e[i], e[j])
    i, j = i[keep], j[keep]
    for s in _chunks(len(i)):
        A, B = e[i[s]], e[j[s]]
        dist = segment_segment_distance(x[A[:, 0]], x[A[:, 1]], x[B[:, 0]], x[B[:, 1]])
        near = dist <= (np.inf if cutoff is None else cutoff)
        ee_rows.append(np.column_stack([i[s][near], j[s][near]]))
        ee_dist.append(dist[near])

    def cat(rows, dist):
        if not rows:
            return np.zeros((0, 2), np.int64), np.zeros(0)
        return np.concatenate(rows).astype(np.int64), np.concatenate(dist)

    vf, vfd = cat(vf_rows, vf_dist)
    ee, eed = cat(ee_rows, ee_dist)
    return dict(vf=vf, vf_distance=vfd, ee=ee, ee_distance=eed, edges=e)


# ---- Whole-frame check ----------------------------------------------------------------------


class Report:
    """Result of check(): crossings, minimum distances and the pairs that are too close."""

    def __init__(self, crossings, pairs, faces, vertex_thickness, tolerance):
        self.crossings = crossings
        e, f, h = pairs["edges"], faces, vertex_thickness
        vf, ee = pairs["vf"], pairs["ee"]
        # Pair thickness: the shares of vertex 0 and vertex 2 of the pair, that is the vertex
        # and the face's first vertex, or the first vertex of each edge.
        self.vf_thickness = h[vf[:, 0]] + h[f[vf[:, 1], 0]]
        self.ee_thickness = h[e[ee[:, 0], 0]] + h[e[ee[:, 1], 0]]
        self.vf, self.vf_distance = vf, pairs["vf_distance"]
        self.ee, self.ee_distance, self.edges = ee, pairs["ee_distance"], e
        self.tolerance = tolerance
        self.vf_too_close = np.nonzero(self.vf_distance < self.vf_thickness - tolerance)[0]
        self.ee_too_close = np.nonzero(self.ee_distance < self.ee_thickness - tolerance)[0]

    @property
    def min_vf(self):
        return float(self.vf_distance.min()) if len(self.vf_distance) else np.inf

    @property
    def min_ee(self):
        return float(self.ee_distance.min()) if len(self.ee_distance) else np.inf

    @property
    def ok(self):
        return len(self.crossings) == 0 and len(self.vf_too_close) == 0 and len(self.ee_too_close) == 0

    def describe(self, limit=5):
        lines = [f"{len(self.crossings)} edge-triangle crossings"]
        for a, b, t in self.crossings[:limit]:
            lines.append(f"  edge ({a}, {b}) crosses triangle {t}")
        for name, rows, dist, thick, bad in (
            ("VF", self.vf, self.vf_distance, self.vf_thickness, self.vf_too_close),
            ("EE", self.ee, self.ee_distance, self.ee_thickness, self.ee_too_close),
        ):
            lines.append(f"{len(bad)} {name} pairs closer than their thickness less {self.tolerance:g}")
            for k in bad[np.argsort(dist[bad] - thick[bad])][:limit]:
                a, b = rows[k]
                if name == "EE":
                    a, b = tuple(self.edges[a]), tuple(self.edges[b])
                lines.append(f"  {name} {a} / {b}: distance {dist[k]:.6g}, pair thickness {thick[k]:.6g}")
        lines.append(f"min VF distance {self.min_vf:.6g}, min EE distance {self.min_ee:.6g}")
        return "\n".join(lines)


def check(vertices, faces, vertex_thickness=None, tolerance=0.0, cutoff=None):
    """Crossings and close pairs of one frame.

    vertex_thickness: each vertex's share of a pair's thickness (default 0). cutoff: the
    distance up to which pairs are collected; by default the largest pair thickness plus
    the tolerance, at least 1e-3 so that the minimum distances of near pairs show.
    """
    x = np.asarray(vertices, dtype=np.float64)
    f = np.asarray(faces, dtype=np.int64)
    if x.ndim != 2 or x.shape[1] != 3 or f.ndim != 2 or f.shape[1] != 3:
        raise ValueError("vertices must be (V, 3) and faces (F, 3)")
    if len(f) and (f.min() < 0 or f.max() >= len(x)):
        raise ValueError("a face index is out of range")
    if not np.all(np.isfinite(x)):
        raise ValueError("vertex positions are not finite")
    h = np.zeros(len(x)) if vertex_thickness is None else np.broadcast_to(np.asarray(vertex_thickness, np.float64), (len(x),))
    if cutoff is None:
        cutoff = max(2.0 * float(h.max(initial=0.0)) + tolerance, 1e-3)
    e = edges_of(f)
    crossings = edge_triangle_crossings(x, f, e)
    pairs = close_pairs(x, f, cutoff, e)
    return Report(crossings, pairs, f, h, tolerance)
