// What a command body is: decoded JSON arguments in, a JSON result or an error text out.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/invoke.hpp"
#include "core/result.hpp"

namespace morvet {

struct AppContext;


// A body runs after the dispatcher has checked the arguments against the command table; asynchronous
// commands run on the blocking pool, so a body may block.
using CommandBody = std::function<Result<Json>(AppContext& app, const Json& args, const Invocation& inv)>;

// A body whose answer is already JSON text; bound beside the command's value body, it serves the
// callers that take such text.
using RawCommandBody = std::function<Result<RawJsonReply>(AppContext& app, const Json& args, const Invocation& inv)>;

// The bodies bound so far, by command name. Each feature module offers `bind_<module>_commands`.
class CommandBodies {
 public:
  void bind(std::string name, CommandBody body) { bodies_[std::move(name)] = std::move(body); }
  const CommandBody* find(std::string_view name) const {
    auto it = bodies_.find(std::string(name));
    return it == bodies_.end() ? nullptr : &it->second;
  }
  void bind_raw(std::string name, RawCommandBody body) { raw_bodies_[std::move(name)] = std::move(body); }
  const RawCommandBody* find_raw(std::string_view name) const {
    auto it = raw_bodies_.find(std::string(name));
    return it == raw_bodies_.end() ? nullptr : &it->second;
  }
  size_t size() const { return bodies_.size(); }
  const std::map<std::string, CommandBody>& all() const { return bodies_; }

 private:
  std::map<std::string, CommandBody> bodies_;
  std::map<std::string, RawCommandBody> raw_bodies_;
};

}  // namespace morvet
