#pragma once
// The element groups of the simulation data, one per energy term (and the tetrahedra).
// Every group starts with the same members: the triplet position of each element's
// off-diagonal blocks, the per-element gradients and 3x3 blocks, the per-DOF element
// lists (host list, and its CSR form), then the element list itself, then the rest
// data. An element of S points writes gradients[S e + i] and hessians[S² e + S i + j].
#include <vector>

#include "Solver/Core/float_n.h"

namespace tolv::ElementGroups {

template <template <typename...> class Container, typename Index> struct Common {
    using index_type = Index;
    Container<uint> triplet_indices;
    Container<float3> gradients;
    Container<float3x3> hessians;
    std::vector<std::vector<uint>> vert_adj_element_lists;  // host list; empty on the device
    Container<uint> vert_adj_elements;
    Container<Index> indices;
};

template <template <typename...> class Container> struct StretchSpring : Common<Container, uint2> {
    static constexpr uint stride = 2;
    Container<float> rest_length;
    Container<float> stiffness;
};

template <template <typename...> class Container> struct StretchFace : Common<Container, uint3> {
    static constexpr uint stride = 3;
    Container<float> rest_area;
    Container<float2> stiffness;  // (h mu, h lambda)
    Container<float2x2> inv_rest_shape;
};

template <template <typename...> class Container> struct BendingEdge : Common<Container, uint4> {
    static constexpr uint stride = 4;
    Container<float> rest_angle;
    Container<float> stiffness;
    Container<float4x4> quadratic_form;
    Container<float> weight;
};

template <template <typename...> class Container> struct AbdOrthogonality : Common<Container, uint3> {
    static constexpr uint stride = 3;
    Container<float> stiffness;
    Container<float> volume;
};

// Tetrahedra of tetrahedral objects; no energy term reads them, but they widen the
// Hessian pattern like every group.
template <template <typename...> class Container> struct StressTet : Common<Container, uint4> {
    static constexpr uint stride = 4;
    Container<float> rest_volume;
    Container<float2> lame;  // (mu, lambda)
    Container<float3x3> inv_rest_shape;
};

template <template <typename...> class Container> struct AbdInertia : Common<Container, uint4> {
    static constexpr uint stride = 4;
    Container<float> inertia_weight;
    Container<float4x4> mass_matrix;
};

template <template <typename...> class Container> struct SoftInertia : Common<Container, uint> {
    static constexpr uint stride = 1;
    Container<float> mass;
    Container<float> inertia_weight;
};

}  // namespace tolv::ElementGroups
