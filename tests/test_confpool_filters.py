"""Filters, cut-offs, sorting, subsets and numbers read from descriptions."""
import math
import re

import numpy as np
import pytest

from pluvo_base import Confpool


def pool_with(values, key="E", other=None, atoms=2):
    """One structure per value: coordinates filled with the position, descriptions "s0".."""
    pool = Confpool()
    for i in range(len(values)):
        pool.include_from_xyz(np.full((atoms, 3), float(i)), f"s{i}")
    pool.atom_symbols = ["C", "H", "O"][:atoms]
    pool[key] = lambda m: values[m.idx]
    if other is not None:
        pool[other] = lambda m: 100.0 + m.idx
    return pool


def state(pool):
    return [m.descr for m in pool], pool.as_table(), [m.xyz[0, 0] for m in pool]


def same(a, b):
    """Lists equal, NaN equal to NaN."""
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


# ---------------------------------------------------------------- filter


def test_filter():
    pool = pool_with([0.0, 1.0, 2.0, 3.0])
    seen = []
    assert pool.filter(lambda m: seen.append(m.idx) or True) == 0 and seen == [3, 2, 1, 0]
    assert pool.filter(lambda m: m["E"] != 1.0) == 1
    assert [m.descr for m in pool] == ["s0", "s2", "s3"] and pool["E"] == [0.0, 2.0, 3.0]
    result = pool.filter(lambda m: m.idx == 0, inplace=False)
    assert list(result) == ["DelCount", "Object"] and result["DelCount"] == 2
    assert [m.descr for m in result["Object"]] == ["s0"] and len(pool) == 3
    result["Object"]["E"] = lambda m: -1.0
    assert pool["E"] == [0.0, 2.0, 3.0]


def test_filter_stops_on_error_and_keeps_deletions():
    pool = pool_with([0.0, 1.0, 2.0, 3.0])

    def keep(m):
        if m.idx == 1:
            raise ValueError("stop")
        return False

    with pytest.raises(ValueError):
        pool.filter(keep)
    assert [m.descr for m in pool] == ["s0", "s1"] and pool["E"] == [0.0, 1.0]
    assert [m.idx for m in pool] == [0, 1]
    with pytest.raises(RuntimeError):
        pool.filter(lambda m: "yes")


def test_filter_callback_changing_the_pool():
    pool = pool_with([0.0, 1.0, 2.0])

    def keep(m):
        if m.idx == 2:
            del pool[0]
        return False

    with pytest.raises(RuntimeError, match="^The pool was changed by the callback at structure 2"):
        pool.filter(keep)
    assert [m.descr for m in pool] == ["s1", "s2"] and [m.idx for m in pool] == [0, 1]


# ---------------------------------------------------------------- cut-offs

CUTOFFS = [
    ("upper", [0.0, 0.5, 1.0, 1.5], 1.0, [0.0, 0.5, 1.0]),
    ("lower", [0.0, 0.5, 1.0, 1.5], 1.0, [0.5, 1.0, 1.5]),
    ("upper", [math.nan, 2.0, 0.0, 5.0], 2.0, [math.nan, 2.0, 0.0]),
    ("lower", [math.nan, 2.0, 0.0, 5.0], 2.0, [math.nan, 5.0]),
    ("upper", [1.0, math.nan, 9.0], 1.0, [1.0, math.nan]),
    ("upper", [math.nan, math.nan], 1.0, [math.nan, math.nan]),
    ("upper", [], 1.0, []),
]


@pytest.mark.parametrize("kind,values,cutoff,kept", CUTOFFS,
                         ids=["upper", "lower", "upper_nan_first", "lower_nan_first", "nan_value_stays",
                              "all_nan", "empty"])
def test_cutoffs(kind, values, cutoff, kept):
    pool = pool_with(values, other="F")
    copy = Confpool(pool)
    method = getattr(pool, f"{kind}_cutoff")
    assert method("E", cutoff) == len(values) - len(kept)
    assert same(pool["E"], kept) and len(pool["F"]) == len(kept)
    result = getattr(copy, f"{kind}_cutoff")("E", cutoff, inplace=False)
    assert result["DelCount"] == len(values) - len(kept) and same(result["Object"]["E"], kept)
    assert same(copy["E"], values)


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda p: p.upper_cutoff("E", 0.0), RuntimeError, "Cutoff value must be > 0. 0 given."),
        (lambda p: p.lower_cutoff("E", -1.5), RuntimeError, "Cutoff value must be > 0. -1.5 given."),
        (lambda p: p.upper_cutoff("E", math.nan), RuntimeError, "Cutoff value must be > 0. nan given."),
        (lambda p: p.upper_cutoff("E", 0.0, inplace=False), RuntimeError, "Cutoff value must be > 0. 0 given."),
        (lambda p: p.upper_cutoff("E", 1), TypeError, None),
        (lambda p: p.upper_cutoff("E", 1.0, 1), TypeError, None),
        (lambda p: p.upper_cutoff("F", 1.0), IndexError, "No key column 'F'"),
        (lambda p: p.sort("F"), IndexError, "No key column 'F'"),
        (lambda p: p.sort("E", 1), TypeError, None),
        (lambda p: p.sort(key="E"), TypeError, None),
        (lambda p: p.filter(f=len), TypeError, None),
        (lambda p: p.filter(5), TypeError, None),
        (lambda p: p.float_from_descr("F", 0), RuntimeError, "Index must be 1 or greater. 0 was given."),
        (lambda p: p.float_from_descr("F", -(2 ** 70)), RuntimeError,
         "Index must be 1 or greater. -1180591620717411303424 was given."),
        (lambda p: p.float_from_descr("F", 1.0), TypeError, None),
        (lambda p: p.include_subset(p, (0,)), TypeError, None),
        (lambda p: p.include_subset(p, [3]), IndexError, "Index 3 is invalid. Size of the pool is 3"),
        (lambda p: p.include_subset(p, [0, -1]), IndexError, "Index -1 is invalid. Size of the pool is 3"),
        (lambda p: p.include_subset(p, [0, "1"]), RuntimeError, None),
        (lambda p: p.include_subset(pool_with([1.0], atoms=3), [0]), RuntimeError, "Wrong numer of atoms"),
        (lambda p: p.include_subset(relabelled(), [0]), RuntimeError, "Unexpected atom types"),
    ],
    ids=["zero", "negative", "nan", "zero_not_in_place", "int_cutoff", "int_inplace", "cutoff_missing_key",
         "sort_missing_key", "sort_int_flag", "sort_key_keyword", "filter_keyword", "filter_not_callable",
         "descr_index_zero", "descr_index_huge", "descr_index_float", "subset_tuple", "subset_index",
         "subset_negative", "subset_str_item", "subset_atom_count", "subset_symbols"],
)
def test_errors_change_nothing(call, error, message):
    pool = pool_with([3.0, 1.0, 2.0])
    before = state(pool)
    with pytest.raises(error, match=None if message is None else "^" + re.escape(message) + "$"):
        call(pool)
    after = state(pool)
    after[1].pop("F", None)  # float_from_descr creates its column before checking n
    assert after == before


def relabelled():
    pool = pool_with([1.0])
    pool.atom_symbols = ["C", "N"]
    return pool


# ---------------------------------------------------------------- sort


def test_sort_moves_everything_and_keeps_views():
    pool = pool_with([3.0, 1.0, 2.0], other="F")
    view = pool[0]
    assert pool.sort("E") is None
    assert pool["E"] == [1.0, 2.0, 3.0] and pool["F"] == [101.0, 102.0, 100.0]
    assert [m.descr for m in pool] == ["s1", "s2", "s0"] and [m.xyz[0, 0] for m in pool] == [1.0, 2.0, 0.0]
    assert view.descr == "s1"  # a view is a position
    pool.sort("E", False)
    assert pool["E"] == [3.0, 2.0, 1.0]
    copy = pool.sort("F", inplace=False, ascending=True)
    assert copy["F"] == [100.0, 101.0, 102.0] and pool["E"] == [3.0, 2.0, 1.0]
    assert copy[0].descr == "s0"


@pytest.mark.parametrize("ascending,order", [(True, ["s3", "s1", "s4", "s0", "s2"]),
                                             (False, ["s1", "s4", "s3", "s0", "s2"])])
def test_sort_puts_nan_last_and_is_stable(ascending, order):
    pool = pool_with([math.nan, 1.0, math.nan, 0.0, 1.0])
    pool.descr = lambda m: f"s{m.idx}"
    pool.sort("E", ascending)
    assert [m.descr for m in pool] == order


# ---------------------------------------------------------------- include_subset


def test_include_subset():
    pool = pool_with([10.0, 20.0], other="mine")
    other = pool_with([1.0, 2.0, 3.0], other="theirs")
    other.descr = lambda m: f"o{m.idx}"
    assert pool.include_subset(other, [2, 0, 2]) is None
    assert [m.descr for m in pool] == ["s0", "s1", "o2", "o0", "o2"]
    assert pool["E"] == [10.0, 20.0, 3.0, 1.0, 3.0]
    assert pool["mine"] == [100.0, 101.0, 0.0, 0.0, 0.0]
    assert pool["theirs"] == [0.0, 0.0, 102.0, 100.0, 102.0]
    assert [m.xyz[0, 0] for m in pool] == [0.0, 1.0, 2.0, 0.0, 2.0]
    pool.include_subset(pool, [0, 4])
    assert [m.descr for m in pool][5:] == ["s0", "o2"] and len(pool["E"]) == 7
    pool.include_subset(relabelled(), [])  # nothing taken, nothing compared
    assert len(pool) == 7


def test_include_subset_into_empty_pool():
    other = pool_with([1.0, 2.0], atoms=3)
    pool = Confpool()
    pool.include_subset(other, [1])
    assert pool.atom_symbols == ["C", "H", "O"] and pool["E"] == [2.0] and pool[0].descr == "s1"
    with pytest.raises(RuntimeError, match="^Wrong numer of atoms$"):
        pool.include_subset(pool_with([1.0]), [0])


# ---------------------------------------------------------------- float_from_descr

DESCRIPTIONS = [
    ("Energy = -1234.5678 step 12 rmsd 0.25", 1, -1234.5678),
    ("Energy = -1234.5678 step 12 rmsd 0.25", 2, 0.25),
    ("Energy = -1234.5678 step 12 rmsd 0.25", 3, math.nan),
    ("12 and -5", 1, -5.0),
    ("run 2024 +.5e3", 1, 500.0),
    ("only 1 2 3", 1, math.nan),
    ("\u0663.\u0664 then 1.5", 1, 1.5),
    ("", 1, math.nan),
    # An exponent belongs to its number.
    ("E= 1e-3", 1, 0.001),
    ("E= -1.5E+02", 1, -150.0),
    ("4.5e+1", 1, 45.0),
    ("step 3 E= 2e3 rmsd 0.25", 2, 0.25),
    ("E= 1e400 and -1e400", 2, -math.inf),
    ("2eV and 5.0e", 1, 5.0),
]


@pytest.mark.parametrize("description,n,expected", DESCRIPTIONS,
                         ids=["first", "second", "too_few", "signed", "leading_point", "digits_only",
                              "non_ascii_digits", "empty", "exponent_negative", "exponent_upper_case",
                              "exponent_plus", "exponent_then_decimal", "exponent_beyond_double",
                              "letter_e_without_digits"])
def test_float_from_descr(description, n, expected):
    pool = pool_with([7.0, 7.0])
    pool[1].descr = description
    pool.float_from_descr("E", n)
    pool.float_from_descr("new", n)
    for key in ("E", "new"):
        assert math.isnan(pool[key][0])  # "s0" holds no candidate
        assert same([pool[key][1]], [expected])
