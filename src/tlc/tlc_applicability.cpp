// Applicability test and axial-atom choice on ring positions.
#include "tlc/tlc_applicability.h"

#include <climits>
#include <cmath>
#include <algorithm>

#include "tlc/ring_cycle.h"
#include "utils/errors.h"

namespace {

// Two linked cycles of n nodes, atoms and bonds: the code below reads an atom's prev and next as
// the bonds beside it and a bond's prev and next as its two atoms. The bonds at the positions in
// `fixed` start not free.
struct RingPair {
    RingCycle atoms;
    RingCycle bonds;

    RingPair(int n, const std::vector<int>& fixed) : atoms(n), bonds(n) {
        link_ring_cycle(atoms, bonds);
        for (int p : fixed)
            bonds.at(p).value.is_free = false;
    }
};

// Counts the atoms strictly between a and b going forward round the ring. For example, n = 7, a =
// 5, b = 1 gives 7 - 4 - 1 = 2 (atoms 6 and 0). Neighbours give 0, and a == b gives n - 1.
int gap(int a, int b, int n) { return b > a ? b - a - 1 : n - (a - b) - 1; }

// Negative when the triple is invalid (two axial atoms without an atom between them).
double triple_score(int a, int b, int c, int n) {
    // For a triple in ring order the gaps add up to n - 3, so the root of their sum of squares is
    // least when they are most equal. For example, n = 9 with (0, 3, 6) gives gaps 2, 2, 2 and a
    // score of sqrt(12).
    const int g1 = gap(a, b, n), g2 = gap(b, c, n), g3 = gap(c, a, n);
    if (g1 < 1 || g2 < 1 || g3 < 1)
        return -1.0;
    return std::sqrt(double(g1 * g1 + g2 * g2 + g3 * g3));
}

// An atom can be axial only when neither bond beside it is marked not free, whether fixed or held
// out as requested.
bool both_bonds_free(const RingNode& atom) { return atom.prev->value.is_free && atom.next->value.is_free; }

// Takes atoms with both bonds free, skipping the neighbour of each; returns how many (up to 3).
int greedy_scan(RingPair& ring, std::array<int, 3>& taken) {
    const int n = ring.atoms.size;
    bool atom1_taken = false;
    int count = 0;
    // Runs from atom 1 to atom n, which stands for atom 0 (stored as i % n). Atom 0 is therefore
    // reached last and can be refused when atom 1 was taken.
    for (int i = 1; i <= n;) {
        if (!both_bonds_free(ring.atoms.at(i))) {
            ++i;
            continue;
        }
        if (i == 1) {
            if (n == 1)
                break;
            atom1_taken = true;
        }
        if (i == n && atom1_taken)
            break;  // atoms 0 and 1 are neighbours
        // With n = 6 and no bond fixed, the scan takes 1, 3, 5 and stops.
        taken[count++] = i % n;
        if (count == 3)
            break;
        // Jumping past i + 1 keeps any two taken atoms from being neighbours.
        i += 2;
    }
    return count;
}

// Most even triple, ties within 1e-5 going to the lexicographically smallest positions.
struct EvenTripleSearch {
    bool found = false;
    double best_score = 0.0;
    std::array<int, 3> best{};

    void offer(const std::array<int, 3>& triple, int n) {
        const double s = triple_score(triple[0], triple[1], triple[2], n);
        if (s < 0.0)
            return;
        // A score lower by more than 1e-5 wins; within 1e-5 the lexicographically smaller triple
        // wins. In a ring of 9, a scan-order (3, 6, 0) and (0, 3, 6) both score sqrt(12), and (0,
        // 3, 6) replaces it. Triples with two neighbouring axial atoms never enter.
        if (!found || best_score > s + 1e-5 || (std::fabs(best_score - s) < 1e-5 && triple < best)) {
            found = true;
            best_score = s;
            best = triple;
        }
    }
};

}  // namespace

TLCApplicability check_tlc_applicability(int n, const std::vector<int>& fixed, const std::vector<int>& requested) {
    RingPair ring(n, fixed);
    TLCApplicability result;
    // The nested loops below take each unordered triple of these candidates once, in list order.
    const std::vector<RingNode*> candidates = select_flagged_atoms(ring.atoms);
    const int count = static_cast<int>(candidates.size());

    // With nothing requested only the existence of a valid triple matters, and pairs stays empty.
    if (requested.empty()) {
        std::array<int, 3> taken{};
        // A valid greedy triple settles the answer without the cubic loop over candidates.
        if (greedy_scan(ring, taken) == 3 && triple_score(taken[0], taken[1], taken[2], n) >= 0.0) {
            result.applicable = true;
            return result;
        }
        // The scan can stop short of a valid triple (N = 7 with bond 3 fixed): ask every triple.
        for (int a = 0; a < count; ++a)
            for (int b = a + 1; b < count; ++b)
                for (int c = b + 1; c < count; ++c)
                    if (triple_score(candidates[a]->value.position, candidates[b]->value.position,
                                     candidates[c]->value.position, n) >= 0.0) {
                        result.applicable = true;
                        return result;
                    }
        return result;
    }

    // Indexed by bond position: ring_position maps each requested index into 0 .. n - 1 first.
    std::vector<bool> is_requested(n, false);
    for (int p : requested)
        is_requested[ring_position(p, n)] = true;
    // The number of requested bonds beside the atom, 0 to 2.
    auto penalty_of = [&](const RingNode* atom) {
        return int(is_requested[atom->prev->value.position]) + int(is_requested[atom->next->value.position]);
    };

    // The penalty is minus the number of requested bonds the triple would make solved, so the
    // triple touching the fewest wins. INT_MIN lets the first valid triple in.
    int best_penalty = INT_MIN;
    double best_score = 0.0;
    const RingNode* best[3] = {nullptr, nullptr, nullptr};
    for (int a = 0; a < count; ++a)
        for (int b = a + 1; b < count; ++b)
            for (int c = b + 1; c < count; ++c) {
                const RingNode* t[3] = {candidates[a], candidates[b], candidates[c]};
                const double score = triple_score(t[0]->value.position, t[1]->value.position, t[2]->value.position, n);
                if (score < 0.0)
                    continue;
                const int penalty = -(penalty_of(t[0]) + penalty_of(t[1]) + penalty_of(t[2]));
                if (penalty > best_penalty || (penalty == best_penalty && score > best_score)) {
                    best_penalty = penalty;
                    best_score = score;
                    std::copy(t, t + 3, best);
                }
            }
    // With no valid triple the result stays not applicable, with no pairs.
    if (best[0] == nullptr)
        return result;

    result.applicable = true;
    auto add_pair = [&](const RingNode* bond) {
        result.pairs.emplace_back(bond->prev->value.position, bond->next->value.position);
    };
    // Axial atoms are never neighbours, so no bond is added twice.
    for (const RingNode* atom : best) {
        const bool prev_requested = is_requested[atom->prev->value.position];
        const bool next_requested = is_requested[atom->next->value.position];
        if (prev_requested)
            add_pair(atom->prev);
        if (next_requested)
            add_pair(atom->next);
    }
    return result;
}

TLCDofAssignment assign_tlc_dofs(int n, const std::vector<int>& fixed, const std::vector<int>& /*ring_atoms*/,
                                 const std::vector<int>& requested) {
    RingPair ring(n, fixed);
    // Requested bonds are held out of the search so no axial atom touches them.
    for (int p : requested) {
        // A bond listed twice in `requested` also fails here, since on its second turn it is no
        // longer free.
        RingNode& bond = ring.bonds.at(p);
        if (!bond.value.is_free)
            Utils::fail("Requested DOF is already set as fixed");
        bond.value.is_free = false;
    }

    EvenTripleSearch search;
    std::array<int, 3> taken{};
    // The greedy triple is only offered; a tie under the lexicographic rule can still replace it.
    if (greedy_scan(ring, taken) == 3)
        search.offer(taken, n);  // kept in scan order, e.g. (3, 6, 0)

    const std::vector<RingNode*> candidates = select_flagged_atoms(ring.atoms);
    const int count = static_cast<int>(candidates.size());
    auto position = [&](int i) { return candidates[i]->value.position; };
    for (int a = 0; a < count; ++a)
        for (int b = a + 2; b < count; ++b)
            for (int c = b + 2; c < count; ++c)
                search.offer({position(a), position(b), position(c)}, n);
    // The spaced search skips neighbours in the candidate list, not on the ring, and so
    // can miss every valid triple (N = 7 with bond 3 requested): then try them all.
    if (!search.found)
        for (int a = 0; a < count; ++a)
            for (int b = a + 1; b < count; ++b)
                for (int c = b + 1; c < count; ++c)
                    search.offer({position(a), position(b), position(c)}, n);
    if (!search.found)
        Utils::fail("assign_tlc_dofs: no three axial atoms with free bonds and an atom between each two in a ring "
                    "of {} atoms",
                    n);

    // Requested bonds are freed before classification, so they come out variable: no axial atom
    // touches them.
    for (int p : requested)
        ring.bonds.at(p).value.is_free = true;
    for (RingNode& bond : ring.bonds.nodes)
        bond.value.is_solved = false;
    // Each axial atom marks both its bonds solved, giving six distinct bonds, since no two axial
    // atoms are neighbours.
    for (int a : search.best) {
        ring.atoms.at(a).prev->value.is_solved = true;
        ring.atoms.at(a).next->value.is_solved = true;
    }

    TLCDofAssignment result;
    // All three keys exist in the map even when they stay empty.
    result.dofs["solved"];
    result.dofs["variable"];
    result.dofs["fixed"];
    for (int p = 0; p < n; ++p) {
        const RingNode::Value& bond = ring.bonds.nodes[p].value;
        // The atom positions around bond p, wrapped into 0 .. n - 1. For example, n = 7 and p = 0
        // give (2, 1, 0, 6).
        const std::array<int, 4> entry{(p + 2) % n, (p + 1) % n, p, (p - 1 + n) % n};
        // A fixed bond is filed as fixed even where an axial atom's bond would be solved.
        const char* key = !bond.is_free ? "fixed" : (bond.is_solved ? "solved" : "variable");
        result.dofs[key].push_back(entry);
    }
    result.axial = search.best;
    return result;
}
