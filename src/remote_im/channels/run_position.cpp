// The positions the polling instances' runs reached in this process, since the last user's stop.
#include "remote_im/channels/run_position.hpp"

#include <map>
#include <mutex>

#include "core/sha256.hpp"
#include "remote_im/remote_files.hpp"

namespace morvet {

namespace {

struct CarriedPosition {
  // A digest: the credential itself is not kept a second time.
  std::string credential;
  std::string position;
};

std::mutex g_positions_mu;
// By app home and instance id: another app home's instance of the same id is another instance.
std::map<std::pair<std::string, std::string>, CarriedPosition> g_positions;
// Counts the user's stops (under g_positions_mu).
uint64_t g_positions_era = 0;

std::pair<std::string, std::string> position_key(std::string_view instance_id) {
  return {remote_im_dir().string(), std::string(instance_id)};
}

}  // namespace

RunPosition::RunPosition(std::string_view instance_id, std::string_view credential, std::optional<uint64_t> era)
    : instance_id_(instance_id), credential_(sha256_hex(credential)) {
  std::lock_guard<std::mutex> g(g_positions_mu);
  era_ = era.value_or(g_positions_era);
}

std::optional<std::string> RunPosition::carried() const {
  const auto key = position_key(instance_id_);
  std::lock_guard<std::mutex> g(g_positions_mu);
  if (era_ != g_positions_era) return std::nullopt;
  auto it = g_positions.find(key);
  if (it == g_positions.end() || it->second.credential != credential_) return std::nullopt;
  return it->second.position;
}

void RunPosition::carry(std::string position) const {
  const auto key = position_key(instance_id_);
  std::lock_guard<std::mutex> g(g_positions_mu);
  if (era_ != g_positions_era) return;
  g_positions[key] = {credential_, std::move(position)};
}

uint64_t run_position_era() {
  std::lock_guard<std::mutex> g(g_positions_mu);
  return g_positions_era;
}

void forget_run_positions() {
  std::lock_guard<std::mutex> g(g_positions_mu);
  g_positions.clear();
  ++g_positions_era;
}

}  // namespace morvet
