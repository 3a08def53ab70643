"""Connectivity graphs and graph automorphisms of the structures in a conformer pool.

``generate_connectivity(pool, index, kwargs)`` builds the graph that the pool's RMSD runs over;
the keywords of ``Confpool.generate_connectivity(index, **kwargs)`` arrive as ``kwargs``:

- ``mult`` (1.2, a positive finite number): atoms closer than ``mult`` times the sum of their
  covalent radii (Cordero et al., Dalton Trans. 2008, 2832) in structure ``index`` are bonded.
- ``graph`` (None): a networkx graph on the atoms 0..n-1 whose edges are the bonds (the
  molecule's own graph, ``Molecule.molgraph_access()``); then no distances are read and
  ``index`` is not used. Preferred: a close contact in one conformer is no bond.
- ``ignore_elements`` (none): element symbols whose atoms are left out of the graph, e.g.
  ``["H"]``. The automorphisms and every RMSD then run over the remaining atoms only, and the
  graph's nodes keep the atoms' numbers in the pool.
- ``max_isomorphisms`` (100000): the most automorphisms ``generate_isomorphisms`` lists for this
  graph, kept as its attribute ``graph.graph["max_isomorphisms"]``.

Element symbols are read as the XYZ reader takes them: any letter case, and D and T count as
hydrogen. Automorphisms are listed by igraph's VF2 matcher on the element-coloured graph.
"""
import collections.abc
import gc
import math
import numbers

import igraph
import networkx as nx
import numpy as np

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
HYDROGEN_ISOTOPES = {"D": "H", "T": "H"}

DEFAULT_MAX_ISOMORPHISMS = 100000
GRAPH_OPTION_DEFAULTS = {"ignore_elements": (), "max_isomorphisms": DEFAULT_MAX_ISOMORPHISMS}
CONNECTIVITY_DEFAULTS = {"mult": 1.2, "graph": None, **GRAPH_OPTION_DEFAULTS}


def element(symbol):
    """The element of an atom symbol as the XYZ reader takes it: "CL" and "cl" are "Cl", "D" is "H"."""
    name = symbol.capitalize()
    return HYDROGEN_ISOTOPES.get(name, name)


def _options(function, given, defaults):
    """``defaults`` updated from the dict ``given``; an unknown keyword is a TypeError."""
    options = dict(defaults)
    for name, value in dict(given or {}).items():
        if name not in defaults:
            raise TypeError(f"{function}() got an unexpected keyword argument {name!r}")
        options[name] = value
    return options


def _elements(function, symbols):
    for atom, symbol in enumerate(symbols):
        if not isinstance(symbol, str) or not symbol:
            raise ValueError(
                f"{function}: atom {atom} has no element symbol; set Confpool.atom_symbols first"
            )
    return [element(symbol) for symbol in symbols]


def _ignored(function, names):
    if (isinstance(names, str) or not isinstance(names, collections.abc.Iterable)
            or not all(isinstance(name, str) and name for name in names)):
        raise TypeError(f"{function}: ignore_elements must be a list of element symbols, got {names!r}")
    return {element(name) for name in names}


def _cap(function, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"{function}: max_isomorphisms must be a positive int, got {value!r}")
    return int(value)


def _multiplier(function, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value) or value <= 0:
        raise ValueError(f"{function}: mult must be a positive finite number, got {value!r}")
    return float(value)


def _kept_atoms(function, elements, options):
    """The atoms whose elements are not ignored, ascending, and the checked cap."""
    ignored = _ignored(function, options["ignore_elements"])
    cap = _cap(function, options["max_isomorphisms"])
    kept = [atom for atom, name in enumerate(elements) if name not in ignored]
    if not kept:
        raise ValueError(f"{function}: no atom left (ignore_elements={sorted(ignored)})")
    return kept, cap


def _molecular_graph(elements, kept, edges, cap):
    """The graph of the kept atoms, with their element as "symbol" and the cap as an attribute."""
    graph = nx.Graph(max_isomorphisms=cap)
    for atom in kept:
        graph.add_node(atom, symbol=elements[atom])
    graph.add_edges_from((a, b) for a, b in edges if a in graph and b in graph)
    return graph


def _graph_edges(function, graph, natoms):
    if sorted(graph.nodes()) != list(range(natoms)):
        raise ValueError(f"{function}: the graph's nodes must be 0..{natoms - 1}")
    return list(graph.edges())


def _distance_edges(function, xyz, elements, atoms, mult):
    """Bonds among ``atoms``: closer than ``mult`` times the sum of the covalent radii."""
    radii = []
    for atom in atoms:
        if elements[atom] not in COVALENT_RADII:
            raise ValueError(f"{function}: unknown element {elements[atom]!r} (atom {atom})")
        radii.append(COVALENT_RADII[elements[atom]])
    radii = np.asarray(radii, dtype=float)
    xyz = xyz[atoms]
    distances = np.linalg.norm(xyz[:, None, :] - xyz[None, :, :], axis=-1)
    first, second = np.nonzero(np.triu(distances < mult * (radii[:, None] + radii[None, :]), k=1))
    return [(atoms[i], atoms[j]) for i, j in zip(first.tolist(), second.tolist())]


def generate_connectivity(pool, index, kwargs):
    """The graph of the pool's atoms: bonds of ``graph``, or from the distances in structure ``index``."""
    function = "generate_connectivity"
    options = _options(function, kwargs, CONNECTIVITY_DEFAULTS)
    # Checked even when graph= makes it unused: a bad value is a caller's mistake either way.
    mult = _multiplier(function, options["mult"])
    elements = _elements(function, list(pool.atom_symbols))
    kept, cap = _kept_atoms(function, elements, options)
    if options["graph"] is not None:
        edges = _graph_edges(function, options["graph"], len(elements))
    else:
        xyz = pool[index].xyz
        if len(elements) != len(xyz):
            raise ValueError(f"{function}: {len(elements)} element symbols for {len(xyz)} atoms")
        edges = _distance_edges(function, xyz, elements, kept, mult)
    return _molecular_graph(elements, kept, edges, cap)


def generate_connectivity_from_graph(pool, graph, options):
    """The connectivity graph of the pool's atoms with the bonds of ``graph`` (nodes 0..n-1).

    ``options`` may hold ``ignore_elements`` and ``max_isomorphisms`` as for generate_connectivity.
    """
    function = "generate_connectivity_from_graph"
    options = _options(function, options, GRAPH_OPTION_DEFAULTS)
    elements = _elements(function, list(pool.atom_symbols))
    kept, cap = _kept_atoms(function, elements, options)
    return _molecular_graph(elements, kept, _graph_edges(function, graph, len(elements)), cap)


def _coloured(function, graph, nodes):
    """``graph`` as an igraph graph on the positions of ``nodes``, and each position's colour."""
    position = {node: i for i, node in enumerate(nodes)}
    for node in nodes:
        symbol = graph.nodes[node].get("symbol")
        if not isinstance(symbol, str) or not symbol:
            raise ValueError(f"{function}: node {node!r} has no element symbol")
    edges = {tuple(sorted((position[a], position[b]))) for a, b in graph.edges()}
    # VF2 refuses loops: a looped atom gets a colour of its own instead.
    looped = {a for a, b in edges if a == b}
    colours = {}
    colour = [colours.setdefault((element(graph.nodes[node]["symbol"]), i in looped), len(colours))
              for i, node in enumerate(nodes)]
    return igraph.Graph(n=len(nodes), edges=sorted(e for e in edges if e[0] != e[1])), colour


def generate_isomorphisms(graph, max_isomorphisms=None):
    """Every symbol-preserving automorphism of ``graph``, identity first, the rest sorted.

    Automorphism ``p`` maps position ``i`` of ``list(graph.nodes())`` to node ``p[i]``. More than
    ``max_isomorphisms`` of them (default: the graph's attribute of that name, else 100000) is an
    error, found by counting before any is listed: a truncated list would give wrong RMSDs.
    """
    function = "generate_isomorphisms"
    if max_isomorphisms is None:
        max_isomorphisms = graph.graph.get("max_isomorphisms", DEFAULT_MAX_ISOMORPHISMS)
    cap = _cap(function, max_isomorphisms)
    nodes = list(graph.nodes())
    matched, colour = _coloured(function, graph, nodes)
    count = matched.count_automorphisms(color=colour)
    if count > cap:
        raise RuntimeError(
            f"{function}: the graph has more than {cap} automorphisms ({count};"
            f" max_isomorphisms={cap}); leave atoms out (ignore_elements=['H']) or raise the cap"
        )
    # Up to max_isomorphisms new lists, none in a cycle: the cyclic collector would only
    # rescan them again and again.
    collecting = gc.isenabled()
    gc.disable()
    try:
        found = matched.get_automorphisms_vf2(color=colour)
        if nodes != list(range(len(nodes))):  # positions to nodes
            found = [list(map(nodes.__getitem__, perm)) for perm in found]
        found.sort()
        found.remove(nodes)
        return [nodes] + found
    finally:
        if collecting:
            gc.enable()
