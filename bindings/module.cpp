// Module entry of tolv_py. pybind11's module entry checks that the interpreter is the
// Python version the module was built for and turns registration failures into
// ImportError.
#include "bindings/py_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tolv_py {

tolv::Initializer::WorldData &WorldDataWrapper::get() const {
    if (!data) raise("Invalid world data handle.");
    return *data;
}

tolv::Initializer::WorldData &WorldDataWrapper::get_for_change(const char *method) const {
    tolv::Initializer::WorldData &record = get();
    for (const auto &registered : registered_with) {
        const std::shared_ptr<const tolv::NewtonSolver> solver = registered.lock();
        if (solver && solver->init_solver_completed)
            raise("Cannot call {} on WorldData '{}' after init_solver(): the solver it was registered with simulates "
                  "the copy it took at register_world_data(), so the change would have no effect. Make every change "
                  "to an object before registering it.",
                  method, record.name);
    }
    return record;
}

tolv::NewtonSolver &PyNewtonBuilder::require_solver() const {
    if (!solver) raise("Solver not initialized.");
    return *solver;
}

tolv::NewtonSolver &PyNewtonBuilder::require_initialized() const {
    if (!solver || !solver->init_solver_completed) raise("Solver not initialized. Call init_solver() first.");
    return *solver;
}

void require_constructed(py::handle src, const std::type_info &type) {
    const py::detail::type_info *info = py::detail::get_type_info(type);
    if (!info || !src || !PyObject_TypeCheck(src.ptr(), info->type)) return;
    auto *inst = reinterpret_cast<py::detail::instance *>(src.ptr());
    const py::detail::value_and_holder v_h = inst->get_value_and_holder(info, false);
    // An object Python owns has its holder made by __init__; a view of a C++ object (a
    // reference handed out by a method) owns nothing and has no holder. One made by
    // __new__ alone owns a value that was never constructed, or none yet.
    if (v_h.inst != nullptr && v_h.value_ptr() != nullptr && (v_h.holder_constructed() || !inst->owned)) return;
    std::string name = info->type->tp_name;  // "tolv_py.NewtonSolver"
    name = name.substr(name.find_last_of('.') + 1);
    raise("This {0} object was made without running __init__ (as by {0}.__new__({0})): it holds no C++ object and "
          "cannot be used.",
          name);
}

namespace {
// The 64-bit copy of an index array could not be made (ensure clears the Python error it
// met, which for an integer array is a failed allocation).
[[noreturn]] void raise_conversion_memory_error(const char *what, py::ssize_t count) {
    const std::string message =
        fmt::format("{}: no memory for a 64-bit copy of its {} indices ({} bytes)", what, count, count * 8);
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}
}  // namespace

IntegerArray integer_array_argument(const py::object &object, const char *error) {
    const py::array a = py::array::ensure(object);
    if (!a) raise("{}", error);
    const char kind = a.dtype().kind();
    // An empty array holds nothing to truncate, whatever its dtype (an empty list is float64).
    if (a.size() != 0 && kind != 'i' && kind != 'u') raise("{} (got an array of dtype {})", error, py::str(a.dtype()).cast<std::string>());
    IntegerArray out;
    out.shape.assign(a.shape(), a.shape() + a.ndim());
    out.values.resize(size_t(a.size()));
    if (a.size() == 0) return out;
    if (kind == 'u') {
        const auto u = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>::ensure(a);
        if (!u) raise_conversion_memory_error(error, a.size());
        const uint64_t *data = u.data();
        for (size_t i = 0; i < out.values.size(); ++i) {
            if (data[i] > uint64_t(INT64_MAX)) raise("{} (value {} is out of range)", error, data[i]);
            out.values[i] = int64_t(data[i]);
        }
    } else {
        const auto v = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
        if (!v) raise_conversion_memory_error(error, a.size());
        std::copy(v.data(), v.data() + out.values.size(), out.values.begin());
    }
    return out;
}

std::vector<uint32_t> index_array_argument(const py::object &object, const char *name) {
    const std::string error = fmt::format("{} must be a 1-D array of ints", name);
    const IntegerArray indices = integer_array_argument(object, error.c_str());
    if (indices.shape.size() != 1) raise("{}", error);
    std::vector<uint32_t> out;
    out.reserve(indices.values.size());
    for (size_t i = 0; i < indices.values.size(); ++i) {
        const int64_t v = indices.values[i];
        if (v < 0) continue;
        if (v > int64_t(UINT32_MAX))
            raise("{}: index {} at position {} is out of range: it would wrap onto another vertex", name, v, i);
        out.push_back(uint32_t(v));
    }
    return out;
}

void require_finite3(const char *what, float x, float y, float z) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        raise("{} must be finite, got ({}, {}, {})", what, x, y, z);
    if (!tolv::within_input_range(tolv::float3(x, y, z)))
        raise("{} must have components of at most {:g} in size, got ({}, {}, {})", what, tolv::kMaxInputMagnitude, x,
              y, z);
}

py::array_t<float> float3_rows(const std::vector<tolv::float3> &rows) {
    py::array_t<float> out({rows.size(), size_t(3)});
    auto m = out.mutable_unchecked<2>();
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t k = 0; k < 3; ++k) m(i, k) = rows[i][k];
    return out;
}

}  // namespace tolv_py

PYBIND11_MODULE(tolv_py, m) {
    using namespace tolv_py;
    register_enums(m);
    register_world_data(m);
    register_debug_info(m);
    register_solver(m);
    register_scene_params(m);
    m.attr("__doc__") = "Python bindings for basic NewtonSolver scene building (lightweight)";
}
