#pragma once
// Small dense matrices of the stretch-face math, held in fixed-size locals:
// the 3x2 deformation gradient, 6-vectors (a 3x2 matrix read column after column), the
// symmetric 6x6 Hessian with respect to the deformation gradient (2x2 blocks of 3x3),
// 9-vectors (one float3 per face vertex) and the 9x9 face Hessian (3x3 blocks of 3x3).
// All routines are straight-line code over fixed sizes, usable in kernels and host loops.
#include "Solver/Core/float_n.h"

namespace tolv {

struct FaceMat3x2 {
    float3 col[2];
};
struct FaceMat3x2Rows {
    float2 row[3];
};
struct FaceVec6 {
    float3 half[2];  // entries 0-2, entries 3-5
};
struct FaceMat6 {
    float3x3 block[2][2];  // block[k][l] couples column k and column l of the 3x2 matrix
};
struct FaceVec9 {
    float3 v[3];
};
struct FaceMat9 {
    float3x3 block[3][3];  // block[i][j] couples vertex i and vertex j
};
// Jacobian of F with respect to the three vertices: block[k][i] = c_ik I.
struct FaceJacobian {
    float3x3 block[2][3];
};

// ---- scalar helpers -------------------------------------------------------------------

inline bool dsl_less_than_literal(float x, float literal) { return x < literal; }
inline bool dsl_greater_than_literal(float x, float literal) { return x > literal; }
// select(false value, true value, condition) with a literal as the true value.
inline float dsl_select_literal(float false_value, float literal, bool condition) {
    return condition ? literal : false_value;
}
// 1 for x > 0, -1 for x < 0, 0 otherwise (also -0 and NaN).
inline float dsl_sign(float x) {
    const float t = dsl_select_literal(0.0f, -1.0f, dsl_less_than_literal(x, 0.0f));
    return dsl_select_literal(t, 1.0f, dsl_greater_than_literal(x, 0.0f));
}

// ---- 2x2 and 3x2 ----------------------------------------------------------------------

template <typename View> inline float2x2 dsl_read_inv_rest_shape(const View &inv_rest_shape, uint face) {
    return inv_rest_shape[face];
}
// Values in column-major order: (column 0 row 0, column 0 row 1, column 1 row 0, column 1 row 1).
inline float2x2 dsl_mat2_from_values(float c0r0, float c0r1, float c1r0, float c1r1) {
    return nuvra::make_float2x2(float2(c0r0, c0r1), float2(c1r0, c1r1));
}
// Entry (r, k) of the product is a(r, 0) b(0, k) + a(r, 1) b(1, k).
inline FaceMat3x2 dsl_mat3x2_mul_mat2(const FaceMat3x2 &a, const float2x2 &b) {
    FaceMat3x2 r;
    for (int k = 0; k < 2; ++k) r.col[k] = a.col[0] * b[k][0] + a.col[1] * b[k][1];
    return r;
}
inline FaceMat3x2 dsl_mat3x2_add(const FaceMat3x2 &a, const FaceMat3x2 &b) {
    return {{a.col[0] + b.col[0], a.col[1] + b.col[1]}};
}
inline FaceMat3x2 dsl_mat3x2_scale(const FaceMat3x2 &a, float s) { return {{a.col[0] * s, a.col[1] * s}}; }
inline FaceVec6 dsl_mat3x2_flatten(const FaceMat3x2 &a) { return {{a.col[0], a.col[1]}}; }
inline FaceMat3x2Rows dsl_mat3x2_rows(const FaceMat3x2 &a) {
    FaceMat3x2Rows r;
    for (int i = 0; i < 3; ++i) r.row[i] = float2(a.col[0][i], a.col[1][i]);
    return r;
}
// Row i holds the weights of vertex i in [x1 - x0, x2 - x0].
inline FaceMat3x2 dsl_face_edge_selector() { return {{float3(-1.0f, 1.0f, 0.0f), float3(-1.0f, 0.0f, 1.0f)}}; }

// ---- 6-vectors and 6x6 ----------------------------------------------------------------

inline FaceVec6 dsl_vec6_add(const FaceVec6 &a, const FaceVec6 &b) { return {{a.half[0] + b.half[0], a.half[1] + b.half[1]}}; }
inline FaceVec6 dsl_vec6_scale(const FaceVec6 &a, float s) { return {{a.half[0] * s, a.half[1] * s}}; }
inline float dsl_vec6_squared_norm(const FaceVec6 &a) { return dot(a.half[0], a.half[0]) + dot(a.half[1], a.half[1]); }
// Divides by the norm; a zero vector gives NaN entries (callers guard it).
inline FaceVec6 dsl_vec6_normalize(const FaceVec6 &a) {
    const float n = std::sqrt(dsl_vec6_squared_norm(a));
    return {{a.half[0] / n, a.half[1] / n}};
}
inline FaceVec6 dsl_mat6_mul_vec6(const FaceMat6 &m, const FaceVec6 &v) {
    FaceVec6 r;
    for (int k = 0; k < 2; ++k) r.half[k] = m.block[k][0] * v.half[0] + m.block[k][1] * v.half[1];
    return r;
}
inline FaceMat6 dsl_vec6_outer(const FaceVec6 &u, const FaceVec6 &v) {
    FaceMat6 r;
    for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l)
            r.block[k][l] = nuvra::make_float3x3(u.half[k] * v.half[l][0], u.half[k] * v.half[l][1],
                                                 u.half[k] * v.half[l][2]);
    return r;
}
inline void dsl_zero_mat6(FaceMat6 &m) {
    for (auto &row : m.block)
        for (auto &b : row) b = float3x3{};
}
inline FaceMat6 dsl_mat6_identity() {
    FaceMat6 r;
    dsl_zero_mat6(r);
    r.block[0][0] = float3x3::identity();
    r.block[1][1] = float3x3::identity();
    return r;
}
// K = [[0, I], [I, 0]]: swaps the two halves of a 6-vector.
inline FaceMat6 dsl_mat6_swap_halves() {
    FaceMat6 r;
    dsl_zero_mat6(r);
    r.block[0][1] = float3x3::identity();
    r.block[1][0] = float3x3::identity();
    return r;
}
inline FaceMat6 dsl_mat6_add(const FaceMat6 &a, const FaceMat6 &b) {
    FaceMat6 r;
    for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) r.block[k][l] = a.block[k][l] + b.block[k][l];
    return r;
}
inline FaceMat6 dsl_mat6_sub(const FaceMat6 &a, const FaceMat6 &b) {
    FaceMat6 r;
    for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) r.block[k][l] = a.block[k][l] - b.block[k][l];
    return r;
}
inline FaceMat6 dsl_mat6_scale(const FaceMat6 &a, float s) {
    FaceMat6 r;
    for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) r.block[k][l] = a.block[k][l] * s;
    return r;
}
inline FaceMat6 dsl_mat6_div(const FaceMat6 &a, float s) {
    FaceMat6 r;
    for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l)
            for (int c = 0; c < 3; ++c) r.block[k][l][c] = a.block[k][l][c] / s;
    return r;
}

// ---- Jacobian, 9-vectors and 9x9 ------------------------------------------------------

// c_0k = -(m0k + m1k), c_1k = m0k, c_2k = m1k with m the inverse rest shape (m0k = m[k][0]).
inline FaceJacobian dsl_face_jacobian(const float2x2 &inv_rest_shape) {
    FaceJacobian j;
    for (int k = 0; k < 2; ++k) {
        const float m0k = inv_rest_shape[k][0], m1k = inv_rest_shape[k][1];
        j.block[k][0] = float3x3::identity() * (-(m0k + m1k));
        j.block[k][1] = float3x3::identity() * m0k;
        j.block[k][2] = float3x3::identity() * m1k;
    }
    return j;
}
// Column a (0 to 5) of the Jacobian: entry i is column (a mod 3) of block (a / 3, i).
inline FaceVec9 dsl_face_jacobian_column(const FaceJacobian &j, int a) {
    FaceVec9 r;
    for (int i = 0; i < 3; ++i) r.v[i] = j.block[a / 3][i][a % 3];
    return r;
}
// Block (i, j) = a_i b_j^T.
inline FaceMat9 dsl_vec9_outer_blocks(const FaceVec9 &a, const FaceVec9 &b) {
    FaceMat9 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.block[i][j] = nuvra::make_float3x3(a.v[i] * b.v[j][0], a.v[i] * b.v[j][1], a.v[i] * b.v[j][2]);
    return r;
}
// Every block the identity.
inline FaceMat9 dsl_block3x3_array() {
    FaceMat9 r;
    for (auto &row : r.block)
        for (auto &b : row) b = float3x3::identity();
    return r;
}
inline void dsl_zero_block3x3_array_fill(FaceMat9 &m) {
    for (auto &row : m.block)
        for (auto &b : row) b = float3x3{};
}
inline FaceMat9 dsl_block3x3_array_add(const FaceMat9 &a, const FaceMat9 &b) {
    FaceMat9 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.block[i][j] = a.block[i][j] + b.block[i][j];
    return r;
}
inline FaceMat9 dsl_block3x3_array_scale(const FaceMat9 &a, float s) {
    FaceMat9 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.block[i][j] = a.block[i][j] * s;
    return r;
}

// Maps the F-space Hessian to the nine vertex blocks as a sum over its 36 entries (a, b):
// H_F(a, b) times the outer product of Jacobian columns a and b, scaled by the rest area.
inline FaceMat9 dsl_face_hessian_to_vertices(const FaceJacobian &jac, const FaceMat6 &hf, float rest_area) {
    FaceMat9 acc;
    dsl_zero_block3x3_array_fill(acc);
    for (int a = 0; a < 6; ++a) {
        const FaceVec9 ua = dsl_face_jacobian_column(jac, a);
        for (int b = 0; b < 6; ++b) {
            const FaceVec9 ub = dsl_face_jacobian_column(jac, b);
            const float h = hf.block[a / 3][b / 3][b % 3][a % 3];
            acc = dsl_block3x3_array_add(acc, dsl_block3x3_array_scale(dsl_vec9_outer_blocks(ua, ub), h));
        }
    }
    return dsl_block3x3_array_scale(acc, rest_area);
}

}  // namespace tolv
