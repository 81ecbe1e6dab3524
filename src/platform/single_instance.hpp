// At most one instance per application home: the first launch holds a lock and listens on a Unix
// socket; a later launch hands its arguments and working folder over that socket and ends.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace morvet::platform {

using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend Result<std::unique_ptr<SingleInstance>> acquire_single_instance(
      const std::filesystem::path&, const std::vector<std::string>&, const std::string&, SecondInstanceCallback);
};

// The first instance gets its guard (the callback then runs on a listener thread for each later
// launch); a later one gets nullptr once the running instance has taken its arguments.
Result<std::unique_ptr<SingleInstance>> acquire_single_instance(const std::filesystem::path& dir,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd,
                                                                SecondInstanceCallback on_second);

}  // namespace morvet::platform
