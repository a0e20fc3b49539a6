#pragma once
// In-plane elasticity of one cloth triangle. With F = [x1 - x0, x2 - x0] Dm^-1 (columns f0,
// f1), l_k = |f_k| and s = f0 . f1 the energy is
//   A (1/2 k_st ((l0 - 1)^2 + (l1 - 1)^2) + 1/2 k_sh s^2).
// The Hessian with respect to F is the exact one of both parts together, made positive
// semi-definite as a whole, mapped to the nine vertex blocks.
#include "Solver/Energies/energy_element.h"
#include "Solver/Energies/stretch_face_matrix.h"

namespace tolv {

// Column lengths below this are clamped where they are inverted: a collapsed column gets
// no stretch force and no stretch stiffness instead of NaN.
inline constexpr float kFaceMinColumnLength = 1.1920929e-7f;  // 2^-23

struct StretchFaceInputs {
    float3 x[3];
    float2x2 inv_rest_shape = float2x2::identity();  // Dm^-1, column-major
    float rest_area = 0.0f;
    float2 stiffness;  // x: stretch k_st, y: shear k_sh
};

// Deformation gradient and its invariants.
struct FaceDeformation {
    FaceMat3x2 F;
    float l[2];      // column lengths
    float inv_l[2];  // 1 / max(l_k, kFaceMinColumnLength)
    float s;         // f0 . f1
};

inline FaceDeformation face_deformation(const float3 &x0, const float3 &x1, const float3 &x2,
                                        const float2x2 &inv_rest_shape) {
    FaceDeformation d;
    const FaceMat3x2 edges{{x1 - x0, x2 - x0}};
    d.F = dsl_mat3x2_mul_mat2(edges, inv_rest_shape);
    for (int k = 0; k < 2; ++k) {
        d.l[k] = std::sqrt(dot(d.F.col[k], d.F.col[k]));
        d.inv_l[k] = 1.0f / std::fmax(d.l[k], kFaceMinColumnLength);
    }
    d.s = dot(d.F.col[0], d.F.col[1]);
    return d;
}

inline float dsl_stretch_energy(const FaceDeformation &d, float k_st) {
    return 0.5f * k_st * ((d.l[0] - 1.0f) * (d.l[0] - 1.0f) + (d.l[1] - 1.0f) * (d.l[1] - 1.0f));
}
inline float dsl_shear_energy(const FaceDeformation &d, float k_sh) { return 0.5f * k_sh * (d.s * d.s); }

// Column k: k_st (l_k - 1) (1 / l_k) f_k.
inline FaceMat3x2 dsl_stretch_gradient(const FaceDeformation &d, float k_st) {
    FaceMat3x2 p;
    for (int k = 0; k < 2; ++k) p.col[k] = ((k_st * (d.l[k] - 1.0f)) * d.inv_l[k]) * d.F.col[k];
    return p;
}
// k_sh s (f1, f0).
inline FaceMat3x2 dsl_shear_gradient(const FaceDeformation &d, float k_sh) {
    return {{(d.F.col[1] * d.s) * k_sh, (d.F.col[0] * d.s) * k_sh}};
}

// Exact Hessian of the face energy with respect to F, stretch and shear together:
//   k_st sum_k ((1 - 1/l_k) I + (1/l_k) f^_k f^_k^T) on block (k, k) + k_sh (g g^T + s K),
// g = (f1, f0), K = [[0, I], [I, 0]], as a 6 x 6 array (row 3k + r: component r of column k).
inline void face_exact_hessian(const FaceDeformation &d, float k_st, float k_sh, float (&h)[6][6]) {
    const float3 g[2] = {d.F.col[1], d.F.col[0]};
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b) h[a][b] = k_sh * (g[a / 3][a % 3] * g[b / 3][b % 3]);
    for (int r = 0; r < 3; ++r) {
        h[r][3 + r] += k_sh * d.s;
        h[3 + r][r] += k_sh * d.s;
    }
    for (int k = 0; k < 2; ++k) {
        const float3 fhat = d.F.col[k] * d.inv_l[k];
        for (int r = 0; r < 3; ++r) {
            h[3 * k + r][3 * k + r] += k_st * (1.0f - d.inv_l[k]);
            for (int c = 0; c < 3; ++c) h[3 * k + r][3 * k + c] += k_st * d.inv_l[k] * fhat[r] * fhat[c];
        }
    }
}

// Positive semi-definite projection of a symmetric 6 x 6 array in place: cyclic Jacobi
// rotations to its eigenvectors, negative eigenvalues set to zero, the array rebuilt.
inline constexpr int kFaceJacobiSweeps = 10;
inline void project_psd6(float (&a)[6][6]) {
    float v[6][6];
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) v[i][j] = i == j ? 1.0f : 0.0f;
    for (int sweep = 0; sweep < kFaceJacobiSweeps; ++sweep) {
        float off = 0.0f, diag = 0.0f;
        for (int i = 0; i < 6; ++i) {
            diag += a[i][i] * a[i][i];
            for (int j = i + 1; j < 6; ++j) off += a[i][j] * a[i][j];
        }
        if (!(off > 1e-14f * diag)) break;
        for (int p = 0; p < 5; ++p)
            for (int q = p + 1; q < 6; ++q) {
                const float apq = a[p][q];
                if (apq == 0.0f) continue;
                const float theta = (a[q][q] - a[p][p]) / (2.0f * apq);
                const float t = (theta >= 0.0f ? 1.0f : -1.0f) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0f));
                const float c = 1.0f / std::sqrt(t * t + 1.0f), sn = t * c;
                for (int k = 0; k < 6; ++k) {  // columns p, q
                    const float akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - sn * akq;
                    a[k][q] = sn * akp + c * akq;
                }
                for (int k = 0; k < 6; ++k) {  // rows p, q
                    const float apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - sn * aqk;
                    a[q][k] = sn * apk + c * aqk;
                }
                for (int k = 0; k < 6; ++k) {
                    const float vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - sn * vkq;
                    v[k][q] = sn * vkp + c * vkq;
                }
            }
    }
    float lambda[6];
    for (int i = 0; i < 6; ++i) lambda[i] = a[i][i] > 0.0f ? a[i][i] : 0.0f;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            float acc = 0.0f;
            for (int k = 0; k < 6; ++k) acc += v[i][k] * lambda[k] * v[j][k];
            a[i][j] = acc;
        }
}

// The face Hessian with respect to F: the exact one, projected as a whole. Projecting the
// stretch and the shear parts one by one would drop the negative shear curvature even where
// the stretch part outweighs it: on a strongly sheared, stretched cloth that model is far
// stiffer than the energy, the Newton steps fall short, and frames end at the Newton cap.
// True when a Cholesky factorisation of the symmetric 6 x 6 array meets only positive pivots:
// the array is positive definite and its projection is the array itself.
inline bool positive_definite6(const float (&a)[6][6]) {
    float l[6][6];
    for (int j = 0; j < 6; ++j) {
        float d = a[j][j];
        for (int k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
        if (!(d > 0.0f)) return false;
        l[j][j] = std::sqrt(d);
        for (int i = j + 1; i < 6; ++i) {
            float v = a[i][j];
            for (int k = 0; k < j; ++k) v -= l[i][k] * l[j][k];
            l[i][j] = v / l[j][j];
        }
    }
    return true;
}

inline FaceMat6 face_projected_hessian(const FaceDeformation &d, float k_st, float k_sh) {
    float h[6][6];
    face_exact_hessian(d, k_st, k_sh, h);
    // Faces in tension are mostly positive definite already: the factorisation is far
    // cheaper than the eigen-decomposition.
    if (!positive_definite6(h)) project_psd6(h);
    FaceMat6 m;
    for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l)
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r) m.block[k][l][c][r] = h[3 * k + r][3 * l + c];
    return m;
}

// g_i^c = A (row i of (selector Dm^-1)) . (row c of the stress P).
inline FaceVec9 dsl_face_gradient_to_vertices(const float2x2 &inv_rest_shape, const FaceMat3x2 &stress,
                                              float rest_area) {
    const FaceMat3x2Rows w = dsl_mat3x2_rows(dsl_mat3x2_mul_mat2(dsl_face_edge_selector(), inv_rest_shape));
    const FaceMat3x2Rows p = dsl_mat3x2_rows(stress);
    FaceVec9 g;
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) g.v[i][c] = rest_area * dot(w.row[i], p.row[c]);
    return g;
}

// H_ij = A sum_k sum_l c_ik c_jl H_F[k][l], summed in the same order as the 36-entry form
// of dsl_face_hessian_to_vertices, so both give the same floats.
inline FaceMat9 stretch_face_vertex_hessian(const float2x2 &inv_rest_shape, const FaceMat6 &hf, float rest_area) {
    float c[3][2];
    for (int k = 0; k < 2; ++k) {
        const float m0k = inv_rest_shape[k][0], m1k = inv_rest_shape[k][1];
        c[0][k] = -(m0k + m1k);
        c[1][k] = m0k;
        c[2][k] = m1k;
    }
    FaceMat9 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int col = 0; col < 3; ++col)
                for (int row = 0; row < 3; ++row) {
                    float acc = 0.0f;
                    for (int k = 0; k < 2; ++k)
                        for (int l = 0; l < 2; ++l) acc += hf.block[k][l][col][row] * (c[i][k] * c[j][l]);
                    r.block[i][j][col][row] = acc * rest_area;
                }
    return r;
}

namespace detail {
inline uint stretch_face_input_status(const StretchFaceInputs &in) {
    if (!is_finite(in.x[0]) || !is_finite(in.x[1]) || !is_finite(in.x[2])) return kElementBadInput;
    // A degenerate rest triangle has a non-finite inverse rest shape.
    if (!is_finite(in.inv_rest_shape) || !is_finite(in.rest_area) || in.rest_area < 0.0f || !is_finite(in.stiffness))
        return kElementBadRest;
    return kElementOk;
}
}  // namespace detail

inline ElementEnergy stretch_face_energy(const StretchFaceInputs &in) {
    if (const uint st = detail::stretch_face_input_status(in)) return flagged_energy(st);
    const FaceDeformation d = face_deformation(in.x[0], in.x[1], in.x[2], in.inv_rest_shape);
    const float e = in.rest_area * (dsl_stretch_energy(d, in.stiffness.x) + dsl_shear_energy(d, in.stiffness.y));
    if (!is_finite(e)) return flagged_energy(kElementSingular);
    return {e, kElementOk};
}

// gradients[i]: vertex i; hessians[3 i + j]: block (i, j).
inline ElementGradientHessian<3> stretch_face_gradient_hessian(const StretchFaceInputs &in) {
    ElementGradientHessian<3> r;
    if (const uint st = detail::stretch_face_input_status(in)) {
        r.flag(st);
        return r;
    }
    const float k_st = in.stiffness.x, k_sh = in.stiffness.y;
    const FaceDeformation d = face_deformation(in.x[0], in.x[1], in.x[2], in.inv_rest_shape);

    const FaceMat3x2 stress = dsl_mat3x2_add(dsl_stretch_gradient(d, k_st), dsl_shear_gradient(d, k_sh));
    const FaceVec9 g = dsl_face_gradient_to_vertices(in.inv_rest_shape, stress, in.rest_area);
    const FaceMat6 hf = face_projected_hessian(d, k_st, k_sh);
    const FaceMat9 h = stretch_face_vertex_hessian(in.inv_rest_shape, hf, in.rest_area);

    for (int i = 0; i < 3; ++i) {
        r.gradients[i] = g.v[i];
        for (int j = 0; j < 3; ++j) r.hessians[3 * i + j] = h.block[i][j];
    }
    r.check_outputs();
    return r;
}

}  // namespace tolv
