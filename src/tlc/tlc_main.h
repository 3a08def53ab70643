// Tripeptide loop closure.
#pragma once

class TLCMain {
public:
    TLCMain() = default;
};
