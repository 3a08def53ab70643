"""The module's overlap rule, restated in numpy for conformers that other tools make.

Two atoms overlap when the sum of their scaled van der Waals radii exceeds their distance;
only pairs more than two bonds apart are tested. The radii and the scale (0.5 at load) are the
module's own table, handed over as a dict so that this file needs numpy only and runs in the
benchmark environment as well as in the module's.
"""
import numpy as np

SCALE = 0.5


def far_pairs(natoms, bonds):
    """Upper-triangle mask of the atom pairs more than two bonds apart."""
    adjacency = np.zeros((natoms, natoms), dtype=bool)
    for a, b in bonds:
        adjacency[a, b] = adjacency[b, a] = True
    near = adjacency | (adjacency.astype(int) @ adjacency.astype(int) > 0)
    np.fill_diagonal(near, True)
    return np.triu(~near, k=1)


class ClashRule:
    """Overlap test of one molecule: symbols, bonds (0-based pairs) and the radius table."""

    def __init__(self, symbols, bonds, radii, scale=SCALE):
        scaled = np.array([radii[symbol] * scale for symbol in symbols])
        self.pairs = np.nonzero(far_pairs(len(symbols), bonds))
        self.limits = scaled[self.pairs[0]] + scaled[self.pairs[1]]

    def clash_free(self, xyz):
        xyz = np.asarray(xyz, dtype=float)
        distances = np.linalg.norm(xyz[self.pairs[0]] - xyz[self.pairs[1]], axis=1)
        return bool(np.all(self.limits <= distances))
