// The molecule model: input readers, ring systems, fragments and conformer generation.
#pragma once

class Molecule {
public:
    Molecule() = default;
    // The data bundle points into the molecule.
    Molecule(const Molecule&) = delete;
    Molecule& operator=(const Molecule&) = delete;
};
