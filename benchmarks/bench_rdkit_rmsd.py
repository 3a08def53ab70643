"""RDKit's and spyrmsd's side of the symmetry-aware RMSD comparison (benchmark environment).

For one molecule (bonds from an SDF file, conformers from a multi-structure XYZ file in the same
atom order) it evaluates the pairs (i, j), i < j, in row order, until a CPU budget per tool is
spent. Both tools see every bond alike (element symbols and connectivity only), proper rotations
only, and get their atom matchings once per molecule, outside the timed loop, as the module does:
- RDKit: GetBestRMS with the matches of GetSubstructMatches on a single-bond copy;
- spyrmsd: its isomorphism core with the graph matching computed once.
Prints one JSON record per tool, with the RMSD of every pair evaluated. Driven by run_all.py:
    .venv-bench/bin/python benchmarks/bench_rdkit_rmsd.py SDF XYZ [--seconds S]
"""
import argparse
import itertools
import json
import time

import numpy as np
import spyrmsd
from rdkit import Chem, rdBase
from rdkit.Chem import rdMolAlign
from rdkit.Geometry import Point3D
from spyrmsd import graph as spy_graph
from spyrmsd import rmsd as spy_rmsd

MAX_MATCHES = 10**7


def read_xyz(path):
    lines = open(path).read().splitlines()
    structures, start = [], 0
    while start < len(lines) and lines[start].strip():
        n = int(lines[start])
        rows = [line.split()[1:4] for line in lines[start + 2:start + 2 + n]]
        structures.append(np.array(rows, dtype=float))
        start += n + 2
    return structures


def with_conformers(mol, structures):
    mol = Chem.Mol(mol)
    mol.RemoveAllConformers()
    for xyz in structures:
        conformer = Chem.Conformer(mol.GetNumAtoms())
        for atom, (x, y, z) in enumerate(xyz):
            conformer.SetAtomPosition(atom, Point3D(x, y, z))
        mol.AddConformer(conformer, assignId=True)
    return mol


def single_bond_skeleton(mol):
    """The molecule with every bond single and nothing aromatic: matching sees elements only."""
    skeleton = Chem.RWMol(mol)
    for bond in skeleton.GetBonds():
        bond.SetBondType(Chem.BondType.SINGLE)
        bond.SetIsAromatic(False)
    for atom in skeleton.GetAtoms():
        atom.SetIsAromatic(False)
        atom.SetFormalCharge(0)
        atom.SetNoImplicit(True)
    skeleton.UpdatePropertyCache(strict=False)
    return skeleton.GetMol()


def timed_pairs(pairs, seconds, evaluate):
    values, cpu = [], 0.0
    for i, j in pairs:
        start = time.process_time()
        value = evaluate(i, j)
        cpu += time.process_time() - start
        values.append([i, j, float(value)])
        if cpu >= seconds:
            break
    return values, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sdf")
    parser.add_argument("xyz")
    parser.add_argument("--seconds", type=float, default=3.0, help="CPU seconds per tool")
    args = parser.parse_args()

    mol = Chem.MolFromMolFile(args.sdf, removeHs=False, sanitize=False)
    structures = read_xyz(args.xyz)
    pairs = list(itertools.combinations(range(len(structures)), 2))

    skeleton = single_bond_skeleton(mol)
    matches = skeleton.GetSubstructMatches(
        skeleton, uniquify=False, useChirality=False, maxMatches=MAX_MATCHES
    )
    atom_maps = [list(zip(match, range(len(match)))) for match in matches]
    reference = with_conformers(skeleton, structures)
    probe = Chem.Mol(reference)
    values, cpu = timed_pairs(
        pairs,
        args.seconds,
        lambda i, j: rdMolAlign.GetBestRMS(probe, reference, j, i, map=atom_maps),
    )
    print(json.dumps({"tool": f"RDKit {rdBase.rdkitVersion} GetBestRMS", "automorphisms": len(matches),
                      "pairs": len(values), "cpu_s": cpu, "values": values}), flush=True)

    adjacency = Chem.GetAdjacencyMatrix(skeleton)
    elements = np.array([atom.GetAtomicNum() for atom in skeleton.GetAtoms()])
    g = spy_graph.graph_from_adjacency_matrix(adjacency, elements)
    isomorphisms = spy_graph.match_graphs(g, g)

    def spy(i, j):
        value, _, _ = spy_rmsd._rmsd_isomorphic_core(
            structures[i], structures[j], elements, elements, adjacency, adjacency,
            center=True, minimize=True, isomorphisms=isomorphisms,
        )
        return value

    values, cpu = timed_pairs(pairs, args.seconds, spy)
    print(json.dumps({"tool": f"spyrmsd {spyrmsd.__version__} ({spyrmsd.get_backend()})",
                      "automorphisms": len(isomorphisms), "pairs": len(values), "cpu_s": cpu,
                      "values": values}), flush=True)


if __name__ == "__main__":
    main()
