"""Connectivity graphs and graph automorphisms of the structures in a conformer pool.

Bonds are guessed from distances and covalent radii (Cordero et al., Dalton Trans. 2008,
2832); automorphisms are the symbol-preserving self-matchings of networkx's VF2 matcher.
"""
import networkx as nx
import numpy as np
from networkx.algorithms import isomorphism

# Covalent radii in angstrom (low-spin values for Mn, Fe and Co, sp3 carbon).
COVALENT_RADII = {
    "H": 0.31, "He": 0.28,
    "Li": 1.28, "Be": 0.96, "B": 0.84, "C": 0.76, "N": 0.71, "O": 0.66, "F": 0.57, "Ne": 0.58,
    "Na": 1.66, "Mg": 1.41, "Al": 1.21, "Si": 1.11, "P": 1.07, "S": 1.05, "Cl": 1.02, "Ar": 1.06,
    "K": 2.03, "Ca": 1.76, "Sc": 1.70, "Ti": 1.60, "V": 1.53, "Cr": 1.39, "Mn": 1.39,
    "Fe": 1.32, "Co": 1.26, "Ni": 1.24, "Cu": 1.32, "Zn": 1.22, "Ga": 1.22, "Ge": 1.20,
    "As": 1.19, "Se": 1.20, "Br": 1.20, "Kr": 1.16,
    "Rb": 2.20, "Sr": 1.95, "Y": 1.90, "Zr": 1.75, "Nb": 1.64, "Mo": 1.54, "Tc": 1.47,
    "Ru": 1.46, "Rh": 1.42, "Pd": 1.39, "Ag": 1.45, "Cd": 1.44, "In": 1.42, "Sn": 1.39,
    "Sb": 1.39, "Te": 1.38, "I": 1.39, "Xe": 1.40,
    "Cs": 2.44, "Ba": 2.15, "La": 2.07, "Ce": 2.04, "Pr": 2.03, "Nd": 2.01, "Pm": 1.99,
    "Sm": 1.98, "Eu": 1.98, "Gd": 1.96, "Tb": 1.94, "Dy": 1.92, "Ho": 1.92, "Er": 1.89,
    "Tm": 1.90, "Yb": 1.87, "Lu": 1.87, "Hf": 1.75, "Ta": 1.70, "W": 1.62, "Re": 1.51,
    "Os": 1.44, "Ir": 1.41, "Pt": 1.36, "Au": 1.36, "Hg": 1.32, "Tl": 1.45, "Pb": 1.46,
    "Bi": 1.48, "Po": 1.40, "At": 1.50, "Rn": 1.50,
}

CONNECTIVITY_DEFAULTS = {"mult": 1.2}
DEFAULT_MAX_ISOMORPHISMS = 100000


def _options(function, given, defaults):
    """``defaults`` updated from the dict ``given``; an unknown keyword is a TypeError."""
    options = dict(defaults)
    for name, value in dict(given or {}).items():
        if name not in defaults:
            raise TypeError(f"{function}() got an unexpected keyword argument {name!r}")
        options[name] = value
    return options


def _checked_symbols(function, symbols):
    for atom, symbol in enumerate(symbols):
        if not isinstance(symbol, str) or not symbol:
            raise ValueError(
                f"{function}: atom {atom} has no element symbol; set Confpool.atom_symbols first"
            )
    return symbols


def _molecular_graph(symbols, edges):
    graph = nx.Graph()
    for atom, symbol in enumerate(symbols):
        graph.add_node(atom, symbol=symbol)
    graph.add_edges_from(edges)
    return graph


def generate_connectivity(pool, index, kwargs):
    """Graph of structure ``index``: atoms bonded below ``mult`` times their covalent radii."""
    options = _options("generate_connectivity", kwargs, CONNECTIVITY_DEFAULTS)
    mult = float(options["mult"])
    xyz = pool[index].xyz
    symbols = _checked_symbols("generate_connectivity", list(pool.atom_symbols))
    if len(symbols) != len(xyz):
        raise ValueError(
            f"generate_connectivity: {len(symbols)} element symbols for {len(xyz)} atoms"
        )
    radii = []
    for atom, symbol in enumerate(symbols):
        if symbol not in COVALENT_RADII:
            raise ValueError(f"generate_connectivity: unknown element {symbol!r} (atom {atom})")
        radii.append(COVALENT_RADII[symbol])
    radii = np.asarray(radii, dtype=float)
    distances = np.linalg.norm(xyz[:, None, :] - xyz[None, :, :], axis=-1)
    limits = mult * (radii[:, None] + radii[None, :])
    first, second = np.nonzero(np.triu(distances < limits, k=1))
    return _molecular_graph(symbols, zip(first.tolist(), second.tolist()))


def generate_connectivity_from_graph(pool, graph, options):
    """The connectivity graph of the pool's atoms with the bonds of ``graph`` (nodes 0..n-1)."""
    _options("generate_connectivity_from_graph", options, {})
    symbols = _checked_symbols("generate_connectivity_from_graph", list(pool.atom_symbols))
    if sorted(graph.nodes()) != list(range(len(symbols))):
        raise ValueError(
            f"generate_connectivity_from_graph: the graph's nodes must be 0..{len(symbols) - 1}"
        )
    return _molecular_graph(symbols, graph.edges())


def generate_isomorphisms(graph, max_isomorphisms=DEFAULT_MAX_ISOMORPHISMS):
    """Every symbol-preserving automorphism of ``graph``, identity first, the rest sorted.

    Automorphism ``p`` maps position ``i`` of ``list(graph.nodes())`` to node ``p[i]``.
    More than ``max_isomorphisms`` of them is an error: a truncated list would give wrong RMSDs.
    """
    nodes = list(graph.nodes())
    for node in nodes:
        symbol = graph.nodes[node].get("symbol")
        if not isinstance(symbol, str) or not symbol:
            raise ValueError(f"generate_isomorphisms: node {node!r} has no element symbol")
    matcher = isomorphism.GraphMatcher(
        graph, graph, node_match=lambda a, b: a["symbol"] == b["symbol"]
    )
    found = []
    for mapping in matcher.isomorphisms_iter():
        if len(found) == max_isomorphisms:
            raise RuntimeError(
                f"generate_isomorphisms: the graph has more than {max_isomorphisms} automorphisms"
                f" (max_isomorphisms={max_isomorphisms})"
            )
        found.append([mapping[node] for node in nodes])
    found.sort()
    found.remove(nodes)
    return [nodes] + found
