// The secret masker: the held secrets by value and in their escaped forms, the token shapes and the
// secret-named values, all found in one pass each and masked together.
#include "core/secret_mask.hpp"
#include "core/secret_shapes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "core/secret_cover.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// A run of this many bytes of a held (or given) secret is masked wherever it shows: a cut or a split
// line shows no more of it.
constexpr size_t kHeldSecretRun = 12;

struct HeldSecrets {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>, std::less<>> slots;
  std::vector<std::string> values;  // of every slot, longest first, no duplicates
  std::shared_ptr<const SecretMatcher> matcher = std::make_shared<SecretMatcher>(std::vector<std::string>{});
  std::shared_ptr<const SecretMatcher> in_base64 = std::make_shared<SecretMatcher>(std::vector<std::string>{});
};

// Both tables live as long as the process: threads still log while static destructors run at exit.
HeldSecrets& held_secrets() {
  static HeldSecrets* h = new HeldSecrets;
  return *h;
}

void sort_longest_first(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

struct HeldMatchers {
  std::shared_ptr<const SecretMatcher> plain;
  std::shared_ptr<const SecretMatcher> in_base64;
};

HeldMatchers held_matchers() {
  HeldSecrets& h = held_secrets();
  std::lock_guard<std::mutex> g(h.mu);
  return {h.matcher, h.in_base64};
}

// The given secrets in every form the masker looks for.
void cover_values(std::string_view text, const std::vector<std::string>& secrets, MaskCover& cover) {
  if (secrets.empty()) return;
  const SecretMatcher plain(secrets, false, kHeldSecretRun);
  plain.cover(text, cover);
  plain.cover_decoded(text, cover);
  std::vector<std::string> cores;
  for (const auto& s : secrets) {
    for (auto& c : base64_cores(s)) cores.push_back(std::move(c));
  }
  const SecretMatcher in_base64(cores, true);
  in_base64.cover(text, cover);
  in_base64.cover_decoded(text, cover);
}

// Text past a masked prefix is still read this far, so a secret or shape that crosses the cut is
// masked whole rather than shown in part.
constexpr size_t kCutMargin = 4096;

std::string mask_within(std::string_view text, size_t limit, const std::vector<std::string>& secrets) {
  const HeldMatchers held = held_matchers();
  // An escaped secret is up to six times as long as the secret.
  const size_t margin = std::max(kCutMargin, 6 * held.plain->longest());
  const std::string_view seen = text.substr(0, limit >= text.size() ? text.size() : limit + margin);
  MaskCover cover(seen.size());
  held.plain->cover(seen, cover);
  held.plain->cover_decoded(seen, cover);
  held.in_base64->cover(seen, cover);
  held.in_base64->cover_decoded(seen, cover);
  cover_values(seen, secrets, cover);
  cover_secret_shapes(seen, cover);
  return cover.apply(seen, limit, kRedactedMarker);
}

}  // namespace

void hold_secret_values(std::string_view slot, const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const auto& v : values) {
    if (v.size() >= kMinRedactedSecretBytes) kept.push_back(v);
  }
  HeldSecrets& h = held_secrets();
  std::lock_guard<std::mutex> g(h.mu);
  auto it = h.slots.find(slot);
  if (it == h.slots.end()) {
    if (kept.empty()) return;
    it = h.slots.emplace(std::string(slot), std::vector<std::string>{}).first;
  }
  if (it->second == kept) return;
  it->second = std::move(kept);
  h.values.clear();
  for (const auto& [name, vs] : h.slots) h.values.insert(h.values.end(), vs.begin(), vs.end());
  sort_longest_first(h.values);
  h.matcher = std::make_shared<SecretMatcher>(h.values, false, kHeldSecretRun);
  std::vector<std::string> cores;
  for (const auto& v : h.values) {
    for (auto& c : base64_cores(v)) cores.push_back(std::move(c));
  }
  h.in_base64 = std::make_shared<SecretMatcher>(cores, true);
}

std::vector<std::string> held_secret_values() {
  HeldSecrets& h = held_secrets();
  std::lock_guard<std::mutex> g(h.mu);
  return h.values;
}

std::string mask_secret_shapes(std::string_view text) {
  MaskCover cover(text.size());
  cover_secret_shapes(text, cover);
  return cover.apply(text, text.size(), kRedactedMarker);
}

std::string mask_secret_values(std::string_view text, const std::vector<std::string>& secrets, bool and_held) {
  std::vector<std::string> kept;
  for (const auto& s : secrets) {
    if (s.size() >= kMinRedactedSecretBytes) kept.push_back(s);
  }
  MaskCover cover(text.size());
  if (and_held) {
    const HeldMatchers held = held_matchers();
    held.plain->cover(text, cover);
    held.plain->cover_decoded(text, cover);
    held.in_base64->cover(text, cover);
  }
  cover_values(text, kept, cover);
  return cover.apply(text, text.size(), kRedactedMarker);
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> kept;
  for (const auto& s : secrets) {
    if (s.size() >= kMinRedactedSecretBytes) kept.push_back(s);
  }
  return mask_within(text, text.size(), kept);
}

std::string mask_secrets_capped(std::string_view text, size_t cap) {
  std::string out = mask_within(text, cap, {});
  if (text.size() > cap) out += fmt::format(" …[{} bytes dropped]", text.size() - cap);
  return out;
}

}  // namespace morvet
