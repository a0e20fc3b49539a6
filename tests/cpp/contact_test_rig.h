#pragma once
// Contact tests without the detection stages: a compiled narrow-phase module over its own
// collision records, hand-built contact pair records for a small scene of soft vertices
// and affine bodies, and a dense double-precision reference of the contact system built
// from the pairs with the affine coefficients (1, Xbar).
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/Energies/ground_collision_element.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/initializer_collision.h"
#include "Solver/Utils/async_compiler.h"
#include "energy_element_reference.h"
#include "nuvra/runtime.h"

namespace tolv::testing {

using Pair = CollisionPair::CollisionPairTemplate;

// A scene of `soft` soft vertices followed by `bodies` affine bodies of `per_body`
// vertices each; DOFs: soft vertices, then four per body.
struct ContactScene {
    uint soft = 0, bodies = 0, per_body = 0;
    std::vector<uint> vert_to_body;  // per vertex
    std::vector<float3> rest;        // body-frame rest position per vertex (0 for soft)
    uint num_verts() const { return soft + bodies * per_body; }
    uint num_dofs() const { return soft + 4 * bodies; }
    uint body_vertex(uint b, uint k) const { return soft + b * per_body + k; }
};

inline ContactScene make_contact_scene(uint soft, uint bodies, uint per_body, std::mt19937 &rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    ContactScene s;
    s.soft = soft;
    s.bodies = bodies;
    s.per_body = per_body;
    s.vert_to_body.assign(s.num_verts(), kNotAffineBody);
    s.rest.assign(s.num_verts(), float3(0.0f));
    for (uint b = 0; b < bodies; ++b)
        for (uint k = 0; k < per_body; ++k) {
            s.vert_to_body[s.body_vertex(b, k)] = b;
            s.rest[s.body_vertex(b, k)] = float3(u(rng), u(rng), u(rng));
        }
    return s;
}

// A pair with the given type, vertices and stored weights, a random unit normal, k1 < 0,
// k2 > 0, and friction data (displacement, weight).
inline Pair make_pair(uint type, uint4 v, float z, float w, std::mt19937 &rng, bool with_friction = true) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), pos(0.5f, 2.0f);
    float3 n(u(rng), u(rng), u(rng));
    n = n * (1.0f / length(n));
    Pair p;
    init_collision_pair(p);
    p.indices = v;
    p.vec1 = float4(n, pos(rng));
    p.vec2 = float4(-pos(rng), pos(rng) * 10.0f, z, w);
    if (with_friction) p.vec3 = float4(float3(u(rng), u(rng), u(rng)) * 2e-4f, pos(rng));
    pack_collision_pair_type(p, type);
    return p;
}

// Random vertex-face and edge-edge pairs: side vertices drawn either from the soft
// vertices or from one body (never the same body on both sides).
inline std::vector<Pair> make_random_pairs(const ContactScene &s, uint count, std::mt19937 &rng) {
    std::uniform_real_distribution<float> bary(0.05f, 0.45f);
    std::vector<Pair> pairs;
    auto pick = [&](uint n, int body, uint *out) {
        if (body < 0) {
            std::vector<uint> all(s.soft);
            for (uint i = 0; i < s.soft; ++i) all[i] = i;
            std::shuffle(all.begin(), all.end(), rng);
            for (uint i = 0; i < n; ++i) out[i] = all[i];
        } else {
            std::vector<uint> all(s.per_body);
            for (uint i = 0; i < s.per_body; ++i) all[i] = s.body_vertex(uint(body), i);
            std::shuffle(all.begin(), all.end(), rng);
            for (uint i = 0; i < n; ++i) out[i] = all[i];
        }
    };
    for (uint i = 0; i < count; ++i) {
        const bool vf = rng() % 2 == 0;
        int body_a = s.bodies > 0 && rng() % 3 == 0 ? int(rng() % s.bodies) : -1;
        int body_b = s.bodies > 0 && rng() % 3 == 0 ? int(rng() % s.bodies) : -1;
        if (body_a >= 0 && body_a == body_b) body_b = -1;
        uint ids[4];
        if (vf) {
            pick(1, body_a, ids);
            do pick(3, body_b, ids + 1);
            while (body_a < 0 && body_b < 0 && (ids[1] == ids[0] || ids[2] == ids[0] || ids[3] == ids[0]));
        } else {
            pick(2, body_a, ids);
            do pick(2, body_b, ids + 2);
            while (body_a < 0 && body_b < 0 &&
                   (ids[2] == ids[0] || ids[2] == ids[1] || ids[3] == ids[0] || ids[3] == ids[1]));
        }
        pairs.push_back(make_pair(vf ? kPairTypeVF : kPairTypeEE, uint4(ids[0], ids[1], ids[2], ids[3]), bary(rng),
                                  bary(rng), rng));
        // Every third record as in a later Newton iteration, friction only (the others
        // keep both terms, as in a step's first iteration).
        Pair &q = pairs.back();
        if (i % 3 == 1) q.vec2 = float4(0.0f, 0.0f, q.vec2[2], q.vec2[3]);
        // Every sixth a first-iteration record of a contact that slid steadily (its slip in
        // the tangent plane).
        if (i % 6 == 0) {
            const float3 nq(q.vec1[0], q.vec1[1], q.vec1[2]), sq(q.vec3[0], q.vec3[1], q.vec3[2]);
            q.vec3 = float4(sq - nq * dot(nq, sq), q.vec3[3]);
        }
    }
    return pairs;
}


// The device arrays of a scene that the contact stages take.
struct ContactSceneBuffers {
    nuvra::compute::Buffer<uint> vert_to_body;
    nuvra::compute::Buffer<float3> rest, x;
    nuvra::compute::Buffer<float> per_vertex;  // zeros for mu, d_hat, thickness
    nuvra::compute::Buffer<float3> gradient;
    nuvra::compute::Buffer<float3x3> diagonal;
};

// The compiled module over its own device and host collision records.
struct ContactRig {
    nuvra::compute::Device device;
    nuvra::compute::Stream stream;
    CollisionData<std::vector> host;
    CollisionData<nuvra::compute::Buffer> dev;
    NarrowPhasesDetector narrow;
    uint num_verts, num_dofs;

    ContactRig(uint verts, uint dofs, nuvra::compute::BlockOrder order) : num_verts(verts), num_dofs(dofs) {
        nuvra::compute::Context ctx("");
        nuvra::compute::DeviceConfig cfg;
        cfg.block_order = order;
        device = ctx.create_device("cpu", &cfg);
        stream = device.create_stream();
        Initializer::size_host_collision_data(host, device, verts, 1, 1, dofs);
        Initializer::allocate_fixed_device_collision_buffers(dev, device, verts, dofs);
        Initializer::allocate_host_collision_buffers(host, device, verts, 1, 1, dofs, false, true);
        Initializer::allocate_device_collision_buffers(dev, device, verts, 1, 1, dofs, true, true);
        narrow.collision_data = &dev;
        narrow.host_collision_data = &host;
        AsyncCompiler compiler(device);
        narrow.compile(compiler);
    }

    template <typename T> nuvra::compute::Buffer<T> upload(const std::vector<T> &v) {
        nuvra::compute::Buffer<T> b = device.create_buffer<T>(std::max<size_t>(1, v.size()));
        if (!v.empty()) stream << b.view(0, v.size()).copy_from(v.data());
        return b;
    }
    template <typename T> std::vector<T> download(const nuvra::compute::Buffer<T> &b) {
        std::vector<T> v(b.size());
        stream << b.copy_to(v.data()) << nuvra::compute::synchronize();
        return v;
    }

    ContactSceneBuffers scene_buffers(const ContactScene &s) {
        return {upload(s.vert_to_body),
                upload(s.rest),
                upload(std::vector<float3>(s.num_verts())),
                upload(std::vector<float>(s.num_verts(), 0.0f)),
                upload(std::vector<float3>(s.num_dofs())),
                upload(std::vector<float3x3>(s.num_dofs()))};
    }
    // Friction update and the pairs' gradients and diagonal blocks into the scene's arrays.
    void evaluate_and_assemble(const ContactSceneBuffers &b, uint soft) {
        narrow.device_evaluate_and_assemble_contact(stream, b.x, b.x, b.per_vertex, b.per_vertex, b.per_vertex, b.x,
                                                    b.vert_to_body, b.rest, soft, b.gradient, b.diagonal);
    }

    // The pairs into the device list (grown as needed), word 0 and the saved
    // (friction) count on host and device.
    void set_pairs(const std::vector<Pair> &pairs, uint friction_count) {
        const uint n = uint(pairs.size());
        if (dev.narrow_phase_list.size() < n) {
            dev.narrow_phase_list = device.create_buffer<Pair>(2 * n);
            dev.narrow_phase_list_indices = device.create_buffer<uint2>(2 * n);
        }
        if (n > 0) stream << dev.narrow_phase_list.view(0, n).copy_from(pairs.data());
        std::fill(host.narrow_phase_collision_count.begin(), host.narrow_phase_collision_count.end(), 0u);
        host.narrow_phase_collision_count[0] = n;
        host.narrow_phase_count_saved.assign(1, friction_count);
        stream << dev.narrow_phase_collision_count.copy_from(host.narrow_phase_collision_count.data())
               << dev.narrow_phase_count_saved.copy_from(host.narrow_phase_count_saved.data());
    }

    // The device layout of the contact blocks (the Newton step's order).
    void device_layout(const nuvra::compute::Buffer<uint> &vert_to_body, uint soft) {
        narrow.reset_contact_assembly_counts(stream);
        narrow.device_prepare_contact_pairs(stream, vert_to_body, soft);
        narrow.check_narrow_phase_capacity(stream);
        narrow.resize_collision_buffers(device, stream);
        narrow.device_build_contact_triplet_info(stream, vert_to_body, soft);
        narrow.device_collect_contact_triplets(stream);
        narrow.resize_collision_buffers(device, stream);
    }
};

// ---- dense reference --------------------------------------------------------------------

using test::dense3;
using test::MatX;
using test::VecX;

// J (3 x 3 dofs) of a pair's distance vector: sum_k w_k x_k with x_k = p + A Xbar_k on a body.
inline MatX pair_jacobian(const Pair &p, const ContactScene &s) {
    const uint dofs = s.num_dofs();
    MatX J = MatX::Zero(3, 3 * dofs);
    const float4 w = collision_pair_weights(p);
    for (uint k = 0; k < 4; ++k) {
        const uint v = p.indices[k] & kPairIndexMask;
        if (w[k] == 0.0f) continue;
        const uint b = s.vert_to_body[v];
        if (b == kNotAffineBody) {
            J.block(0, 3 * v, 3, 3) += double(w[k]) * Eigen::Matrix3d::Identity();
        } else {
            const double c[4] = {1.0, s.rest[v].x, s.rest[v].y, s.rest[v].z};
            for (uint j = 0; j < 4; ++j)
                J.block(0, 3 * (s.soft + 4 * b + j), 3, 3) += double(w[k]) * c[j] * Eigen::Matrix3d::Identity();
        }
    }
    return J;
}

// Pair gradient and Hessian along the distance vector in double precision, written here:
// k1 n + w v u and k2 n n^T + w (v P + (f1' - v) u u^T / y^2). A record of a step's first
// iteration (k1 and w both set) holds the displacement the pair carries into the step in its
// tangential part (the same terms at that displacement) or, without one, the length s of
// its last step's steady slip along the normal: k1 n and k2 n n^T + w v(s) P, the sticking
// limit w (2/eps) P for s = 0.
inline void reference_pair_derivatives(const Pair &p, Eigen::Vector3d &g, Eigen::Matrix3d &H) {
    const Eigen::Vector3d n(p.vec1[0], p.vec1[1], p.vec1[2]);
    const Eigen::Vector3d dx(p.vec3[0], p.vec3[1], p.vec3[2]);
    const double w = p.vec3[3], eps = 1e-4;
    const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - n * n.transpose();
    const Eigen::Vector3d u = P * dx;
    const double t = u.squaredNorm(), y = std::sqrt(t);
    const double v = y < eps ? 2 / eps - y / (eps * eps) : 1 / y;
    const double f1p = y < eps ? 2 / eps - 2 * y / (eps * eps) : 0.0;
    g = double(p.vec2[0]) * n;
    if (p.vec2[0] != 0.0f && w != 0.0 && t < 1e-12) {
        const double s = std::max(0.0, n.dot(dx));
        const double vs = s < 1e-6 ? 2 / eps : (s < eps ? 2 / eps - s / (eps * eps) : 1 / s);
        H = double(p.vec2[1]) * n * n.transpose() + w * vs * P;
        return;
    }
    H = double(p.vec2[1]) * n * n.transpose() + w * v * P;
    if (t >= 1e-12) {
        g += w * v * u;
        H += w * (f1p - v) * u * u.transpose() / t;
    }
}

// The dense contact Hessian and negated gradient of all pairs.
inline void dense_contact_system(const std::vector<Pair> &pairs, const ContactScene &s, MatX &A, VecX &b) {
    const uint n = 3 * s.num_dofs();
    A = MatX::Zero(n, n);
    b = VecX::Zero(n);
    for (const Pair &p : pairs) {
        Eigen::Vector3d g;
        Eigen::Matrix3d H;
        reference_pair_derivatives(p, g, H);
        const MatX J = pair_jacobian(p, s);
        A += J.transpose() * H * J;
        b -= J.transpose() * g;
    }
}

// Diagonal blocks plus the live records of a block list, as one dense matrix.
inline MatX dense_from_blocks(const std::vector<float3x3> &diag, const MatrixTriplet3x3 *list, uint count, uint dofs) {
    MatX A = MatX::Zero(3 * dofs, 3 * dofs);
    for (uint d = 0; d < dofs; ++d) A.block(3 * d, 3 * d, 3, 3) += dense3(diag[d]);
    for (uint i = 0; i < count; ++i) {
        const MatrixTriplet3x3 &t = list[i];
        if (!(t.header[2] & kTripletLive)) continue;
        A.block(3 * t.header[0], 3 * t.header[1], 3, 3) += dense3(get_triplet_block(t));
    }
    return A;
}

inline VecX dense_from_vectors(const std::vector<float3> &v, uint dofs) {
    VecX r(3 * dofs);
    for (uint d = 0; d < dofs; ++d)
        for (int c = 0; c < 3; ++c) r(3 * d + c) = v[d][c];
    return r;
}

inline double rel_error(const MatX &a, const MatX &b) { return (a - b).norm() / std::max(1e-30, b.norm()); }

}  // namespace tolv::testing
