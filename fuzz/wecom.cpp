// WeCom's callbacks: their flat XML and their encrypted text, read strictly or refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote_im/channels/wecom_callback.hpp"
#include "remote_im/channels/wecom_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)morvet::read_wecom_xml(text);
  static const std::string key = *morvet::wecom_aes_key("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG");
  (void)morvet::wecom_decrypt(key, text);
  (void)morvet::wecom_aes_key(text);
  return 0;
}
