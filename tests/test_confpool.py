"""Conformer pool container, views, and multi-structure XYZ files."""
import gc
import math
import pathlib
import re

import numpy as np
import pytest

import pluvo_base
from pluvo_base import Confpool

FIXTURES = sorted(p.name for p in (pathlib.Path(__file__).parent / "data").glob("*.xyz"))

CONFPOOL_NAMES = [
    "__init__", "__getitem__", "__setitem__", "__getattr__", "__setattr__", "__delitem__",
    "__len__", "__iter__", "__next__", "include_from_file", "include_from_xyz",
    "include_subset", "float_from_descr", "filter", "count", "upper_cutoff", "lower_cutoff",
    "sort", "generate_connectivity", "generate_isomorphisms", "get_num_isomorphisms",
    "rmsd_filter", "get_rmsd_matrix", "get_connectivity", "save", "as_table",
]
MOLPROXY_NAMES = [
    "__getitem__", "__setitem__", "__getattr__", "__setattr__", "l", "v", "z", "rmsd",
    "get_connectivity",
]


def registered(cls, names):
    return [n for n in vars(cls) if n in names]


def test_registration_order():
    assert registered(Confpool, CONFPOOL_NAMES) == CONFPOOL_NAMES
    assert registered(pluvo_base.MolProxy, MOLPROXY_NAMES) == MOLPROXY_NAMES


def parse_xyz(path):
    """Independent reader: (symbols, descriptions, coordinates) of a well-formed file."""
    lines = pathlib.Path(path).read_text().splitlines()
    symbols, descriptions, structures = None, [], []
    start = 0
    while start < len(lines):
        n = int(lines[start])
        descriptions.append(lines[start + 1])
        rows = [line.split() for line in lines[start + 2:start + 2 + n]]
        symbols = [row[0] for row in rows]
        structures.append(np.array([[float(x) for x in row[1:]] for row in rows]))
        start += n + 2
    return symbols, descriptions, np.array(structures)


def pool_arrays(pool):
    return np.array([m.xyz for m in pool]), [m.descr for m in pool]


def small_pool(n=3, atoms=2):
    """A pool of n structures with symbols, descriptions "s0".., and key column "E" = 10*i."""
    pool = Confpool()
    for i in range(n):
        pool.include_from_xyz(np.arange(atoms * 3, dtype=float).reshape(atoms, 3) + i, f"s{i}")
    pool.atom_symbols = ["C", "H", "O", "N"][:atoms]
    pool["E"] = lambda m: 10.0 * m.idx
    return pool


def write(tmp_path, text, name="in.xyz"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


# ---------------------------------------------------------------- XYZ round trip


@pytest.mark.parametrize("name", FIXTURES)
def test_fixture_round_trip(name, data_path, tmp_path):
    symbols, descriptions, xyz = parse_xyz(data_path(name))
    pool = Confpool()
    assert pool.include_from_file(str(data_path(name))) == len(descriptions)
    assert pool.atom_symbols == symbols
    got_xyz, got_descr = pool_arrays(pool)
    assert got_descr == descriptions
    np.testing.assert_array_equal(got_xyz, xyz)

    saved = tmp_path / "saved.xyz"
    pool.save(str(saved))
    back = Confpool()
    back.include_from_file(str(saved))
    assert back.atom_symbols == symbols
    back_xyz, back_descr = pool_arrays(back)
    assert back_descr == descriptions
    np.testing.assert_allclose(back_xyz, xyz, rtol=0, atol=5.000001e-9)
    # Reading again appends.
    assert back.include_from_file(str(saved)) == len(descriptions)
    assert len(back) == 2 * len(descriptions)


def test_save_format(tmp_path):
    pool = Confpool()
    pool.include_from_xyz(np.array([[1.0, -2.5, 1234.123456789], [0.0, 0.0, 0.0]]), "first line")
    pool.atom_symbols = ["C", "Cl"]
    pool.save(str(tmp_path / "out.xyz"))
    assert (tmp_path / "out.xyz").read_text() == (
        "2\nfirst line\n"
        " C    1.00000000   -2.50000000  1234.12345679\n"
        "Cl    0.00000000    0.00000000    0.00000000\n"
    )


def test_empty_pool(tmp_path):
    pool = Confpool()
    assert (len(pool), pool.size, pool.atom_symbols, pool.as_table()) == (0, 0, [], {})
    assert pool.get_connectivity() is None and pool.get_num_isomorphisms() == 0
    assert list(pool) == []
    pool.save(str(tmp_path / "empty.xyz"))
    assert (tmp_path / "empty.xyz").read_bytes() == b"\n"
    assert pool.include_from_file(str(tmp_path / "empty.xyz")) == 0 and len(pool) == 0


def test_reading_tolerates_line_ends_signs_and_spaces(tmp_path):
    path = write(tmp_path, "+2\r\n  energy 1 \r\n C   1.0  2   3e0 \r\nH -1 nan INF\r\n")
    pool = Confpool()
    assert pool.include_from_file(path) == 1
    assert pool.atom_symbols == ["C", "H"] and pool[0].descr == "  energy 1 "
    xyz = pool[0].xyz
    assert xyz[0].tolist() == [1.0, 2.0, 3.0] and xyz[1][0] == -1.0
    assert math.isnan(xyz[1][1]) and xyz[1][2] == math.inf


# ---------------------------------------------------------------- malformed XYZ

LEXICAL = "bad lexical cast: source type value could not be interpreted as target"
MALFORMED = [
    ("empty_count", "\nd\nC 0 0 0\n", LEXICAL),
    ("decimal_count", "1.0\nd\nC 0 0 0\n", LEXICAL),
    ("word_count", "one\nd\nC 0 0 0\n", LEXICAL),
    ("overflowing_count", "99999999999\nd\nC 0 0 0\n", LEXICAL),
    ("negative_count", "-1\nd\n", "Negative number of atoms (-1) on line 1. Check {path}"),
    ("count_beyond_file", "2000000000\nd\nC 0 0 0\n",
     "Unexpected number of atoms (expected 2000000000, nlines=3). Check {path}"),
    ("no_description", "1\n", "Unexpected number of atoms (expected 1, nlines=1). Check {path}"),
    ("short_block", "2\nd\nC 0 0 0\n", "Unexpected number of atoms (expected 2, nlines=3). Check {path}"),
    ("tab_separated", "1\nd\nC\t0\t0\t0\n", "Unexpected number of parts in line. Check {path}"),
    ("five_fields", "1\nd\nC 0 0 0 0\n", "Unexpected number of parts in line. Check {path}"),
    ("bad_number", "1\nd\nC 0 x 0\n", LEXICAL),
    ("trailing_garbage", "1\nd\nC 0 0 0.5.1\n", LEXICAL),
    ("blank_first_line", "\n1\nd\nC 0 0 0\n", LEXICAL),
    ("blank_last_atom_line", "2\nd\nC 0 0 0\n\n\n", "Unexpected number of parts in line. Check {path}"),
]


@pytest.mark.parametrize("filled", [False, True], ids=["empty_pool", "filled_pool"])
@pytest.mark.parametrize("text,message", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
def test_malformed_file_leaves_pool_unchanged(text, message, filled, tmp_path):
    pool = Confpool()
    if filled:
        pool.include_from_file(write(tmp_path, "1\nkept\nC 1 2 3\n", "good.xyz"))
    before = (len(pool), pool.atom_symbols)
    path = write(tmp_path, text)
    # In a filled pool a count other than 1 fails earlier, as "Wrong numer of atoms".
    expected = None if filled else "^" + re.escape(message.format(path=path)) + "$"
    with pytest.raises(RuntimeError, match=expected):
        pool.include_from_file(path)
    assert (len(pool), pool.atom_symbols) == before
    assert pool.include_from_file(write(tmp_path, "1\nok\nC 0 0 0\n", "ok.xyz")) == 1


def test_failed_first_block_does_not_fix_natoms(tmp_path):
    pool = Confpool()
    with pytest.raises(RuntimeError):
        pool.include_from_file(write(tmp_path, "3\nd\nC 0 0 0\nC 0 x 0\nC 0 0 1\n"))
    assert pool.include_from_file(write(tmp_path, "2\nd\nN 0 0 0\nN 0 0 1\n", "n2.xyz")) == 1
    assert pool.atom_symbols == ["N", "N"]


def test_symbol_count_mismatch_is_caught_before_natoms_is_set(tmp_path):
    pool = Confpool()
    pool.atom_symbols = ["C", "H"]
    path = write(tmp_path, "3\nd\nC 0 0 0\nH 0 0 1\nH 0 1 0\n")
    with pytest.raises(RuntimeError, match="^Unexpected atom types. Check "):
        pool.include_from_file(path)
    assert pool.include_from_file(write(tmp_path, "2\nd\nC 0 0 0\nH 0 0 1\n", "ch.xyz")) == 1


@pytest.mark.parametrize(
    "second,message,size",
    [("3\nd\nC 0 0 0\nH 0 0 1\nH 0 1 0\n", "^Wrong numer of atoms$", 1),
     ("2\nd\nH 0 0 0\nC 0 0 1\n", "^Unexpected atom types. Check ", 1),
     ("2\nok\nC 0 0 0\nH 0 0 1\n2\nbad\nC 0 0 0\nO 0 0 1\n", "^Unexpected atom types. Check ", 2)],
    ids=["other_count", "other_order", "second_block_differs"],
)
def test_file_must_match_pool(second, message, size, tmp_path):
    pool = Confpool()
    pool.include_from_file(write(tmp_path, "2\nfirst\nC 0 0 0\nH 0 0 1\n", "first.xyz"))
    pool["E"] = lambda m: 1.0
    with pytest.raises(RuntimeError, match=message):
        pool.include_from_file(write(tmp_path, second))
    # Completed blocks stay, synchronised with views and key columns.
    assert len(pool) == len(pool["E"]) == size
    assert pool[len(pool) - 1].idx == len(pool) - 1


TWO_BLOCKS = "1\na\nC 0 0 0\n1\nb\nC 0 0 1\n"
TRAILING_BLANKS = [
    ("one_blank_line", TWO_BLOCKS + "\n", ["a", "b"]),
    ("several_blank_lines", TWO_BLOCKS + "\n\n\n", ["a", "b"]),
    ("white_space_lines", TWO_BLOCKS + "   \n \t \n", ["a", "b"]),
    ("windows_line_ends", TWO_BLOCKS.replace("\n", "\r\n") + "\r\n\r\n", ["a", "b"]),
    ("spaces_without_line_end", TWO_BLOCKS + "  ", ["a", "b"]),
    # A blank description of a zero-atom block is part of it, not a trailing line.
    ("zero_atoms_blank_description", "0\n\n\n", [""]),
    ("empty_pool_file", "\n", []),
]


@pytest.mark.parametrize("text,descriptions", [t[1:] for t in TRAILING_BLANKS], ids=[t[0] for t in TRAILING_BLANKS])
def test_blank_lines_after_last_block_are_ignored(text, descriptions, tmp_path):
    pool = Confpool()
    assert pool.include_from_file(write(tmp_path, text)) == len(descriptions)
    assert [m.descr for m in pool] == descriptions


def test_blank_line_between_blocks_fails_after_adding_blocks(tmp_path):
    pool = Confpool()
    path = write(tmp_path, "1\na\nC 0 0 0\n\n1\nb\nC 0 0 1\n")
    with pytest.raises(RuntimeError, match=re.escape(LEXICAL)):
        pool.include_from_file(path)
    assert [m.descr for m in pool] == ["a"]


@pytest.mark.parametrize(
    "path,message",
    [("missing.xyz", "^File not found {tmp}/missing.xyz$"),
     ("", "^Cannot read {tmp}/: it is a directory$"),
     ("a\0b.xyz", "^File path contains a NUL character: {tmp}/a$")],
    ids=["missing", "directory", "nul"],
)
def test_unreadable_paths(path, message, tmp_path):
    pool = Confpool()
    with pytest.raises(RuntimeError, match=message.format(tmp=re.escape(str(tmp_path)))):
        pool.include_from_file(f"{tmp_path}/{path}")
    assert len(pool) == 0


def test_path_must_be_str(data_path):
    with pytest.raises(TypeError):
        Confpool().include_from_file(str(data_path("butane.xyz")).encode())


# ---------------------------------------------------------------- arrays and zero-atom structures


def test_include_from_xyz_initialises_with_empty_symbols(capsys, tmp_path):
    pool = Confpool()
    pool.include_from_xyz(np.zeros((2, 3)), "a")
    assert capsys.readouterr().out == "The object is initialized with 2 atoms and empty element symbols.\n"
    assert pool.atom_symbols == ["", ""]
    # Any memory layout is read by index.
    data = np.arange(6.0).reshape(3, 2).T
    pool.include_from_xyz(data, "transposed")
    pool.include_from_xyz(np.arange(12.0).reshape(2, 6)[:, ::2], "sliced")
    pool.include_from_xyz([[1, 2, 3], [4, 5, 6]], "list")
    assert pool[1].xyz.tolist() == data.tolist()
    assert pool[2].xyz.tolist() == [[0, 2, 4], [6, 8, 10]]
    assert pool[3].xyz.tolist() == [[1, 2, 3], [4, 5, 6]]


@pytest.mark.parametrize(
    "array,message",
    [(np.zeros(3), "numpy.ndarray dims must be 2!"),
     (np.zeros((2, 3, 1)), "numpy.ndarray dims must be 2!"),
     (np.zeros((2, 4)), "Expected dimensions (2, 3). Got (2, 4)"),
     (np.zeros((3, 3)), "Expected dimensions (2, 3). Got (3, 3)")],
    ids=["1d", "3d", "columns", "rows"],
)
def test_include_from_xyz_errors(array, message):
    pool = small_pool(1)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        pool.include_from_xyz(array, "x")
    assert len(pool) == 1


def test_include_from_xyz_wrong_shape_on_empty_pool_sets_natoms(capsys):
    pool = Confpool()
    with pytest.raises(RuntimeError, match=re.escape("Expected dimensions (5, 3). Got (5, 4)")):
        pool.include_from_xyz(np.zeros((5, 4)), "x")
    assert "initialized with 5 atoms" in capsys.readouterr().out
    assert len(pool) == 0 and pool.atom_symbols == [""] * 5


def test_file_into_array_pool_needs_symbols(tmp_path):
    pool = Confpool()
    pool.include_from_xyz(np.zeros((1, 3)), "a")
    path = write(tmp_path, "1\nd\nC 0 0 0\n")
    with pytest.raises(RuntimeError, match="^Unexpected atom types. Check "):
        pool.include_from_file(path)
    pool.atom_symbols = ["C"]
    assert pool.include_from_file(path) == 1


def test_zero_atom_structures_fix_natoms(tmp_path):
    pool = Confpool()
    pool.include_from_xyz(np.zeros((0, 3)), "empty")
    with pytest.raises(RuntimeError, match=re.escape("Expected dimensions (0, 3). Got (2, 3)")):
        pool.include_from_xyz(np.zeros((2, 3)), "x")
    with pytest.raises(RuntimeError, match="^Wrong numer of atoms$"):
        pool.include_from_file(write(tmp_path, "1\nd\nC 0 0 0\n"))
    with pytest.raises(RuntimeError, match="^Mismatch between natoms and symbols.size\\(\\)$"):
        pool.atom_symbols = ["C"]
    assert pool.include_from_file(write(tmp_path, "0\nzero\n", "zero.xyz")) == 1
    assert [m.descr for m in pool] == ["empty", "zero"] and pool[1].xyz.shape == (0, 3)


# ---------------------------------------------------------------- save


def test_save_errors_leave_no_file(tmp_path):
    pool = small_pool(2)
    with pytest.raises(RuntimeError, match="^Cannot open file .*/nodir/out.xyz for writing$"):
        pool.save(str(tmp_path / "nodir" / "out.xyz"))
    pool[1].descr = "two\nlines"
    target = tmp_path / "out.xyz"
    with pytest.raises(RuntimeError, match="^Description of structure 1 contains a line break"):
        pool.save(str(target))
    assert not target.exists()
    with pytest.raises(RuntimeError, match="NUL"):
        pool.save(str(tmp_path / "a\0b"))


@pytest.mark.parametrize("symbols,atom", [(None, 0), (["C", ""], 1)], ids=["never_assigned", "one_empty"])
def test_save_needs_element_symbols(symbols, atom, tmp_path):
    """Atom lines without a symbol would not read back, so nothing is written."""
    pool = Confpool()
    pool.include_from_xyz(np.zeros((2, 3)), "from an array")
    if symbols is not None:
        pool.atom_symbols = symbols
    target = tmp_path / "out.xyz"
    message = f"Element symbols are not set (atom {atom} has none): assign atom_symbols before saving to {target}"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        pool.save(str(target))
    assert not target.exists()
    pool.atom_symbols = ["C", "H"]
    pool.save(str(target))
    assert Confpool().include_from_file(str(target)) == 1


@pytest.mark.skipif(not pathlib.Path("/dev/full").exists(), reason="needs /dev/full")
def test_save_reports_write_failure():
    with pytest.raises(RuntimeError, match="^Failed to write file /dev/full$"):
        small_pool(50, 4).save("/dev/full")


# ---------------------------------------------------------------- item and attribute protocol

PROTOCOL_ERRORS = [
    ("index_negative", lambda p: p[-1], IndexError, "Index -1 is invalid. Size of the pool is 3"),
    ("index_size", lambda p: p[3], IndexError, "Index 3 is invalid. Size of the pool is 3"),
    ("index_huge", lambda p: p[2 ** 70], IndexError,
     "Index 1180591620717411303424 is invalid. Size of the pool is 3"),
    ("index_huge_negative", lambda p: p[-(2 ** 64)], IndexError,
     "Index -18446744073709551616 is invalid. Size of the pool is 3"),
    ("index_float", lambda p: p[1.0], RuntimeError,
     "Expected either an integer (conformer index) or a string (a key). Got a 1.0"),
    ("index_slice", lambda p: p[0:1], RuntimeError,
     "Expected either an integer (conformer index) or a string (a key). Got a slice(0, 1, None)"),
    ("missing_key", lambda p: p["F"], IndexError, "No key column 'F'"),
    ("set_key_not_str", lambda p: p.__setitem__(1.0, len), RuntimeError, "Expected str as key. Got a 1.0"),
    ("set_not_callable", lambda p: p.__setitem__("E", 5), RuntimeError,
     "Expected a function for keyvalue modification. Got a 5"),
    ("set_bad_result", lambda p: p.__setitem__("E", lambda m: "x"), RuntimeError, None),
    ("del_index", lambda p: p.__delitem__(5), IndexError, "Index 5 is invalid. Size of the pool is 3"),
    ("del_huge", lambda p: p.__delitem__(2 ** 64), IndexError,
     "Index 18446744073709551616 is invalid. Size of the pool is 3"),
    ("del_other", lambda p: p.__delitem__(None), RuntimeError,
     "Expected either keyname or structure index for deletion. Got None"),
    ("get_attr", lambda p: p.color, RuntimeError, "Unknown attr color"),
    ("hasattr", lambda p: hasattr(p, "color"), RuntimeError, "Unknown attr color"),
    ("set_attr", lambda p: setattr(p, "color", 1), RuntimeError, "Unknown attr color"),
    ("set_size", lambda p: setattr(p, "size", 1), RuntimeError, "Unknown attr size"),
    ("descr_not_callable", lambda p: setattr(p, "descr", 5), RuntimeError,
     "Expected a function for description modification. Got a 5"),
    ("descr_bad_result", lambda p: setattr(p, "descr", lambda m: 5), RuntimeError, None),
    ("symbols_tuple", lambda p: setattr(p, "atom_symbols", ("C", "H")), RuntimeError,
     "Expected a list of strs. Got a ('C', 'H')"),
    ("symbols_count", lambda p: setattr(p, "atom_symbols", ["C"]), RuntimeError,
     "Mismatch between natoms and symbols.size()"),
    ("symbols_item", lambda p: setattr(p, "atom_symbols", ["C", 1]), RuntimeError, None),
    ("count_bad_result", lambda p: p.count(lambda m: "yes"), RuntimeError, None),
    ("count_not_callable", lambda p: p.count(5), TypeError, None),
    ("copy_other", lambda p: Confpool(5), RuntimeError, None),
    ("copy_keyword_only_name", lambda p: Confpool(copy=p, other=1), TypeError, None),
    ("positional_only", lambda p: p.include_from_file(path="x"), TypeError, None),
]


@pytest.mark.parametrize("call,error,message", [c[1:] for c in PROTOCOL_ERRORS],
                         ids=[c[0] for c in PROTOCOL_ERRORS])
def test_protocol_errors_change_nothing(call, error, message):
    pool = small_pool()
    with pytest.raises(error, match=None if message is None else "^" + re.escape(message) + "$"):
        call(pool)
    assert [m.descr for m in pool] == ["s0", "s1", "s2"]
    assert pool["E"] == [0.0, 10.0, 20.0] and pool.atom_symbols == ["C", "H"]
    assert "F" not in pool.as_table()


def test_item_access():
    pool = small_pool()
    assert pool[True].idx == 1 and pool[2].descr == "s2"
    assert pool.size == len(pool) == 3
    assert pool[1].xyz.tolist() == [[1, 2, 3], [4, 5, 6]]
    pool["E"] = lambda m: m.idx + 1  # ints are stored as floats, in place
    assert pool["E"] == [1.0, 2.0, 3.0] and all(type(v) is float for v in pool["E"])
    pool["G"] = lambda m: np.float32(0.5)
    assert pool.as_table() == {"E": [1.0, 2.0, 3.0], "G": [0.5] * 3}
    del pool["missing"]
    del pool["G"]
    assert list(pool.as_table()) == ["E"]


def test_callback_error_keeps_earlier_values():
    pool = small_pool()

    def f(m):
        if m.idx == 1:
            raise KeyError("stop")
        return 7.0

    with pytest.raises(KeyError):
        pool["new"] = f
    assert pool["new"] == [7.0, 0.0, 0.0]
    with pytest.raises(KeyError):
        pool.descr = lambda m: {0: "zero"}[m.idx]
    assert [m.descr for m in pool] == ["zero", "s1", "s2"]


def test_descriptions_and_symbols():
    pool = small_pool()
    pool.descr = lambda m: f"{m.descr}-{m['E']:.0f}"
    assert [m.descr for m in pool] == ["s0-0", "s1-10", "s2-20"]
    pool.descr = lambda m: b"raw"
    assert pool[0].descr == "raw"
    pool.atom_symbols = ["N", b"O"]
    assert pool.atom_symbols == ["N", "O"]


@pytest.mark.parametrize(
    "change, message, descriptions, symbols",
    [
        (lambda p: setattr(p, "descr", lambda m: b"E=\xff -1.5"),
         r"Description of structure 0 is not valid UTF-8 text: b'E=\\xff -1.5'", ["s0", "s1", "s2"], ["C", "H"]),
        # Stops at the refused one: the earlier structures keep their new descriptions.
        (lambda p: setattr(p, "descr", lambda m: "new" if m.idx == 0 else bytearray(b"\xed\xa0\x80")),
         r"Description of structure 1 is not valid UTF-8 text: bytearray\(b'\\xed\\xa0\\x80'\)",
         ["new", "s1", "s2"], ["C", "H"]),
        (lambda p: setattr(p, "atom_symbols", ["C", b"\xc3"]),
         r"Atom symbol 1 is not valid UTF-8 text: b'\\xc3'", ["s0", "s1", "s2"], ["C", "H"]),
    ],
    ids=["descr", "descr-surrogate-after-one", "atom-symbol"],
)  # fmt: skip
def test_text_that_is_not_utf8_is_refused(change, message, descriptions, symbols, tmp_path):
    pool = small_pool()
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        change(pool)
    # Nothing undecodable was stored: every read still works.
    assert [m.descr for m in pool] == descriptions and pool.atom_symbols == symbols
    pool.save(str(tmp_path / "out.xyz"))
    pool.descr = lambda m: b"caf\xc3\xa9"
    pool.atom_symbols = [b"C", bytearray("\u00c5".encode())]
    assert pool[2].descr == "caf\u00e9" and pool.atom_symbols == ["C", "\u00c5"]


def test_views_follow_growth_and_shrinking(tmp_path):
    """Every way of adding and removing structures, across several regrowths of the storage."""
    pool = Confpool()
    for i in range(40):
        pool.include_from_xyz(np.full((2, 3), float(i)), f"a{i}")
    pool.atom_symbols = ["C", "H"]
    early, late = pool[3], pool[39]
    pool["E"] = lambda m: float(m.idx)
    path = tmp_path / "pool.xyz"
    pool.save(str(path))
    assert pool.include_from_file(str(path)) == 40
    pool.include_subset(pool, list(range(0, 80, 7)))
    del pool[0]
    pool.include_from_xyz(np.full((2, 3), -1.0), "last")
    copy = Confpool(pool)
    copy.include_from_xyz(np.zeros((2, 3)), "copy only")
    kept = pool.filter(lambda m: m.idx % 2 == 0, inplace=False)["Object"]
    kept.include_subset(pool, [0])

    expected = [f"a{i}" for i in range(1, 40)] + [f"a{i}" for i in range(40)]
    expected += [f"a{i % 40}" for i in range(0, 80, 7)] + ["last"]
    assert [m.descr for m in pool] == expected and len(pool) == len(expected)
    assert [m.idx for m in pool] == list(range(len(expected)))
    assert pool["E"] == [float(i) for i in range(1, 40)] + [0.0] * 40 + [float(i) for i in range(0, 40, 7)] + [0.0] * 7
    assert early.descr == "a4" and late.descr == "a0" and late.xyz[0, 0] == 0.0
    assert [m.descr for m in copy] == expected + ["copy only"] and len(pool) == len(expected)
    assert [m.descr for m in kept] == expected[::2] + ["a1"]
    for p in (pool, copy, kept):
        assert [p[i].idx for i in range(len(p))] == list(range(len(p)))
        p.save(str(tmp_path / "again.xyz"))  # runs the consistency check


def test_count_visits_last_to_first():
    pool = small_pool()
    seen = []
    assert pool.count(lambda m: seen.append(m.idx) or m.idx != 1) == 2
    assert seen == [2, 1, 0]
    assert pool.count(lambda m: None) == 0 and pool.count(lambda m: np.bool_(True)) == 3


CHANGES = [
    ("delete_structure", lambda p: p.__delitem__(0)),
    ("add_structure", lambda p: p.include_from_xyz(np.zeros((2, 3)), "new")),
    ("delete_key", lambda p: p.__delitem__("E")),
]


@pytest.mark.parametrize("change", [c[1] for c in CHANGES], ids=[c[0] for c in CHANGES])
@pytest.mark.parametrize("operation", ["key", "descr", "count"])
def test_callback_changing_the_pool_stops(operation, change):
    pool = small_pool()

    def f(m):
        if m.idx == 1:
            change(pool)
        return 5.0

    runs = {
        "key": lambda: pool.__setitem__("E", f),
        "descr": lambda: setattr(pool, "descr", lambda m: str(f(m))),
        "count": lambda: pool.count(f),
    }
    with pytest.raises(RuntimeError, match="^The pool was changed by the callback at structure 1"):
        runs[operation]()
    # Consistent afterwards: every structure has its view, description and key values.
    assert [m.idx for m in pool] == list(range(len(pool)))
    assert all(len(v) == len(pool) for v in pool.as_table().values())
    if operation == "key" and change is CHANGES[1][1]:
        assert pool["E"][:2] == [5.0, 10.0]  # stored before the change, not after it


def test_callback_may_add_a_key_column():
    pool = small_pool()

    def f(m):
        m["other"] = 1.5
        return 2.0

    pool["E"] = f
    assert pool["E"] == [2.0] * 3 and pool["other"] == [1.5] * 3


# ---------------------------------------------------------------- iteration, copies, deletion


def test_iteration_is_the_pool_itself():
    pool = small_pool()
    assert iter(pool) is pool
    assert [m.idx for m in pool] == [0, 1, 2]
    with pytest.raises(StopIteration):
        next(pool)
    with pytest.raises(StopIteration):
        next(pool)
    first = iter(pool)
    next(first)
    assert [m.idx for m in pool] == [0, 1, 2]  # iter() restarts the shared cursor
    with pytest.raises(StopIteration):
        next(first)


def test_copy_is_independent():
    pool = small_pool()
    copy = Confpool(pool)
    other = Confpool(copy=pool)
    del pool[0]
    pool["E"] = lambda m: -1.0
    pool[0].descr = "changed"
    assert len(copy) == len(other) == 3
    assert [m.descr for m in copy] == ["s0", "s1", "s2"] and copy["E"] == [0.0, 10.0, 20.0]
    view = copy[2]
    view.descr = "via view"
    assert copy[2].descr == "via view" and pool[1].descr == "s2"


def test_deletion_renumbers_and_old_views_fail():
    pool = small_pool()
    last, middle = pool[2], pool[1]
    del pool[0]
    assert [m.descr for m in pool] == ["s1", "s2"] and pool["E"] == [10.0, 20.0]
    assert middle.descr == "s2"
    for call in (lambda: last.descr, lambda: last["E"], lambda: last.l(1, 2),
                 lambda: setattr(last, "descr", "x"), lambda: last.get_connectivity()):
        with pytest.raises(IndexError, match="^Index 2 is invalid. Size of the pool is 2$"):
            call()


def test_view_keeps_pool_alive():
    pool = small_pool()
    view = pool[1]
    from_iter = next(iter(pool))
    del pool
    gc.collect()
    assert view.descr == "s1" and from_iter.idx == 0
    view["E"] = 3.5
    assert view["E"] == 3.5


def test_views_in_callbacks_keep_pool_alive():
    kept = []
    pool = small_pool()
    pool.count(lambda m: kept.append(m))
    del pool
    gc.collect()
    assert sorted(m.descr for m in kept) == ["s0", "s1", "s2"]


# ---------------------------------------------------------------- views

VIEW_ERRORS = [
    ("int_value", lambda v: v.__setitem__("E", 1), RuntimeError, "Keys must refer to floats. Got 1"),
    ("str_value", lambda v: v.__setitem__("new", "1.0"), RuntimeError, "Keys must refer to floats. Got '1.0'"),
    ("get_non_str_key", lambda v: v[1], RuntimeError, "Expected string as a key. Got 1"),
    ("set_non_str_key", lambda v: v.__setitem__(1, 1.0), RuntimeError, "Expected string as a key. Got 1"),
    ("missing_key", lambda v: v["F"], IndexError, "No key column 'F'"),
    ("descr_int", lambda v: setattr(v, "descr", 5), RuntimeError, "Description is expected to be a string. Got 5"),
    ("descr_bytes", lambda v: setattr(v, "descr", b"x"), RuntimeError,
     "Description is expected to be a string. Got b'x'"),
    ("get_attr", lambda v: v.color, RuntimeError, "Unknown attr color"),
    ("set_attr", lambda v: setattr(v, "xyz", 5), RuntimeError, "Unknown attr xyz"),
    ("atom_zero", lambda v: v.l(0, 1), IndexError, "Atom number 0 is out of range 1..2"),
    ("atom_beyond", lambda v: v.z(1, 2, 1, 3), IndexError, "Atom number 3 is out of range 1..2"),
    ("atom_float", lambda v: v.l(1.0, 2), TypeError, None),
    ("angle_missing_atom", lambda v: v.v(1, 2), TypeError, None),
]


@pytest.mark.parametrize("call,error,message", [c[1:] for c in VIEW_ERRORS], ids=[c[0] for c in VIEW_ERRORS])
def test_view_errors_change_nothing(call, error, message):
    pool = small_pool()
    with pytest.raises(error, match=None if message is None else "^" + re.escape(message) + "$"):
        call(pool[1])
    assert pool.as_table() == {"E": [0.0, 10.0, 20.0]} and pool[1].descr == "s1"


def test_view_items_and_attributes():
    pool = small_pool()
    view = pool[1]
    view["new"] = 2.5
    assert pool["new"] == [0.0, 2.5, 0.0]
    view["E"] = np.float64(-1.0)  # a float subclass
    assert pool["E"] == [0.0, -1.0, 20.0] and type(view["E"]) is float
    view.descr = "renamed"
    assert pool[1].descr == "renamed"
    first, second = view.xyz, view.xyz
    assert first is not second and first.dtype == np.float64 and first.strides == (24, 8)
    first[0, 0] = 99.0
    assert second[0, 0] == 1.0 and pool[1].xyz[0, 0] == 1.0
    with pytest.raises(TypeError):
        pluvo_base.MolProxy()


def iupac_dihedral(p0, p1, p2, p3):
    b0, b1, b2 = p0 - p1, p2 - p1, p3 - p2
    b1 = b1 / np.linalg.norm(b1)
    v = b0 - np.dot(b0, b1) * b1
    w = b2 - np.dot(b2, b1) * b1
    return math.atan2(np.dot(np.cross(b1, v), w), np.dot(v, w))


@pytest.mark.parametrize("name", ["butane.xyz", "cyclohexane.xyz", "ethylbenzene.xyz"])
def test_geometry_against_numpy(name, data_path):
    pool = Confpool()
    pool.include_from_file(str(data_path(name)))
    rng = np.random.default_rng(5)
    for view in list(pool)[:5]:
        xyz = view.xyz
        n = len(xyz)
        for _ in range(10):
            a, b, c, d = (int(k) for k in rng.choice(n, 4, replace=False))
            assert view.l(a + 1, b + 1) == pytest.approx(np.linalg.norm(xyz[a] - xyz[b]), abs=1e-12)
            u, w = xyz[a] - xyz[b], xyz[c] - xyz[b]
            angle = math.degrees(math.acos(np.dot(u, w) / np.linalg.norm(u) / np.linalg.norm(w)))
            assert view.v(a + 1, b + 1, c + 1) == pytest.approx(angle, abs=1e-9)
            # Opposite sign to the IUPAC torsion.
            assert view.z(a + 1, b + 1, c + 1, d + 1) == pytest.approx(
                -iupac_dihedral(xyz[a], xyz[b], xyz[c], xyz[d]), abs=1e-9)


def test_geometry_edge_cases():
    pool = Confpool()
    pool.include_from_xyz(np.array([[-1.0, 0, 0], [0, 0, 0], [1.0, 0, 0], [0.3, 0.3, 0.3], [-0.1, -0.1, -0.1]]), "")
    view = pool[0]
    assert view.v(1, 2, 3) == 180.0 and view.l(1, 1) == 0.0
    assert view.v(4, 2, 5) == 180.0  # the rounded cosine is clamped
    assert math.isnan(view.v(2, 2, 3))
    assert view.z(1, 2, 3, 4) != view.z(1, 2, 3, 4)  # collinear: NaN
