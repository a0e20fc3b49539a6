/*
 * Loads triangle meshes from OBJ text and derives edges and surfaces from index lists.
 * load_obj_mesh reads the whole file into memory, has check_obj_lines vet the raw lines, lets
 * tinyobjloader parse the same text, checks the indices that come back, and only then fills a copy
 * of the caller's record, which replaces the original in the last step. Bad input goes through
 * input_error, which logs and throws. The two extract functions share one method: write a record
 * with sorted vertex indices for each edge or face, sort the records, and read shared elements off
 * as equal neighbours.
 */
#include "Application/obj_mesh.h"

#include <tiny_obj_loader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "Application/sim_files.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Being noreturn, it lets callers go on after a failed check as if the condition held, with no
// return value of their own.
[[noreturn]] void input_error(const std::string &message) {
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

// Warnings of a successful parse. A face with fewer than three corners is dropped by
// the library and the rest of the file loads: said once as a warning. An index that
// names nothing would misread geometry: an error.
void check_library_warnings(const std::string &warning, std::string_view path) {
    // The library reports these cases only as warning text while the parse still succeeds, so the
    // phrases must match its wording. A change of wording there would make the tests below pass
    // silently.
    if (warning.find("Degenerated face found") != std::string::npos)
        nuvra::log_warn("OBJ file {} has a face with fewer than three corners; the face is skipped", path);
    if (warning.find("invalid vertex index") != std::string::npos ||
        warning.find("indices out of bounds") != std::string::npos)
        input_error(fmt::format("OBJ file {} has a face index outside its vertex, normal or texture-coordinate lists",
                                path));
}

// -1 means "none" for normals and texture coordinates; positions are required.
void check_corner(const tinyobj::index_t &corner, size_t num_positions, size_t num_normals, size_t num_uvs,
                  size_t shape, size_t triangle, std::string_view path) {
    auto bad = [&](std::string_view what, int index, size_t count) {
        input_error(fmt::format("OBJ file {}: triangle {} of shape {} has {} index {}, but the file has {} of them",
                                path, triangle, shape, what, index, count));
    };
    // The sign is tested before the cast, because a negative int turned into size_t would become a
    // huge number and the message would still have to print the original. Indices are zero-based
    // here, so with 8 positions 7 is the last one accepted.
    if (corner.vertex_index < 0 || size_t(corner.vertex_index) >= num_positions)
        bad("vertex", corner.vertex_index, num_positions);
    // Only -1 may stand for an absent normal; -2 and below are errors even when the file has no
    // normals.
    if (corner.normal_index < -1 || (corner.normal_index >= 0 && size_t(corner.normal_index) >= num_normals))
        bad("normal", corner.normal_index, num_normals);
    if (corner.texcoord_index < -1 || (corner.texcoord_index >= 0 && size_t(corner.texcoord_index) >= num_uvs))
        bad("texture-coordinate", corner.texcoord_index, num_uvs);
}


// ---- Strict check of the lines whose numbers the library would misread ----------
// tinyobjloader reads a word that is not a number as 0, a missing coordinate as 0 and
// an index beyond the int range as its wrapped value. Every "v", "vt", "vn" and "f"
// line is checked here first, so that such a file is an error naming its line.

bool is_obj_space(char c) { return c == ' ' || c == '\t'; }

// The space-separated words of a line after its keyword.
std::vector<std::string_view> obj_words(std::string_view text) {
    // The words are views into text, so they are valid only as long as the buffer behind it.
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_obj_space(text[pos])) ++pos;
        size_t end = pos;
        while (end < text.size() && !is_obj_space(text[end])) ++end;
        // Trailing blanks leave end equal to pos, which would otherwise add an empty word.
        if (end > pos) words.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

// A whole word that is a number in the float range (a leading '+' is accepted).
bool parse_finite_float(std::string_view word) {
    // std::from_chars does not take a leading '+', so it is removed here. "+-5" keeps its plus and
    // therefore fails, as does a lone "+".
    if (word.size() > 1 && word[0] == '+' && word[1] != '-') word.remove_prefix(1);
    double value = 0;
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    // Comparing ptr with the end of the word rejects "1.5abc", which from_chars would read as 1.5.
    // It also accepts "inf" and "nan", hence isfinite, and 1e39 is a finite double but lies above
    // the float maximum.
    return result.ec == std::errc() && result.ptr == word.data() + word.size() && std::isfinite(value) &&
           std::fabs(value) <= double(std::numeric_limits<float>::max());
}

// A whole word that is a decimal integer (a leading '+' is accepted).
bool parse_index(std::string_view word, int64_t &value) {
    if (word.size() > 1 && word[0] == '+' && word[1] != '-') word.remove_prefix(1);
    // A number too large for int64 sets ec and so counts as a failure instead of wrapping.
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    return result.ec == std::errc() && result.ptr == word.data() + word.size();
}

// Carries the position used in error messages. The caller must set line_number and line before it
// calls a check, since fail prints both.
struct ObjLineChecker {
    std::string_view path;
    uint64_t line_number = 0;
    std::string_view line{};

    [[noreturn]] void fail(const std::string &what) const {
        constexpr size_t kShownChars = 120;
        const std::string shown = line.size() > kShownChars ? std::string(line.substr(0, kShownChars)) + "..."
                                                            : std::string(line);
        input_error(fmt::format("OBJ file {}, line {}: {}: '{}'", path, line_number, what, shown));
    }

    void numbers(const std::vector<std::string_view> &words, size_t min_count, size_t max_count,
                 std::string_view what) const {
        if (words.size() < min_count || words.size() > max_count)
            fail(min_count == max_count ? fmt::format("a {} needs {} numbers, the line has {}", what, min_count,
                                                      words.size())
                                        : fmt::format("a {} needs {} to {} numbers, the line has {}", what,
                                                      min_count, max_count, words.size()));
        for (const std::string_view w : words)
            if (!parse_finite_float(w)) fail(fmt::format("{} value '{}' is not a finite number", what, w));
    }

    // One index of a face corner: non-zero, positive ones counted from 1 up to total,
    // negative ones back from the count read so far.
    void index(std::string_view word, std::string_view what, std::string_view plural, uint64_t so_far,
               uint64_t total) const {
        int64_t value = 0;
        if (!parse_index(word, value)) fail(fmt::format("{} index '{}' is not an integer", what, word));
        // Zero fails both branches. For negative indices, value + 1 is negated so that even the
        // int64 minimum does not overflow. With 4 vertices read so far, -4 gives 3 < 4 and passes,
        // while -5 gives 4 and fails.
        const bool ok = value > 0 ? uint64_t(value) <= total : value < 0 && uint64_t(-(value + 1)) < so_far;
        if (!ok)
            fail(fmt::format("{} index {} is out of range: the file has {} {}{}", what, value, total, plural,
                             value < 0 ? fmt::format(" ({} before this line)", so_far) : std::string()));
    }
};

struct ObjCounts {
    uint64_t positions = 0, uvs = 0, normals = 0;
};

void check_obj_lines(std::string_view text, std::string_view path) {
    // Totals first: a positive index may name an element defined further down.
    ObjCounts total, so_far;
    // Pass 0 only counts elements, and pass 1 checks the lines against those totals. A new checker
    // in each pass restarts the line numbers at 1.
    for (int pass = 0; pass < 2; ++pass) {
        ObjLineChecker check{path};
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            // A last line without a newline ends at the text's end; pos then becomes size + 1,
            // which stops the loop.
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            ++check.line_number;
            // Files with CRLF line ends would otherwise carry the '\r' into the last word and make
            // its number invalid.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            while (!line.empty() && is_obj_space(line.front())) line.remove_prefix(1);
            // find_first_of gives npos for a line without blanks, and the min turns that into the
            // line length. A bare "v" thus has a key and no words, and fails the count check in
            // pass 1.
            const size_t key_end = std::min(line.size(), line.find_first_of(" \t"));
            const std::string_view key = line.substr(0, key_end);
            if (key != "v" && key != "vt" && key != "vn" && key != "f") continue;
            check.line = line;
            const std::vector<std::string_view> words = obj_words(line.substr(key_end));
            if (pass == 0) {
                if (key == "v") ++total.positions;
                else if (key == "vt") ++total.uvs;
                else if (key == "vn") ++total.normals;
                continue;
            }
            if (key == "v") {
                // x y z, optionally w or a colour r g b.
                check.numbers(words, 3, 7, "vertex");
                // Counted after its own line is checked, so so_far holds the elements above the
                // current line, which is what a negative index on a face line counts back from.
                ++so_far.positions;
            } else if (key == "vt") {
                check.numbers(words, 1, 3, "texture coordinate");
                ++so_far.uvs;
            } else if (key == "vn") {
                check.numbers(words, 3, 3, "normal");
                ++so_far.normals;
            } else {
                // The number of corners is not tested here: a face with one or two valid corners
                // passes and is left to the library, whose warning check_library_warnings picks
                // up.
                for (const std::string_view corner : words) {
                    // v, v/t, v//n or v/t/n
                    const size_t s1 = corner.find('/');
                    // Without a slash s1 is npos and substr takes the whole corner. A corner such
                    // as "/2" yields an empty vertex word, which fails as a non-integer.
                    check.index(corner.substr(0, s1), "vertex", "vertices", so_far.positions, total.positions);
                    if (s1 == std::string_view::npos) continue;
                    const size_t s2 = corner.find('/', s1 + 1);
                    // For "1/2/3" s1 is 1 and s2 is 3, so one character, "2", is taken. For "1//3"
                    // the length is 0 and the texture check is skipped.
                    const std::string_view t = corner.substr(s1 + 1, s2 == std::string_view::npos ? s2 : s2 - s1 - 1);
                    if (!t.empty()) check.index(t, "texture coordinate", "texture coordinates", so_far.uvs, total.uvs);
                    if (s2 == std::string_view::npos) continue;
                    const std::string_view n = corner.substr(s2 + 1);
                    // Rejects a missing normal after the second slash, as in "1/2/", and a third
                    // slash, as in "1/2/3/4".
                    if (n.empty() || n.find('/') != std::string_view::npos)
                        check.fail(fmt::format("face corner '{}' is not of the form v, v/t, v//n or v/t/n", corner));
                    check.index(n, "normal", "normals", so_far.normals, total.normals);
                }
            }
        }
    }
}

// A read-only stream buffer over text that the caller keeps alive.
class TextBuffer : public std::streambuf {
public:
    // setg wants non-const pointers, hence the mutable reference. The whole text is the get area
    // and underflow is not overridden, so the stream reports end of file once it is consumed.
    explicit TextBuffer(std::string &text) { setg(text.data(), text.data(), text.data() + text.size()); }
};

// MTL files named by the OBJ file, looked up in its folder, read under the mesh size
// limit. A missing MTL file is a library warning (the mesh loads without materials);
// one that is not a regular file or too large is an error.
class BoundedMaterialReader : public tinyobj::MaterialReader {
public:
    explicit BoundedMaterialReader(std::string search_path) : search_path_(std::move(search_path)) {}
    bool operator()(const std::string &mat_id, std::vector<tinyobj::material_t> *materials,
                    std::map<std::string, int> *mat_map, std::string *warn, std::string *err) override {
        const std::string file = search_path_.empty() ? mat_id : search_path_ + "/" + mat_id;
        std::error_code ec;
        // The overload taking an error code does not throw; a path that cannot be examined is
        // treated like a missing file.
        if (!std::filesystem::exists(file, ec)) {
            if (warn) *warn += "Material file [ " + file + " ] not found.\n";
            return false;
        }
        std::string text = read_input_file(file, kMaxMeshFileBytes, "Unable to open MTL file: {}");
        TextBuffer buffer(text);
        std::istream in(&buffer);
        // LoadMtl reads from a stream over the local text, which therefore has to stay alive until
        // the call returns.
        tinyobj::LoadMtl(mat_map, materials, &in, warn, err);
        return true;
    }

private:
    std::string search_path_;
};

}  // namespace

bool load_obj_mesh(std::string_view path_view, Initializer::InputMesh &mesh) {
    const std::string path(path_view);
    const std::string search_path = std::filesystem::path(path).parent_path().string();

    // Read here, bounded, so that a device or FIFO given as a mesh is refused, and
    // checked line by line before the library parses it (triangulated, vertex colours on).
    std::string text = read_input_file(path, kMaxMeshFileBytes, "Unable to open OBJ file: {}");
    // Has to run before LoadObj, because afterwards a misread word is just a 0 and can no longer
    // be told from a real one.
    check_obj_lines(text, path);

    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warning, error;
    {
        TextBuffer buffer(text);
        std::istream in(&buffer);
        BoundedMaterialReader material_reader(search_path);
        if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warning, &error, &in, &material_reader, true, true)) {
            if (!warning.empty()) std::cerr << "Warning : " << warning;
            if (!error.empty()) std::cerr << "Error : " << error;
            std::cerr.flush();
            input_error(fmt::format("Cannot parse OBJ file: {}", path));
        }
    }
    check_library_warnings(warning, path);

    // The library stores coordinates as flat lists, x y z for positions and normals and u v for
    // texture coordinates, so the element counts are the sizes divided by 3 and 2.
    const uint32_t num_verts = uint32_t(attrib.vertices.size() / 3);
    const size_t num_normals = attrib.normals.size() / 3;
    const size_t num_uvs = attrib.texcoords.size() / 2;
    size_t num_triangles = 0;
    for (size_t s = 0; s < shapes.size(); ++s) {
        const auto &indices = shapes[s].mesh.indices;
        if (indices.size() % 3 != 0 || shapes[s].mesh.material_ids.size() < indices.size() / 3)
            input_error(fmt::format("OBJ file {}: shape {} is not a list of triangles", path, s));
        // The filling loops below cast these indices to unsigned and use them as subscripts
        // without a further test, so the whole file has to pass here first. k / 3 is the
        // triangle's number within its shape.
        for (size_t k = 0; k < indices.size(); ++k)
            check_corner(indices[k], num_verts, num_normals, num_uvs, s, k / 3, path);
        num_triangles += indices.size() / 3;
    }

    // Fill a copy so that the caller's record changes only once everything is read.
    Initializer::InputMesh work = mesh;
    // Positions are replaced, not appended, and the face indices below are stored as read from the
    // file with no offset added.
    work.positions.resize(num_verts);
    work.faces.reserve(work.faces.size() + num_triangles);
    work.face_normal_indices.reserve(work.face_normal_indices.size() + num_triangles);
    work.face_uv_indices.reserve(work.face_uv_indices.size() + num_triangles);
    work.face_material_ids.reserve(work.face_material_ids.size() + num_triangles);
    work.material_names.reserve(work.material_names.size() + materials.size());

    for (uint32_t i = 0; i < num_verts; ++i)
        work.positions[i] = {float(attrib.vertices[3 * size_t(i)]), float(attrib.vertices[3 * size_t(i) + 1]),
                             float(attrib.vertices[3 * size_t(i) + 2])};

    if (num_uvs == 0) {
        // Only the flag changes here; uvs and uv_to_vertex keep whatever the record held.
        work.has_uv = false;
    } else {
        work.has_uv = true;
        work.uvs.resize(num_uvs);
        work.uv_to_vertex.resize(num_uvs);
        for (size_t k = 0; k < num_uvs; ++k) {
            work.uvs[k] = {float(attrib.texcoords[2 * k]), float(attrib.texcoords[2 * k + 1])};
            // Starting value for texture coordinates that no corner uses: such an entry keeps its
            // own index k, while used ones are overwritten in the face loop.
            work.uv_to_vertex[k] = uint32_t(k);
        }
    }

    for (const tinyobj::shape_t &shape : shapes) {
        const auto &indices = shape.mesh.indices;
        for (size_t t = 0; t < indices.size() / 3; ++t) {
            const tinyobj::index_t &i0 = indices[3 * t], &i1 = indices[3 * t + 1], &i2 = indices[3 * t + 2];
            const std::array<uint32_t, 3> p{uint32_t(i0.vertex_index), uint32_t(i1.vertex_index),
                                            uint32_t(i2.vertex_index)};
            const std::array<int32_t, 3> h{i0.normal_index, i1.normal_index, i2.normal_index};
            const std::array<int32_t, 3> u{i0.texcoord_index, i1.texcoord_index, i2.texcoord_index};
            // tinyobjloader gives -1 for a face without a material, and the value is stored
            // unchanged.
            const int32_t m = shape.mesh.material_ids[t];

            // The last corner (in file order) that uses a texture coordinate decides
            // its vertex; corners without one leave the map alone.
            if (work.has_uv)
                for (int c = 0; c < 3; ++c)
                    if (u[c] >= 0) work.uv_to_vertex[size_t(u[c])] = p[c];

            // "f 1 1 2" arrives as (0, 0, 1) and lands in the invalid lists. Its corners have
            // already updated uv_to_vertex above, so a rejected triangle can still decide that
            // map. t restarts at 0 for each shape, so the printed number is not unique in the
            // file.
            if (p[0] == p[1] || p[0] == p[2] || p[1] == p[2]) {
                std::cerr << "Illigal Face Input " << t << " : " << p[0] << "/" << p[1] << "/" << p[2];
                work.invalid_face_material_ids.push_back(m);
                work.invalid_faces.push_back(p);
                work.invalid_face_normal_indices.push_back(h);
                work.invalid_face_uv_indices.push_back(u);
            } else {
                // These four lists are parallel: entry n of each describes the same triangle, so a
                // push must go to all of them. The same holds for the four invalid lists above.
                work.face_material_ids.push_back(m);
                work.faces.push_back(p);
                work.face_normal_indices.push_back(h);
                work.face_uv_indices.push_back(u);
            }
        }
    }

    for (const tinyobj::material_t &material : materials) work.material_names.push_back(material.name);

    // Runs on the accepted triangles alone, so an edge found only in a rejected one does not
    // appear.
    extract_unique_edges(work.faces, work.edges, work.dihedral_edges, true);
    // The single write to the caller's record; an exception thrown earlier leaves it as it was.
    mesh = std::move(work);
    return true;
}

// Two triangles sharing an edge produce records with the same first two numbers, and sorting
// brings them together. Faces (2, 0, 1) and (1, 3, 2) give the edges 01, 02, 12, 13, 23, and the
// group for 12 holds both faces, giving the dihedral edge (1, 2, 0, 3).
void extract_unique_edges(const std::vector<std::array<uint32_t, 3>> &faces,
                          std::vector<std::array<uint32_t, 2>> &edges,
                          std::vector<std::array<uint32_t, 4>> &dihedral_edges, bool with_dihedral) {
    const size_t F = faces.size();
    // (a, b, f) for the three edges of every triangle, a <= b.
    std::vector<std::array<uint32_t, 3>> records;
    records.reserve(3 * F);
    for (size_t f = 0; f < F; ++f) {
        std::array<uint32_t, 3> s = faces[f];
        // Sorting the corners makes the key independent of winding; two neighbours usually run
        // along their common edge in opposite directions.
        std::sort(s.begin(), s.end());
        records.push_back({s[0], s[1], uint32_t(f)});
        records.push_back({s[0], s[2], uint32_t(f)});
        records.push_back({s[1], s[2], uint32_t(f)});
    }
    // The face number is the last sort key, so within a group the faces ascend, which fixes the
    // order of each dihedral pair.
    std::sort(records.begin(), records.end());

    edges.clear();
    dihedral_edges.clear();
    edges.reserve(3 * F);
    // Enough when each edge has at most two faces; edges shared by more can make the list grow
    // further.
    if (with_dihedral) dihedral_edges.reserve(3 * F / 2);

    auto opposite = [&](const std::array<uint32_t, 3> &r) {
        const auto &t = faces[r[2]];
        // The corner sum minus the edge's two vertices leaves the third: face (1, 3, 2) with edge
        // (1, 2) gives 6 - 3 = 3. If the sum overflows, the subtraction wraps back to the right
        // index.
        return t[0] + t[1] + t[2] - (r[0] + r[1]);  // wrapping 32-bit arithmetic
    };
    // Each turn handles one run of equal (a, b). A run of one is an open border and yields no
    // dihedral edge, two faces yield one, and three faces yield three.
    for (size_t begin = 0; begin < records.size();) {
        size_t end = begin + 1;
        while (end < records.size() && records[end][0] == records[begin][0] && records[end][1] == records[begin][1])
            ++end;
        const uint32_t a = records[begin][0], b = records[begin][1];
        edges.push_back({a, b});
        if (with_dihedral)
            for (size_t i = begin; i < end; ++i)
                for (size_t j = i + 1; j < end; ++j)
                    dihedral_edges.push_back({a, b, opposite(records[i]), opposite(records[j])});
        begin = end;
    }
}

void extract_tet_surface_faces(const std::vector<std::array<float, 3>> &positions,
                               const std::vector<std::array<uint32_t, 4>> &tets, std::vector<uint32_t> &interior_tets,
                               std::vector<uint32_t> &boundary_tets,
                               std::vector<std::array<uint32_t, 3>> &boundary_faces,
                               std::vector<uint32_t> &boundary_vertices) {
    const size_t V = positions.size();
    const size_t T = tets.size();
    // Checked before any output is touched, and needed because the indices later address both
    // positions and the vertex bitmap.
    for (size_t t = 0; t < T; ++t)
        for (uint32_t index : tets[t])
            if (index >= V)
                input_error(fmt::format("Tetrahedron {} refers to vertex {}, but the mesh has {} vertices", t, index,
                                        V));

    // (s0, s1, s2, t) for the four faces of every tetrahedron, s sorted.
    std::vector<std::array<uint32_t, 4>> records;
    records.reserve(4 * T);
    for (size_t t = 0; t < T; ++t) {
        std::array<uint32_t, 4> s = tets[t];
        std::sort(s.begin(), s.end());
        const uint32_t ti = uint32_t(t);
        // Each face leaves out one of the four sorted corners, so the same face of two tetrahedra
        // has the same three leading numbers whatever order their corners were given in.
        records.push_back({s[0], s[1], s[2], ti});
        records.push_back({s[0], s[1], s[3], ti});
        records.push_back({s[0], s[2], s[3], ti});
        records.push_back({s[1], s[2], s[3], ti});
    }
    std::sort(records.begin(), records.end());

    auto same_face = [&](size_t i, size_t j) {
        // The tetrahedron number in the fourth place is left out, since it differs between the two
        // owners of a shared face.
        return records[i][0] == records[j][0] && records[i][1] == records[j][1] && records[i][2] == records[j][2];
    };
    std::vector<uint8_t> shared(records.size(), 0);
    size_t num_boundary = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        // After sorting, equal faces are adjacent, so looking one step each way finds any
        // duplicate, even in a run of three or more. The bounds tests cover the first and last
        // record.
        shared[i] = (i > 0 && same_face(i, i - 1)) || (i + 1 < records.size() && same_face(i, i + 1));
        if (!shared[i]) ++num_boundary;
    }

    // One bit per vertex, rounded up to whole words: 65 vertices need (65 + 63) / 64 = 2.
    std::vector<uint64_t> vertex_bits((V + 63) / 64, 0);
    auto mark = [&](uint32_t v) { vertex_bits[v / 64] |= uint64_t(1) << (v % 64); };
    auto marked = [&](uint32_t v) { return (vertex_bits[v / 64] >> (v % 64)) & 1u; };

    // num_boundary is the exact count of unshared records, so the loop below fills every slot and
    // old contents are overwritten.
    boundary_faces.resize(num_boundary);
    size_t out = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (shared[i]) continue;
        const uint32_t a = records[i][0], b = records[i][1], c = records[i][2];
        const auto &tet = tets[records[i][3]];
        // The fourth vertex, found by subtraction as in extract_unique_edges: tetrahedron (4, 7,
        // 2, 9) with face (2, 4, 9) gives 22 - 15 = 7.
        const uint32_t o = tet[0] + tet[1] + tet[2] + tet[3] - (a + b + c);  // wrapping 32-bit arithmetic
        const auto &pa = positions[a], &pb = positions[b], &pc = positions[c], &po = positions[o];
        const float e1[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
        const float e2[3] = {pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2]};
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        // n is the normal of (a, b, c) and d its dot product with the direction from a to the
        // fourth vertex. For a = (0,0,0), b = (1,0,0), c = (0,1,0) and the fourth at (0,0,1), n is
        // (0,0,1) and d is 1: the face looks inward, so b and c are swapped. A flat tetrahedron
        // with d = 0 keeps the sorted order.
        const float d = (po[0] - pa[0]) * n[0] + (po[1] - pa[1]) * n[1] + (po[2] - pa[2]) * n[2];
        boundary_faces[out++] = d > 0 ? std::array<uint32_t, 3>{a, c, b} : std::array<uint32_t, 3>{a, b, c};
        mark(a);
        mark(b);
        mark(c);
    }

    size_t num_marked = 0;
    // Counting the set bits first gives the exact size; walking v upwards then yields the vertices
    // in ascending order without duplicates.
    for (uint64_t word : vertex_bits) num_marked += size_t(__builtin_popcountll(word));
    boundary_vertices.resize(num_marked);
    out = 0;
    for (uint32_t v = 0; v < V; ++v)
        if (marked(v)) boundary_vertices[out++] = v;

    for (size_t t = 0; t < T; ++t) {
        const auto &tet = tets[t];
        // One marked corner is enough, so a tetrahedron with no boundary face of its own still
        // counts as boundary when it touches the surface at a vertex. This needs the marks from
        // every boundary face, hence a separate loop at the end.
        const bool touches = marked(tet[0]) || marked(tet[1]) || marked(tet[2]) || marked(tet[3]);
        (touches ? boundary_tets : interior_tets).push_back(uint32_t(t));
    }
}

}  // namespace tolv
