#pragma once
// Output folders, the state file (DOF positions and velocities) and the result
// OBJ files of a simulation.
//
// Numbers are written with the fewest significant digits (at most nine) that read
// back as the very same float, so a saved state restores the run bit for bit; the
// layout is that of the standard stream's default float output, and a normal float
// that six digits hold is written exactly as the stream writes it. Every failure that a path or
// a file's content can cause is an input error: it is logged at error level and
// thrown as std::runtime_error, and nothing of the caller's data changes.
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Application/scene_params.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"

namespace tolv {

// Room for the text of one float written by format_float.
inline constexpr size_t kFloatTextCapacity = 32;
// Writes value into out (kFloatTextCapacity bytes at least, no terminating NUL) and
// returns the length: the shortest digits that read back as exactly this float, in
// fixed notation for decimal exponents from -4 to 5 and scientific notation with a
// signed exponent of at least two digits otherwise ("0.1", "123456.79", "1.5e-07").
size_t format_float(float value, char *out);

// Logs message at error level, then throws it as std::runtime_error.
[[noreturn]] void file_input_error(const std::string &message);

// Refuses a path that holds a NUL byte: the system would cut it there and read or
// write another file ("a.state\0.bak" names "a.state"). Every reader and writer of
// this file checks its path with it.
void require_path_without_nul(std::string_view path);

// Refuses, before anything is created or opened, an output path that holds a NUL
// byte or that exists and is not a regular file after following links: opening a
// FIFO for writing blocks until a reader comes, and a device, folder or socket is no
// file to save into. A path that does not exist yet is accepted.
void check_output_path(std::string_view path);

// Creates the parent directory of file_path with every missing parent and
// prints "Created directory: <dir>" on the standard output. A creation failure
// is printed on the standard error stream and otherwise ignored (opening the
// file then fails); an existence test that fails for another reason than "not
// found" throws std::filesystem::filesystem_error.
void ensure_directory(std::string_view file_path);

// Writes the text that body streams (classic "C" number format) to path: the path is
// checked (check_output_path) and its folder made (ensure_directory), then the text goes
// to a temporary file beside the target that replaces it only once every byte is written
// (links followed, the target's permissions kept). A file that cannot be created is
// "Unable to open file: <path>", a write that fails (full disk, size limit, an error body
// throws) "Failed to write file: <path>" or body's error; each leaves the previous file
// as it was and no partial file behind.
void write_text_file(std::string_view path, const std::function<void(std::ostream &)> &body);

// Writes one OBJ object per mesh; face indices are local to their mesh and
// zero-based. The two lists must have the same length. Returns true.
bool save_meshes_as_obj(const std::vector<std::vector<std::array<float, 3>>> &vertices,
                        const std::vector<std::vector<std::array<uint32_t, 3>>> &faces, std::string_view path);

// ---- State file ---------------------------------------------------------

// Writes "o State", one "v x y z" line per row of q, "o Velocity", one line per
// row of q_v. Creates the parent directory first.
void write_state_file(std::string_view path, std::span<const float3> q, std::span<const float3> q_v);

// The rows of a state file, exactly num_dof of each kind; rows the file does
// not give are zero.
struct StateRows {
    std::vector<float3> q;
    std::vector<float3> q_v;
    std::vector<uint64_t> q_line;  // per position row the line of the file that gave it
};

// Largest velocity component a state file may give (per second). A frame computes the
// motion of a whole cloth loaded at this speed to 1e-4 of its length (at 1e6 m/s the
// single-precision line search is already 1 % off, at 1e9 m/s a frame moves a cloth by
// 3 to 7 % of what it should), and over the longest step (kMaxTimeStep) a vertex moves
// at most 1e8, within the position limit.
inline constexpr float kMaxStateVelocity = 1e5f;

// Reads a state file for num_dof rows. An unopenable file, a section longer or
// shorter than num_dof (a file without a velocity section has zero velocities), a
// row that does not hold three numbers, a non-finite number, a position component
// beyond kMaxInputMagnitude and a velocity component beyond kMaxStateVelocity are
// input errors naming the file and the line. Nothing is returned in part: the
// caller applies the rows only on success.
StateRows read_state_file(std::string_view path, uint32_t num_dof);

// Smallest det(A) / c^3 (c the length of the longest column of A) that a state may give
// the affine matrix A of a body. The rows are single-precision numbers: a matrix that is
// singular up to their rounding (rank one or two, a zero column) keeps a ratio of order
// 1e-7, while the orthogonality term holds every matrix a run produces near a rotation
// (ratio near 1). 1e-3 lies well between; at or below it the body is flat to within
// 1/5000 of its size or mirrored (det < 0), and no frame turns it back.
inline constexpr double kMinAffineDeterminantRatio = 1e-3;

// Shortest and longest column a state may give the affine matrix of a body. The
// orthogonality term keeps the matrix near a rotation, whose columns have unit length:
// a box's columns stay within 8 % of it in drops, 20 m/s landings and spins at 50 rad/s,
// 30 % at a 50 m/s landing (harder impacts crush it flat). The flatness ratio above is the
// same at every uniform scale, so a matrix shrunk to a point (or grown) passes it and only
// these bounds refuse it. The shortest is just above 1/sqrt(3): along a column of length c
// the term's energy kappa V (c^2 - 1)^2 has the curvature 4 kappa V (3 c^2 - 1), negative
// below it, so there the column's diagonal entry is negative, the solve leaves the column as
// it is (its Jacobi entry is zero) and the body stays shrunk.
inline constexpr double kMinAffineColumnLength = 0.578;
inline constexpr double kMaxAffineColumnLength = 2.0;

// det(A) / c^3 for A with columns a0, a1, a2 (c the longest column length), in double
// precision; 0 for the zero matrix.
double affine_determinant_ratio(const float3 &a0, const float3 &a1, const float3 &a2);

// Refuses position rows that give an affine body a matrix of ratio at or below
// kMinAffineDeterminantRatio, or a column shorter than kMinAffineColumnLength or longer
// than kMaxAffineColumnLength: body b owns rows first_body_row + 4 b (translation) and
// the three after it (the columns of A). The error names the file, the body
// (describe_body(b)) and the lines of its matrix rows.
void require_invertible_affine_rows(std::string_view path, const StateRows &rows, uint32_t first_body_row,
                                    uint32_t num_bodies, const std::function<std::string(uint32_t)> &describe_body);

// Vertex i of the state: a soft vertex copies its own row; a vertex of an affine
// body whose rows begin at k is
// q[k] + r.x q[k+1] + r.y q[k+2] + r.z q[k+3] with r = x_bar[i]. The same for
// the velocities. Runs as a parallel loop over the vertices.
void recompute_vertices_from_dofs(std::span<const float3> q, std::span<const float3> q_v,
                                  std::span<const float3> x_bar, std::span<const VertexToDofMap> vert_dof_map,
                                  std::span<float3> x, std::span<float3> v);

// ---- Result OBJ file ----------------------------------------------------

// "# Simulated Reulst", then per mesh i "o mesh_i", its vertex lines and its
// face lines (global indices plus one). prefix_num_verts / prefix_num_faces hold
// the first vertex / face of every mesh and the totals; empty lists write no mesh.
void write_result_obj(std::string_view path, std::span<const float3> x, std::span<const uint3> faces,
                      std::span<const uint32_t> prefix_num_verts, std::span<const uint32_t> prefix_num_faces);

// Size limits of the input files; a file beyond its limit is refused before it is read.
inline constexpr uint64_t kMaxMeshFileBytes = uint64_t(1) << 30;   // 1 GiB: OBJ and MTL files
inline constexpr uint64_t kMaxSceneFileBytes = uint64_t(64) << 20;  // 64 MiB: JSON scene files
inline constexpr uint64_t kMaxStateFileBytes = uint64_t(1) << 30;  // 1 GiB: state and position files

// The whole content of the regular file at path. A path that does not exist or
// cannot be opened logs fmt-style open_failure_message (one "{}" for the path) and
// throws; so do a path that is not a regular file (a folder, a device such as
// /dev/zero, a FIFO: none of them is opened) and a file longer than max_bytes, with
// messages that name the path and the kind or the limit. A leading UTF-8 byte order
// mark is dropped.
std::string read_input_file(std::string_view path, uint64_t max_bytes, std::string_view open_failure_message);

// read_input_file(path, kMaxStateFileBytes, message_with_path) as a stream.
std::istringstream open_input_file(std::string_view path, std::string_view message_with_path);

// The positions of the geometric vertex lines ("v" followed by a blank) of an
// OBJ text, in order; every other line is skipped. A vertex line without three
// finite numbers of at most kMaxInputMagnitude in size is an input error naming
// path and line.
std::vector<float3> read_obj_vertex_lines(std::istream &in, std::string_view path);

}  // namespace tolv
