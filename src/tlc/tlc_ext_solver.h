// Loop closure applied to one N-membered ring.
#pragma once

class TLCExtSolver {
public:
    TLCExtSolver() = default;
};
