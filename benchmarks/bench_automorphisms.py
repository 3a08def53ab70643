"""Listing the automorphisms of a molecular graph: networkx's pure-Python VF2 matcher (the
topology module's former matcher) against the module's igraph listing, in the same run, on
cyclododecane with every hydrogen (98,304 automorphisms; 24 without hydrogens).

Run after `make build`:  .venv/bin/python benchmarks/bench_automorphisms.py
The last line is the table row (JSON) that run_all.py adds to the summary.
"""
import json
import pathlib

from networkx.algorithms import isomorphism

from pluvo.pyutils.qatil import moltopology
from pluvo_base import Confpool
from timing import timed

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"
TARGET = 50.0  # times faster than networkx


def networkx_listing(graph):
    """The former listing: every symbol-preserving match, identity first, the rest sorted."""
    nodes = list(graph.nodes())
    matcher = isomorphism.GraphMatcher(graph, graph, node_match=lambda a, b: a["symbol"] == b["symbol"])
    found = sorted([mapping[node] for node in nodes] for mapping in matcher.isomorphisms_iter())
    found.remove(nodes)
    return [nodes] + found


def main():
    pool = Confpool()
    pool.include_from_file(str(DATA / "cyclododecane.xyz"))
    graph = moltopology.generate_connectivity(pool, 0, {})
    new_seconds, new = timed(lambda: moltopology.generate_isomorphisms(graph))
    for _ in range(2):
        new_seconds = min(new_seconds, timed(lambda: moltopology.generate_isomorphisms(graph))[0])
    old_seconds, old = timed(lambda: networkx_listing(graph))
    if new != old:
        raise RuntimeError("the two listings differ")
    ratio = old_seconds / new_seconds
    case = f"cyclododecane, all {graph.number_of_nodes()} atoms, {len(new):,} automorphisms"
    print(f"{case}: igraph {new_seconds:.3f} s (best of 3), networkx {old_seconds:.2f} s,"
          f" {ratio:.0f}x; same list in the same order")
    print(json.dumps({
        "benchmark": "automorphism listing", "case": case,
        "figure": f"{new_seconds:.3f} s (igraph VF2, best of 3)",
        "compared": f"networkx GraphMatcher {old_seconds:.2f} s (same list, same order)",
        "ratio": f"{ratio:,.0f}x", "target": f">= {TARGET:.0f}x {'met' if ratio >= TARGET else 'NOT met'}"}))


if __name__ == "__main__":
    main()
