// Ring solvers: the random closure pick, the identity solver's dihedrals and a copied loop-closure solver.
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include "test_support.h"

#include "molecule/molecule.h"  // for build_neighbour_maps
#include "solvers/identity_solver.h"
#include "solvers/tlc_solver.h"

namespace py = pybind11;

namespace {

// A minimal undirected graph with the calls the solvers make; every bond's "type" is True.
py::object make_graph(const std::vector<std::pair<int, int>>& bonds) {
    // A fresh dict serves as the scope for the class definition. The adjacency entry for a bond is
    // one dict shared by both directions, so a->b and b->a see the same "type".
    py::dict scope;
    py::exec(R"(
class Graph:
    def __init__(self, bonds):
        self.adj = {}
        for a, b in bonds:
            self.adj.setdefault(a, {})[b] = {"type": True}
            self.adj.setdefault(b, {})[a] = self.adj[a][b]
    @property
    def nodes(self):
        return list(self.adj)
    @property
    def edges(self):
        return [(a, b) for a in self.adj for b in self.adj[a] if a < b]
    def neighbors(self, n):
        return iter(self.adj[n])
    def number_of_nodes(self):
        return len(self.adj)
    def __getitem__(self, n):
        return self.adj[n]
)",
             scope);
    py::list list;
    for (const auto& [a, b] : bonds)
        list.append(py::make_tuple(a, b));
    return scope["Graph"](list);
}

TEST(DrawIndex, FirstPicksFromTheDefaultEngine) {
    // The engines are default-constructed. With one draw, draw_index must give 2 for n = 16 and 0
    // for n = 3, and it must leave rng equal to an engine advanced exactly once.
    for (const auto& [n, expected] : {std::pair<std::uint32_t, std::uint32_t>{16, 2}, {3, 0}}) {
        pcg32 rng, once;
        once();
        EXPECT_EQ(draw_index(rng, n), expected) << n;
        EXPECT_EQ(rng, once) << "one engine step for " << n;
    }
    pcg32 rng;
    // Over 1000 draws each result stays within [0, n) for n = 7.
    for (int i = 0; i < 1000; ++i)
        EXPECT_LT(draw_index(rng, 7), 7u);
}

TEST_F(WithInterpreter, IdentitySolverExposesOneDihedralPerLinkingBond) {
    // Atom 4 has neighbours 5, 9, 3 and atom 5 has 4, 12, 6.
    const py::object graph = make_graph({{4, 5}, {4, 9}, {4, 3}, {5, 12}, {5, 6}, {3, 9}, {6, 12}});
    IdentitySolver solver;
    py::list linking;
    linking.append(py::make_tuple(4, 5));
    EXPECT_EQ(solver.setup_dihedrals(graph, linking, {}), (std::vector<AtomQuad>{{6, 5, 4, 3}}));
    // The atom set is both bond atoms plus all of their neighbours: 4 and 5, then 3, 9, 12 and 6.
    EXPECT_EQ(solver.get_atoms(), (std::set<int>{3, 4, 5, 6, 9, 12}));

    IdentitySolver other;
    // A non-empty third argument counts as a free-DOF request and raises. The message lists the
    // atoms, which is empty here because the graph has no bonds.
    EXPECT_EQ(message_of([&] { other.setup_dihedrals(make_graph({}), py::list(), {{1, 2}}); }),
              "IdentitySolver got requests for free DOFs. They had to be filtered out way before this function is "
              "called. atoms=[]");
    // A bond atom whose only neighbour in the graph is its partner.
    py::list dangling;
    dangling.append(py::make_tuple(6, 7));
    // In this graph atom 7 is bonded only to 6, so the bond (6, 7) has no outer atom on the 7
    // side.
    EXPECT_EQ(message_of([&] { other.setup_dihedrals(make_graph({{5, 6}, {6, 7}, {5, 8}, {8, 6}}), dangling, {}); }),
              "IdentitySolver: atom 7 of the linking bond (6, 7) has no neighbour outside the bond");
}

TEST_F(WithInterpreter, IdentitySolverWithoutLinkingBondsKeepsTheStartingPositions) {
    // Only the x coordinates are set, to a + 0.5, so atom 2 sits at x = 2.5.
    MolData mol(3, 3, nullptr, nullptr);
    for (int a = 0; a < 3; ++a)
        mol.coords.matrix(a, 0) = a + 0.5;
    IdentitySolver solver;
    EXPECT_TRUE(solver.setup_dihedrals(make_graph({{0, 1}, {1, 2}, {2, 0}}), py::list(), {}).empty());
    CyclicDofs dofs;
    // There is a single offset of 0 and no DOF entries, which matches the solver bound at index 0
    // with no dihedrals.
    dofs.offsets = {0};
    solver.bind_dofs(0, &mol, &dofs);
    EXPECT_EQ(solver.find_solution(&mol), 0);
    const Utils::XyzMap xyz = solver.get_solution_xyz();
    ASSERT_EQ(xyz.data.size(), 3u);
    // 2.5 is atom 2's starting x, so the solution copies the starting coordinates unchanged.
    EXPECT_DOUBLE_EQ(xyz.data.at(2)[0], 2.5);
}

// The carbon ring of a cyclononane conformer.
const double cyclononane[9][3] = {{-1.6626, -1.2853, -0.1462}, {-1.6952, -0.0003, 0.6828}, {-1.5429, 1.2750, -0.1492},
                                  {-0.3056, 2.1140, 0.1801},   {1.0159, 1.5505, -0.3488},  {1.7048, 0.5528, 0.5881},
                                  {1.9806, -0.8191, -0.0328},  {0.8323, -1.8244, 0.0867},  {-0.3422, -1.5747, -0.8620}};

class TLCSolverTest : public WithInterpreter {
protected:
    void SetUp() override {
        std::vector<std::pair<int, int>> bonds;
        // The ring bonds are 0-1, 1-2, ..., 7-8 and 8-0; the modulo closes the ring.
        for (int a = 0; a < 9; ++a)
            bonds.emplace_back(a, (a + 1) % 9);
        graph = make_graph(bonds);
        mol = MolData(9, 9, nullptr, nullptr);
        for (int a = 0; a < 9; ++a)
            for (int i = 0; i < 3; ++i)
                mol.coords.matrix(a, i) = cyclononane[a][i];
        mol.neighbor_maps = build_neighbour_maps(9, bonds);
        for (int b = 0; b < 9; ++b)
            mol.bond_lengths[b] = distance(bonds[b].first, bonds[b].second, mol.coords);
        for (int a = 0; a < 9; ++a)
            mol.polyhedra[a] = Polyhedron(graph, mol.coords, a);
    }
    static double distance(int a, int b, const Utils::BasicCoordinates& xyz) {
        const double *p = xyz.at(a), *q = xyz.at(b);
        return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]));
    }
    // The solver's exposed dihedrals as free CP-DOFs with their starting values.
    void bind(TLCSolver& solver) {
        const auto quads = solver.setup_dihedrals(graph, py::list(), {});
        dofs.offsets = {0};
        for (const AtomQuad& q : quads) {
            dofs.dihedrals.push_back(q);
            // The bond for each DOF is the quad's middle pair, taken in reverse order.
            dofs.bonds.emplace_back(q[2], q[1]);
            dofs.kinds.push_back(CyclicDofs::kind_free);
            const auto row = [this](int a) { return make_vec3(cyclononane[a][0], cyclononane[a][1], cyclononane[a][2]); };
            // The starting value is the dihedral of the cyclononane coordinates, with the quad's
            // atoms read from last to first.
            dofs.values.push_back(Utils::get_dihedral(row(q[3]), row(q[2]), row(q[1]), row(q[0])));
            dofs.exposed.push_back(true);
        }
        // finalize_dofs runs after every entry is pushed, before the solver is bound to the DOFs.
        dofs.finalize_dofs();
        solver.bind_dofs(0, &mol, &dofs);
        // The solver writes its closure choice through this pointer, so tests read it from the
        // fixture's discrete and can also preset it.
        solver.discrete_value = &discrete;
    }
    py::object graph;
    MolData mol;
    CyclicDofs dofs;
    int discrete = -1;
};

TEST_F(TLCSolverTest, NineRingExposesBondsOneFourSeven) {
    TLCSolver solver;
    bind(solver);
    // The exposed central bonds are 1-2, 4-5 and 7-8, every third bond of the nine-ring, and each
    // one is variable.
    EXPECT_EQ(solver.exposed_dihedrals, (std::vector<AtomQuad>{{3, 2, 1, 0}, {6, 5, 4, 3}, {0, 8, 7, 6}}));
    EXPECT_EQ(solver.num_variable_dihedrals, 3);
    EXPECT_EQ(solver.num_fixed_dihedrals, 0);
    EXPECT_EQ(solver.get_atoms().size(), 9u);
}

TEST_F(TLCSolverTest, CopyWorksAfterItsSourceIsGone) {
    auto original = std::make_unique<TLCSolver>();
    bind(*original);
    ASSERT_EQ(original->find_solution(&mol), 0);  // the starting ring closes
    // A closure index chosen on the first run is kept for comparison with the copy.
    const int chosen = discrete;
    ASSERT_GE(chosen, 0);
    const Utils::XyzMap expected = original->get_solution_xyz();
    EXPECT_EQ(mol.solution_distribution.min(), 0);

    TLCSolver copy(*original);
    // The original is destroyed before the copy is used, so any pointer the copy kept into it
    // would dangle.
    original.reset();
    EXPECT_EQ(copy.find_solution(&mol), 0);
    EXPECT_EQ(discrete, chosen);  // a chosen closure is kept
    const Utils::XyzMap xyz = copy.get_solution_xyz();
    for (const auto& [atom, p] : expected.data)
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(xyz.data.at(atom)[i], p[i], 1e-12);
    for (int a = 0; a < 9; ++a)
        EXPECT_NEAR(distance(a, (a + 1) % 9, xyz), mol.bond_lengths[a], 1e-9);

    // Both an index past the available closures (99) and a negative index other than the -1
    // "unset" value (-2) are rejected with the same message.
    discrete = 99;
    EXPECT_EQ(message_of([&] { copy.find_solution(&mol); }), "Not enough solutions");
    discrete = -2;
    EXPECT_EQ(message_of([&] { copy.find_solution(&mol); }), "Not enough solutions");
}

TEST_F(TLCSolverTest, NoClosureReportsTheImplicatedParameters) {
    TLCSolver solver;
    bind(solver);
    // On failure these lists end up in mol.failed_ps and mol.failed_discrete_ps, which lets the
    // caller tell which parameters led to the failed closure.
    solver.implicated_ps = {4, 5, 6};
    solver.implicated_discrete_ps = {1};
    for (double& v : dofs.values)
        v = 3.0;  // three nearly trans bonds leave no closure in this ring
    const int status = solver.find_solution(&mol);
    ASSERT_NE(status, 0);
    // A failed closure may report either non-zero code.
    EXPECT_TRUE(status == 1 || status == 2);
    // On failure no closure is chosen, so the discrete value stays at -1.
    EXPECT_EQ(discrete, -1);
    EXPECT_EQ(mol.failed_ps, (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(mol.failed_discrete_ps, (std::vector<int>{1}));
}

}  // namespace
