// The candidates the last scan offered, kept in memory so the apply carries over only what was
// offered, exactly as it was offered.
#pragma once
#include <string>
#include <vector>

#include "migration/candidates.hpp"

namespace morvet {

// Replaces the kept candidates with these.
void remember_scan_candidates(const std::vector<Candidate>& candidates);
// True when the last scan offered a candidate with this id and this exact content.
bool offered_by_last_scan(const Candidate& candidate);
// True when the last scan offered a candidate with this id.
bool id_offered_by_last_scan(const std::string& id);

}  // namespace morvet
