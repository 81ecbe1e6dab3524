// The frame of the Feishu and Lark long connection in the protobuf wire format, with its encoder,
// decoder and the service number of the connection URL.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace morvet {

struct PbHeader {
  std::string key;
  std::string value;
  bool operator==(const PbHeader&) const = default;
};

struct PbFrame {
  uint64_t first_id = 0;
  uint64_t second_id = 0;
  int32_t service = 0;
  int32_t frame_kind = 0;  // 0 control, 1 data
  std::vector<PbHeader> headers;
  std::optional<std::string> aux_6;
  std::optional<std::string> aux_7;
  std::optional<std::string> payload;
  std::optional<std::string> aux_9;
  bool operator==(const PbFrame&) const = default;

  // The first header of that key.
  std::optional<std::string> header(std::string_view key) const;
};

std::string encode_frame(const PbFrame& frame);
Result<PbFrame> decode_frame(std::string_view bytes);

// The signed 32-bit "service_id" of the URL's query (the first such piece decides), or nothing.
std::optional<int32_t> parse_service_id(std::string_view url);

// The primitive readers: each advances `pos` and fails with the text alone.
Result<uint64_t> read_varint(std::string_view in, size_t& pos);
Result<std::string> read_len_delimited(std::string_view in, size_t& pos);
Result<std::string> read_string(std::string_view in, size_t& pos);
Status skip_field(std::string_view in, size_t& pos, uint32_t wire_type);
void write_len_delimited(std::string& out, uint32_t field, std::string_view bytes);

}  // namespace morvet
