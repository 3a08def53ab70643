// Conformer pool and its per-structure views.
#pragma once

class Confpool {
public:
    Confpool() = default;
};

class MolProxy {};
