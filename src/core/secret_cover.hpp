// The pieces of the secret masker: the bytes a text must not show, the held-secret matcher, the shapes.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvet {

// Which bytes of one text are masked; each run of covered bytes is written as one marker.
class MaskCover {
 public:
  explicit MaskCover(size_t size) : size_(size) {}
  void add(size_t begin, size_t end) {
    if (end > size_) end = size_;
    if (begin >= end) return;
    if (bits_.empty()) bits_.assign(size_, 0);
    std::fill(bits_.begin() + static_cast<std::ptrdiff_t>(begin), bits_.begin() + static_cast<std::ptrdiff_t>(end), 1);
  }
  bool empty() const { return bits_.empty(); }
  // Calls run(begin, end) for each covered run, in order.
  template <class F>
  void for_each_run(F run) const {
    for (size_t i = 0; i < bits_.size();) {
      if (!bits_[i]) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < bits_.size() && bits_[j]) ++j;
      run(i, j);
      i = j;
    }
  }
  // The first `limit` bytes of the text (cut back to a character boundary), each covered run as
  // `marker`; a run that crosses the limit is written whole as the marker.
  std::string apply(std::string_view text, size_t limit, std::string_view marker) const;

 private:
  size_t size_;
  std::vector<uint8_t> bits_;  // allocated at the first add
};

// Every occurrence of a set of secrets in one pass (Aho-Corasick), whatever the text.
class SecretMatcher {
 public:
  // With `widen_to_base64` each find is widened to the run of base64 characters around it (the
  // secrets are then the inner parts of base64 texts, see base64_cores). With `runs_of`, every run of
  // that many bytes of a longer secret is found too, so a secret cut or split across lines is masked
  // wherever that much of it shows.
  explicit SecretMatcher(const std::vector<std::string>& secrets, bool widen_to_base64 = false, size_t runs_of = 0);
  bool empty() const { return longest_ == 0; }
  size_t longest() const { return longest_; }
  // Covers the longest secret ending at each byte where one ends; their union is every occurrence.
  void cover(std::string_view text, MaskCover& out) const;
  // The same over the text read with its escapes decoded (`%41`, `\u0041`, `\"`) and its line breaks
  // left out, once and, where that still leaves escapes, twice (JSON inside a JSON string, a URL
  // encoded twice), so an escaped or wrapped secret is covered where it stands.
  void cover_decoded(std::string_view text, MaskCover& out) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> next;
    int fail = 0;
    uint32_t out = 0;  // length of the longest secret that ends here
  };
  int child(int node, unsigned char c) const {
    for (const auto& [k, next] : nodes_[static_cast<size_t>(node)].next) {
      if (k == c) return next;
    }
    return 0;
  }
  int step(int node, unsigned char c) const {
    while (node != 0) {
      if (int next = child(node, c)) return next;
      node = nodes_[static_cast<size_t>(node)].fail;
    }
    return root_[c];
  }

  std::vector<Node> nodes_;
  std::array<int, 256> root_{};
  size_t longest_ = 0;
  bool widen_ = false;
};

// What any base64 text holding `secret` holds, whatever stands before and after it ("user:secret" of
// HTTP Basic credentials): the encoding of the secret's whole 3-byte groups at each of the three
// alignments it can have.
std::vector<std::string> base64_cores(std::string_view secret);

}  // namespace morvet
