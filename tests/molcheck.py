"""Independent geometry checks for molecule tests: numpy and networkx only."""
import math
import pathlib
import types

import networkx as nx
import numpy as np

# Default van der Waals radii of the elements the fixtures use, and the default multiplier.
RADII = {"H": 1.1, "C": 1.7, "N": 1.55, "O": 1.52, "F": 1.47, "S": 1.8}
MULTIPLIER = 0.5

STRATEGY = types.ModuleType("strategy")


def graph_library(**graph_methods):
    """A copy of networkx whose Graph class has the given methods replaced: a graph
    library that calls back or misreports on purpose."""
    library = types.ModuleType("graphs")
    library.__dict__.update({k: v for k, v in vars(nx).items() if not k.startswith("__")})
    if graph_methods:
        library.Graph = type("Graph", (nx.Graph,), graph_methods)
    return library


def read_sdf(path):
    """(symbols, coords, bonds as (a, b, type)) of a V2000 file, 0-based atoms."""
    lines = pathlib.Path(path).read_text().splitlines()
    natoms, nbonds = int(lines[3][0:3]), int(lines[3][3:6])
    symbols, coords = [], []
    for line in lines[4 : 4 + natoms]:
        fields = line.split()
        coords.append([float(v) for v in fields[:3]])
        symbols.append(fields[3])
    bonds = []
    for line in lines[4 + natoms : 4 + natoms + nbonds]:
        bonds.append((int(line[0:3]) - 1, int(line[3:6]) - 1, int(line[6:9])))
    return symbols, np.array(coords), bonds


def write_sdf(path, symbols, coords, bonds):
    lines = ["name", "  test", "", f"{len(symbols):3d}{len(bonds):3d}  0  0  0  0  0  0  0  0999 V2000"]
    for s, (x, y, z) in zip(symbols, coords):
        lines.append(f"{x:10.4f}{y:10.4f}{z:10.4f} {s:<3} 0  0  0  0  0  0  0  0  0  0  0  0")
    for a, b, t in bonds:
        lines.append(f"{a + 1:3d}{b + 1:3d}{t:3d}  0")
    lines.append("M  END")
    pathlib.Path(path).write_text("\n".join(lines) + "\n")
    return path


def graph_of(bonds, natoms):
    g = nx.Graph()
    g.add_nodes_from(range(natoms))
    g.add_edges_from((a, b) for a, b, _ in bonds)
    return g


def graph_input(symbols, coords, bonds, fixed=None):
    """The graph-constructor dict for a molecule given as in an SDF file."""
    g = nx.Graph()
    for i, s in enumerate(symbols):
        g.add_node(i, symbol=s)
    for a, b, t in bonds:
        g.add_edge(a, b, bond_type=t, length=float(np.linalg.norm(coords[a] - coords[b])))
    for i in range(len(symbols)):
        idxs = sorted(g.neighbors(i))
        vectors = [(coords[j] - coords[i]) / np.linalg.norm(coords[j] - coords[i]) for j in idxs]
        g.nodes[i]["poly"] = {"idxs": idxs, "coords": [list(map(float, v)) for v in vectors]}
    return {"graph": g, "fixed_dihedrals": fixed or {}}


def iupac_torsion(p0, p1, p2, p3):
    b0, b1, b2 = p0 - p1, p2 - p1, p3 - p2
    b1u = b1 / np.linalg.norm(b1)
    v = b0 - np.dot(b0, b1u) * b1u
    w = b2 - np.dot(b2, b1u) * b1u
    return math.atan2(np.dot(np.cross(b1u, v), w), np.dot(v, w))


def module_dihedral(x, k, u, v, w):
    """The module's sign convention: minus the IUPAC torsion."""
    return -iupac_torsion(x[k], x[u], x[v], x[w])


def angle_diff(a, b):
    return abs((a - b + math.pi) % (2 * math.pi) - math.pi)


def bond_lengths(x, bonds):
    return np.array([np.linalg.norm(x[a] - x[b]) for a, b, _ in bonds])


def valence_angles(x, graph):
    """{(a, c, b): angle in radians} for a < b bonded to c."""
    result = {}
    for c in graph.nodes:
        nb = sorted(graph.neighbors(c))
        for i, a in enumerate(nb):
            for b in nb[i + 1 :]:
                u, w = x[a] - x[c], x[b] - x[c]
                result[(a, c, b)] = math.atan2(np.linalg.norm(np.cross(u, w)), np.dot(u, w))
    return result


def clashes(x, symbols, graph, multiplier=MULTIPLIER, lengths=None):
    """Pairs more than two bonds apart closer than their scaled radii."""
    found = []
    lengths = lengths or dict(nx.all_pairs_shortest_path_length(graph))
    for i in range(len(symbols)):
        for j in range(i + 1, len(symbols)):
            if lengths[i][j] > 2:
                limit = (RADII[symbols[i]] + RADII[symbols[j]]) * multiplier
                if np.linalg.norm(x[i] - x[j]) < limit:
                    found.append((i, j))
    return found


def chiral_volume(x, graph, c):
    """Volume spanned by the unit bonds from c to its three lowest-numbered neighbours."""
    u = [(x[n] - x[c]) / np.linalg.norm(x[n] - x[c]) for n in sorted(graph.neighbors(c))[:3]]
    return float(np.dot(np.cross(u[0], u[1]), u[2]))


def chiral_signs(x, graph, centres):
    return {c: np.sign(chiral_volume(x, graph, c)) for c in centres}


def dihedrals_about(x, graph, bonds):
    """{(a, b, c, d): module dihedral} for every pair of outer neighbours of each bond b-c."""
    result = {}
    for b, c in bonds:
        for a in graph.neighbors(b):
            for d in graph.neighbors(c):
                if a != c and d != b:
                    result[(a, b, c, d)] = module_dihedral(x, a, b, c, d)
    return result


class Reference:
    """What a conformer of one input must reproduce."""

    def __init__(self, path):
        self.symbols, self.coords, self.bonds = read_sdf(path)
        self.graph = graph_of(self.bonds, len(self.symbols))
        self.lengths = bond_lengths(self.coords, self.bonds)
        self.angles = valence_angles(self.coords, self.graph)
        # Rings of a minimum cycle basis; bonds in two of them are shared, ring bonds that are
        # not single are fixed. Both keep their input dihedrals.
        self.rings = [sorted(c) for c in nx.minimum_cycle_basis(self.graph)]
        ring_bonds = [{tuple(sorted(e)) for e in self.graph.subgraph(r).edges} for r in self.rings]
        seen, shared = set(), set()
        for bonds in ring_bonds:
            shared |= seen & bonds
            seen |= bonds
        orders = {tuple(sorted((a, b))): t for a, b, t in self.bonds}
        self.fixed_bonds = sorted(shared | {e for e in seen if orders[e] != 1})
        self.fixed_dihedrals = dihedrals_about(self.coords, self.graph, self.fixed_bonds)
        # Centres with three or more neighbours that are clearly not flat.
        centres = [c for c in self.graph if self.graph.degree(c) >= 3]
        self.chiral = chiral_signs(
            self.coords, self.graph, [c for c in centres if abs(chiral_volume(self.coords, self.graph, c)) > 0.1]
        )

    def check_geometry(self, x, dihedrals, values, lengths=None, angles=None):
        """Bond lengths and valence angles as in the input, and every free DOF at its value."""
        assert np.all(np.isfinite(x))
        expected_lengths = self.lengths if lengths is None else lengths
        np.testing.assert_allclose(bond_lengths(x, self.bonds), expected_lengths, atol=1e-6, rtol=0)
        expected_angles = self.angles if angles is None else angles
        got = valence_angles(x, self.graph)
        for key, value in expected_angles.items():
            assert abs(got[key] - value) < 1e-6, key
        for (k, u, v, w), value in zip(dihedrals, values):
            assert angle_diff(module_dihedral(x, k, u, v, w), value) < 1e-6

    def clashes(self, x, multiplier=MULTIPLIER):
        if not hasattr(self, "_paths"):
            self._paths = dict(nx.all_pairs_shortest_path_length(self.graph))
        return clashes(x, self.symbols, self.graph, multiplier, self._paths)

    def check_rings(self, x, flexible, tolerance=1e-5):
        """Fixed and shared ring dihedrals and the chirality of every centre as in the input, and
        every ring outside the `flexible` atom sets rigid (its internal distances unchanged)."""
        got = dihedrals_about(x, self.graph, self.fixed_bonds)
        for key, value in self.fixed_dihedrals.items():
            assert angle_diff(got[key], value) < tolerance, key
        assert chiral_signs(x, self.graph, self.chiral) == self.chiral
        for ring in self.rings:
            if set(ring) not in [set(f) for f in flexible]:
                sub = np.array(ring)
                d_in = np.linalg.norm(self.coords[sub][:, None] - self.coords[sub][None], axis=2)
                d_out = np.linalg.norm(x[sub][:, None] - x[sub][None], axis=2)
                np.testing.assert_allclose(d_out, d_in, atol=tolerance, rtol=0)


def kabsch_rmsd(a, b, proper=True):
    """RMSD of the rows of b and a after the best superposition; proper rotations only, or
    reflections allowed too."""
    a = a - a.mean(axis=0)
    b = b - b.mean(axis=0)
    u, _, vt = np.linalg.svd(a.T @ b)
    if proper and np.linalg.det(u) * np.linalg.det(vt) < 0:
        u[:, 2] *= -1
    return math.sqrt(((a @ u @ vt - b) ** 2).sum() / len(a))


def heavy_atom_automorphisms(symbols, bonds):
    """(heavy atoms ascending, automorphisms of their bond graph as lists of atoms) by networkx."""
    heavy = [atom for atom, symbol in enumerate(symbols) if symbol.upper() not in ("H", "D", "T")]
    graph = nx.Graph()
    graph.add_nodes_from((atom, {"symbol": symbols[atom].upper()}) for atom in heavy)
    graph.add_edges_from((a, b) for a, b, *_ in bonds if a in graph and b in graph)
    matcher = nx.algorithms.isomorphism.GraphMatcher(
        graph, graph, node_match=lambda p, q: p["symbol"] == q["symbol"])
    return heavy, [[mapping[atom] for atom in heavy] for mapping in matcher.isomorphisms_iter()]


def heavy_atom_rmsd(x, y, heavy, automorphisms, proper=True):
    """Smallest Kabsch RMSD of x's heavy atoms against y's, over the automorphisms."""
    return min(kabsch_rmsd(x[heavy], y[p], proper) for p in automorphisms)
