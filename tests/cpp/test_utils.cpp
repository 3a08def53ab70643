// Geometry helpers, coordinate containers, text input and the status feed.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include "test_support.h"

#include "utils/geometry.h"
#include "utils/pyrepr.h"
#include "utils/tables.h"

namespace {

// Expected angles are built from this constant, so exact comparisons depend on its full precision.
const double pi = 3.141592653589793;

// Shorthand for building points in the tables below.
Vec3 v(double x, double y, double z) { return make_vec3(x, y, z); }

struct DihedralCase {
    const char* name;
    Vec3 p0, p1, p2, p3;
    double expected;
};

class GetDihedral : public ::testing::TestWithParam<DihedralCase> {};

// EXPECT_DOUBLE_EQ allows only a few units in the last place. The near_cis and near_trans cases
// therefore need the result computed at full precision, not merely close.
TEST_P(GetDihedral, MatchesReference) {
    const auto& c = GetParam();
    EXPECT_DOUBLE_EQ(Utils::get_dihedral(c.p0, c.p1, c.p2, c.p3), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Utils, GetDihedral,
    ::testing::Values(
        // Opposite sign to IUPAC (+90 degrees there).
        DihedralCase{"minus_quarter", v(1, 0, 0), v(0, 0, 0), v(0, 0, 1), v(0, 1, 1), -pi / 2},
        // Reversed order gives the same value.
        DihedralCase{"reversed", v(0, 1, 1), v(0, 0, 1), v(0, 0, 0), v(1, 0, 0), -pi / 2},
        // Mirror through the xz plane flips the sign.
        DihedralCase{"mirrored", v(1, 0, 0), v(0, 0, 0), v(0, 0, 1), v(0, -1, 1), pi / 2},
        // Planar quadruples are exactly 0 and pi, and angles next to them keep every digit
        // (an arc cosine alone would give 4.5e-6 and pi - 4.5e-6, or lose half the digits).
        DihedralCase{"planar_cis", v(1, 0, 0), v(0, 0, 0), v(0, 0, 1), v(1, 0, 1), 0.0},
        DihedralCase{"planar_trans", v(1, 0, 0), v(0, 0, 0), v(0, 0, 1), v(-1, 0, 1), pi},
        DihedralCase{"near_cis", v(1, 0, 0), v(0, 0, 0), v(0, 0, 1), v(1, -1e-9, 1), 1e-9},
        DihedralCase{"near_trans", v(1, 0, 0), v(0, 0, 0), v(0, 0, 1), v(-1, -1e-9, 1), pi - 1e-9},
        // Long bonds change nothing.
        DihedralCase{"scaled", v(5, 0, 0), v(0, 0, 0), v(0, 0, 3), v(0, 7, 3), -pi / 2}),
    [](const auto& info) { return std::string(info.param.name); });

// In the first call, the central bond has zero length. In the second, the first three points are
// collinear. In both cases the result is NaN rather than an exception.
TEST(GetDihedral, DegenerateInputIsNaN) {
    EXPECT_TRUE(std::isnan(Utils::get_dihedral(v(1, 0, 0), v(0, 0, 0), v(0, 0, 0), v(0, 1, 1))));
    EXPECT_TRUE(std::isnan(Utils::get_dihedral(v(0, 0, 2), v(0, 0, 0), v(0, 0, 1), v(0, 1, 1))));
}

// A repeated atom key overwrites the earlier coordinate.
Utils::XyzMap map_of(std::initializer_list<std::pair<int, Vec3>> atoms) {
    Utils::XyzMap m;
    for (const auto& [atom, xyz] : atoms)
        m.data[atom] = xyz;
    return m;
}

// The angle is measured at the middle atom, between the arms to the first and third atoms.
TEST(ValenceAngleDeg, RightAndStraight) {
    const auto right = map_of({{0, v(1, 0, 0)}, {1, v(0, 0, 0)}, {2, v(0, 1, 0)}});
    EXPECT_DOUBLE_EQ(valence_angle_deg(right, 0, 1, 2), 90.0);
    const auto straight = map_of({{0, v(-1, 0, 0)}, {1, v(0, 0, 0)}, {2, v(1, 0, 0)}});
    EXPECT_DOUBLE_EQ(valence_angle_deg(straight, 0, 1, 2), 180.0);
    // Rounding pushes this cosine past -1; the clamp keeps it at 180.
    const auto near = map_of({{0, v(-0.1, -0.1, -0.1)}, {1, v(0, 0, 0)}, {2, v(0.3, 0.3, 0.3)}});
    EXPECT_DOUBLE_EQ(valence_angle_deg(near, 0, 1, 2), 180.0);
}

// A zero-length arm makes the angle undefined, and the result is NaN without any error.
TEST(ValenceAngleDeg, CoincidentAtomsGiveNaN) {
    const auto same = map_of({{0, v(0, 0, 0)}, {1, v(0, 0, 0)}, {2, v(1, 0, 0)}});
    EXPECT_TRUE(std::isnan(valence_angle_deg(same, 0, 1, 2)));
}

// The rows hold four columns with 1 in the last. The arms are (0, 2, 0) and (0, 0, 5) from the
// origin, which gives 90 degrees.
TEST(ValenceAngleDeg, WorksOnRowContainers) {
    Utils::BoostXyzContainer<4> rows(3);
    const double values[3][4] = {{0, 2, 0, 1}, {0, 0, 0, 1}, {0, 0, 5, 1}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            rows.matrix(i, j) = values[i][j];
    EXPECT_DOUBLE_EQ(valence_angle_deg(rows, 0, 1, 2), 90.0);
}

// A missing atom is not wrapped in a message of its own. The exception text is the one
// std::map::at raises.
TEST(ValenceAngleDeg, MissingAtomIsMapAt) {
    const auto two = map_of({{0, v(1, 0, 0)}, {1, v(0, 0, 0)}});
    try {
        valence_angle_deg(two, 0, 1, 9);
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
}

// The inverse of a rigid transform [R | t] is [R^T | -R^T t] with a bottom row of 0 0 0 1. The
// checks compare against that form to within 1e-15.
TEST(InvertMatrix, RigidTransform) {
    // Rotation about z by 30 degrees, then about x by 50, and a translation.
    const double a = 30 * pi / 180, b = 50 * pi / 180;
    Mat3 rz = ublas::identity_matrix<double>(3), rx = ublas::identity_matrix<double>(3);
    rz(0, 0) = std::cos(a), rz(0, 1) = -std::sin(a), rz(1, 0) = std::sin(a), rz(1, 1) = std::cos(a);
    rx(1, 1) = std::cos(b), rx(1, 2) = -std::sin(b), rx(2, 1) = std::sin(b), rx(2, 2) = std::cos(b);
    const Mat3 r = ublas::prod(rx, rz);
    const Vec3 t = v(1.5, -2.0, 0.25);
    Mat4 m = ublas::identity_matrix<double>(4);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            m(i, j) = r(i, j);
        m(i, 3) = t[i];
    }
    const Mat4 inv = Utils::invert_matrix(m);
    const Vec3 back = -ublas::prod(ublas::trans(r), t);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(inv(i, j), r(j, i), 1e-15);
        EXPECT_NEAR(inv(i, 3), back[i], 1e-15);
        EXPECT_EQ(inv(3, i), 0.0);
    }
    EXPECT_NEAR(inv(3, 3), 1.0, 1e-15);

    const Mat3 inv3 = Utils::invert_matrix(r);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(inv3(i, j), r(j, i), 1e-15);
}

// A singular matrix does not throw; it yields non-finite entries. For the rank-two 3x3 case, the
// missing diagonal entry becomes non-finite.
TEST(InvertMatrix, SingularGivesNonFiniteWithoutError) {
    const Mat4 zero = ublas::zero_matrix<double>(4, 4);
    const Mat4 inv = Utils::invert_matrix(zero);
    bool non_finite = false;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            non_finite = non_finite || !std::isfinite(inv(i, j));
    EXPECT_TRUE(non_finite);
    Mat3 rank_two = ublas::zero_matrix<double>(3, 3);
    rank_two(0, 0) = rank_two(1, 1) = 1.0;
    const Mat3 inv3 = Utils::invert_matrix(rank_two);
    EXPECT_FALSE(std::isfinite(inv3(2, 2)));
}

// The arguments are changed in place. a = (2, 0, 0) becomes (1, 0, 0), and b = (1, 3, 0) loses its
// part along a and becomes (0, 1, 0). Their cross product is (0, 0, 1).
TEST(OrthonormalCross, RightHandedFrame) {
    Vec3 a = v(2, 0, 0), b = v(1, 3, 0);
    const Vec3 c = orthonormal_cross(a, b);
    EXPECT_DOUBLE_EQ(a[0], 1.0);
    EXPECT_NEAR(b[1], 1.0, 1e-15);
    EXPECT_NEAR(b[0], 0.0, 1e-15);
    EXPECT_NEAR(c[2], 1.0, 1e-15);
}

// The texts follow Python repr: sets are sorted and an empty set prints as set(). Pairs and tuples
// print in parentheses, and a string holding a single quote is wrapped in double quotes.
TEST_F(WithInterpreter, PyReprTexts) {
    EXPECT_EQ(Utils::py_repr(std::set<int>{7, 1, 4}), "{1, 4, 7}");
    EXPECT_EQ(Utils::py_repr(std::set<int>{}), "set()");
    EXPECT_EQ(Utils::py_repr(std::make_pair(3, 8)), "(3, 8)");
    EXPECT_EQ(Utils::py_repr(std::make_tuple(0u, 1u, 2u, 3u)), "(0, 1, 2, 3)");
    EXPECT_EQ(Utils::py_repr(std::vector<int>{5, 6}), "[5, 6]");
    EXPECT_EQ(Utils::py_repr(-12), "-12");
    EXPECT_EQ(Utils::py_repr(pybind11::str("a'b")), "\"a'b\"");
}

// Rows come out in atom-key order, so atom 2 prints before atom 7. Floats use Python formatting:
// 1e+16, -0.0 and 1.0.
TEST_F(WithInterpreter, ContainerReprs) {
    Utils::XyzMap m = map_of({{7, v(1, 2, 3)}, {2, v(0.0, 1.5, -2.25)}});
    EXPECT_EQ(m.repr(), "[[0.0, 1.5, -2.25], [1.0, 2.0, 3.0]]");
    Utils::BoostXyzContainer<4> rows(1);
    rows.matrix(0, 0) = 0.1, rows.matrix(0, 1) = 1e16, rows.matrix(0, 2) = -0.0, rows.matrix(0, 3) = 1;
    EXPECT_EQ(rows.repr(), "[[0.1, 1e+16, -0.0, 1.0]]");
    Utils::BoostXyzContainer<3> empty;
    EXPECT_EQ(empty.repr(), "[]");
    EXPECT_THROW(m.at(3), std::out_of_range);
}

// Moving hands over the same storage pointer rather than copying rows, and the source is left with
// zero rows.
TEST(BoostXyzContainer, MoveIsConstantTimeAndLeavesSourceEmpty) {
    Utils::BoostXyzContainer<3> a(5);
    a.matrix(4, 2) = 9.0;
    const double* storage = a.at(0);
    Utils::BoostXyzContainer<3> b(std::move(a));
    EXPECT_EQ(b.at(0), storage);
    EXPECT_EQ(b.matrix(4, 2), 9.0);
    EXPECT_EQ(a.matrix.size1(), 0u);
}

// Binary mode writes the bytes exactly as given, so the CRLF test really sees carriage returns.
std::string write_temp(const std::string& name, const std::string& content) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Carriage returns are stripped, a last line with no newline is kept and blank lines are kept.
// Tabs, control bytes and bytes outside printable ASCII are dropped. An empty file gives no lines.
TEST(ReadTextLines, LineEndsAndUnprintables) {
    EXPECT_EQ(read_text_lines(write_temp("crlf.txt", "ab\r\ncd\r\n")), (std::vector<std::string>{"ab", "cd"}));
    EXPECT_EQ(read_text_lines(write_temp("last.txt", "x\ny")), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(read_text_lines(write_temp("blank.txt", "x\n\ny\n")), (std::vector<std::string>{"x", "", "y"}));
    EXPECT_EQ(read_text_lines(write_temp("tabs.txt", "a\tb\x01\xc3\xa9~\n")), (std::vector<std::string>{"ab~"}));
    EXPECT_TRUE(read_text_lines(write_temp("empty.txt", "")).empty());
}

TEST(ReadTextLines, MissingFile) {
    try {
        read_text_lines("/nonexistent/dir/mol.sdf");
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File /nonexistent/dir/mol.sdf not found");
    }
}

// An embedded NUL would silently cut the path back to the real file, so reading is refused
// instead.
TEST(ReadTextLines, NulInPathIsRefused) {
    const std::string real = write_temp("nul.txt", "x\n");
    const std::string path = real + std::string("\0tail", 5);
    EXPECT_THROW(read_text_lines(path), std::runtime_error);
}

// Keys come out sorted, with no spaces. Quotes and tabs are escaped, while non-ASCII text passes
// through as UTF-8.
TEST(StatusFeed, CompactJsonRecord) {
    EXPECT_EQ(format_feed_warning("Unknown element[important]", "Element \"Xx\" has no radius", {3, 0}, "src/utils", 770),
              R"({"atoms":[3,0],"file":"src/utils","line":770,"message":"Element \"Xx\" has no radius","subject":"Unknown element[important]"})");
    EXPECT_EQ(format_feed_warning("IK Not Applied", "ring\tü", {}, "src/solvers", 207),
              "{\"atoms\":[],\"file\":\"src/solvers\",\"line\":207,\"message\":\"ring\\tü\",\"subject\":\"IK Not Applied\"}");
}

// The rejection happens before anything is appended, so the feed stays empty.
TEST(StatusFeed, InvalidUtf8IsRejected) {
    status_feed.clear();
    EXPECT_ANY_THROW(record_feed_warning("s", "bad \xff", {}, "src/utils", 770));
    EXPECT_TRUE(status_feed.empty());
}

// A warning with identical fields is stored once, but a different atom list counts as new.
// Repeated free text is also stored once, which gives 3 entries. Clearing the feed also forgets
// what was seen.
TEST(StatusFeed, DeduplicatesUntilCleared) {
    status_feed.clear();
    record_feed_warning("s", "m", {1}, "f", 1);
    record_feed_warning("s", "m", {1}, "f", 1);
    record_feed_warning("s", "m", {2}, "f", 1);
    add_feed_message("free text");
    add_feed_message("free text");
    ASSERT_EQ(status_feed.size(), 3u);
    EXPECT_EQ(status_feed[2], "free text");
    status_feed.clear();
    record_feed_warning("s", "m", {1}, "f", 1);
    EXPECT_EQ(status_feed.size(), 1u);
    status_feed.clear();
}

// These are the table contents expected at load, including the fixed radius multiplier.
TEST(Tables, ContentsAtLoad) {
    EXPECT_EQ(vdw_radii.size(), 95u);
    EXPECT_EQ(vdw_radii.at("Au"), 2.14);
    EXPECT_EQ(warning_codes.size(), 7u);
    EXPECT_EQ(warning_codes.at("UNKNOWN_ELEMENT"), "Unknown element");
    EXPECT_EQ(radius_multiplier, 0.5);
}

}  // namespace
