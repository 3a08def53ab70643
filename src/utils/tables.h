// Process-wide state: status feed, warning codes, van der Waals radii, radius multiplier.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

// Built by static initialisation when the module is loaded; never locked, since
// every access holds the interpreter lock.
extern std::vector<std::string> status_feed;
extern std::unordered_map<std::string, std::string> warning_codes;
extern std::unordered_map<std::string, double> vdw_radii;
extern double radius_multiplier;

// Appends the text unless an equal entry is already in the feed.
void add_feed_message(const std::string& text);

// Compact JSON of a warning record, keys in the order atoms, file, line, message, subject.
std::string format_feed_warning(const std::string& subject, const std::string& message,
                                const std::vector<int>& atoms, const std::string& file, int line);

void record_feed_warning(const std::string& subject, const std::string& message,
                         const std::vector<int>& atoms, const std::string& file, int line);
