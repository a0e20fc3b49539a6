// PyPRPDebugInfo and NewtonSolver.
#include <array>
#include <cstring>
#include <variant>
#include <string>
#include <vector>

#include "Application/scene_params.h"
#include "Application/scene_runner_demo_config.h"
#include "Solver/SimulationSolver/newton_solver_exports.h"
#include "bindings/py_solver.h"

namespace tolv_py {

using tolv::float2;
using tolv::float3;
using tolv::NewtonSolver;
using tolv::uint2;
using tolv::uint3;
using tolv::Initializer::WorldData;

namespace {

using FloatArray = RealArray<float>;
using DoubleArray = RealArray<double>;
using PyPRPDebugInfo = PyNewtonBuilder::PyPRPDebugInfo;

// A 1-D array of three floats, else "<name> must be a 1-D array of length 3 (x,y,z)".
float3 vector3_argument(const FloatArray &argument, const char *name) {
    const auto &a = argument.get(name);
    // The dimension count is tested first because pybind11 throws its own error for shape(0) of a
    // 0-d array. A (3,) array passes; a (1, 3) or a (4,) array is refused.
    if (a.ndim() != 1 || a.shape(0) != 3) raise("{} must be a 1-D array of length 3 (x,y,z)", name);
    // The unchecked view does no bounds test per access, so reading v(0) to v(2) relies on the
    // length test above.
    auto v = a.unchecked<1>();
    return float3(v(0), v(1), v(2));
}

// Rows of an (N, 3) float32 array, else "positions must be (N, 3) float array".
std::vector<float3> positions_argument(const FloatArray &argument) {
    const auto &a = argument.get("positions");
    // The short-circuit matters here as well: shape(1) exists only once the array is known to be
    // 2-D. A (0, 3) array passes and gives an empty vector, while a flat array of six floats is
    // refused.
    if (a.ndim() != 2 || a.shape(1) != 3) raise("positions must be (N, 3) float array");
    auto v = a.unchecked<2>();
    // The rows are copied into C++ memory, so later checks and solver calls no longer depend on
    // the numpy buffer or on its strides.
    std::vector<float3> rows(size_t(v.shape(0)));
    for (py::ssize_t i = 0; i < v.shape(0); ++i) rows[size_t(i)] = float3(v(i, 0), v(i, 1), v(i, 2));
    return rows;
}

// Copies a flat vector into a new numpy array of the given shape. The number of bytes comes from
// values and not from shape, so the product of the shape must equal values.size(): shape {4, 2}
// needs exactly 8 values. The elements land in row-major order.
template <typename T> py::array as_array(const std::vector<size_t> &shape, const std::vector<T> &values) {
    py::array_t<T> out(shape);
    // An empty vector may have a null data() pointer, which memcpy must not be given even for zero
    // bytes, so the copy is skipped and the empty array goes out as it is.
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

// Turns a table of named arrays into a Python dict. std::visit picks the element type held by the
// entry, so the numpy dtype follows the stored vector. Keys and shapes come from the table alone:
// a new entry there shows up in Python without a change here, and a repeated key would replace the
// earlier item.
py::dict export_to_dict(const tolv::ExportTable &table) {
    py::dict out;
    for (const tolv::ExportArray &entry : table)
        out[py::str(entry.key)] = std::visit([&](const auto &values) { return as_array(entry.shape, values); }, entry.data);
    return out;
}

// Copies the rows field by field instead of as one block, so the result does not depend on the
// size or padding of float2. No rows give an array of shape (0, 2), which Python code can still
// index by column.
py::array_t<float> float2_rows(const std::vector<float2> &rows) {
    py::array_t<float> out({rows.size(), size_t(2)});
    auto m = out.mutable_unchecked<2>();
    for (size_t i = 0; i < rows.size(); ++i) {
        m(i, 0) = rows[i].x;
        m(i, 1) = rows[i].y;
    }
    return out;
}

// Throws py::cast_error when the object is not text. init_device relies on this: it catches the
// error for the module's own location but lets it reach the caller for an argument the caller
// passed.
std::string text_of(const py::handle &object) { return py::cast<std::string>(object); }

// Takes a row for each vertex of the object but uses only the rows of its pinned vertices. With
// 100 vertices and pins 0 and 7, the array must have 100 rows, and rows 0 and 7 become the new
// targets. Two bindings share this function, so its checks hold for both.
void update_object_vertex_animation_targets(NewtonSolver &solver, uint32_t registration_id, const FloatArray &positions) {
    // The array is converted before the id is looked up, so a wrongly shaped array is reported
    // first even if the id is wrong too.
    const std::vector<float3> rows = positions_argument(positions);
    const WorldData *object = solver.find_registered_world_data(registration_id);
    if (!object) raise("Invalid registration_id {}. Out of range.", registration_id);
    // The count is compared with the whole mesh, not with the number of pins, because the rows are
    // addressed by local vertex index.
    if (rows.size() != object->input_mesh.positions.size())
        raise("positions vertex count does not match registered object vertex count");
    // The indices are copied: a failing update must not leave a dangling iteration.
    const std::vector<uint32_t> fixed = object->fixed_point_indices;
    // Every row is checked before the first target is written, so a refused update
    // leaves all targets as they were.
    for (uint32_t i : fixed) {
        // Matching the mesh size says nothing about the stored pin indices, so each one is tested
        // before it is used as a subscript into rows. With 100 rows, index 99 passes and 100 is
        // refused.
        if (i >= rows.size())
            raise("Fixed point index {} of registration id {} is out of range for {} positions.", i, registration_id,
                  rows.size());
        // Only rows that will become targets are tested. A row of a vertex that is not pinned is
        // never read, whatever it holds.
        if (!tolv::within_input_range(rows[i]))
            raise("Target of vertex {} in mesh {} is not finite or beyond {:g} in size: {}. Cannot update position.", i,
                  registration_id, tolv::kMaxInputMagnitude, rows[i]);
    }
    // Nothing is written until the checking loop has passed for each pin. A vertex that is listed
    // twice gets the same row twice, which ends in the same target.
    for (uint32_t i : fixed) solver.update_pinned_vertex_target(registration_id, i, rows[i]);
}

}  // namespace

// get_prp_debug_info returns this type by value, and pybind11 can convert that result only if the
// class has been registered in the interpreter by the time of the call.
void register_debug_info(py::module_ &m) {
    py::class_<PyPRPDebugInfo>(m, "PyPRPDebugInfo")
        .def(py::init<>())
        .def_readwrite("bool_stats", &PyPRPDebugInfo::bool_stats)
        .def_readwrite("uint_stats", &PyPRPDebugInfo::uint_stats)
        .def_readwrite("float_stats", &PyPRPDebugInfo::float_stats);
}

// Each binding fetches the solver through the builder, converts its Python arguments and then
// delegates. Scene building, device setup and configuration ask for require_solver; stepping and
// simulation results ask for require_initialized. The usual order from Python is to register the
// objects, choose a device with init_device or set_device, call init_solver, and then step and
// read results.
void register_solver(py::module_ &m) {
    using B = PyNewtonBuilder;
    // The Python class called NewtonSolver wraps PyNewtonBuilder, not tolv::NewtonSolver. The
    // builder holds the real solver in its solver member, which other handles can then refer to.
    py::class_<B> c(m, "NewtonSolver");
    c.def(py::init<>());

    // ---- Scene building ----
    c.def(
        "create_world_data_from_array",
        [](B &, const std::string &name, const DoubleArray &vertices_argument, const py::object &triangles_argument) {
            // The builder argument is unnamed because creating a record does not touch the solver.
            // The object takes part in a simulation only after register_world_data, which leaves
            // room to configure it through the returned handle in between.
            const auto &vertices = vertices_argument.get("vertices");
            // One text serves both the failed integer conversion and the wrong shape, so the
            // caller reads the same message for either mistake.
            const char *triangles_error = "triangles must be a (M,3) array of ints";
            if (vertices.ndim() != 2 || vertices.shape(1) != 3) raise("vertices must be a (N,3) array of floats");
            const IntegerArray triangles = integer_array_argument(triangles_argument, triangles_error);
            if (triangles.shape.size() != 2 || triangles.shape[1] != 3) raise("{}", triangles_error);
            auto v = vertices.unchecked<2>();
            // The vertices are accepted in double precision and narrowed to float here, so
            // coordinates lose digits beyond float precision before the mesh is loaded.
            std::vector<std::array<float, 3>> positions(size_t(v.shape(0)));
            for (py::ssize_t i = 0; i < v.shape(0); ++i)
                positions[size_t(i)] = {float(v(i, 0)), float(v(i, 1)), float(v(i, 2))};
            const size_t num_faces = size_t(triangles.shape[0]);
            std::vector<std::array<uint32_t, 3>> faces(num_faces);
            // The values are one flat list, row after row: corner k of triangle i sits at 3 * i +
            // k, so corner 1 of triangle 2 is entry 7.
            for (size_t i = 0; i < num_faces; ++i)
                for (size_t k = 0; k < 3; ++k) {
                    // An index outside the vertex list would be read out of bounds later;
                    // the range is checked on the 64-bit value, before narrowing.
                    const int64_t index = triangles.values[3 * i + k];
                    // With 4 vertices, indices 0 to 3 pass, while -1 and 4 are refused with their
                    // row number. The sign is tested before the cast to unsigned. With no vertices
                    // at all, no index can pass.
                    if (index < 0 || uint64_t(index) >= positions.size())
                        raise("triangles row {} references vertex {}, but only {} vertices are given", i, index,
                              positions.size());
                    faces[i][k] = uint32_t(index);
                }
            auto record = std::make_shared<WorldData>();
            record->name = name;
            record->load_mesh_from_arrays(positions, faces);
            return WorldDataWrapper{std::move(record)};
        },
        py::arg("name"), py::arg("vertices"), py::arg("triangles"));
    c.def(
        "create_world_data_from_file_path",
        [](B &, const std::string &name, const std::string &obj_file_path) {
            auto record = std::make_shared<WorldData>();
            record->name = name;
            record->load_mesh_from_file(obj_file_path);
            return WorldDataWrapper{std::move(record)};
        },
        py::arg("name"), py::arg("obj_file_path"));
    c.def(
        "register_world_data",
        [](B &self, WorldDataWrapper &world_data) {
            NewtonSolver &solver = self.require_solver();
            // A handle can be empty, so this has to come before the dereference in the next
            // statement.
            if (!world_data.data) raise("Invalid world data handle.");
            // Registration comes before the bookkeeping below: if it throws, the handle is not
            // marked as belonging to this solver. The id returned here is the one that the
            // per-object calls take later.
            const uint32_t id = solver.register_world_data(*world_data.data);
            // The handle remembers the solvers it was registered with through weak references, so
            // holding a handle in Python does not keep a solver alive.
            auto &registered = world_data.registered_with;
            // Entries of solvers that are gone are dropped on each registration, so the list does
            // not keep growing when one handle is used with many short-lived solvers.
            std::erase_if(registered, [](const auto &s) { return s.expired(); });
            registered.push_back(self.solver);
            return id;
        },
        py::arg("world_data"), "Register configured WorldData and return object registration id");
    c.def(
        "load_scene_from_json",
        [](B &self, const std::string &json_path) {
            NewtonSolver &solver = self.require_solver();
            // Checked before the file changes any scene parameter.
            solver.require_registration_open("the objects of a scene file");
            // The loader passes its objects to this callback, which registers them directly,
            // without a WorldData handle for Python. They can be reached afterwards through
            // get_object_by_registration_id. The captured reference needs to last only for the
            // duration of this call.
            tolv::load_scene_config([&solver](const WorldData &object) { solver.register_world_data(object); },
                                    json_path);
        },
        py::arg("json_path"), "Load world_data and scene params from a JSON scene file (same format as scene_runner).");
    c.def("num_meshes", [](B &self) { return uint64_t(self.require_solver().registered_world_data.size()); });
    // Returns the names ordered by registration id, so that names[id] belongs to the object with
    // that id even if the solver stores its objects in another order. Objects stored with ids 2,
    // 0, 1 are still listed as 0, 1, 2.
    c.def("get_mesh_names", [](B &self) {
        const NewtonSolver &solver = self.require_solver();
        const auto &objects = solver.registered_world_data;
        std::vector<std::string> names(objects.size());
        for (size_t i = 0; i < objects.size(); ++i) {
            const uint32_t id = objects[i].registration_id;
            // The ids have to run from 0 to the count minus one, since each one is used as a slot.
            // With three objects, ids 0 to 2 fit and an id of 3 ends in log_fatal.
            if (id >= names.size()) nuvra::log_fatal("Registered object {} carries registration id {}", i, id);
            names[id] = objects[i].name;
        }
        py::list out;
        for (const std::string &name : names) out.append(name);
        return out;
    });
    c.def(
        "print_registered_meshes_info",
        [](B &self) {
            for (const WorldData &object : self.require_solver().registered_world_data)
                nuvra::log_info("Mesh '{}': registration_id={}, num_verts={}, num_faces={}", object.name,
                                object.registration_id, object.input_mesh.positions.size(),
                                object.input_mesh.faces.size());
        },
        "Print registered meshes info");

    // ---- Device, configuration, setup ----
    c.def(
        "init_device",
        [](B &self, const py::object &backend_name, const py::object &binary_path) {
            NewtonSolver &solver = self.require_solver();
            std::string path;
            if (binary_path.is_none()) {
                // The module file's location; a failed lookup leaves the path empty.
                try {
                    // Importing a module that is already loaded just returns the loaded one.
                    // hasattr covers a module without a file, the first catch a failed import, and
                    // the second a __file__ that is not text, such as None.
                    py::module_ module = py::module_::import("tolv_py");
                    if (py::hasattr(module, "__file__")) path = text_of(module.attr("__file__"));
                } catch (const py::error_already_set &) {
                } catch (const py::cast_error &) {
                }
            } else {
                // No catch surrounds this conversion: a path given by the caller that is not text
                // has to fail visibly instead of being replaced by an empty one.
                path = text_of(binary_path);
            }
            // None and an empty string reach create_device in the same form.
            const std::string backend = backend_name.is_none() ? std::string() : text_of(backend_name);
            // The order is path first and backend second, the reverse of the Python signature.
            // Both are strings, so the compiler would not notice a swap.
            solver.create_device(path, backend);
        },
        py::arg("backend_name") = py::none(), py::arg("binary_path") = py::none(),
        "Create and own a nuvra compute device/stream.\n\n"
        "backend_name: optional backend string (e.g. 'cuda','metal','dx')\n"
        "binary_path: optional binary path passed to nuvra::compute::Context");
    c.def(
        "set_device",
        [](B &self, uint64_t device_ptr, uint64_t stream_ptr) {
            // The integers are addresses within this process, in the form get_device_ptr and
            // get_stream_ptr return them. That is how two solvers can work on one device.
            self.require_solver().set_device_from_pointers(device_ptr, stream_ptr);
        },
        py::arg("device_ptr"), py::arg("stream_ptr"),
        "Borrow an existing nuvra Device/Stream (non-owning).\n\n"
        "device_ptr: integer address of a nuvra::compute::Device object\n"
        "stream_ptr: integer address of a nuvra::compute::Stream object\n"
        "The caller must ensure these objects outlive this solver.");
    c.def(
        "cleanup_device", [](B &self) { self.require_solver().cleanup_device(); },
        "Release owned device resources (no-op for borrowed device).");
    // The integer carries no ownership: it does not keep the device alive and goes stale once its
    // owner releases the device. The same holds for get_stream_ptr.
    c.def(
        "get_device_ptr",
        [](B &self) { return uint64_t(reinterpret_cast<uintptr_t>(self.require_solver().device_resources.active_device)); },
        "Return the raw pointer (as int) to the active nuvra::compute::Device.");
    c.def(
        "get_stream_ptr",
        [](B &self) { return uint64_t(reinterpret_cast<uintptr_t>(self.require_solver().device_resources.active_stream)); },
        "Return the raw pointer (as int) to the active nuvra::compute::Stream.");
    // The written return type is needed: without it the lambda would return SceneParams by value,
    // and Python would edit a copy. reference_internal keeps the Python solver object alive for as
    // long as the returned config is in use.
    c.def(
        "get_config", [](B &self) -> tolv::SceneParams & { return *self.require_solver().scene_params; },
        py::return_value_policy::reference_internal, "Return a reference to the SceneParams config. Every solver of the process shares this one record: a "
        "change through any solver's config (implicit_dt, current_frame, ...) is seen by all of them.");
    c.def(
        "init_solver",
        [](B &self) {
            // This asks only for require_solver, because an initialized solver cannot be demanded
            // by the call that does the initializing. The log message is reached only if
            // init_solver does not throw.
            self.require_solver().init_solver();
            nuvra::log_info("Solver initialized.");
        },
        "Initialize the underlying solver using the device set via init_device()/set_device()");

    // ---- Stepping and animation ----
    c.def("physics_step_cpu", [](B &self) { self.require_initialized().physics_step_CPU(); });
    // Like the CPU variant, this returns nothing to Python; positions are read separately, for
    // example through get_sim_result.
    c.def("physics_step_gpu", [](B &self) { self.require_initialized().physics_step_GPU(); });
    c.def(
        "restart_system", [](B &self) { self.require_initialized().reset_to_rest_state(); },
        "Reset positions/velocities to initial rest state");
    c.def(
        "update_per_vertex_animation",
        [](B &self, uint32_t mesh_idx, uint32_t local_vid, const FloatArray &target_pos) {
            // mesh_idx is the registration id: update_object_vertex_animation_targets passes its
            // registration id in the same place of the same solver call. local_vid counts within
            // that mesh, not over the whole scene.
            NewtonSolver &solver = self.require_initialized();
            const float3 target = vector3_argument(target_pos, "target_pos");
            solver.update_pinned_vertex_target(mesh_idx, local_vid, target);
        },
        py::arg("mesh_idx"), py::arg("local_vid"), py::arg("target_pos"));
    c.def(
        "update_per_body_animation",
        [](B &self, uint32_t mesh_idx, const FloatArray &target_translation, const FloatArray &target_rotation) {
            // Both vectors are converted before the solver is called, so a malformed rotation is
            // refused without the translation having been applied.
            NewtonSolver &solver = self.require_initialized();
            const float3 t =
                vector3_argument(target_translation, "target_translation");
            const float3 r = vector3_argument(target_rotation, "target_rotation");
            solver.update_pinned_body_target(mesh_idx, t, r);
        },
        py::arg("mesh_idx"), py::arg("target_translation"), py::arg("target_rotation"));

    // ---- Results and diagnostics ----
    c.def(
        "get_sim_result",
        [](B &self) {
            const NewtonSolver &solver = self.require_initialized();
            std::vector<std::vector<float3>> positions;
            std::vector<std::vector<uint3>> faces;
            solver.get_sim_result_positions(positions);
            solver.get_sim_result_faces(faces);
            // Each mesh becomes its own array inside a list, because meshes differ in size and
            // could not share one rectangular array. If the solver reports no meshes, Python gets
            // two empty lists and not None.
            py::list vertices_list, faces_list;
            for (const auto &p : positions) vertices_list.append(float3_rows(p));
            for (const auto &f : faces) faces_list.append(uint_rows<uint3, 3>(f));
            return py::make_tuple(vertices_list, faces_list);
        },
        "Return simulation results as a tuple (vertices_list, faces_list) of numpy arrays");
    c.def(
        "get_material_position_data",
        [](B &self) {
            const NewtonSolver &solver = self.require_initialized();
            const tolv::MaterialPositionExport data = tolv::export_material_position_data(solver.host_mesh_data);
            // The per-mesh arrays may have different lengths, hence a list next to the single
            // global array.
            py::list mesh_positions;
            for (const auto &rows : data.mesh_positions) mesh_positions.append(float2_rows(rows));
            py::dict out;
            out["global_positions"] = float2_rows(data.global_positions);
            out["mesh_positions"] = mesh_positions;
            return out;
        },
        "Return PRP material-space positions in both global vertex order and per-mesh registration order");
    c.def(
        "get_visualize_curves",
        [](B &self) {
            const NewtonSolver &solver = self.require_initialized();
            std::vector<float3> points, colors;
            std::vector<uint2> segments;
            solver.get_visualize_curves(points, segments, colors);
            // The second template argument of uint_rows is the number of columns, so it has to
            // match the vector type: 2 for uint2 here, 3 for uint3 faces elsewhere.
            return py::make_tuple(float3_rows(points), uint_rows<uint2, 2>(segments), float3_rows(colors));
        },
        "Return visualize curves as a tuple (curve_vertices, curve_edges, curve_edge_colors) of numpy arrays");
    c.def(
        "get_intersection_contour_data",
        [](B &self) {
            // export_to_dict copies the values out of the table, so the arrays in the dict stay
            // valid after the table is gone and do not follow later simulation steps.
            const NewtonSolver &solver = self.require_initialized();
            return export_to_dict(
                tolv::export_intersection_contour_data(solver.host_collision_data, solver.host_untangling_data));
        },
        "Return contour data dict with EF pairs, adjacency (CSR), contour index and contour membership");
    c.def(
        "get_response_pair_data",
        [](B &self) {
            const NewtonSolver &solver = self.require_initialized();
            return export_to_dict(tolv::export_response_pair_data(solver.host_untangling_data, solver.host_sim_data));
        },
        "Return response pair dict from target_point_template_pairs and target_point_template_pairs_indices");
    c.def(
        "get_collision_buffer_bytes",
        [](B &self) { return tolv::count_collision_buffer_bytes(self.require_initialized().host_collision_data); },
        "Return total bytes of all collision-detection buffers (GPU working set)");
    // The out-of-range value is the largest uint32 and arrives in Python as a large positive int,
    // not as -1 or None, so callers have to compare with it before using the result as an index.
    c.def(
        "query_local_vid_from_global_vid",
        [](B &self, uint32_t global_vid) { return self.require_initialized().query_local_vid_from_global_vid(global_vid); },
        "Return the mesh-local vertex id of a global vertex id (4294967295 when out of range)");
    c.def(
        "query_registration_id_from_global_vid",
        [](B &self, uint32_t global_vid) {
            return self.require_initialized().query_registration_id_from_global_vid(global_vid);
        },
        "Return the registration id of the object that owns a global vertex id (4294967295 when out of range)");
    // Goes the other way from the two queries above, which split a global vertex id into its
    // object and its local id.
    c.def(
        "query_global_vid_from_registration_id_and_local_vid",
        [](B &self, uint32_t registration_id, uint32_t local_vid) {
            return self.require_initialized().query_global_vid_from_registration_id_and_local_vid(registration_id,
                                                                                                  local_vid);
        },
        py::arg("registration_id"), py::arg("local_vid"),
        "Return MeshData global vertex id from registration id and mesh-local vertex id");
    c.def(
        "query_vert_adj_edges",
        [](B &self, uint32_t global_vid) {
            const std::vector<uint32_t> edges = self.require_initialized().query_vert_adj_edges(global_vid);
            py::list out;
            for (uint32_t e : edges) out.append(e);
            return out;
        },
        py::arg("global_vid"), "Return adjacent global edge ids for a global vertex id");
    c.def(
        "get_object_sim_result_by_registration_id",
        [](B &self, uint32_t registration_id) {
            // The single-object form of get_sim_result: only this object's vertices and faces are
            // converted to arrays.
            const NewtonSolver &solver = self.require_initialized();
            std::vector<float3> vertices;
            std::vector<uint3> faces;
            solver.get_object_sim_result_by_registration_id(registration_id, vertices, faces);
            return py::make_tuple(float3_rows(vertices), uint_rows<uint3, 3>(faces));
        },
        py::arg("registration_id"), "Return one object simulation result as tuple (vertices, faces) by registration id");
    c.def(
        "get_object_by_registration_id",
        [](B &self, uint32_t registration_id) {
            NewtonSolver &solver = self.require_solver();
            // The id is checked here so that a wrong one fails at this call and not when the
            // returned handle is first read.
            if (!solver.find_registered_world_data(registration_id))
                raise("Invalid registration_id {}. Out of range.", registration_id);
            // The handle stores the solver and the id instead of a pointer to the record, so it
            // does not depend on where the solver keeps that record.
            return ConstWorldDataWrapper{self.solver, registration_id};
        },
        py::arg("registration_id"));
    c.def(
        "set_object_vertex_positions",
        [](B &self, uint32_t registration_id, const FloatArray &positions) {
            NewtonSolver &solver = self.require_initialized();
            // This binding itself issues no target update for pinned vertices;
            // set_object_vertex_positions_with_animation_targets makes both calls.
            solver.set_object_vertex_positions(registration_id, positions_argument(positions));
        },
        py::arg("registration_id"), py::arg("positions"),
        "Set vertex positions for a registered object by registration id. positions: (N,3) float32 array.");
    c.def(
        "update_object_vertex_animation_targets",
        [](B &self, uint32_t registration_id, const FloatArray &positions) {
            update_object_vertex_animation_targets(self.require_initialized(), registration_id, positions);
        },
        py::arg("registration_id"), py::arg("positions"),
        "Update fixed-point animation targets for one registered object from a (N,3) float32 array.");
    c.def(
        "set_object_vertex_positions_with_animation_targets",
        [](B &self, uint32_t registration_id, const FloatArray &positions) {
            NewtonSolver &solver = self.require_initialized();
            // Positions are set first and targets second, from the same array. The rule that a
            // refused update changes nothing, kept by the helper, covers the targets only.
            solver.set_object_vertex_positions(registration_id, positions_argument(positions));
            update_object_vertex_animation_targets(solver, registration_id, positions);
        },
        py::arg("registration_id"), py::arg("positions"),
        "Set vertex positions and synchronize fixed-point animation targets for one registered object from a (N,3) "
        "float32 array.");
    c.def(
        "save_sim_result", [](B &self, const std::string &obj_path) { self.require_initialized().save_sim_result(obj_path); },
        py::arg("obj_path"));
    c.def(
        "save_current_state",
        [](B &self, const std::string &state_path) { self.require_initialized().save_current_state(state_path); },
        py::arg("state_path"));
    c.def(
        "export_contour_submeshes",
        [](B &self, const std::string &output_dir, uint32_t contour_idx, uint32_t ring_count) {
            // The paths of the written files, as a list of str.
            py::list paths;
            // The export runs once, when the loop starts; the loop itself only converts the
            // returned paths.
            for (const std::string &path :
                 self.require_initialized().export_contour_submeshes(output_dir, contour_idx, ring_count))
                paths.append(py::str(path));
            return paths;
        },
        py::arg("output_dir"), py::arg("contour_idx"), py::arg("ring_count"),
        "Export both contour sides as OBJ submeshes grown by the given vertex-ring count.");
    c.def(
        "load_target_state",
        [](B &self, const std::string &state_path) { self.require_initialized().load_target_state(state_path); },
        py::arg("state_path"));
    c.def(
        "load_target_state_from_obj",
        [](B &self, const std::string &obj_path) { self.require_initialized().load_target_state_from_obj(obj_path); },
        py::arg("obj_path"));
    c.def("get_prp_debug_info", [](B &self) {
        // The statistics live in the scene parameters, so require_solver is enough here, and
        // solvers that share that record report the same numbers.
        const tolv::SceneParams &params = *self.require_solver().scene_params;
        PyPRPDebugInfo info;
        // The values are wrapped explicitly so that Python sees a real bool, int or float. Floats
        // are widened to double, so a stored 0.1f prints as 0.10000000149011612. The result is a
        // snapshot: it does not change when the statistics do.
        for (const auto &[key, value] : params.bool_stats) info.bool_stats[py::str(key)] = py::bool_(value);
        for (const auto &[key, value] : params.uint_stats) info.uint_stats[py::str(key)] = py::int_(value);
        for (const auto &[key, value] : params.float_stats) info.float_stats[py::str(key)] = py::float_(double(value));
        return info;
    });
    c.def(
        "get_surface_edges",
        [](B &self) {
            std::vector<std::vector<uint2>> edges;
            self.require_initialized().get_surface_edges(edges);
            // Edge counts differ between meshes, so each mesh gets its own array. A mesh without
            // edges still has an entry, which keeps the positions in the list aligned with the
            // meshes.
            py::list out;
            for (const auto &e : edges) out.append(uint_rows<uint2, 2>(e));
            return out;
        },
        "Return surface edge topology as a list of (E,2) uint32 numpy arrays, one per mesh.");
}

}  // namespace tolv_py
