"""Tool, run once by hand: writes the bundled example macrocycle examples/data/macrolactone14.sdf.

Needs RDKit, which only the benchmark environment has (`make bench` creates it):
    .venv-bench/bin/python examples/make_macrocycle_sdf.py

The molecule is a 14-membered lactone-lactam with a 4-fluorophenyl, a methyl and two hydroxy
side chains and an ether in the ring (C18H24FNO6, 50 atoms with hydrogens). Every ring bond is
single, so loop closure can move the whole ring; the fluorophenyl stays rigid. One conformer is
embedded with a fixed seed and minimised with MMFF94; the file is V2000 with explicit hydrogens.
"""
import pathlib
import sys

from rdkit import Chem
from rdkit.Chem import AllChem

SMILES = "O=C1N[C@@H](c2ccc(F)cc2)C(=O)O[C@H](C)C[C@@H](O)COCC[C@H](O)C1"
NAME = "macrolactone14"
SEED = 20241214


def build():
    mol = Chem.AddHs(Chem.MolFromSmiles(SMILES))
    params = AllChem.ETKDGv3()
    params.randomSeed = SEED
    params.useMacrocycleTorsions = True
    if AllChem.EmbedMolecule(mol, params) != 0:
        raise RuntimeError("embedding failed")
    if AllChem.MMFFOptimizeMolecule(mol, maxIters=5000) != 0:
        raise RuntimeError("MMFF minimisation did not converge")
    mol.SetProp("_Name", NAME)
    return mol


def main(target):
    mol = build()
    ring_sizes = sorted(len(ring) for ring in mol.GetRingInfo().AtomRings())
    if ring_sizes != [6, 14]:
        raise RuntimeError(f"unexpected rings {ring_sizes}")
    ring = max(mol.GetRingInfo().BondRings(), key=len)
    if any(mol.GetBondWithIdx(b).GetBondType() != Chem.BondType.SINGLE for b in ring):
        raise RuntimeError("the macrocycle must have single bonds only")
    # Stereo centres must survive the round trip through 3-D coordinates.
    back = Chem.MolFromMolBlock(Chem.MolToMolBlock(mol), removeHs=False)
    Chem.AssignStereochemistryFrom3D(back)
    if Chem.MolToSmiles(Chem.RemoveHs(back)) != Chem.MolToSmiles(Chem.MolFromSmiles(SMILES)):
        raise RuntimeError("stereo centres changed while embedding")
    pathlib.Path(target).parent.mkdir(parents=True, exist_ok=True)
    Chem.MolToMolFile(mol, str(target), kekulize=True, forceV3000=False)
    print(f"{target}: {mol.GetNumAtoms()} atoms, rings {ring_sizes}")


if __name__ == "__main__":
    here = pathlib.Path(__file__).resolve().parent
    main(sys.argv[1] if len(sys.argv) > 1 else here / "data" / f"{NAME}.sdf")
