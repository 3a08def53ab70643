"""RMSD over graph automorphisms, the RMSD matrix and the duplicate filter."""
import math
import re
import sys

import numpy as np
import pytest

from molcheck import heavy_atom_automorphisms, heavy_atom_rmsd, kabsch_rmsd, read_sdf
from pluvo.pyutils.qatil import moltopology
from pluvo_base import Confpool

LARGEST = sys.float_info.max
NO_ISOMORPHISMS = "No isomorphisms were generated yet. Run generate_connectivity and generate_isomorphisms"


def fixture_pool(data_path, name, count=None):
    pool = Confpool()
    pool.include_from_file(str(data_path(name)))
    if count is not None:
        pool.filter(lambda m: m.idx < count)
    pool.generate_connectivity(0)
    pool.generate_isomorphisms()
    return pool


def automorphisms_of(pool):
    graph = pool.get_connectivity()
    return np.array(moltopology.generate_isomorphisms(graph)), np.array(list(graph.nodes()))


def brute_force(first, second, perms, nodes, mirror_match=True):
    """Kabsch RMSD for every automorphism at once: (rmsds, rotations, centred b per automorphism)."""
    a = first[nodes] - first[nodes].mean(axis=0)
    b = second[perms]
    b = b - b.mean(axis=1, keepdims=True)
    h = np.einsum("ir,kic->krc", a, b)
    u, _, vt = np.linalg.svd(h)
    if not mirror_match:
        flip = np.linalg.det(u) * np.linalg.det(vt) < 0
        u[flip, :, 2] *= -1
    m = u @ vt
    residual = np.einsum("ir,krc->kic", a, m) - b
    return np.sqrt((residual ** 2).sum(axis=(1, 2)) / len(nodes)), m, b


def chiral_pool():
    """Bromochlorofluoromethane and its mirror image."""
    atoms = np.array([[0.0, 0, 0], [0.63, 0.63, 0.63], [-0.8, -0.8, 0.8], [-0.95, 0.95, -0.95], [0.78, -0.78, -0.78]])
    pool = Confpool()
    pool.include_from_xyz(atoms, "R")
    pool.include_from_xyz(atoms * [-1, 1, 1], "S")
    pool.atom_symbols = ["C", "H", "F", "Cl", "Br"]
    pool.generate_connectivity(0, mult=1.5)
    assert pool.generate_isomorphisms() == 1
    return pool


@pytest.mark.parametrize(
    "name,count",
    [("butane.xyz", None), ("ethylbenzene.xyz", None), ("cyclohexane.xyz", 6)],
)
def test_matrix_and_pairs_against_brute_force(name, count, data_path):
    pool = fixture_pool(data_path, name, count)
    perms, nodes = automorphisms_of(pool)
    assert pool.get_num_isomorphisms() == len(perms)
    xyz = [m.xyz for m in pool]
    for mirror_match in (True, False):
        matrix = pool.get_rmsd_matrix(mirror_match=mirror_match)
        assert matrix.shape == (len(pool), len(pool))
        for i in range(len(pool)):
            for j in range(i + 1):
                expected = brute_force(xyz[i], xyz[j], perms, nodes, mirror_match)[0].min()
                assert matrix[i, j] == pytest.approx(expected, abs=1e-9)
                assert matrix[j, i] == matrix[i, j]
    # The transform of one pair: a's centred atoms times M fit b's best matched atoms.
    i, j = len(pool) - 1, 1
    rmsd, rotation, centroid = pool[i].rmsd(pool[j])
    rmsds, _, centred_b = brute_force(xyz[i], xyz[j], perms, nodes)
    best = rmsds.argmin()
    assert rmsd == pytest.approx(rmsds[best], abs=1e-9)
    assert rotation.shape == (3, 3) and centroid.shape == (3,)
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(3), atol=1e-12)
    np.testing.assert_allclose(centroid, xyz[j].mean(axis=0), atol=1e-12)
    a = xyz[i][nodes] - xyz[i][nodes].mean(axis=0)
    fit = np.sqrt(((a @ rotation - centred_b[best]) ** 2).sum() / len(nodes))
    assert fit == pytest.approx(rmsd, abs=1e-9)


def test_self_renumbered_and_moved(data_path):
    pool = fixture_pool(data_path, "butane.xyz", 3)
    perms, _ = automorphisms_of(pool)
    xyz = pool[2].xyz
    rotation = np.linalg.qr(np.random.default_rng(1).normal(size=(3, 3)))[0]
    rotation *= np.linalg.det(rotation)
    pool.include_from_xyz(xyz[perms[len(perms) // 2]], "renumbered")
    pool.include_from_xyz(xyz @ rotation + [5.0, -3.0, 1.0], "moved")
    assert pool[2].rmsd(pool[2])[0] < 1e-6
    assert pool[2].rmsd(pool[3])[0] < 1e-6
    assert pool[2].rmsd(pool[4])[0] < 1e-6
    assert pool[4].rmsd(pool[2])[0] < 1e-6


@pytest.mark.parametrize(
    "mirror_match,identical",
    [(True, True), (1, True), (False, False), (0, False), (None, False)],
    ids=["True", "one", "False", "zero", "None"],
)
def test_mirror_images(mirror_match, identical):
    pool = chiral_pool()
    rmsd, rotation, _ = pool[0].rmsd(pool[1], mirror_match=mirror_match)
    assert (rmsd < 1e-9) == identical
    assert (np.linalg.det(rotation) > 0) == (not identical)
    if not identical:
        assert rmsd > 0.3
    matrix = pool.get_rmsd_matrix(mirror_match=mirror_match)
    assert (matrix[1, 0] < 1e-9) == identical


UNKNOWN_KEYWORDS = [
    ("filter", lambda p: p.rmsd_filter(0.1, mirror_mach=False), "rmsd_filter", "mirror_mach"),
    ("filter_copy", lambda p: p.rmsd_filter(0.1, inplace=False, mirror_mach=False), "rmsd_filter", "mirror_mach"),
    ("matrix", lambda p: p.get_rmsd_matrix(mirror_mach=False), "get_rmsd_matrix", "mirror_mach"),
    ("matrix_stats", lambda p: p.get_rmsd_matrix(print_stat=True), "get_rmsd_matrix", "print_stat"),
    ("pair", lambda p: p[1].rmsd(p[0], mirror_mach=False), "rmsd", "mirror_mach"),
]


@pytest.mark.parametrize("call,function,keyword", [k[1:] for k in UNKNOWN_KEYWORDS],
                         ids=[k[0] for k in UNKNOWN_KEYWORDS])
def test_unknown_keyword_is_refused(call, function, keyword):
    """Ignored, a misspelt mirror_match would let the mirror images match and delete one."""
    pool = chiral_pool()
    message = f"{function}() got an unexpected keyword argument '{keyword}'"
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call(pool)
    assert [m.descr for m in pool] == ["R", "S"]


def test_rmsd_errors(data_path):
    pool = Confpool()
    pool.include_from_file(str(data_path("butane.xyz")))
    with pytest.raises(RuntimeError, match="^" + NO_ISOMORPHISMS + "$"):
        pool[0].rmsd(pool[1])
    with pytest.raises(RuntimeError, match="^" + NO_ISOMORPHISMS + "$"):
        pool.get_rmsd_matrix()
    assert Confpool().get_rmsd_matrix().shape == (0, 0)
    other = fixture_pool(data_path, "butane.xyz", 2)
    with pytest.raises(RuntimeError, match="^Structures appear to be from different Confpool objects$"):
        other[0].rmsd(pool[0])
    with pytest.raises(TypeError):
        other[0].rmsd(other)
    with pytest.raises(RuntimeError):
        other[0].rmsd(other[1], mirror_match="yes")
    stale = other[1]
    del other[1]
    with pytest.raises(IndexError, match="^Index 1 is invalid. Size of the pool is 1$"):
        other[0].rmsd(stale)


def test_matrix_progress_and_statistics(data_path, capsys):
    pool = fixture_pool(data_path, "butane.xyz", 1)
    pool.get_rmsd_matrix(print_status=True, print_stats=1)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Progress  0.00%, step = 0/1"
    assert out[1] == "RMSD matrix statistics:"
    assert re.fullmatch(r"Time elapsed = \S+ ms", out[2]) and re.fullmatch(r"Per RMSD calc = \S+ ms", out[3])
    pool = fixture_pool(data_path, "butane.xyz", 4)
    pool.get_rmsd_matrix(print_status=True)
    assert capsys.readouterr().out.splitlines() == [
        "Progress  0.00%, step = 0/4", "Progress  0.00%, step = 1/4",
        "Progress 16.67%, step = 2/4", "Progress 50.00%, step = 3/4"]


class NodesFail:
    def nodes(self):
        raise KeyError("nodes")


@pytest.mark.parametrize(
    "result,graph,error",
    [([[0, 1]], NodesFail(), KeyError), ("01", None, RuntimeError), ([[0, "x"]], None, RuntimeError)],
    ids=["nodes_raise", "text_result", "bad_item"],
)
def test_isomorphisms_commit_together(result, graph, error, data_path, monkeypatch):
    pool = fixture_pool(data_path, "butane.xyz", 2)
    before = pool[0].rmsd(pool[1])[0]
    if graph is not None:
        monkeypatch.setattr(moltopology, "generate_connectivity", lambda p, index, kwargs: graph)
        pool.generate_connectivity(0)
    monkeypatch.setattr(moltopology, "generate_isomorphisms", lambda g: result)
    with pytest.raises(error):
        pool.generate_isomorphisms()
    assert pool.get_num_isomorphisms() == 288
    if graph is None:
        assert pool[0].rmsd(pool[1])[0] == before


def test_connectivity_keywords_and_views(data_path):
    pool = fixture_pool(data_path, "butane.xyz", 2)
    graph = pool.get_connectivity()
    assert pool[1].get_connectivity() is graph and graph.number_of_edges() == 13
    pool.generate_connectivity(1, mult=0.5)
    assert pool.get_connectivity().number_of_edges() == 0
    assert pool.get_num_isomorphisms() == 288  # until generate_isomorphisms runs again
    with pytest.raises(TypeError, match="unexpected keyword argument 'factor'"):
        pool.generate_connectivity(0, factor=2)
    with pytest.raises(TypeError):
        pool.generate_connectivity(0.0)


# ---------------------------------------------------------------- rmsd_filter


def distinct_pool(data_path, name, cutoff):
    """Fixture conformers at least `cutoff` apart, with energies from the descriptions."""
    pool = fixture_pool(data_path, name)
    pool.rmsd_filter(cutoff)
    pool["E"] = lambda m: float(m.descr)
    return pool


def planted_pool(data_path, name="butane.xyz"):
    """Distinct conformers followed by duplicates: jittered, moved and renumbered copies."""
    pool = distinct_pool(data_path, name, 0.3)
    unique = len(pool)
    perms, _ = automorphisms_of(pool)
    rng = np.random.default_rng(7)
    sources = [i % unique for i in range(3 * unique)]
    rng.shuffle(sources)
    for k, i in enumerate(sources):
        xyz, energy = pool[i].xyz, pool[i]["E"]
        kind = k % 3
        if kind == 0:
            xyz = xyz + rng.normal(scale=0.004, size=xyz.shape)
        elif kind == 1:
            rotation = np.linalg.qr(rng.normal(size=(3, 3)))[0]
            xyz = xyz @ (rotation * np.linalg.det(rotation)) + rng.normal(size=3)
        else:
            xyz = xyz[perms[rng.integers(1, len(perms))]]
        pool.include_from_xyz(xyz, f"copy of {i}")
        pool[len(pool) - 1]["E"] = energy + 0.01
    return pool, unique


def test_planted_duplicates_are_removed(data_path):
    pool, unique = planted_pool(data_path)
    descriptions = [m.descr for m in pool][:unique]
    stats = pool.rmsd_filter(0.1)
    assert list(stats) == ["DelCount", "MinRMSD_pairA", "MinRMSD_pairB", "MinRMSD", "TimeElapsed",
                           "NRMSDCalcs", "NSkipped"]
    assert stats["DelCount"] == 3 * unique and stats["NSkipped"] == 0
    assert [m.descr for m in pool] == descriptions
    matrix = pool.get_rmsd_matrix()
    lower = np.tril(matrix, -1)
    a, b = np.unravel_index(np.where(lower > 0, lower, np.inf).argmin(), matrix.shape)
    assert (stats["MinRMSD_pairA"], stats["MinRMSD_pairB"]) == (a, b)
    assert stats["MinRMSD"] == matrix[a, b] and stats["TimeElapsed"] >= 0


def test_energy_window(data_path):
    pool, unique = planted_pool(data_path)
    pool[unique]["E"] = 1000.0  # a duplicate outside every window
    kept = pool[unique].descr
    stats = pool.rmsd_filter(0.1, energy_threshold=0.5, energy_key="E")
    assert stats["DelCount"] == 3 * unique - 1 and stats["NSkipped"] > 0
    assert [m.descr for m in pool][unique] == kept


def test_matrix_option_gives_the_same_result(data_path):
    pool, _ = planted_pool(data_path)
    copy = Confpool(pool)
    computed = pool.rmsd_filter(0.1)
    given = copy.rmsd_filter(0.1, rmsd_matrix=copy.get_rmsd_matrix().tolist())
    for key in ("DelCount", "MinRMSD_pairA", "MinRMSD_pairB", "MinRMSD"):
        assert computed[key] == given[key]
    assert [m.descr for m in pool] == [m.descr for m in copy]


def test_not_in_place(data_path):
    pool, unique = planted_pool(data_path)
    size = len(pool)
    stats = pool.rmsd_filter(0.1, inplace=False)
    filtered = stats["Object"]
    assert list(stats)[-1] == "Object" and len(pool) == size
    assert len(filtered) == size - stats["DelCount"] == unique
    del filtered[0]
    assert len(pool) == size and filtered[0].idx == 0


def identical_pool(count, natoms=3):
    pool = Confpool()
    for k in range(count):
        pool.include_from_xyz(np.array([[0.0, 0, 0], [1.5, 0, 0], [0, 1.0 + k * k, 0]])[:natoms], f"s{k}")
    pool.atom_symbols = ["C", "O", "N"][:natoms]
    pool.generate_connectivity(0, mult=3.0)
    pool.generate_isomorphisms()
    return pool


def stats_of(pool, cutoff=0.3, **kwargs):
    stats = pool.rmsd_filter(cutoff, **kwargs)
    return {k: stats[k] for k in ("DelCount", "MinRMSD_pairA", "MinRMSD_pairB", "MinRMSD", "NRMSDCalcs", "NSkipped")}


def nothing(calcs=0, skipped=0, deleted=0):
    return {"DelCount": deleted, "MinRMSD_pairA": -1, "MinRMSD_pairB": -1, "MinRMSD": LARGEST,
            "NRMSDCalcs": calcs, "NSkipped": skipped}


def test_filter_statistics_edge_cases():
    assert stats_of(identical_pool(1)) == nothing()
    empty = identical_pool(1)
    del empty[0]
    assert stats_of(empty) == nothing()
    same = identical_pool(1)
    same.include_from_xyz(same[0].xyz, "again")
    assert stats_of(same) == nothing(calcs=1, deleted=1)
    three = identical_pool(3)
    matrix = three.get_rmsd_matrix()
    assert matrix[1, 0] > 0.3 and matrix[2, 1] > matrix[1, 0] and matrix[2, 0] > matrix[1, 0]
    assert stats_of(three) == {"DelCount": 0, "MinRMSD_pairA": 1, "MinRMSD_pairB": 0, "MinRMSD": matrix[1, 0],
                               "NRMSDCalcs": 3, "NSkipped": 0}
    # Valid input that records no pair is no error.
    window = identical_pool(3)
    window["E"] = lambda m: 10.0 * m.idx
    assert stats_of(window, energy_threshold=1.0, energy_key="E") == nothing(skipped=3)
    assert stats_of(identical_pool(3), rmsd_matrix=np.full((3, 3), np.nan)) == nothing(calcs=3)
    assert stats_of(identical_pool(2), cutoff=math.inf) == nothing(calcs=1, deleted=1)


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda p: p.rmsd_filter(1), TypeError, None),
        (lambda p: p.rmsd_filter(0.5, energy_threshold=1.0), KeyError, None),
        (lambda p: p.rmsd_filter(0.5, energy_threshold=1.0, energy_key="F"), IndexError, None),
        (lambda p: p.rmsd_filter(0.5, rmsd_matrix=np.zeros((3, 2))), RuntimeError,
         "Mismatch between dimensions of RMSD matrix 3x2 and Nstructures=3"),
        (lambda p: p.rmsd_filter(0.5, rmsd_matrix=np.zeros(9)), IndexError, None),
        (lambda p: p.rmsd_filter(0.5, mirror_match="no"), RuntimeError, None),
        (lambda p: Confpool(p).rmsd_filter(0.5), None, None),
        (lambda p: p.rmsd_filter(math.nan), RuntimeError, "RMSD cutoff must be 0 or greater. nan given."),
        (lambda p: p.rmsd_filter(-0.5), RuntimeError, "RMSD cutoff must be 0 or greater. -0.5 given."),
        (lambda p: p.rmsd_filter(-math.inf), RuntimeError, "RMSD cutoff must be 0 or greater. -inf given."),
        (lambda p: p.rmsd_filter(-0.5, inplace=False), RuntimeError, "RMSD cutoff must be 0 or greater. -0.5 given."),
    ],
    ids=["int_cutoff", "window_without_key", "missing_energy_column", "matrix_shape", "matrix_1d",
         "mirror_text", "copy_keeps_automorphisms", "nan_cutoff", "negative_cutoff", "minus_infinity_cutoff",
         "negative_cutoff_copy"],
)
def test_filter_errors_change_nothing(call, error, message):
    pool = identical_pool(3)
    pool["E"] = lambda m: 1.0
    if error is None:
        call(pool)
        return
    with pytest.raises(error, match=None if message is None else "^" + re.escape(message) + "$"):
        call(pool)
    assert len(pool) == 3 and list(pool.as_table()) == ["E"]


class Shrinking:
    """A keyword value whose truth test deletes structures of the pool."""

    def __init__(self, pool, keep):
        self.pool, self.keep = pool, keep

    def __bool__(self):
        while len(self.pool) > self.keep:
            del self.pool[0]
        return False


@pytest.mark.parametrize(
    "call,keep,check",
    [
        (lambda p, v: p.get_rmsd_matrix(mirror_match=v), 1, lambda r: r.shape == (1, 1)),
        (lambda p, v: p.get_rmsd_matrix(print_stats=v), 0, lambda r: r.shape == (0, 0)),
        (lambda p, v: p[2].rmsd(p[3], mirror_match=v), 2, IndexError),
        (lambda p, v: p[0].rmsd(p[1], mirror_match=v), 2, lambda r: r[0] > 0.0),
        (lambda p, v: p.rmsd_filter(0.3, mirror_match=v), 1, lambda r: r["NRMSDCalcs"] == 0),
    ],
    ids=["matrix_mirror", "matrix_stats_to_empty", "view_beyond_new_size", "views_still_valid", "filter"],
)
def test_keyword_conversion_that_shrinks_the_pool(call, keep, check):
    # The pool is measured after its keyword arguments are converted, never before.
    pool = identical_pool(4)
    value = Shrinking(pool, keep)
    if check is IndexError:
        with pytest.raises(IndexError, match="^Index 2 is invalid. Size of the pool is 2$"):
            call(pool, value)
    else:
        assert check(call(pool, value))
    assert len(pool) == keep


def test_filter_needs_automorphisms():
    pool = Confpool()
    pool.include_from_xyz(np.zeros((2, 3)), "a")
    with pytest.raises(RuntimeError, match="^" + NO_ISOMORPHISMS + "$"):
        pool.rmsd_filter(0.5, rmsd_matrix=np.zeros((1, 1)))


def test_filter_progress_lines(capsys):
    pool = identical_pool(1)
    capsys.readouterr()
    pool.rmsd_filter(0.5, print_status=True)
    assert capsys.readouterr().out == "Progress  0.00%, step = 0/1\n"
    pool = identical_pool(3)
    pool.include_from_xyz(pool[0].xyz, "dup")
    capsys.readouterr()
    pool.rmsd_filter(0.5, print_status=True)
    assert capsys.readouterr().out.splitlines() == [
        "Progress  0.00%, step = 0/4", "Progress  0.00%, step = 1/4",
        "Progress 16.67%, step = 2/4", "Progress 50.00%, step = 3/4"]


def test_heavy_atom_rmsd_over_a_node_subset(data_path):
    """Hydrogens left out, atoms in shuffled order: the pool's RMSDs and duplicate filter agree
    with an independent Kabsch over the heavy atoms' automorphisms."""
    symbols, _, bonds = read_sdf(data_path("cyclododecane.sdf"))
    source = Confpool()
    source.include_from_file(str(data_path("cyclododecane.xyz")))
    rng = np.random.default_rng(11)
    order = rng.permutation(len(symbols))  # new atom k is old atom order[k]
    new_of = {int(old): new for new, old in enumerate(order)}
    symbols = [symbols[old] for old in order]
    bonds = [(new_of[a], new_of[b]) for a, b, _ in bonds]
    xyz = [m.xyz[order] for m in list(source)[:8]]
    # A copy of structure 3 renumbered by a ring automorphism, its hydrogens moved far.
    heavy, perms = heavy_atom_automorphisms(symbols, bonds)
    copy = xyz[3].copy()
    copy[heavy] = xyz[3][perms[5]]
    hydrogens = [k for k in range(len(symbols)) if k not in heavy]
    copy[hydrogens] += rng.normal(scale=0.6, size=(len(hydrogens), 3))
    xyz.append(copy)
    pool = Confpool()
    for k, x in enumerate(xyz):
        pool.include_from_xyz(x, f"structure {k}")
    pool.atom_symbols = symbols
    pool.generate_connectivity(0, ignore_elements=["H"])
    assert list(pool.get_connectivity().nodes()) == heavy
    assert pool.generate_isomorphisms() == len(perms) == 24
    for mirror_match in (True, False):
        matrix = pool.get_rmsd_matrix(mirror_match=mirror_match)
        expected = [[heavy_atom_rmsd(a, b, heavy, perms, proper=not mirror_match) for b in xyz]
                    for a in xyz]
        np.testing.assert_allclose(matrix, expected, atol=1e-9)
    assert matrix[8, 3] < 1e-9 < 0.5 < kabsch_rmsd(xyz[8], xyz[3])
    cutoff = float(np.median(matrix[np.tril_indices(len(xyz), -1)]))
    kept = []
    for i in range(len(xyz)):
        if all(expected[i][j] >= cutoff for j in kept):
            kept.append(i)
    pool.rmsd_filter(cutoff, mirror_match=False)
    assert [m.descr for m in pool] == [f"structure {k}" for k in kept]
