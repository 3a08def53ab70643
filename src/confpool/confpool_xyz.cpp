// Multi-structure XYZ files and numpy arrays into a conformer pool, and the pool into an XYZ file.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <boost/algorithm/string.hpp>  // for trim_copy, split, is_any_of
#include <boost/lexical_cast.hpp>
#include <fmt/format.h>

#include "confpool/confpool.h"
#include "utils/errors.h"

namespace {

// A path with a NUL would name another file than the one the caller sees.
void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        Utils::fail("File path contains a NUL character: {}", path.substr(0, path.find('\0')));
}

// The file's lines with every character outside ASCII 32..126 removed.
std::vector<std::string> read_lines(const std::string& path) {
    check_path(path);
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        Utils::fail("Cannot read {}: it is a directory", path);
    if (!std::ifstream(path).is_open())
        Utils::fail("File not found " + path);
    return read_text_lines(path);
}

bool blank(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; }

int atom_count(const std::string& line, std::size_t number, const std::string& path) {
    const int count = boost::lexical_cast<int>(boost::algorithm::trim_copy(line));
    if (count < 0)
        Utils::fail("Negative number of atoms ({}) on line {}. Check {}", count, number + 1, path);
    return count;
}

}  // namespace

int Confpool::include_from_file(const py::str& path) { return read_xyz_file(path.cast<std::string>()); }

// Each block is parsed completely before it joins the pool, so a block that fails
// leaves natoms, the symbols and the structures as they were.
int Confpool::read_xyz_file(const std::string& path) {
    const std::vector<std::string> lines = read_lines(path);
    const std::size_t nlines = lines.size();
    // Many programs end the file with blank lines; anywhere else a blank line is an error.
    std::size_t content_end = nlines;
    while (content_end > 0 && blank(lines[content_end - 1]))
        --content_end;
    int added = 0;
    try {
        for (std::size_t start = 0; start < content_end;) {
            const int count = atom_count(lines[start], start, path);
            if (natoms_known() && static_cast<std::uint32_t>(count) != natoms)
                Utils::fail("Wrong numer of atoms");
            const auto n = static_cast<std::size_t>(count);
            // Checked before any row is stored: the count may be far larger than the file.
            if (nlines - start < n + 2)
                Utils::fail("Unexpected number of atoms (expected {}, nlines={}). Check {}", n, nlines, path);

            std::vector<std::string> block_symbols;
            std::vector<double> values;
            for (std::size_t k = 0; k < n; ++k) {
                std::vector<std::string> parts;
                const std::string line = boost::algorithm::trim_copy(lines[start + 2 + k]);
                boost::algorithm::split(parts, line, boost::algorithm::is_any_of(" "),
                                        boost::algorithm::token_compress_on);
                if (parts.size() != 4)
                    Utils::fail("Unexpected number of parts in line. Check " + path);
                block_symbols.push_back(parts[0]);
                for (int c = 1; c <= 3; ++c)
                    values.push_back(boost::lexical_cast<double>(parts[c]));
            }
            if (!symbols.empty() && symbols != block_symbols)
                Utils::fail("Unexpected atom types. Check " + path);

            Coordinates xyz(n);
            std::copy(values.begin(), values.end(), xyz.matrix.data().begin());
            std::string description = lines[start + 1];
            if (symbols.empty())
                symbols = std::move(block_symbols);
            natoms = static_cast<std::uint32_t>(n);
            append_structure(std::move(xyz), std::move(description));
            ++added;
            start += n + 2;
        }
    } catch (...) {
        // Completed blocks stay; views and key columns must cover them.
        sync_containers();
        throw;
    }
    sync_containers();
    return added;
}

void Confpool::include_from_xyz(const py::array_t<double>& xyz, const py::str& description) {
    if (xyz.ndim() != 2)
        Utils::fail("numpy.ndarray dims must be 2!");
    if (!natoms_known()) {
        natoms = static_cast<std::uint32_t>(xyz.shape(0));
        symbols.assign(natoms, std::string());
        print_message(fmt::format("The object is initialized with {} atoms and empty element symbols.", natoms));
    }
    if (xyz.shape(0) != static_cast<py::ssize_t>(natoms) || xyz.shape(1) != 3)
        Utils::fail("Expected dimensions ({}, {}). Got ({}, {})", natoms, 3, xyz.shape(0), xyz.shape(1));
    check_consistency();
    // Read by index, so any strides and element order work.
    const auto values = xyz.unchecked<2>();
    Coordinates structure(natoms);
    for (std::size_t k = 0; k < natoms; ++k)
        for (std::size_t c = 0; c < 3; ++c)
            structure.matrix(k, c) = values(k, c);
    append_structure(std::move(structure), description.cast<std::string>());
    sync_containers();
}

void Confpool::save(const py::str& path) const {
    const std::string target = path.cast<std::string>();
    check_path(target);
    check_consistency();
    // A line break would split the block and the file would not read back.
    for (std::size_t i = 0; i < descr_list.size(); ++i)
        if (descr_list[i].find_first_of("\r\n") != std::string::npos)
            Utils::fail("Description of structure {} contains a line break; not saved to {}", i, target);

    // Atom lines without a symbol would not read back.
    if (!coord.empty())
        for (std::size_t k = 0; k < natoms; ++k)
            if (k >= symbols.size() || symbols[k].empty())
                Utils::fail("Element symbols are not set (atom {} has none): assign atom_symbols before saving to {}",
                            k, target);

    fmt::memory_buffer text;
    for (std::size_t i = 0; i < coord.size(); ++i) {
        fmt::format_to(std::back_inserter(text), "{}\n{}\n", natoms, descr_list[i]);
        for (std::size_t k = 0; k < natoms; ++k) {
            const double* xyz = coord[i].at(static_cast<int>(k));
            fmt::format_to(std::back_inserter(text), "{:>2}  {:12.8f}  {:12.8f}  {:12.8f}\n", symbols[k], xyz[0],
                           xyz[1], xyz[2]);
        }
    }
    if (coord.empty())
        text.push_back('\n');

    std::ofstream output(target, std::ios::out | std::ios::trunc);
    if (!output.is_open())
        Utils::fail("Cannot open file {} for writing", target);
    output.write(text.data(), static_cast<std::streamsize>(text.size()));
    output.close();
    if (output.fail())
        Utils::fail("Failed to write file {}", target);
}
