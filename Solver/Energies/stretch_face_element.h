#pragma once
// In-plane elasticity of one cloth triangle. With F = [x1 - x0, x2 - x0] Dm^-1 (columns f0,
// f1), l_k = |f_k| and s = f0 . f1 the energy is
//   A (1/2 k_st ((l0 - 1)^2 + (l1 - 1)^2) + 1/2 k_sh s^2).
// The Hessian with respect to F is the sum of a stretch part and a shear part, each made
// positive semi-definite in closed form, mapped to the nine vertex blocks.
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

// Block (k, k) = k_st (max(0, 1 - 1/l_k) I + min(1/l_k, 1) f^_k f^_k^T): the exact Hessian of
// 1/2 (l_k - 1)^2 with the transverse eigenvalue clamped at zero.
inline FaceMat6 dsl_stretch_hessian(const FaceDeformation &d, float k_st) {
    FaceMat6 h;
    dsl_zero_mat6(h);
    for (int k = 0; k < 2; ++k) {
        const float3 fhat = d.F.col[k] * d.inv_l[k];
        h.block[k][k] = (float3x3::identity() * std::fmax(0.0f, 1.0f - d.inv_l[k]) +
                         outer_product(fhat, fhat) * std::fmin(d.inv_l[k], 1.0f)) *
                        k_st;
    }
    return h;
}

// Positive semi-definite projection of k_sh (g g^T + s K), g = (f1, f0), K = [[0, I], [I, 0]].
// Its eigenvalues are lambda = (I2 + sqrt(I2^2 + 12 s^2)) / 2 along q = lambda g + s K g,
// |s| twice on the range of P_o - w^ w^T, and 0 three times.
inline FaceMat6 membrane_shear_projected_hessian(const FaceMat3x2 &F, float k_sh) {
    const float3 &f0 = F.col[0], &f1 = F.col[1];
    const float s = dot(f0, f1);
    const float i2 = dot(f0, f0) + dot(f1, f1);
    const float lambda = 0.5f * (i2 + std::sqrt(i2 * i2 + 12.0f * s * s));
    const float o = dsl_sign(s);
    const FaceMat6 K = dsl_mat6_swap_halves();

    const FaceVec6 g = dsl_mat3x2_flatten(dsl_mat3x2_mul_mat2(F, dsl_mat2_from_values(0.0f, 1.0f, 1.0f, 0.0f)));
    const FaceVec6 q = dsl_vec6_add(dsl_vec6_scale(g, lambda), dsl_vec6_scale(dsl_mat6_mul_vec6(K, g), s));
    FaceMat6 h;
    dsl_zero_mat6(h);
    // q vanishes only when F does, and then lambda is 0 as well.
    if (dsl_vec6_squared_norm(q) > 0.0f) {
        const FaceVec6 qhat = dsl_vec6_normalize(q);
        h = dsl_mat6_scale(dsl_vec6_outer(qhat, qhat), lambda);
    }
    // With s = 0 the |s| term vanishes; skipping it also avoids normalising a zero w.
    if (s != 0.0f) {
        const FaceMat6 p_o = dsl_mat6_scale(dsl_mat6_add(dsl_mat6_identity(), dsl_mat6_scale(K, o)), 0.5f);
        const FaceVec6 w = dsl_vec6_add(dsl_mat3x2_flatten(F), dsl_vec6_scale(g, o));
        const FaceMat6 wwt = dsl_mat6_div(dsl_vec6_outer(w, w), dsl_vec6_squared_norm(w));
        h = dsl_mat6_add(h, dsl_mat6_scale(dsl_mat6_sub(p_o, wwt), std::fabs(s)));
    }
    return dsl_mat6_scale(h, k_sh);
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
    const FaceMat6 hf = dsl_mat6_add(dsl_stretch_hessian(d, k_st), membrane_shear_projected_hessian(d.F, k_sh));
    const FaceMat9 h = stretch_face_vertex_hessian(in.inv_rest_shape, hf, in.rest_area);

    for (int i = 0; i < 3; ++i) {
        r.gradients[i] = g.v[i];
        for (int j = 0; j < 3; ++j) r.hessians[3 * i + j] = h.block[i][j];
    }
    r.check_outputs();
    return r;
}

}  // namespace tolv
