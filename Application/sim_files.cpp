/*
 * Writes meshes and simulation state as text, reads them back, and turns DOF rows into vertex
 * positions and velocities. Writers check their arguments and the target path first, make the
 * folder, then hand a callback to write_file_replacing. Reading goes the other way:
 * read_input_file loads the whole file under a size limit, open_input_file wraps the text in a
 * stream, and read_state_file fills StateRows. Those rows keep their line numbers so that
 * require_invertible_affine_rows can later point at the lines of a bad body. Bad input and failed
 * writes end in file_input_error, which logs and throws, and no state is kept between calls.
 */
#include "Application/sim_files.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace fs = std::filesystem;

namespace {

// Writes a text file through a temporary file beside its target, renamed over the
// target only once every byte is on disk: a write that fails (full disk, size
// limit) is an error that leaves the previous file as it was and no partial file
// behind. A symbolic link is followed, so the file it names is written (created when
// the link dangles) and the link stays. Numbers are written in the classic "C" form
// whatever the global locale is. Returns false, having written nothing, when the file
// cannot be created.
[[nodiscard]] bool write_file_replacing(std::string_view path, const std::function<void(std::ostream &)> &body) {
    constexpr int kMaxLinkHops = 40;  // as the system's own path lookup allows
    std::error_code ec;
    fs::path target{std::string(path)};
    // A path that does not exist is not a symbolic link, so the loop also ends at the missing
    // target of a dangling link, and that file is then created.
    for (int hop = 0; fs::is_symlink(target, ec); ++hop) {
        const fs::path next = fs::read_symlink(target, ec);
        // A loop of links, or one that cannot be read, names no file to write.
        if (ec || hop == kMaxLinkHops) return false;
        // A relative link is resolved against the folder that holds the link, not the working
        // directory: /a/b/link pointing to ../c.obj gives /a/b/../c.obj.
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    // Being in the target's own folder keeps the rename within one file system, where it replaces
    // the target in one step. The process id keeps two processes that write the same target from
    // sharing a temporary file.
    const fs::path temporary = target.string() + ".tmp" + std::to_string(::getpid());
    std::ofstream out{temporary};
    if (!out.is_open()) return false;
    out.imbue(std::locale::classic());
    try {
        body(out);
    } catch (...) {
        // The callback's own exception is passed on unchanged after the temporary file is closed
        // and removed; the target has not been touched yet.
        out.close();
        fs::remove(temporary, ec);
        throw;
    }
    out.flush();
    // The flush forces buffered bytes out, so a full disk shows up here. Closing can fail too, so
    // both results are tested before the rename.
    const bool write_failed = !out;
    out.close();
    if (!write_failed && !out.fail()) {
        const fs::file_status old_status = fs::status(target, ec);
        // The rename puts a new file in place of the old one, so the old permission bits are
        // copied over first. A failure to copy them does not stop the write, because the rename
        // overwrites ec.
        if (!ec && fs::exists(old_status)) fs::permissions(temporary, old_status.permissions(), ec);
        fs::rename(temporary, target, ec);
        if (!ec) return true;
    }
    fs::remove(temporary, ec);
    // A failure after the temporary file was created throws, while false is kept for a target that
    // could not be opened or resolved; callers turn that into their "Unable to open file" error.
    file_input_error(fmt::format("Failed to write file: {}", path));
}

// Shared by the OBJ and state writers, so both use the digits of format_float: (1, 0.5, -2)
// becomes "v 1 0.5 -2". The buffers hold no terminating NUL, so each is written with its returned
// length.
void write_vertex_line(std::ostream &out, float x, float y, float z) {
    char text[3][kFloatTextCapacity];
    const size_t nx = format_float(x, text[0]), ny = format_float(y, text[1]), nz = format_float(z, text[2]);
    out << "v ";
    out.write(text[0], std::streamsize(nx)) << ' ';
    out.write(text[1], std::streamsize(ny)) << ' ';
    out.write(text[2], std::streamsize(nz)) << std::endl;
}

// A fixed set of characters, so that splitting into words does not depend on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Reads three whitespace-separated floats from text (further words are
// ignored). Each word must be a whole number in the float range; a leading '+'
// is accepted, as stream extraction would.
bool parse_three_floats(std::string_view text, float3 &out) {
    size_t pos = 0;
    for (int c = 0; c < 3; ++c) {
        while (pos < text.size() && is_blank(text[pos])) ++pos;
        size_t end = pos;
        while (end < text.size() && !is_blank(text[end])) ++end;
        // The text ran out before the third word. Components parsed so far are already in out, so
        // callers must not use it after false.
        if (end == pos) return false;
        const char *first = text.data() + pos;
        const char *last = text.data() + end;
        // std::from_chars takes no leading '+', so it is stepped over. In "+-1" and a lone "+" it
        // is left in place, and the parse then fails as it should.
        if (*first == '+' && last - first > 1 && first[1] != '-') ++first;
        float value = 0;
        const auto result = std::from_chars(first, last, value);
        // The pointer test refuses words with a tail such as "1.5abc", and the error code refuses
        // "1e50". The words "nan" and "inf" do parse, which is why both callers check the values
        // afterwards.
        if (result.ec != std::errc() || result.ptr != last) return false;
        out[c] = value;
        pos = end;
    }
    return true;
}

// std::getline cuts only at '\n', so a file with CRLF line ends leaves a '\r' on each line.
// Removing it lets blank lines count as empty and keeps it out of error messages.
void strip_carriage_return(std::string &line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Expects a mode that has already failed S_ISREG. Symbolic links need no case, since stat()
// follows them.
std::string_view file_kind_name(const struct stat &st) {
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

// stat() of the path, links followed: false when it names nothing that can be examined.
// Something there that is not a regular file is an error naming the path and its kind
// ("Cannot <verb> <path>: it is a FIFO, not a regular file"); nothing is opened, so a
// FIFO cannot block and a device cannot stream forever.
bool stat_regular_file(const std::string &path, std::string_view verb, struct stat &st) {
    require_path_without_nul(path);
    // The reason for the failure is not told apart here: the reader reports it as an error, while
    // check_output_path accepts it, as an output file need not exist yet.
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode))
        file_input_error(fmt::format("Cannot {} {}: it is {}, not a regular file", verb, path, file_kind_name(st)));
    return true;
}

}  // namespace

// Returns the number of characters written to out, without a terminating NUL; out needs room for
// kFloatTextCapacity characters. The digits come from the scientific form and are laid out again
// as a plain decimal when the exponent is from -4 to 5: 1234.5 is first "1.2345e+03", then digits
// "12345" with exponent 3, then "1234.5".
size_t format_float(float value, char *out) {
    // The shortest digits that read back as this float, from the scientific form
    // "[-]d[.ddd]e[+-]XX"; non-finite values have no exponent and are kept as they are.
    char sci[kFloatTextCapacity];
    const auto written = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const std::string_view text(sci, size_t(written.ptr - sci));
    const size_t e_pos = text.find('e');
    int exponent = 0;
    // std::from_chars refuses '+', so "e+03" is read from the "03", while "e-03" is read from its
    // minus sign.
    if (e_pos != std::string_view::npos)
        std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    // 100000 and 0.0001 are thus written plainly, while 1000000 stays "1e+06" and 0.00001 stays
    // "1e-05".
    if (e_pos == std::string_view::npos || exponent < -4 || exponent > 5) {
        std::copy(text.begin(), text.end(), out);
        return text.size();
    }
    size_t n = 0;
    size_t pos = 0;
    if (text[0] == '-') {
        out[n++] = '-';
        pos = 1;
    }
    char digits[kFloatTextCapacity];  // at most nine for a float
    size_t count = 0;
    for (; pos < e_pos; ++pos)
        if (text[pos] != '.') digits[count++] = text[pos];
    if (exponent >= 0) {
        const size_t whole = size_t(exponent) + 1;
        // Digits that the shortest form dropped are filled up with zeros: 1e+05 has one digit but
        // six whole places, giving "100000".
        for (size_t i = 0; i < whole; ++i) out[n++] = i < count ? digits[i] : '0';
        if (count > whole) {
            out[n++] = '.';
            for (size_t i = whole; i < count; ++i) out[n++] = digits[i];
        }
    } else {
        out[n++] = '0';
        out[n++] = '.';
        // The first digit stands at decimal place -exponent, so one zero fewer goes before it:
        // 2.5e-03 gets two zeros and becomes "0.0025".
        for (int i = 0; i < -exponent - 1; ++i) out[n++] = '0';
        for (size_t i = 0; i < count; ++i) out[n++] = digits[i];
    }
    return n;
}

void require_path_without_nul(std::string_view path) {
    const size_t nul = path.find('\0');
    if (nul == std::string_view::npos) return;
    std::string shown;
    // The NUL is shown as the two characters \0, so the message stays readable and the reported
    // position can be found.
    for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    file_input_error(fmt::format("Path '{}' holds a NUL byte at position {}: the system would cut the path there",
                                 shown, nul));
}

// Accepts a path where nothing exists yet, hence the ignored result. An existing device, FIFO or
// folder must be refused before writing, because the final rename could put an ordinary file in
// place of a device or FIFO.
void check_output_path(std::string_view path) {
    struct stat st {};
    stat_regular_file(std::string(path), "write", st);
}

// Does not return, and callers rely on this: the code after a call assumes that the checked
// condition holds.
void file_input_error(const std::string &message) {
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

// A folder that cannot be created is only printed here; opening the temporary file in it then
// fails, and the caller throws. A bare file name has an empty parent and needs no folder.
void ensure_directory(std::string_view file_path) {
    const fs::path dir = fs::path(file_path).parent_path();
    if (dir.empty()) return;
    if (fs::exists(dir)) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::cerr << "Error creating directory: " << ec.message() << std::endl;
        return;
    }
    std::cout << "Created directory: " << dir.string() << std::endl;
}

// Face indices are zero-based within their own mesh. Counts and indices are checked before
// anything is created on disk. Failures throw, so the return value is true whenever the call
// returns.
bool save_meshes_as_obj(const std::vector<std::vector<std::array<float, 3>>> &vertices,
                        const std::vector<std::vector<std::array<uint32_t, 3>>> &faces, std::string_view path) {
    if (vertices.size() != faces.size())
        file_input_error(fmt::format("Cannot save {}: {} vertex lists but {} face lists", path, vertices.size(),
                                faces.size()));
    for (size_t m = 0; m < faces.size(); ++m)
        for (size_t f = 0; f < faces[m].size(); ++f)
            for (uint32_t index : faces[m][f])
                if (index >= vertices[m].size())
                    file_input_error(fmt::format("Cannot save {}: face {} of mesh {} refers to vertex {}, but the mesh "
                                            "has {} vertices",
                                            path, f, m, index, vertices[m].size()));

    check_output_path(path);
    const fs::path dir = fs::path(path).parent_path();
    // Unlike ensure_directory, a failure to create the folder throws at once, with the folder's
    // name.
    if (!dir.empty() && !fs::exists(dir)) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) file_input_error(fmt::format("Failed to create directory: {}", dir.string()));
        nuvra::log_info("Created directory: {}", dir.string());
    }

    const bool opened = write_file_replacing(path, [&](std::ostream &out) {
        out << "# Simulated by NuvraComputeSolver" << std::endl;
        // OBJ indices start at 1 and run on through the whole file. If mesh 0 has 4 vertices,
        // offset is 5 for mesh 1, and its face (0, 1, 2) is written as "f 5 6 7". The 64-bit type
        // keeps the sums from wrapping when the total passes 32 bits.
        uint64_t offset = 1;
        for (size_t m = 0; m < vertices.size(); ++m) {
            out << "o mesh_" << m << std::endl;
            for (const auto &p : vertices[m]) write_vertex_line(out, p[0], p[1], p[2]);
            for (const auto &f : faces[m])
                out << "f " << f[0] + offset << " " << f[1] + offset << " " << f[2] + offset << std::endl;
            offset += vertices[m].size();
        }
    });
    if (!opened) file_input_error(fmt::format("Unable to open file: {}", path));
    nuvra::log_info("OBJ file saved: {}", path);
    return true;
}

// The callback must produce the whole content, since the old file is replaced and not extended. If
// it throws, the exception reaches the caller and the old file stays.
void write_text_file(std::string_view path, const std::function<void(std::ostream &)> &body) {
    check_output_path(path);
    ensure_directory(path);
    if (!write_file_replacing(path, body)) file_input_error(fmt::format("Unable to open file: {}", path));
}

// Rows carry no index, so their order is what ties them to the DOFs when read_state_file loads
// them. Finite values come back exactly, because format_float writes digits that read back as the
// same float.
void write_state_file(std::string_view path, std::span<const float3> q, std::span<const float3> q_v) {
    write_text_file(path, [&](std::ostream &out) {
        out << "o State" << std::endl;
        for (const float3 &r : q) write_vertex_line(out, r.x, r.y, r.z);
        out << "o Velocity" << std::endl;
        for (const float3 &r : q_v) write_vertex_line(out, r.x, r.y, r.z);
    });
    nuvra::log_info("State file saved: {}", path);
}

// A small state machine over the lines: a section line selects the array and restarts counter at
// row 0, and each row goes to the next place. Exactly num_dof position rows are needed per full
// pass, and the result is returned only after all the checks.
StateRows read_state_file(std::string_view path, uint32_t num_dof) {
    std::istringstream in = open_input_file(path, "Unable to open state file: {}");
    StateRows rows;
    rows.q.assign(num_dof, float3(0.f));
    rows.q_v.assign(num_dof, float3(0.f));
    // Records the source line of each position row, for messages about the values once the file is
    // closed.
    rows.q_line.assign(num_dof, 0);

    enum class Section { None, Position, Velocity } section = Section::None;
    uint32_t counter = 0;
    // Rows filled by any pass over a section; a section must fill every row (a missing
    // velocity section means zero velocities).
    uint32_t position_rows = 0, velocity_rows = 0;
    bool has_velocity = false;
    uint64_t line_number = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++line_number;
        strip_carriage_return(line);
        if (line.empty()) continue;
        // A section line is any line that begins with "o State" or "o Velocity", longer
        // ones included; lines that are neither section lines nor rows are skipped.
        if (line.starts_with("o State")) {
            section = Section::Position;
            counter = 0;
        } else if (line.starts_with("o Velocity")) {
            section = Section::Velocity;
            counter = 0;
            // Set by the heading alone, so a velocity section without rows is an error when
            // num_dof is above 0, whereas no section at all is accepted.
            has_velocity = true;
        } else if (line[0] == 'v' && section != Section::None) {
            // Inside a section, a line that begins with 'v' has to be a row. No blank is needed
            // after the letter, so "v1 2 3" is read, but "vn 0 0 1" is an error and is not
            // skipped.
            float3 value;
            if (!parse_three_floats(std::string_view(line).substr(1), value))
                file_input_error(fmt::format("Cannot read three numbers from line {} of state file {}: '{}'", line_number,
                                        path, line));
            const bool position = section == Section::Position;
            if (counter >= num_dof) {
                file_input_error(fmt::format(
                    "{}: line {} of state file {} is {} row {}, but the sim data has {} state {}.",
                    position ? "Count of loaded q vertices exceeds the number of state q in the sim data, stopping load"
                             : "Count of loaded qv vertices exceeds the number of state q_v in the sim data, stopping "
                               "load",
                    line_number, path, position ? "position" : "velocity", counter + 1, num_dof,
                    position ? "q" : "q_v"));
            }
            // Needed besides the limit test below, because comparing a NaN with the limit is false
            // and would let it through.
            if (!std::isfinite(value.x) || !std::isfinite(value.y) || !std::isfinite(value.z))
                file_input_error(fmt::format("Line {} of state file {} holds a value that is not finite: '{}'",
                                             line_number, path, line));
            // Finite but huge values pass here and turn every later frame non-finite.
            const float limit = position ? kMaxInputMagnitude : kMaxStateVelocity;
            if (std::abs(value.x) > limit || std::abs(value.y) > limit || std::abs(value.z) > limit)
                file_input_error(fmt::format("Line {} of state file {} holds a {} component beyond {:g} in size: '{}'",
                                             line_number, path, position ? "position" : "velocity", limit, line));
            if (position) rows.q_line[counter] = line_number;
            (position ? rows.q : rows.q_v)[counter++] = value;
            uint32_t &filled = section == Section::Position ? position_rows : velocity_rows;
            // The maximum keeps an earlier full pass valid. With num_dof 4, a State section of 4
            // rows followed by one of 2 rows replaces rows 0 and 1, keeps rows 2 and 3, and still
            // counts 4.
            filled = std::max(filled, counter);
        }
    }
    if (in.bad()) file_input_error(fmt::format("Failed to read state file: {}", path));
    // Missing rows would put their DOFs at the origin.
    if (position_rows < num_dof)
        file_input_error(fmt::format("State file {} has {} position rows, but the sim data has {} state q.", path,
                                     position_rows, num_dof));
    if (has_velocity && velocity_rows < num_dof)
        file_input_error(fmt::format("State file {} has {} velocity rows, but the sim data has {} state q_v.", path,
                                     velocity_rows, num_dof));
    return rows;
}

namespace {
// Each product is formed in double, where the square of even the largest float does not overflow.
double column_length(const float3 &a) { return std::sqrt(double(a.x) * a.x + double(a.y) * a.y + double(a.z) * a.z); }
}  // namespace

// Determinant of the matrix with these columns, divided by the cube of the longest column's
// length, so uniform scaling does not change it. It is 1 for a rotation, negative for a mirrored
// matrix and 0 for a flat one. Columns (2,0,0), (0,2,0), (0,0,1) give 1 * 1 * 0.5 = 0.5.
double affine_determinant_ratio(const float3 &a0, const float3 &a1, const float3 &a2) {
    const double c = std::max({column_length(a0), column_length(a1), column_length(a2)});
    // Three zero columns are reported as flat, which also avoids dividing by zero.
    if (c == 0.0) return 0.0;
    // Columns scaled to the longest first, so that no product under- or overflows.
    const double u[3] = {a0.x / c, a0.y / c, a0.z / c};
    const double v[3] = {a1.x / c, a1.y / c, a1.z / c};
    const double w[3] = {a2.x / c, a2.y / c, a2.z / c};
    return u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
           u[2] * (v[0] * w[1] - v[1] * w[0]);
}

// A body takes four consecutive rows: its translation, then the three columns of its matrix. Each
// matrix must keep its orientation and have column lengths within the limits; the first body that
// fails ends the check with an exception.
void require_invertible_affine_rows(std::string_view path, const StateRows &rows, uint32_t first_body_row,
                                    uint32_t num_bodies, const std::function<std::string(uint32_t)> &describe_body) {
    // The row layout comes from the caller and not from the file, so a mismatch is fatal and not
    // an input error. The sum is formed in 64 bits so that it cannot wrap.
    if (uint64_t(first_body_row) + 4 * uint64_t(num_bodies) > rows.q.size())
        nuvra::log_fatal("{} affine bodies from row {} beyond the {} state rows", num_bodies, first_body_row,
                         rows.q.size());
    for (uint32_t b = 0; b < num_bodies; ++b) {
        // With first_body_row 10, body 2 starts at row 18 and its columns are rows 19, 20 and 21.
        const size_t k = size_t(first_body_row) + 4 * size_t(b);
        const double ratio = affine_determinant_ratio(rows.q[k + 1], rows.q[k + 2], rows.q[k + 3]);
        // The ratio ignores overall size: the identity scaled by 0.001 still gives 1. The column
        // lengths are therefore tested separately.
        if (ratio > kMinAffineDeterminantRatio) {
            const double lengths[3] = {column_length(rows.q[k + 1]), column_length(rows.q[k + 2]),
                                       column_length(rows.q[k + 3])};
            const auto [shortest, longest] = std::minmax_element(lengths, lengths + 3);
            if (*shortest >= kMinAffineColumnLength && *longest <= kMaxAffineColumnLength) continue;
            // When one column is too short and another too long, the short one is reported.
            // Subtracting the array start from the chosen pointer gives the column number, which
            // also selects its line.
            const bool shrunk = *shortest < kMinAffineColumnLength;
            const size_t column = size_t((shrunk ? shortest : longest) - lengths);
            file_input_error(fmt::format(
                "State file {}: lines {}, {} and {} give {} the affine matrix columns {}, {}, {} of lengths {:.3g}, "
                "{:.3g} and {:.3g}: the body would be {}: column {} (line {}) has length {:.3g}. A rigid body's matrix "
                "stays near a rotation; each column length must be from {:g} to {:g}.{}",
                path, rows.q_line[k + 1], rows.q_line[k + 2], rows.q_line[k + 3], describe_body(b), rows.q[k + 1],
                rows.q[k + 2], rows.q[k + 3], lengths[0], lengths[1], lengths[2], shrunk ? "shrunk" : "stretched",
                column, rows.q_line[k + 1 + column], lengths[column], kMinAffineColumnLength, kMaxAffineColumnLength,
                shrunk ? " Below about 1/sqrt(3) the orthogonality term's stiffness along a column is negative, and "
                                "the frames do not bring the column back to unit length."
                       : ""));
        }
        file_input_error(fmt::format(
            "State file {}: lines {}, {} and {} give {} the affine matrix columns {}, {}, {}, whose determinant "
            "is {:.3g} times the cube of the longest column: the body would be {}. The determinant must exceed {:g} "
            "times that cube.",
            path, rows.q_line[k + 1], rows.q_line[k + 2], rows.q_line[k + 3], describe_body(b), rows.q[k + 1],
            rows.q[k + 2], rows.q[k + 3], ratio, ratio < 0.0 ? "mirrored (inverted)" : "flat (not invertible)",
            kMinAffineDeterminantRatio));
    }
}

// Derives each vertex from its DOF rows: a free vertex copies one row, a body vertex applies its
// body's affine map to its rest coordinates x_bar.
void recompute_vertices_from_dofs(std::span<const float3> q, std::span<const float3> q_v,
                                  std::span<const float3> x_bar, std::span<const VertexToDofMap> vert_dof_map,
                                  std::span<float3> x, std::span<float3> v) {
    const size_t n = x.size();
    // The size of x_bar is left out here because only body vertices read it; it is checked where
    // they do.
    if (v.size() != n || vert_dof_map.size() != n || q.size() != q_v.size())
        nuvra::log_fatal("Buffer size mismatch in vertex recomputation: x {} v {} map {} q {} q_v {}", n, v.size(),
                         vert_dof_map.size(), q.size(), q_v.size());
    // Each index writes only its own x[i] and v[i] and reads the shared inputs, so the iterations
    // can run in any order without locks.
    parallel_for(0, uint32_t(n), 256, [&](uint32_t i) {
        const uint32_t k = vert_dof_map[i].dof();
        if (!vert_dof_map[i].is_affine()) {
            if (k >= q.size()) nuvra::log_fatal("Vertex {} maps to DOF row {} of {}", i, k, q.size());
            x[i] = q[k];
            v[i] = q_v[k];
        } else {
            if (uint64_t(k) + 3 >= q.size() || i >= x_bar.size())
                nuvra::log_fatal("Vertex {} maps to body rows {}.. of {} ({} body coordinates)", i, k, q.size(),
                                 x_bar.size());
            const float3 r = x_bar[i];
            // With translation (0,0,5), identity columns and r = (1,2,3), the vertex lands at
            // (1,2,8). Since r is constant, the velocity is the same combination of the velocity
            // rows.
            x[i] = q[k] + r.x * q[k + 1] + r.y * q[k + 2] + r.z * q[k + 3];
            v[i] = q_v[k] + r.x * q_v[k + 1] + r.y * q_v[k + 2] + r.z * q_v[k + 3];
        }
    });
}

// The prefix arrays hold one entry more than there are meshes, and mesh i owns the range from
// entry i up to entry i + 1. With vertex prefixes {0, 4, 7}, mesh 1 owns vertices 4 to 6.
void write_result_obj(std::string_view path, std::span<const float3> x, std::span<const uint3> faces,
                      std::span<const uint32_t> prefix_num_verts, std::span<const uint32_t> prefix_num_faces) {
    // Empty prefix arrays mean no meshes; without this case the subtraction would wrap to a huge
    // count.
    const size_t num_meshes = prefix_num_verts.empty() ? 0 : prefix_num_verts.size() - 1;
    if (prefix_num_faces.size() != prefix_num_verts.size())
        nuvra::log_fatal("Buffer size mismatch {} != {}", prefix_num_faces.size(), prefix_num_verts.size());
    // Ranges that run backwards or past the buffers are stopped before the file is opened, so the
    // loops below stay within x and faces.
    for (size_t i = 0; i < num_meshes; ++i)
        if (prefix_num_verts[i] > prefix_num_verts[i + 1] || prefix_num_verts[i + 1] > x.size() ||
            prefix_num_faces[i] > prefix_num_faces[i + 1] || prefix_num_faces[i + 1] > faces.size())
            nuvra::log_fatal("Mesh {} spans vertices [{}, {}) of {} and faces [{}, {}) of {}", i, prefix_num_verts[i],
                             prefix_num_verts[i + 1], x.size(), prefix_num_faces[i], prefix_num_faces[i + 1],
                             faces.size());

    check_output_path(path);
    ensure_directory(path);
    const bool opened = write_file_replacing(path, [&](std::ostream &out) {
        out << "# Simulated Reulst" << std::endl;
        for (size_t i = 0; i < num_meshes; ++i) {
            out << "o mesh_" << i << std::endl;
            for (uint32_t k = prefix_num_verts[i]; k < prefix_num_verts[i + 1]; ++k)
                write_vertex_line(out, x[k].x, x[k].y, x[k].z);
            // These face indices already count through all meshes, so only 1 is added, unlike in
            // save_meshes_as_obj: (4, 5, 6) becomes "f 5 6 7". Widening first keeps the largest
            // 32-bit index from wrapping to 0.
            for (uint32_t f = prefix_num_faces[i]; f < prefix_num_faces[i + 1]; ++f)
                out << "f " << uint64_t(faces[f].x) + 1 << " " << uint64_t(faces[f].y) + 1 << " "
                    << uint64_t(faces[f].z) + 1 << std::endl;
        }
    });
    if (!opened) {
        std::cerr << "Unable to open file: " << path << std::endl;
        file_input_error(fmt::format("Unable to open file: {}", path));
    }
    std::cout << "OBJ file saved: " << path << std::endl;
}

namespace {

// A larger unit is used only when it divides exactly, so the limit shown is not rounded: 1536 MiB
// is no whole number of GiB and is printed as "1536 MiB".
std::string byte_count_text(uint64_t bytes) {
    if (bytes % (uint64_t(1) << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
    if (bytes % (uint64_t(1) << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

[[noreturn]] void too_large(std::string_view path, uint64_t size, uint64_t max_bytes) {
    file_input_error(fmt::format("Cannot read {}: its {} bytes are more than the limit of {} for this kind of file",
                                 path, size, byte_count_text(max_bytes)));
}

}  // namespace

// Returns the file's bytes without a leading byte order mark; a file of exactly max_bytes is
// accepted. open_failure_message is a format string whose placeholder receives the path.
std::string read_input_file(std::string_view path_view, uint64_t max_bytes, std::string_view open_failure_message) {
    const std::string path(path_view);
    // Checked before opening: opening a FIFO blocks until a writer comes, and a device
    // such as /dev/zero never ends.
    struct stat st {};
    if (!stat_regular_file(path, "read", st)) file_input_error(fmt::format(fmt::runtime(open_failure_message), path));
    // Refused before the buffer is allocated, so an oversized file does not cost its size in
    // memory.
    if (uint64_t(st.st_size) > max_bytes) too_large(path, uint64_t(st.st_size), max_bytes);

    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) file_input_error(fmt::format(fmt::runtime(open_failure_message), path));
    // Read at most one byte past the limit, in case the file grew after the check.
    std::string text(size_t(st.st_size), '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // A file that shrank since stat() gives a short read, and the unread zero bytes are cut off
    // here.
    text.resize(size_t(in.gcount()));
    char chunk[1 << 16];
    // Picks up bytes added since stat(). With a limit of 100 and 100 bytes read, one more byte is
    // requested: getting it makes 101 and the file is refused, getting none ends the loop.
    while (in && text.size() <= max_bytes) {
        in.read(chunk, std::streamsize(std::min<uint64_t>(sizeof chunk, max_bytes + 1 - text.size())));
        text.append(chunk, size_t(in.gcount()));
    }
    if (in.bad()) file_input_error(fmt::format("Failed to read file: {}", path));
    if (text.size() > max_bytes) too_large(path, text.size(), max_bytes);
    // A UTF-8 byte order mark (as some editors write) is no part of the first line: left
    // in, it would hide that line's keyword, and an OBJ file would lose its first vertex.
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    if (std::string_view(text).substr(0, kUtf8Bom.size()) == kUtf8Bom) text.erase(0, kUtf8Bom.size());
    return text;
}

// The stream reads from memory, so the file is already closed when this returns.
std::istringstream open_input_file(std::string_view path, std::string_view message_with_path) {
    std::istringstream in(read_input_file(path, kMaxStateFileBytes, message_with_path));
    in.imbue(std::locale::classic());
    return in;
}

// Returns the positions in file order and passes over other OBJ lines, faces included.
std::vector<float3> read_obj_vertex_lines(std::istream &in, std::string_view path) {
    std::vector<float3> positions;
    uint64_t line_number = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++line_number;
        strip_carriage_return(line);
        size_t start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        // The blank required after 'v' keeps "vn" and "vt" lines out. The length test comes first,
        // so a lone "v" is skipped without reading past its end, while "v 1 2" goes on and is an
        // error.
        if (start + 1 >= line.size() || line[start] != 'v' || (line[start + 1] != ' ' && line[start + 1] != '\t'))
            continue;
        float3 p;
        if (!parse_three_floats(std::string_view(line).substr(start + 1), p))
            file_input_error(fmt::format("Cannot read three numbers from vertex line {} of {}: '{}'", line_number, path,
                                    line));
        if (!within_input_range(p))
            file_input_error(fmt::format("Vertex line {} of {} holds a value that is not finite or beyond {:g} in "
                                         "size: '{}'",
                                         line_number, path, kMaxInputMagnitude, line));
        positions.push_back(p);
    }
    if (in.bad()) file_input_error(fmt::format("Failed to read file: {}", path));
    return positions;
}

}  // namespace tolv
