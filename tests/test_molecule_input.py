"""Molecule input: malformed SDF files and graph dicts give clear errors and leave the molecule usable."""
import math
import re

import networkx as nx
import pytest

import pluvo_base
from molcheck import STRATEGY, graph_input, read_sdf

BUTANE_HEAD = [
    "butane",
    "  test",
    "",
]


def sdf_text(counts, atoms, bonds, tail=("M  END",)):
    return "\n".join(BUTANE_HEAD + [counts] + atoms + bonds + list(tail)) + "\n"


ATOMS = [
    "    0.0000    0.0000    0.0000 C   0  0",
    "    1.5400    0.0000    0.0000 C   0  0",
    "    2.0500    1.4500    0.0000 O   0  0",
]
BONDS = ["  1  2  1  0", "  2  3  1  0"]
COUNTS = "  3  2  0  0  0  0  0  0  0  0999 V2000"

CORRUPTED = "Provided file {} seems to be corrupted"
LEXICAL = "bad lexical cast: source type value could not be interpreted as target"

MALFORMED_SDF = [
    ("four-lines", "a\nb\nc\n" + COUNTS + "\n", RuntimeError, CORRUPTED),
    ("too-few-atom-lines", sdf_text("  5  2", ATOMS, BONDS, ()), RuntimeError, CORRUPTED),
    ("too-few-bond-lines", sdf_text("  3  9", ATOMS, BONDS), RuntimeError, CORRUPTED),
    ("zero-atoms", sdf_text("  0  0", ATOMS, BONDS), RuntimeError, CORRUPTED),
    ("negative-atoms", sdf_text(" -3  2", ATOMS, BONDS), RuntimeError, CORRUPTED),
    ("negative-bonds", sdf_text("  3 -2", ATOMS, BONDS), RuntimeError, CORRUPTED),
    ("count-not-number", sdf_text("  x  2", ATOMS, BONDS), RuntimeError, LEXICAL),
    ("count-line-short", sdf_text(" 3", ATOMS, BONDS), IndexError,
     "basic_string::substr: __pos (which is 3) > this->size() (which is 2)"),
    ("atom-three-fields", sdf_text(COUNTS, ATOMS[:2] + ["    2.0500    1.4500    0.0000"], BONDS), RuntimeError, CORRUPTED),
    ("coordinate-nan", sdf_text(COUNTS, ATOMS[:2] + ["    nan    1.4500    0.0000 O"], BONDS), RuntimeError, CORRUPTED),
    ("coordinate-inf", sdf_text(COUNTS, ["    -inf    0.0    0.0 C"] + ATOMS[1:], BONDS), RuntimeError, CORRUPTED),
    ("coordinate-text", sdf_text(COUNTS, ATOMS[:2] + ["    2.05x    1.4500    0.0000 O"], BONDS), RuntimeError, LEXICAL),
    ("bond-atom-zero", sdf_text(COUNTS, ATOMS, ["  0  2  1  0", BONDS[1]]), RuntimeError, CORRUPTED),
    ("bond-atom-beyond", sdf_text(COUNTS, ATOMS, [BONDS[0], "  2  4  1  0"]), RuntimeError, CORRUPTED),
    ("bond-atom-negative", sdf_text(COUNTS, ATOMS, [BONDS[0], " -2  3  1  0"]), RuntimeError, CORRUPTED),
    ("self-bond", sdf_text(COUNTS, ATOMS, [BONDS[0], "  3  3  1  0"]), RuntimeError, CORRUPTED),
    ("bond-line-short", sdf_text(COUNTS, ATOMS, [BONDS[0], "  2 3"]), IndexError,
     "basic_string::substr: __pos (which is 6) > this->size() (which is 5)"),
    ("bond-type-missing", sdf_text(COUNTS, ATOMS, [BONDS[0], "  2  3"]), RuntimeError, LEXICAL),
    ("bonded-atoms-at-one-point", sdf_text(COUNTS, ATOMS[:2] + ["    1.5400    0.0000    0.0000 O"], BONDS),
     RuntimeError, "Bond 2-3 has length 0; bonded atoms must lie apart. Check {}"),
    ("bond-length-overflows", sdf_text(COUNTS, ["  -1e308    0.0    0.0 C", "   1e308    0.0    0.0 C", ATOMS[2]], BONDS),
     RuntimeError, "Bond 1-2 has length inf; bonded atoms must lie apart. Check {}"),
    ("no-bonds", sdf_text("  3  0", ATOMS, []), RuntimeError, "The molecule has no bonds"),
    ("not-connected", sdf_text("  3  1", ATOMS, BONDS[:1]), RuntimeError,
     "The molecule is not connected: atoms [2] are not bonded to atom 0"),
]  # fmt: skip


@pytest.mark.parametrize("name, text, error, message", MALFORMED_SDF, ids=[c[0] for c in MALFORMED_SDF])
def test_malformed_sdf(name, text, error, message, tmp_path, data_path):
    path = tmp_path / f"{name}.sdf"
    path.write_text(text)
    mol = pluvo_base.Molecule()
    with pytest.raises(error) as caught:
        mol.sdf_constructor(str(path), nx, STRATEGY)
    assert str(caught.value) == message.format(path)
    # A failed read leaves the molecule empty, so it can still be filled.
    mol.sdf_constructor(str(data_path("butane.sdf")), nx, STRATEGY)
    mol.get_ps()
    assert mol.apply_ps() == 0


def test_missing_sdf_file(tmp_path):
    with pytest.raises(RuntimeError, match=f"^File {re.escape(str(tmp_path))}/none.sdf not found$"):
        pluvo_base.Molecule().sdf_constructor(str(tmp_path / "none.sdf"), nx, STRATEGY)


def test_sdf_layout_variants(tmp_path, data_path):
    """Runs of spaces, CRLF line ends and lines after the bond block read the same."""
    plain = data_path("butane.sdf").read_text()
    lines = plain.splitlines()
    spaced = [re.sub(" +", "     ", line) if 4 <= i < 18 else line for i, line in enumerate(lines)]
    variants = {
        "crlf.sdf": plain.replace("\n", "\r\n"),
        "spaced.sdf": "\n".join(spaced) + "\n",
        "tail.sdf": plain + "> <NAME>\nbutane\n\n$$$$\nmore junk\n",
    }
    reference = pluvo_base.Molecule()
    reference.sdf_constructor(str(data_path("butane.sdf")), nx, STRATEGY)
    names, values = reference.get_ps()
    for name, text in variants.items():
        (tmp_path / name).write_text(text)
        mol = pluvo_base.Molecule()
        mol.sdf_constructor(str(tmp_path / name), nx, STRATEGY)
        other_names, other_values = mol.get_ps()
        assert other_names == names and list(other_values) == list(values), name
        assert mol.apply_ps() == 0


def butane_input(data_path):
    symbols, coords, bonds = read_sdf(data_path("butane.sdf"))
    return graph_input(symbols, coords, bonds)


def relabel(g, mapping):
    return nx.relabel_nodes(g, mapping, copy=True)


def _node_out_of_range(g, d):
    d["graph"] = relabel(g, {13: 14})


def _node_float(g, d):
    d["graph"] = relabel(g, {13: 13.5})


def _edge_length(value):
    def change(g, d):
        g[0][1]["length"] = value

    return change


def _vector(value):
    def change(g, d):
        g.nodes[1]["poly"]["coords"][0] = value

    return change


def _idxs_longer(g, d):
    g.nodes[2]["poly"]["idxs"].append(5)


def _poly_lists(atom, other):
    def change(g, d):
        g.nodes[atom]["poly"]["idxs"].append(other)
        g.nodes[atom]["poly"]["coords"].append([0.0, 0.0, 1.0])

    return change


def _poly_misses_first(atom):
    def change(g, d):
        del g.nodes[atom]["poly"]["idxs"][0]
        del g.nodes[atom]["poly"]["coords"][0]

    return change


def _drop(key, where):
    def change(g, d):
        if where == "node":
            del g.nodes[3][key]
        elif where == "edge":
            del g[2][3][key]
        elif where == "poly":
            del g.nodes[3]["poly"][key]
        else:
            del d[key]

    return change


def _fixed(value):
    def change(g, d):
        d["fixed_dihedrals"] = value

    return change


def _disconnect(g, d):
    g.remove_edge(1, 2)
    for atom, other in ((1, 2), (2, 1)):
        poly = g.nodes[atom]["poly"]
        k = poly["idxs"].index(other)
        del poly["idxs"][k], poly["coords"][k]


def _bond_type_text(g, d):
    g[0][1]["bond_type"] = "single"


def _symbol_number(g, d):
    g.nodes[0]["symbol"] = 6


NAN = math.nan


def cast(python_type, cpp_type):
    """The binding layer's conversion error, matched by its start."""
    return re.compile(re.escape(f"Unable to cast Python instance of type <class '{python_type}'> to C++ type '{cpp_type}") + ".*")


def check_message(caught, message):
    text = str(caught.value)
    assert re.fullmatch(message, text) if isinstance(message, re.Pattern) else text == message
MALFORMED_GRAPHS = [
    ("node-out-of-range", _node_out_of_range, RuntimeError, "Graph node 14 is not one of the distinct atom numbers 0..13"),
    ("node-float", _node_float, RuntimeError, cast("float", "int")),
    ("length-zero", _edge_length(0.0), RuntimeError, "Bond 0-1 has an invalid length 0"),
    ("length-negative", _edge_length(-1.5), RuntimeError, "Bond 0-1 has an invalid length -1.5"),
    ("length-nan", _edge_length(NAN), RuntimeError, "Bond 0-1 has an invalid length nan"),
    ("length-text", _edge_length("long"), RuntimeError, cast("str", "double")),
    ("vector-zero", _vector([0.0, 0.0, 0.0]), RuntimeError, "Bond vector 0 of atom 1 is zero or not finite"),
    ("vector-nan", _vector([NAN, 0.0, 1.0]), RuntimeError, "Bond vector 0 of atom 1 is zero or not finite"),
    ("vector-two-numbers", _vector([1.0, 0.0]), RuntimeError, "Bond vector 0 of atom 1 has fewer than three numbers"),
    ("vector-text", _vector("abc"), RuntimeError, cast("list", "std::vector<std::vector<double")),
    ("sizes-differ", _idxs_longer, RuntimeError, "List sizes are not equal"),
    ("poly-lists-unbonded", _poly_lists(2, 7), RuntimeError, 'The "poly" of atom 2 lists atom 7, which is not bonded to it'),
    ("poly-lists-beyond", _poly_lists(2, 99), RuntimeError, 'The "poly" of atom 2 lists atom 99, which is not bonded to it'),
    ("poly-misses-bonded", _poly_misses_first(1), RuntimeError, 'The "poly" of atom 1 has no vector for its bonded atom 0'),
    ("no-symbol", _drop("symbol", "node"), KeyError, "'symbol'"),
    ("no-poly", _drop("poly", "node"), KeyError, "'poly'"),
    ("no-length", _drop("length", "edge"), KeyError, "'length'"),
    ("no-idxs", _drop("idxs", "poly"), KeyError, "'idxs'"),
    ("no-graph", _drop("graph", "dict"), KeyError, "'graph'"),
    ("no-fixed-dihedrals", _drop("fixed_dihedrals", "dict"), KeyError, "'fixed_dihedrals'"),
    ("fixed-key-three", _fixed({(1, 2, 3): 60.0}), RuntimeError, cast("tuple", "std::array<int, 4")),
    ("fixed-value-text", _fixed({(1, 2, 3, 4): "sixty"}), RuntimeError, cast("str", "double")),
    ("fixed-not-pairs", _fixed(5), TypeError, "'int' object is not iterable"),
    ("bond-type-text", _bond_type_text, RuntimeError, cast("str", "int")),
    ("symbol-number", _symbol_number, RuntimeError, cast("int", "std::__cxx11::basic_string")),
    ("symbol-not-utf8", lambda g, d: g.nodes[0].update(symbol=b"\xc3"), RuntimeError,
     "Symbol of atom 0 is not valid UTF-8 text: b'\\xc3'"),
    ("not-connected", _disconnect, RuntimeError, "The molecule is not connected: atoms [2, 3, 9, 10, 11, 12, 13] are not bonded to atom 0"),
]  # fmt: skip


@pytest.mark.parametrize("name, change, error, message", MALFORMED_GRAPHS, ids=[c[0] for c in MALFORMED_GRAPHS])
def test_malformed_graph(name, change, error, message, data_path):
    d = butane_input(data_path)
    change(d["graph"], d)
    mol = pluvo_base.Molecule()
    with pytest.raises(error) as caught:
        mol.graph_constructor(d, nx, STRATEGY)
    check_message(caught, message)
    mol.graph_constructor(butane_input(data_path), nx, STRATEGY)
    mol.get_ps()
    assert mol.apply_ps() == 0


@pytest.mark.parametrize(
    "edge, message",
    [
        ((0, 5), "Graph edge (0, 5) does not join two different atoms of 0..1"),
        ((1, 1), "Graph edge (1, 1) does not join two different atoms of 0..1"),
    ],
    ids=["edge-out-of-range", "self-bond"],
)
def test_graph_edges_must_join_two_atoms(edge, message):
    """A graph object whose edge view names an atom pair that no bond of 0..n-1 can be."""

    class BadEdges(nx.Graph):
        @property
        def edges(self):
            return [edge]

    g = BadEdges()
    g.add_node(0, symbol="H", poly={"idxs": [1], "coords": [[1.0, 0.0, 0.0]]})
    g.add_node(1, symbol="H", poly={"idxs": [0], "coords": [[-1.0, 0.0, 0.0]]})
    g.add_edge(0, 1, bond_type=1, length=0.74)
    with pytest.raises(RuntimeError) as caught:
        pluvo_base.Molecule().graph_constructor({"graph": g, "fixed_dihedrals": {}}, nx, STRATEGY)
    assert str(caught.value) == message
