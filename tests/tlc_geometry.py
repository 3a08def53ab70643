"""Geometry helpers shared by the loop-closure tests: measurement with atan2, atom
placement from internal coordinates, and an independent closure finder."""
import numpy as np

DEG = 180.0 / np.pi


def dihedral(p0, p1, p2, p3):
    """IUPAC dihedral in radians, measured with atan2 (exact for planar input)."""
    b0, b1, b2 = p0 - p1, p2 - p1, p3 - p2
    b1n = b1 / np.linalg.norm(b1)
    v = b0 - np.dot(b0, b1n) * b1n
    w = b2 - np.dot(b2, b1n) * b1n
    return np.arctan2(np.dot(np.cross(b1n, v), w), np.dot(v, w))


def angle(p0, p1, p2):
    u, v = p0 - p1, p2 - p1
    return np.arctan2(np.linalg.norm(np.cross(u, v)), np.dot(u, v))


def place(a, b, c, length, ang, dih):
    """Atom d with |cd| = length, angle b-c-d = ang and IUPAC dihedral a-b-c-d = dih (radians)."""
    bc = c - b
    bc /= np.linalg.norm(bc)
    n = np.cross(b - a, bc)
    n /= np.linalg.norm(n)
    m = np.cross(n, bc)
    d2 = np.array([-length * np.cos(ang), length * np.sin(ang) * np.cos(dih), length * np.sin(ang) * np.sin(dih)])
    return c + d2[0] * bc + d2[1] * m + d2[2] * n


def ring_internals(xyz):
    """Lengths of bonds p -> p+1, angles at p (radians) and IUPAC dihedrals of bonds p -> p+1."""
    n = len(xyz)
    at = lambda i: xyz[i % n]
    lengths = [np.linalg.norm(at(p + 1) - at(p)) for p in range(n)]
    angles = [angle(at(p - 1), at(p), at(p + 1)) for p in range(n)]
    dihedrals = [dihedral(at(p - 1), at(p), at(p + 1), at(p + 2)) for p in range(n)]
    return np.array(lengths), np.array(angles), np.array(dihedrals)


def build_chain(lengths, angles, dihedrals, count):
    """Atoms 0 .. count-1 of a chain from bond p -> p+1 lengths, angles at p and IUPAC
    dihedrals about p -> p+1 (radians), atom 0 at the origin, atom 1 on +x."""
    xyz = [np.zeros(3), np.array([lengths[0], 0.0, 0.0])]
    a = angles[1]
    xyz.append(xyz[1] + lengths[1] * np.array([-np.cos(a), np.sin(a), 0.0]))
    for k in range(3, count):
        xyz.append(place(xyz[k - 3], xyz[k - 2], xyz[k - 1], lengths[k - 1], angles[k - 1], dihedrals[k - 2]))
    return np.array(xyz)


def kernel_frame(c3, ca3, n1):
    """Rotation and origin of the kernel frame: C3 at the origin, CA3 on +x, N1 in xy with y > 0."""
    x = ca3 - c3
    x /= np.linalg.norm(x)
    y = n1 - c3
    y -= np.dot(y, x) * x
    y /= np.linalg.norm(y)
    return np.array([x, y, np.cross(x, y)]), c3


def to_frame(xyz, frame):
    rot, origin = frame
    return (np.asarray(xyz) - origin) @ rot.T


# Chain order of the kernel as rows of TLCMain.set_solution: N1 CA1 C1 N2 CA2 C2 N3 CA3 C3.
def tripeptide_inputs(chain):
    """Kernel inputs (lengths, angles in degrees, torsions in degrees with the kernel's
    sign) of a closed nine-atom chain given in set_solution row order."""
    ring = np.roll(chain, -1, axis=0)  # CA1 C1 N2 CA2 C2 N3 CA3 C3 N1
    lengths, angles, dihedrals = ring_internals(ring)
    torsions = [-dihedrals[1] * DEG, -dihedrals[4] * DEG, -dihedrals[7] * DEG]
    return list(lengths), list(angles * DEG), torsions


def random_closed_chain(rng):
    """A closed nine-atom chain with peptide-like lengths and angles everywhere but the
    closing bond, which takes whatever the random dihedrals leave."""
    while True:
        lengths = rng.uniform(1.30, 1.56, 9)
        angles = rng.uniform(np.radians(105), np.radians(124), 9)
        dihedrals = rng.uniform(-np.pi, np.pi, 9)
        chain = build_chain(lengths, angles, dihedrals, 9)
        closing = np.linalg.norm(chain[8] - chain[0])
        if 1.2 < closing < 3.0:
            return chain


def _place_batch(a, b, c, length, ang, dih):
    """place() for arrays of atoms (shape (S, 3)) and dihedrals (shape (S,))."""
    bc = c - b
    bc /= np.linalg.norm(bc, axis=1)[:, None]
    n = np.cross(b - a, bc)
    n /= np.linalg.norm(n, axis=1)[:, None]
    m = np.cross(n, bc)
    return (c - length * np.cos(ang) * bc + (length * np.sin(ang) * np.cos(dih))[:, None] * m
            + (length * np.sin(ang) * np.sin(dih))[:, None] * n)


def solve_closure_independently(lengths, angles, torsions, rng, starts=400):
    """All closures found by damped Gauss-Newton from random starts on the six CA
    torsions. Inputs as for TLCMain.solve; returns the IUPAC dihedrals (radians) of the
    ring bonds p -> p+1 of CA1 C1 N2 CA2 C2 N3 CA3 C3 N1, one row per distinct closure."""
    bl = np.concatenate([lengths, lengths[:3]]).astype(float)
    ba = np.radians(np.concatenate([angles, angles[:3]]))
    fixed = {1: -np.radians(torsions[0]), 4: -np.radians(torsions[1]), 7: -np.radians(torsions[2])}
    free = [0, 2, 3, 5, 6, 8]
    first = build_chain(bl, ba, np.zeros(12), 3)

    def residual(x):  # x: (S, 6); closing the ring puts atoms 9..11 back on 0..2
        dih = np.zeros((len(x), 12))
        for k, v in fixed.items():
            dih[:, k] = v
        dih[:, free] = x
        dih[:, 9:12] = dih[:, 0:3]
        atoms = [np.repeat(first[k][None, :], len(x), axis=0) for k in range(3)]
        for k in range(3, 12):
            atoms.append(_place_batch(atoms[k - 3], atoms[k - 2], atoms[k - 1], bl[k - 1], ba[k - 1], dih[:, k - 2]))
        return np.concatenate([atoms[k + 9] - atoms[k] for k in range(3)], axis=1)

    x = rng.uniform(-np.pi, np.pi, (starts, 6))
    for _ in range(80):
        r = residual(x)
        jac = np.empty((starts, 9, 6))
        for j in range(6):
            h = np.zeros(6)
            h[j] = 1e-7
            jac[:, :, j] = (residual(x + h) - residual(x - h)) / 2e-7
        jt = np.transpose(jac, (0, 2, 1))
        normal = jt @ jac + 1e-12 * np.eye(6)
        step = np.linalg.solve(normal, -(jt @ r[:, :, None]))[:, :, 0]
        big = np.max(np.abs(step), axis=1)
        x = x + step * np.minimum(1.0, 0.5 / np.maximum(big, 1e-300))[:, None]
    found = []
    for s in np.flatnonzero(np.linalg.norm(residual(x), axis=1) < 1e-9):
        d = np.zeros(9)
        for k, v in fixed.items():
            d[k] = v
        d[free] = x[s]
        d = np.angle(np.exp(1j * d))
        if not any(np.max(np.abs(np.angle(np.exp(1j * (d - f))))) < 1e-5 for f in found):
            found.append(d)
    return found
