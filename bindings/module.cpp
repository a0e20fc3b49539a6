// Module entry of tolv_py. pybind11's module entry checks that the interpreter is the
// Python version the module was built for and turns registration failures into
// ImportError.
#include "bindings/py_solver.h"

namespace tolv_py {

tolv::Initializer::WorldData &WorldDataWrapper::get() const {
    if (!data) raise("Invalid world data handle.");
    return *data;
}

tolv::NewtonSolver &PyNewtonBuilder::require_solver() const {
    if (!solver) raise("Solver not initialized.");
    return *solver;
}

tolv::NewtonSolver &PyNewtonBuilder::require_initialized() const {
    if (!solver || !solver->init_solver_completed) raise("Solver not initialized. Call init_solver() first.");
    return *solver;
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
