#pragma once
// Readers for tetrahedral meshes: the project's own line format and the
// unstructured-grid subset of legacy ASCII VTK files.
//
// Both append to the caller's lists (meant to be empty), and only after the
// whole file has been read and checked. A file that cannot be opened, a
// malformed record, an index outside the file's vertices and (for VTK) a file
// without points or without tetrahedra are input errors that leave both lists
// as they were: the text goes to the standard error stream, then to the error
// log, and is thrown as std::runtime_error.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolv {

// Lines "Vertex <id> <x> <y> <z>" and "Tet <id> <a> <b> <c> <d>" (ids ignored,
// indices zero-based); every other line is skipped. Returns true.
bool load_tet_text_mesh(const std::string &path, std::vector<std::array<float, 3>> &positions,
                        std::vector<std::array<uint32_t, 4>> &tets);

// "POINTS n <type>" followed by 3n floats, "CELLS m <size>" followed by m cells
// of "4 a b c d"; reading stops at "CELL_TYPES". Returns true.
bool load_vtk_tet_mesh(std::string_view path, std::vector<std::array<float, 3>> &positions,
                       std::vector<std::array<uint32_t, 4>> &tets);

}  // namespace tolv
