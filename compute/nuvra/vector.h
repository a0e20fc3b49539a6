/*
 * Value-type arithmetic for small vectors and square matrices, with no shared state and no
 * allocation. Vector operations loop over the N named components through operator[], starting from
 * a zero-initialised result, so the padding of a 3-component vector is left alone and stays zero.
 * A matrix is an array of column vectors, and its sums, products and inverses are built from the
 * vector operations, so a change to those reaches the matrices too. Functions return new values,
 * while compound assignments update their left operand and return it. Indices, divisors and
 * determinants are used as given, so callers must keep them valid.
 */
#pragma once
// Vector and matrix value types shared by host code and kernels.
// Layouts are fixed: 3-component vectors occupy 16 bytes with a zeroed fourth
// word, so host arrays and device buffers are byte-identical.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace nuvra {

using uint = uint32_t;
using ulong = uint64_t;
using ushort = uint16_t;

// Declared without a body: only the specialisations for 2, 3 and 4 components can be instantiated,
// and any other N fails to compile.
template <typename T, size_t N> struct Vector;

// The alignment equals the size, so a float pair starts on an 8-byte boundary and arrays of it
// have no gaps.
template <typename T> struct alignas(sizeof(T) * 2) Vector<T, 2> {
    T x{}, y{};
    constexpr Vector() = default;
    constexpr explicit Vector(T s) : x(s), y(s) {}
    constexpr Vector(T x_, T y_) : x(x_), y(y_) {}
    // Indexing counts on from x in declaration order, so x must stay first and the components must
    // stay adjacent and of one type. The index must be below N; the other specialisations work the
    // same way.
    constexpr T &operator[](size_t i) { return (&x)[i]; }
    constexpr const T &operator[](size_t i) const { return (&x)[i]; }
};

// Aligned to four elements although three are used, which gives it the same size and alignment as
// the 4-component vector.
template <typename T> struct alignas(sizeof(T) * 4) Vector<T, 3> {
    T x{}, y{}, z{};
    // A real member rather than implicit tail padding, so its bytes have a defined value when
    // vectors are copied or compared as raw memory. Every constructor leaves it to this
    // initialiser.
    T pad_{};  // always zero
    constexpr Vector() = default;
    constexpr explicit Vector(T s) : x(s), y(s), z(s) {}
    constexpr Vector(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
    constexpr T &operator[](size_t i) { return (&x)[i]; }
    constexpr const T &operator[](size_t i) const { return (&x)[i]; }
};

template <typename T> struct alignas(sizeof(T) * 4) Vector<T, 4> {
    T x{}, y{}, z{}, w{};
    constexpr Vector() = default;
    constexpr explicit Vector(T s) : x(s), y(s), z(s), w(s) {}
    constexpr Vector(T x_, T y_, T z_, T w_) : x(x_), y(y_), z(z_), w(w_) {}
    // Takes the three named components only; the fourth comes from w_, not from the padding of v.
    constexpr Vector(Vector<T, 3> v, T w_) : x(v.x), y(v.y), z(v.z), w(w_) {}
    constexpr T &operator[](size_t i) { return (&x)[i]; }
    constexpr const T &operator[](size_t i) const { return (&x)[i]; }
    // Drops w, and the result gets a zero pad_ instead of inheriting w in that slot.
    constexpr Vector<T, 3> xyz() const { return {x, y, z}; }
};

using float2 = Vector<float, 2>;
using float3 = Vector<float, 3>;
using float4 = Vector<float, 4>;
using uint2 = Vector<uint, 2>;
using uint3 = Vector<uint, 3>;
using uint4 = Vector<uint, 4>;
using int2 = Vector<int, 2>;
using int3 = Vector<int, 3>;
using int4 = Vector<int, 4>;

// Fails the build if the padding or alignment is lost: three bare floats would take 12 bytes at
// alignment 4, and every array stride would change.
static_assert(sizeof(float3) == 16 && alignof(float3) == 16);
static_assert(sizeof(uint3) == 16 && sizeof(uint2) == 8 && sizeof(float4) == 16);

// Generates five overloads per operator: vector with vector, vector with scalar, scalar with
// vector, and the two compound assignments. All work component by component, so * between vectors
// is neither a dot nor a cross product. T is deduced from both operands and must agree: float3 *
// 2.0f compiles, float3 * 2 does not. The scalar is passed by value, so v /= v.x divides every
// component by the original x even after x itself has been overwritten.
#define NUVRA_VEC_BINOP(op)                                                                   \
    template <typename T, size_t N>                                                           \
    constexpr Vector<T, N> operator op(const Vector<T, N> &a, const Vector<T, N> &b) {        \
        Vector<T, N> r;                                                                       \
        for (size_t i = 0; i < N; ++i) r[i] = a[i] op b[i];                                   \
        return r;                                                                             \
    }                                                                                         \
    template <typename T, size_t N>                                                           \
    constexpr Vector<T, N> operator op(const Vector<T, N> &a, T s) {                          \
        Vector<T, N> r;                                                                       \
        for (size_t i = 0; i < N; ++i) r[i] = a[i] op s;                                      \
        return r;                                                                             \
    }                                                                                         \
    template <typename T, size_t N>                                                           \
    constexpr Vector<T, N> operator op(T s, const Vector<T, N> &a) {                          \
        Vector<T, N> r;                                                                       \
        for (size_t i = 0; i < N; ++i) r[i] = s op a[i];                                      \
        return r;                                                                             \
    }                                                                                         \
    template <typename T, size_t N>                                                           \
    constexpr Vector<T, N> &operator op##=(Vector<T, N> & a, const Vector<T, N> &b) {         \
        for (size_t i = 0; i < N; ++i) a[i] = a[i] op b[i];                                   \
        return a;                                                                             \
    }                                                                                         \
    template <typename T, size_t N>                                                           \
    constexpr Vector<T, N> &operator op##=(Vector<T, N> & a, T s) {                           \
        for (size_t i = 0; i < N; ++i) a[i] = a[i] op s;                                      \
        return a;                                                                             \
    }
NUVRA_VEC_BINOP(+)
NUVRA_VEC_BINOP(-)
NUVRA_VEC_BINOP(*)
NUVRA_VEC_BINOP(/)
#undef NUVRA_VEC_BINOP

template <typename T, size_t N> constexpr Vector<T, N> operator-(const Vector<T, N> &a) {
    // For unsigned T the negation wraps modulo the type's range, so a uint component of 1 becomes
    // 4294967295.
    Vector<T, N> r;
    for (size_t i = 0; i < N; ++i) r[i] = -a[i];
    return r;
}
// Exact comparison with no tolerance. It skips the padding, and a NaN component makes a vector
// unequal even to itself.
template <typename T, size_t N> constexpr bool operator==(const Vector<T, N> &a, const Vector<T, N> &b) {
    for (size_t i = 0; i < N; ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}
template <typename T, size_t N> constexpr bool operator!=(const Vector<T, N> &a, const Vector<T, N> &b) {
    return !(a == b);
}

template <typename T, size_t N> constexpr T dot(const Vector<T, N> &a, const Vector<T, N> &b) {
    // Seeding with the first product avoids a separate zero; the remaining terms are added in
    // index order, which fixes the floating-point rounding.
    T s = a[0] * b[0];
    for (size_t i = 1; i < N; ++i) s += a[i] * b[i];
    return s;
}
template <typename T> constexpr Vector<T, 3> cross(const Vector<T, 3> &a, const Vector<T, 3> &b) {
    // Right-handed: (1,0,0) and (0,1,0) give (0,0,1). Swapping the arguments flips the sign.
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
template <typename T, size_t N> inline T length_squared(const Vector<T, N> &a) { return dot(a, a); }
// The root is converted back to T, so integer vectors truncate: an int2 of (1,1) has length 1.
template <typename T, size_t N> inline T length(const Vector<T, N> &a) { return std::sqrt(dot(a, a)); }
template <typename T, size_t N> inline Vector<T, N> normalize(const Vector<T, N> &a) {
    // One division, then N multiplications. A zero float vector has no direction: the scale
    // becomes infinity and 0 times infinity yields NaN components, so check the length first where
    // zero can occur.
    return a * (T(1) / length(a));
}
template <typename T, size_t N> constexpr Vector<T, N> min(const Vector<T, N> &a, const Vector<T, N> &b) {
    Vector<T, N> r;
    // A comparison with NaN is false, so the component of a is kept: min(1, NaN) is 1 but min(NaN,
    // 1) is NaN. Argument order therefore matters, here and in max.
    for (size_t i = 0; i < N; ++i) r[i] = b[i] < a[i] ? b[i] : a[i];
    return r;
}
template <typename T, size_t N> constexpr Vector<T, N> max(const Vector<T, N> &a, const Vector<T, N> &b) {
    Vector<T, N> r;
    for (size_t i = 0; i < N; ++i) r[i] = a[i] < b[i] ? b[i] : a[i];
    return r;
}
template <typename T, size_t N> inline Vector<T, N> abs(const Vector<T, N> &a) {
    Vector<T, N> r;
    for (size_t i = 0; i < N; ++i) r[i] = std::abs(a[i]);
    return r;
}

constexpr float3 make_float3(float x, float y, float z) { return {x, y, z}; }
constexpr float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }
constexpr uint2 make_uint2(uint x, uint y) { return {x, y}; }
constexpr uint3 make_uint3(uint x, uint y, uint z) { return {x, y, z}; }
constexpr uint4 make_uint4(uint x, uint y, uint z, uint w) { return {x, y, z, w}; }

// Column-major square matrix: m[c] is column c, m[c][r] the entry in row r.
template <typename T, size_t N> struct Matrix {
    // Default construction gives the zero matrix, not the identity.
    Vector<T, N> cols[N]{};
    constexpr Matrix() = default;
    constexpr Vector<T, N> &operator[](size_t c) { return cols[c]; }
    constexpr const Vector<T, N> &operator[](size_t c) const { return cols[c]; }
    static constexpr Matrix identity() {
        Matrix m;
        for (size_t i = 0; i < N; ++i) m.cols[i][i] = T(1);
        return m;
    }
    // Takes a reference to an array of exactly N columns, so a wrong column count is a compile
    // error.
    static constexpr Matrix from_columns(const Vector<T, N> (&c)[N]) {
        Matrix m;
        for (size_t i = 0; i < N; ++i) m.cols[i] = c[i];
        return m;
    }
};

using float2x2 = Matrix<float, 2>;
using float3x3 = Matrix<float, 3>;
using float4x4 = Matrix<float, 4>;
// Each float3 column takes 16 bytes, hence 48 for a 3x3 rather than 36; nine tightly packed floats
// do not match this layout.
static_assert(sizeof(float3x3) == 48 && sizeof(float4x4) == 64 && sizeof(float2x2) == 16);

// Arguments are columns, not rows: (1,2) and (3,4) give the first row 1 3 and the second row 2 4.
constexpr float2x2 make_float2x2(float2 c0, float2 c1) {
    float2x2 m;
    m[0] = c0;
    m[1] = c1;
    return m;
}
constexpr float3x3 make_float3x3(float3 c0, float3 c1, float3 c2) {
    float3x3 m;
    m[0] = c0;
    m[1] = c1;
    m[2] = c2;
    return m;
}
constexpr float4x4 make_float4x4(float4 c0, float4 c1, float4 c2, float4 c3) {
    float4x4 m;
    m[0] = c0;
    m[1] = c1;
    m[2] = c2;
    m[3] = c3;
    return m;
}

template <typename T, size_t N> constexpr Matrix<T, N> operator+(const Matrix<T, N> &a, const Matrix<T, N> &b) {
    Matrix<T, N> r;
    for (size_t c = 0; c < N; ++c) r[c] = a[c] + b[c];
    return r;
}
template <typename T, size_t N> constexpr Matrix<T, N> operator-(const Matrix<T, N> &a, const Matrix<T, N> &b) {
    Matrix<T, N> r;
    for (size_t c = 0; c < N; ++c) r[c] = a[c] - b[c];
    return r;
}
template <typename T, size_t N> constexpr Matrix<T, N> operator-(const Matrix<T, N> &a) {
    Matrix<T, N> r;
    for (size_t c = 0; c < N; ++c) r[c] = -a[c];
    return r;
}
template <typename T, size_t N> constexpr Matrix<T, N> operator*(const Matrix<T, N> &a, T s) {
    Matrix<T, N> r;
    for (size_t c = 0; c < N; ++c) r[c] = a[c] * s;
    return r;
}
template <typename T, size_t N> constexpr Matrix<T, N> operator*(T s, const Matrix<T, N> &a) { return a * s; }
template <typename T, size_t N> constexpr Matrix<T, N> &operator+=(Matrix<T, N> &a, const Matrix<T, N> &b) {
    for (size_t c = 0; c < N; ++c) a[c] += b[c];
    return a;
}
template <typename T, size_t N> constexpr Vector<T, N> operator*(const Matrix<T, N> &m, const Vector<T, N> &v) {
    // Sums the columns weighted by the components of v. With columns (1,2) and (3,4) and v =
    // (5,6): 5*(1,2) + 6*(3,4) = (23,34).
    Vector<T, N> r = m[0] * v[0];
    for (size_t c = 1; c < N; ++c) r += m[c] * v[c];
    return r;
}
template <typename T, size_t N> constexpr Matrix<T, N> operator*(const Matrix<T, N> &a, const Matrix<T, N> &b) {
    Matrix<T, N> r;
    // Each result column is a applied to that column of b, so (a * b) * v applies b first, then a.
    // This is the matrix product, not an entrywise one.
    for (size_t c = 0; c < N; ++c) r[c] = a * b[c];
    return r;
}
template <typename T, size_t N> constexpr bool operator==(const Matrix<T, N> &a, const Matrix<T, N> &b) {
    for (size_t c = 0; c < N; ++c)
        if (a[c] != b[c]) return false;
    return true;
}
template <typename T, size_t N> constexpr Matrix<T, N> transpose(const Matrix<T, N> &m) {
    Matrix<T, N> r;
    for (size_t c = 0; c < N; ++c)
        for (size_t k = 0; k < N; ++k) r[c][k] = m[k][c];
    return r;
}
// Columns (1,2) and (3,4) give 1*4 - 3*2 = -2.
template <typename T> constexpr T determinant(const Matrix<T, 2> &m) { return m[0][0] * m[1][1] - m[1][0] * m[0][1]; }
// The scalar triple product of the columns, which is the signed volume they span.
template <typename T> constexpr T determinant(const Matrix<T, 3> &m) { return dot(m[0], cross(m[1], m[2])); }
template <typename T> constexpr Matrix<T, 2> inverse(const Matrix<T, 2> &m) {
    // The determinant must be nonzero; a singular float matrix yields infinite or NaN entries
    // rather than an error. For columns (1,2) and (3,4) the factor is -0.5 and the inverse has
    // columns (-2,1) and (1.5,-0.5).
    const T inv = T(1) / determinant(m);
    Matrix<T, 2> r;
    r[0][0] = m[1][1] * inv;
    r[0][1] = -m[0][1] * inv;
    r[1][0] = -m[1][0] * inv;
    r[1][1] = m[0][0] * inv;
    return r;
}
template <typename T> constexpr Matrix<T, 3> inverse(const Matrix<T, 3> &m) {
    // Rows of the inverse are the cross products of the columns, divided by the determinant.
    const Vector<T, 3> r0 = cross(m[1], m[2]), r1 = cross(m[2], m[0]), r2 = cross(m[0], m[1]);
    // r0 is already the cross product that the determinant needs, so it is reused here. The same
    // nonzero requirement holds as for the 2x2 case.
    const T inv = T(1) / dot(m[0], r0);
    Matrix<T, 3> r;
    for (size_t c = 0; c < 3; ++c) {
        // r0, r1 and r2 are rows while storage is by column, so each one fills a fixed second
        // index across all columns.
        r[c][0] = r0[c] * inv;
        r[c][1] = r1[c] * inv;
        r[c][2] = r2[c] * inv;
    }
    return r;
}
template <typename T, size_t N> constexpr T trace(const Matrix<T, N> &m) {
    T s = m[0][0];
    for (size_t i = 1; i < N; ++i) s += m[i][i];
    return s;
}
// a * b^T: column j is a * b[j].
template <typename T, size_t N> constexpr Matrix<T, N> outer(const Vector<T, N> &a, const Vector<T, N> &b) {
    Matrix<T, N> r;
    // For a = (1,2) and b = (3,4) the columns are (3,6) and (4,8).
    for (size_t c = 0; c < N; ++c) r[c] = a * b[c];
    return r;
}

}  // namespace nuvra
