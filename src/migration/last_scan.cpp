// The last scan's candidates, by id, in their compact JSON form.
#include "migration/last_scan.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace morvet {

namespace {

struct KeptScan {
  std::mutex mu;
  std::unordered_map<std::string, std::string> by_id;
};

KeptScan& kept_scan() {
  static KeptScan k;
  return k;
}

}  // namespace

void remember_scan_candidates(const std::vector<Candidate>& candidates) {
  std::unordered_map<std::string, std::string> next;
  for (const auto& c : candidates) next.emplace(c.id, candidate_json(c).dump());
  KeptScan& k = kept_scan();
  std::lock_guard<std::mutex> g(k.mu);
  k.by_id = std::move(next);
}

bool offered_by_last_scan(const Candidate& candidate) {
  const std::string text = candidate_json(candidate).dump();
  KeptScan& k = kept_scan();
  std::lock_guard<std::mutex> g(k.mu);
  auto it = k.by_id.find(candidate.id);
  return it != k.by_id.end() && it->second == text;
}

bool id_offered_by_last_scan(const std::string& id) {
  KeptScan& k = kept_scan();
  std::lock_guard<std::mutex> g(k.mu);
  return k.by_id.contains(id);
}

}  // namespace morvet
