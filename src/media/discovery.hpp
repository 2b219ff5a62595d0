// Listing the candidate videos of a folder tree: by extension, outside the system's own trash
// and backup trees and preview folders, sorted by code point.
#pragma once
#include <string>
#include <vector>

namespace klipsor {
struct Candidate {
    std::string path;
    bool not_a_file = false;  // the listing named it a pipe, socket or device: nothing to measure
};

// Full paths, each beginning with `folder` exactly as given; empty for a missing folder.
std::vector<std::string> collect(std::string const& folder);
// The same list, each path with what the listing said of its type.
std::vector<Candidate> collect_candidates(std::string const& folder);
// Whether a file name is a candidate by its name alone (extension, skipped prefixes).
bool is_candidate_name(std::string const& name);
// The excluding word that a directory path holds (nothing below such a directory is listed);
// nullptr when it holds none.
char const* excluding_word(std::string const& dir_path);
} // namespace klipsor
