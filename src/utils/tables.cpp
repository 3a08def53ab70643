// Process-wide tables and the status feed.
#include "utils/tables.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

// Messages in the order first added, each text at most once.
std::vector<std::string> status_feed;

// Maps each warning key to its display text; callers look up by key, e.g.
// warning_codes["UNKNOWN_ELEMENT"] in the overlap checker, where operator[] would insert an empty
// text for a key not listed here.
std::unordered_map<std::string, std::string> warning_codes = [] {
    std::unordered_map<std::string, std::string> table;
    const std::pair<const char*, const char*> rows[] = {
        {"IK_NOT_APPLIED", "IK Not Applied"},
        {"SUBOPTIMAL_SOLN_SEQ", "Suboptimal solution sequence"},
        {"UNMET_DOF_REQUEST", "Unfulfilled DOF request"},
        {"NO_CONFORMERS", "No conformers found"},
        {"FREQUENT_TLC_FAILS", "Frequent TLC failures"},
        {"FREQUENT_GEOM_FAILS", "Frequent geometry failures"},
        {"UNKNOWN_ELEMENT", "Unknown element"},
    };
    for (const auto& [code, description] : rows)
        table.emplace(code, description);
    return table;
}();

// Radii by case-sensitive element symbol; the overlap checker adds unknown symbols at run time
// with hydrogen's radius.
std::unordered_map<std::string, double> vdw_radii = [] {
    std::unordered_map<std::string, double> table;
    const std::pair<const char*, double> rows[] = {
        {"H", 1.1},   {"He", 1.4},  {"Li", 1.82}, {"Be", 1.53}, {"B", 1.92},  {"C", 1.7},
        {"N", 1.55},  {"O", 1.52},  {"F", 1.47},  {"Ne", 1.54}, {"Na", 2.27}, {"Mg", 1.73},
        {"Al", 1.84}, {"Si", 2.1},  {"P", 1.8},   {"S", 1.8},   {"Cl", 1.75}, {"Ar", 1.88},
        {"K", 2.75},  {"Ca", 2.31}, {"Sc", 2.15}, {"Ti", 2.11}, {"V", 2.07},  {"Cr", 2.06},
        {"Mn", 2.05}, {"Fe", 2.04}, {"Co", 2.0},  {"Ni", 1.97}, {"Cu", 1.96}, {"Zn", 2.01},
        {"Ga", 1.87}, {"Ge", 2.11}, {"As", 1.85}, {"Se", 1.9},  {"Br", 1.85}, {"Kr", 2.02},
        {"Rb", 3.03}, {"Sr", 2.49}, {"Y", 2.32},  {"Zr", 2.23}, {"Nb", 2.18}, {"Mo", 2.17},
        {"Tc", 2.16}, {"Ru", 2.13}, {"Rh", 2.1},  {"Pd", 2.1},  {"Ag", 2.11}, {"Cd", 2.18},
        {"In", 1.93}, {"Sn", 2.17}, {"Sb", 2.06}, {"Te", 2.06}, {"I", 1.98},  {"Xe", 2.16},
        {"Cs", 3.43}, {"Ba", 2.68}, {"La", 2.43}, {"Ce", 2.42}, {"Pr", 2.4},  {"Nd", 2.39},
        {"Pm", 2.38}, {"Sm", 2.36}, {"Eu", 2.35}, {"Gd", 2.34}, {"Tb", 2.33}, {"Dy", 2.31},
        {"Ho", 2.3},  {"Er", 2.29}, {"Tm", 2.27}, {"Yb", 2.26}, {"Lu", 2.24}, {"Hf", 2.23},
        {"Ta", 2.22}, {"W", 2.18},  {"Re", 2.16}, {"Os", 2.16}, {"Ir", 2.13}, {"Pt", 2.13},
        {"Au", 2.14}, {"Au", 2.14}, {"Hg", 2.23}, {"Tl", 1.96}, {"Pb", 2.02}, {"Bi", 2.07},
        {"Po", 1.97}, {"At", 2.02}, {"Rn", 2.2},  {"Fr", 3.48}, {"Ra", 2.83}, {"Ac", 2.47},
        {"Th", 2.45}, {"Pa", 2.43}, {"U", 2.41},  {"Np", 2.39}, {"Pu", 2.43}, {"Am", 2.44},
    };
    for (const auto& [symbol, radius] : rows)
        table.emplace(symbol, radius);  // the first row of a symbol wins
    return table;
}();

// Each checker multiplies its radii by this when built, so pair limits are half the sum of the
// table radii; a later change does not reach checkers already built.
double radius_multiplier = 0.5;

void add_feed_message(const std::string& text) {
    // A linear search over the whole feed for each message; equal texts, such as the same warning
    // for the same atoms, collapse to one entry.
    if (std::find(status_feed.begin(), status_feed.end(), text) == status_feed.end())
        status_feed.push_back(text);
}

std::string format_feed_warning(const std::string& subject, const std::string& message,
                                const std::vector<int>& atoms, const std::string& file, int line) {
    // nlohmann::json objects keep keys sorted, so the dump lists them alphabetically whatever the
    // assignment order.
    nlohmann::json record;
    record["atoms"] = atoms;
    record["file"] = file;
    record["line"] = line;
    record["message"] = message;
    record["subject"] = subject;
    return record.dump();  // compact; invalid UTF-8 throws nlohmann's type_error
}

void record_feed_warning(const std::string& subject, const std::string& message,
                         const std::vector<int>& atoms, const std::string& file, int line) {
    // Formats, then appends; a repeated warning leaves the feed unchanged.
    add_feed_message(format_feed_warning(subject, message, atoms, file, line));
}
