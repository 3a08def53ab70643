"""Problem: IK method selection, its warnings, unfulfilled requests and the binding."""
import json

import networkx as nx
import pytest

import pluvo_base
from pluvo_base import Problem

IK = "IK Not Applied"


def ring(atoms, fixed=()):
    """A cycle over `atoms` in list order; bonds in `fixed` (by position) have "type" False."""
    g = nx.Graph()
    n = len(atoms)
    for p in range(n):
        g.add_edge(atoms[p], atoms[(p + 1) % n], type=p not in fixed, unrestrained=p not in fixed)
    return g


def edges(pairs):
    g = nx.Graph()
    g.add_edges_from(pairs, type=True, unrestrained=True)
    return g


def fused(n1, n2):
    """Two rings sharing the bond 0-1."""
    g = ring(list(range(n1)))
    path = [0] + list(range(n1, n1 + n2 - 2)) + [1]
    for a, b in zip(path, path[1:]):
        g.add_edge(a, b, type=True, unrestrained=True)
    return g


def feed():
    return [json.loads(text) for text in pluvo_base.get_status_feed()]


def record(atoms, line, message, important=False):
    return {"atoms": atoms, "file": "src/solvers", "line": line, "message": message,
            "subject": IK + ("[important]" if important else "")}  # fmt: skip


RIGID_5 = "IK is unapplicable to rigid 5-membered ring. This cycle will be kept as it is in the starting conformation."
POLY_10 = (
    "IK is unapplicable to rigid polycyclic (sub)fragment of 10 atoms. This fragment will be kept as it is in the "
    "starting conformation."
)
COTERMINAL_8 = (
    "TLC can not be applied to flexible 8-membered cycle due to coterminal pair restriction. This cycle will be "
    "kept as it is in the starting conformation."
)

SELECTION = [
    # (graph, linking bonds, method, expected feed record or None)
    (ring([0, 1, 2, 3, 4, 5]), [], 1, None),
    (ring([3, 7, 10, 4, 8]), [], 0, record([3, 7, 10, 4, 8], 216, RIGID_5)),
    (ring(list(range(7)), fixed=(0,)), [], 1, None),
    (fused(6, 6), [], 0, record(list(range(10)), 207, POLY_10)),
    (ring(list(range(8)), fixed=(0, 4)), [], 0, record(list(range(8)), 231, COTERMINAL_8, important=True)),
    (ring(list(range(8))), [(0, 1), (4, 5)], 0, record(list(range(8)), 231, COTERMINAL_8, important=True)),
]


@pytest.mark.parametrize(
    "graph, linking, method, expected",
    SELECTION,
    ids=["6-ring", "5-ring", "7-ring-one-fixed", "fused", "8-ring-coterminal", "8-ring-linking-bonds"],
)
def test_method_selection_and_its_warning(graph, linking, method, expected):
    problem = Problem(graph, linking, [], True)
    assert problem.method == method
    assert feed() == []  # nothing reaches the feed before record_warning
    problem.record_warning()
    problem.record_warning()
    assert feed() == ([] if expected is None else [expected])
    if method == 0:
        assert all(not d["type"] and not d["unrestrained"] for _, _, d in graph.edges(data=True))


def test_non_final_problem_keeps_no_warning():
    problem = Problem(ring([0, 1, 2, 3, 4]), [], [], False)
    assert problem.method == 0
    problem.record_warning()
    assert feed() == []


def test_recheck_method_follows_the_graph():
    g = ring(list(range(6)))
    problem = Problem(g, [], [], True)
    assert problem.recheck_method() is True
    g[0][1]["type"] = False
    assert problem.recheck_method() is False
    assert problem.method == 0
    assert [r["line"] for r in feed()] == []  # the rigid-ring warning waits for record_warning
    problem.record_warning()
    assert [r["line"] for r in feed()] == [216]


@pytest.mark.parametrize(
    "graph, linking, requests, unfulfilled",
    [
        # Every axial triple of a 6-ring touches every bond: the request comes back as ring-ordered atoms.
        (ring(list(range(6))), [], [(2, 1)], [(1, 2)]),
        # A 9-ring has a triple that keeps the requested bond variable.
        (ring(list(range(9))), [], [(4, 3)], []),
        # Requests on a bond that is not single, or on a linking bond, cannot be honoured.
        (ring(list(range(9)), fixed=(0,)), [], [(1, 0), (4, 3)], [(1, 0)]),
        (ring(list(range(9))), [(5, 6)], [(6, 5)], [(6, 5)]),
        # A problem kept as it is honours none.
        (ring(list(range(5))), [], [(0, 1), (3, 2)], [(0, 1), (3, 2)]),
    ],
    ids=["solved-bond", "free-bond", "not-single", "linking", "rigid"],
)
def test_unfulfilled_requests(graph, linking, requests, unfulfilled):
    problem = Problem(graph, linking, requests, True)
    assert problem.get_unfulfilled_requests() == unfulfilled


@pytest.mark.parametrize(
    "graph, linking, requests, error, text",
    [
        (nx.path_graph(4), [], [], RuntimeError, r"appears to have no rings \(nedges - nnodes = -1\)"),
        # As many bonds as atoms, but a triangle with a tail.
        (edges([(0, 1), (1, 2), (2, 0), (2, 3)]), [], [], RuntimeError, "not one simple cycle"),
        (edges([(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3)]), [], [], RuntimeError, "not one simple cycle"),
        (ring(list(range(9))), [], [(0, 4)], RuntimeError, "Requested DOF 0-4 is not a bond of the ring"),
        (ring(list(range(9))), [], [(0, 42)], IndexError, "unordered_map::at"),
        (ring(list(range(9))), [(0, 42)], [], IndexError, "unordered_map::at"),
        (ring(list(range(9))), [(0,)], [], RuntimeError, "does not have two atoms"),
        (ring(list(range(9))), [], [(0, -1)], RuntimeError, "Unable to cast"),
        (ring(list(range(9))), [], [(0, 1, 2)], RuntimeError, "Unable to cast"),
    ],
    ids=["tree", "tailed-triangle", "two-triangles", "request-not-bonded", "request-off-ring", "linking-off-ring",
         "linking-one-atom", "negative-atom", "triple"],  # fmt: skip
)
def test_bad_input_is_refused(graph, linking, requests, error, text):
    with pytest.raises(error, match=text):
        Problem(graph, linking, requests, True)


def test_missing_bond_type_reaches_the_caller():
    g = ring(list(range(6)))
    del g[2][3]["type"]
    with pytest.raises(KeyError):
        Problem(g, [], [], True)


@pytest.mark.parametrize(
    "call",
    [
        lambda g: Problem(g, ((0, 1),), [], True),
        lambda g: Problem(g, [], ((0, 1),), True),
        lambda g: Problem(g, [], [], "yes"),
        lambda g: Problem(graph=g, linking_bonds=[], requests=[], final=True),
    ],
    ids=["linking-tuple", "requests-tuple", "final-str", "keywords"],
)
def test_argument_kinds(call):
    with pytest.raises(TypeError):
        call(ring(list(range(6))))


def test_static_members_and_property():
    assert Problem.get_warning_codes() == pluvo_base.warning_codes
    Problem.add_message_to_feed(b"raw text")
    Problem.add_message_to_feed("raw text")
    assert pluvo_base.get_status_feed() == ["raw text"]
    problem = Problem(ring(list(range(6))), [], [], 1)  # a converting bool
    with pytest.raises(AttributeError):
        problem.method = 0


@pytest.mark.parametrize(
    "message", [b"\xff", bytearray(b"E=\xc3"), b"\xed\xa0\x80"], ids=["invalid-byte", "cut-sequence", "surrogate"]
)
def test_feed_refuses_text_that_is_not_utf8(message):
    Problem.add_message_to_feed("kept")
    with pytest.raises(RuntimeError, match="^Status feed message is not valid UTF-8 text: "):
        Problem.add_message_to_feed(message)
    # The feed stays readable and keeps its other records.
    assert pluvo_base.get_status_feed() == ["kept"]
    Problem.add_message_to_feed(b"caf\xc3\xa9")
    assert pluvo_base.get_status_feed() == ["kept", "caf\u00e9"]


def test_registration_order():
    expected = ["__init__", "recheck_method", "record_warning", "get_unfulfilled_requests",
                "add_message_to_feed", "get_warning_codes", "method"]  # fmt: skip
    assert [n for n in vars(Problem) if n in expected] == expected
    assert Problem.__init__.__doc__.splitlines()[0].endswith("(self: pluvo_base.Problem, arg0: object, arg1: list, "
                                                             "arg2: list, arg3: bool) -> None")  # fmt: skip
