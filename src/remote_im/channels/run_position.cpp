// The positions the polling instances' runs reached in this process.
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

std::pair<std::string, std::string> position_key(std::string_view instance_id) {
  return {remote_im_dir().string(), std::string(instance_id)};
}

}  // namespace

std::optional<std::string> carried_position(std::string_view instance_id, std::string_view credential) {
  const auto key = position_key(instance_id);
  std::lock_guard<std::mutex> g(g_positions_mu);
  auto it = g_positions.find(key);
  if (it == g_positions.end() || it->second.credential != sha256_hex(credential)) return std::nullopt;
  return it->second.position;
}

void carry_position(std::string_view instance_id, std::string_view credential, std::string position) {
  const auto key = position_key(instance_id);
  std::lock_guard<std::mutex> g(g_positions_mu);
  g_positions[key] = {sha256_hex(credential), std::move(position)};
}

}  // namespace morvet
