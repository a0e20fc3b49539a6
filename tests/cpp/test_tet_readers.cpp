// The tetrahedral text and legacy VTK readers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Application/tet_mesh_readers.h"

namespace fs = std::filesystem;
using Positions = std::vector<std::array<float, 3>>;
using Tets = std::vector<std::array<uint32_t, 4>>;

namespace {

// Gives the tests below a temp folder that is new for each test, so file() can reuse simple names
// without clashes.
class TetReaders : public tolv::test::TempDirTest {};

}  // namespace

// Keywords must match whole and in case: "vertex 9" and "Tetra 1" are skipped without error, as
// are the comment and the blank line, while leading spaces before "Vertex 3" are accepted.
TEST_F(TetReaders, TextFormat) {
    const std::string path = file("one.txt",
                                  "# a comment\n"
                                  "Vertex 0 0 0 0\nVertex 1 1 0 0\n\nvertex 9 5 5 5\n"
                                  "Vertex 2 0 1 0\n  Vertex 3 0 0 1.5\n"
                                  "Tet 0 0 1 2 3\nTetra 1 0 0 0 0\n");
    Positions p;
    Tets t;
    EXPECT_TRUE(tolv::load_tet_text_mesh(path, p, t));
    EXPECT_EQ(p, (Positions{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1.5f}}));
    EXPECT_EQ(t, (Tets{{0, 1, 2, 3}}));
}

// Numbers are read as a stream, without regard to line ends. The 15 coordinates come in lines of
// 5, 6 and 4, and the second cell's last index, 4, sits on its own line.
TEST_F(TetReaders, VtkFormatStopsAtCellTypes) {
    // In "CELLS 2 10", 10 counts all integers that follow: two cells of one size plus four
    // indices. The second POINTS block has unreadable data, so the load succeeds only if reading
    // ends before it.
    const std::string path = file("two.vtk",
                                  "# vtk DataFile Version 2.0\ntwo tets\nASCII\nDATASET UNSTRUCTURED_GRID\n"
                                  "POINTS 5 float\n0 0 0 1 0\n0 0 1 0 0 0\n1 1 1 1\n\n"
                                  "CELLS 2 10\n4 0 1 2 3\n4 1 2 3\n4\n"
                                  "CELL_TYPES 2\n10\n10\n"
                                  "POINT_DATA 5\nPOINTS 1 float\nnot numbers at all\n");
    Positions p;
    Tets t;
    EXPECT_TRUE(tolv::load_vtk_tet_mesh(path, p, t));
    EXPECT_EQ(p, (Positions{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}}));
    EXPECT_EQ(t, (Tets{{0, 1, 2, 3}, {1, 2, 3, 4}}));
}

TEST(TetResources, TextAndVtkBlocksAgree) {
    const std::string base = std::string(TOLV_RESOURCES_DIR) + "/InputMesh/vtks/tet_block";
    Positions p_text, p_vtk;
    Tets t_text, t_vtk;
    // Fatal checks, because the comparisons below mean nothing unless both files load.
    ASSERT_TRUE(tolv::load_tet_text_mesh(base + ".txt", p_text, t_text));
    ASSERT_TRUE(tolv::load_vtk_tet_mesh(base + ".vtk", p_vtk, t_vtk));
    EXPECT_EQ(p_text.size(), 64u);
    EXPECT_EQ(t_text.size(), 162u);
    // Exact comparison, floats included, so both files must list the same vertices and tetrahedra
    // in the same order.
    EXPECT_EQ(p_text, p_vtk);
    EXPECT_EQ(t_text, t_vtk);
    // Every tetrahedron is positively oriented (the block is a valid volume mesh).
    for (const auto &t : t_text) {
        const auto &a = p_text[t[0]], &b = p_text[t[1]], &c = p_text[t[2]], &d = p_text[t[3]];
        double e[3][3];
        for (int k = 0; k < 3; ++k) {
            // Rows of e are the edges from a to b, c and d.
            e[0][k] = b[k] - a[k];
            e[1][k] = c[k] - a[k];
            e[2][k] = d[k] - a[k];
        }
        // The determinant is six times the signed volume. For corners (0,0,0), (1,0,0), (0,1,0),
        // (0,0,1) it is 1; swapping two corners makes it -1, and a flat tetrahedron gives 0, which
        // fails too.
        const double det = e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) -
                           e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                           e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
        EXPECT_GT(det, 0.0);
    }
}

// Each case must throw a std::runtime_error, print the same message to stderr and leave both
// output vectors as they were.
TEST_F(TetReaders, MalformedFilesAreErrorsThatChangeNothing) {
    // Valid indices are 0 to 3, so 4 is the first one out of range.
    const std::string text4 = "Vertex 0 0 0 0\nVertex 1 1 0 0\nVertex 2 0 1 0\nVertex 3 0 0 1\n";
    const std::string vtk_head = "# vtk DataFile Version 2.0\nx\nASCII\nDATASET UNSTRUCTURED_GRID\n";
    const std::string vtk_points = vtk_head + "POINTS 4 float\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
    struct Case {
        const char *name;
        bool vtk;
        // Text starting with "@" marks a special path, which the loop puts in place of the written
        // file.
        std::string text;  // empty: the file does not exist
        // A fragment rather than the whole message, since the full text can include a path that
        // varies by run.
        std::string message;
    } cases[] = {
        {"text_missing", false, "", "Error opening file "},
        {"text_short_vertex", false, "Vertex 0 0 0 0\nVertex 1 1 0 0\nVertex 2 0 1\n",
         "Error reading vertex data from file "},
        {"text_short_tet", false, text4 + "Tet 0 0 1 2\n", "Error reading tetrahedron data from file "},
        {"text_non_numeric_tet", false, text4 + "Tet 0 0 1 two 3\n", "Error reading tetrahedron data from file "},
        {"text_negative_index", false, text4 + "Tet 0 0 1 2 -1\n", "refers to vertex -1"},
        {"text_index_too_large", false, text4 + "Tet 0 0 1 2 4\n", "refers to vertex 4"},
        {"vtk_missing", true, "", "Error opening file: "},
        // Only regular files are read.
        {"text_device", false, "@/dev/zero", "Cannot read /dev/zero: it is a character device, not a regular file"},
        {"vtk_fifo", true, "@fifo", ": it is a FIFO, not a regular file"},
        {"vtk_bad_coordinate", true, vtk_head + "POINTS 2 float\n0 0 0\n1 x 0\n",
         "Error reading vertex coordinates from file "},
        {"vtk_truncated_points", true, vtk_head + "POINTS 3 float\n0 0 0\n1 0 0\n", "Error reading vertex coordinates"},
        {"vtk_triangle_cell", true, vtk_points + "CELLS 3 14\n4 0 1 2 3\n3 0 1 2\n4 0 1 2 3\n",
         "Invalid number of points in cell 1"},
        {"vtk_truncated_cells", true, vtk_points + "CELLS 2 10\n4 0 1 2 3\n4 0 1\n", "Error reading cell data from file "},
        {"vtk_no_cells", true, vtk_points, "Input Tetrahedral Mesh is Empty!!!"},
        {"vtk_no_points", true, vtk_head + "CELLS 1 5\n4 0 1 2 3\n", "Input Tetrahedral Mesh is Empty!!!"},
        {"vtk_index_too_large", true, vtk_points + "CELLS 1 5\n4 0 1 2 7\n", "refers to vertex 7"},
        {"vtk_negative_index", true, vtk_points + "CELLS 1 5\n4 0 -1 2 3\n", "refers to vertex -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.text.empty() ? (dir / "absent").string() : file(c.name, c.text);
        if (c.text == "@/dev/zero") path = "/dev/zero";
        if (c.text == "@fifo") {
            path = (dir / "fifo").string();
            // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang
            // the test; the reader has to check the file type first.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        // Non-empty starting values reveal a reader that clears or partly fills its outputs before
        // failing.
        Positions p{{9, 9, 9}};
        Tets t{{0, 0, 0, 0}};
        testing::internal::CaptureStderr();
        try {
            if (c.vtk)
                tolv::load_vtk_tet_mesh(path, p, t);
            else
                tolv::load_tet_text_mesh(path, p, t);
            // Non-fatal, so control still reaches the end of the stderr capture below.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Ends the capture in every pass, because gtest allows only one stderr capture at a time.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(p, (Positions{{9, 9, 9}}));
        EXPECT_EQ(t, (Tets{{0, 0, 0, 0}}));
    }
}
