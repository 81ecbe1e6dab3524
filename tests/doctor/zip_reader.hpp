// Reading a written bundle back in the tests: its entries in archive order.
#pragma once
#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace morvet::test {

inline std::vector<std::pair<std::string, std::string>> zip_entries(const std::filesystem::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    std::string data(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    out.emplace_back(st.name, std::move(data));
  }
  zip_close(za);
  return out;
}

}  // namespace morvet::test
