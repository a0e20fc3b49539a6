#pragma once
// Types behind the Python classes of tolv_py and the helpers their bodies share.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Application/scene_params.h"
#include "Application/world_data.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "nuvra/log.h"

namespace tolv_py {

namespace py = pybind11;

// Misuse from Python: logged at error level, then raised (Python sees RuntimeError).
template <typename... Args> [[noreturn]] void raise(fmt::format_string<Args...> f, Args &&...args) {
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

// Python WorldData: a shared handle to one record being configured.
struct WorldDataWrapper {
    std::shared_ptr<tolv::Initializer::WorldData> data;
    // The solvers the record was registered with; each keeps the copy it took then.
    std::vector<std::weak_ptr<const tolv::NewtonSolver>> registered_with{};

    tolv::Initializer::WorldData &get() const;
    // The record for a change by the setter `method`. Refused once a solver the record was
    // registered with has completed init_solver: that solver simulates its own copy and
    // takes no more objects, so the change would reach nothing.
    tolv::Initializer::WorldData &get_for_change(const char *method) const;
};

// Python NewtonSolver: owns one solver.
struct PyNewtonBuilder {
    struct PyPRPDebugInfo {
        py::dict bool_stats;
        py::dict uint_stats;
        py::dict float_stats;
    };

    PyNewtonBuilder() : solver(std::make_shared<tolv::NewtonSolver>()) {}
    PyNewtonBuilder(const PyNewtonBuilder &) = delete;
    PyNewtonBuilder &operator=(const PyNewtonBuilder &) = delete;

    // Guard S: a solver exists.
    tolv::NewtonSolver &require_solver() const;
    // Guard I: a solver exists and init_solver has completed on it.
    tolv::NewtonSolver &require_initialized() const;

    // Held shared only so that read-only views can tell whether it still exists; the
    // builder is the one owner.
    std::shared_ptr<tolv::NewtonSolver> solver;
};

// Python ConstWorldData: a read-only view of one object registered with a solver. It
// names the solver and the registration id and resolves the record on every call, so
// registering more objects or reordering them at setup never leaves it pointing at a
// moved record; once its solver is gone, every call reports an invalid handle.
struct ConstWorldDataWrapper {
    std::weak_ptr<tolv::NewtonSolver> solver;
    uint32_t registration_id = tolv::kInvalidIndex;

    // Runs f(record) with the solver held for the duration of the call.
    template <typename F> auto with_record(F &&f) const {
        const std::shared_ptr<tolv::NewtonSolver> owner = solver.lock();
        const tolv::Initializer::WorldData *record = owner ? owner->find_registered_world_data(registration_id) : nullptr;
        if (!record) raise("Invalid world data handle.");
        return f(*record);
    }
};

// The values of an integer array argument (any signed or unsigned integer dtype, or a
// sequence that numpy turns into one), row-major, as 64-bit integers, with its shape.
// Floating-point, boolean and other arrays are refused with `error`: a cast would
// truncate 0.7 to 0. The caller checks the range before narrowing.
struct IntegerArray {
    std::vector<int64_t> values;
    std::vector<py::ssize_t> shape;
};
IntegerArray integer_array_argument(const py::object &object, const char *error);

// A float array argument (float32 or float64 as the signature says; any array-like of
// real numbers is converted, with a cast where needed). A complex array converts too,
// but only so that the body refuses it by the argument's name: the cast would drop the
// imaginary parts. get(name) is the one way to the values.
template <typename T> class RealArray {
public:
    using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
    const Array &get(const char *name) const {
        if (!complex_dtype.empty())
            raise("{} must be an array of real numbers, got an array of dtype {} (its imaginary parts would be "
                  "dropped)",
                  name, complex_dtype);
        return array;
    }

    Array array;
    std::string complex_dtype;  // the dtype of a complex argument, else empty
};

// The non-negative values of a 1-D index array argument as 32-bit indices, in order;
// negative entries are left out. An index beyond 32 bits is refused, naming the argument,
// the index and its position: it would wrap onto another vertex.
std::vector<uint32_t> index_array_argument(const py::object &object, const char *name);

// Three finite floats, else "{what} must be finite, got (x, y, z)".
void require_finite3(const char *what, float x, float y, float z);

// A row-major float32 (n, 3) array from three-float vectors.
py::array_t<float> float3_rows(const std::vector<tolv::float3> &rows);
// A row-major uint32 (n, k) array from k-component vectors.
template <typename V, size_t K> py::array_t<uint32_t> uint_rows(const std::vector<V> &rows) {
    py::array_t<uint32_t> out({rows.size(), K});
    auto m = out.mutable_unchecked<2>();
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t k = 0; k < K; ++k) m(i, k) = rows[i][k];
    return out;
}

// Python can make an instance of a bound class without running __init__
// (NewtonSolver.__new__(NewtonSolver)); its C++ object was never constructed, and
// pybind11 would hand uninitialised memory to the method. Refuses such an instance,
// naming its class.
void require_constructed(py::handle src, const std::type_info &type);

// The argument conversion of every bound class: the constructed check, then pybind11's own.
template <typename T> class constructed_caster : public py::detail::type_caster_base<T> {
public:
    bool load(py::handle src, bool convert) {
        require_constructed(src, typeid(T));
        return py::detail::type_caster_base<T>::load(src, convert);
    }
};

// Registration of the Python interface, in module order.
void register_enums(py::module_ &m);
void register_world_data(py::module_ &m);
void register_debug_info(py::module_ &m);
void register_solver(py::module_ &m);
void register_scene_params(py::module_ &m);

}  // namespace tolv_py

// Every class the module binds converts through constructed_caster; these must be seen
// before any conversion of the class, so every binding source includes this header.
namespace pybind11::detail {
template <> class type_caster<tolv_py::WorldDataWrapper> : public tolv_py::constructed_caster<tolv_py::WorldDataWrapper> {};
template <>
class type_caster<tolv_py::ConstWorldDataWrapper> : public tolv_py::constructed_caster<tolv_py::ConstWorldDataWrapper> {};
template <> class type_caster<tolv_py::PyNewtonBuilder> : public tolv_py::constructed_caster<tolv_py::PyNewtonBuilder> {};
template <>
class type_caster<tolv_py::PyNewtonBuilder::PyPRPDebugInfo>
    : public tolv_py::constructed_caster<tolv_py::PyNewtonBuilder::PyPRPDebugInfo> {};
template <>
class type_caster<tolv::Initializer::MakeFixedPointsInterface>
    : public tolv_py::constructed_caster<tolv::Initializer::MakeFixedPointsInterface> {};
template <> class type_caster<tolv::SceneParams> : public tolv_py::constructed_caster<tolv::SceneParams> {};
template <> class type_caster<tolv::float3> : public tolv_py::constructed_caster<tolv::float3> {};
template <>
class type_caster<tolv::Material::MaterialType> : public tolv_py::constructed_caster<tolv::Material::MaterialType> {};
template <>
class type_caster<tolv::QuasiStaticInertiaMode> : public tolv_py::constructed_caster<tolv::QuasiStaticInertiaMode> {};

// Converts as the array type it holds (and is shown by that type's name in signatures).
template <typename T> class type_caster<tolv_py::RealArray<T>> {
    using Array = typename tolv_py::RealArray<T>::Array;

public:
    PYBIND11_TYPE_CASTER(tolv_py::RealArray<T>, handle_type_name<Array>::name);
    bool load(handle src, bool convert) {
        if (!convert && !Array::check_(src)) return false;
        const array given = array::ensure(src);
        if (given && given.dtype().kind() == 'c') {
            value.complex_dtype = str(given.dtype()).cast<std::string>();
            return true;
        }
        value.array = Array::ensure(src);
        return bool(value.array);
    }
    static handle cast(const tolv_py::RealArray<T> &src, return_value_policy, handle) {
        return src.array.inc_ref();
    }
};
}  // namespace pybind11::detail
