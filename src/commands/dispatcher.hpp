// The command dispatcher: exact name matching, argument decoding by the command table, state checks,
// in-place or pooled execution, and the origin gate the bridge applies first.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/body.hpp"
#include "commands/table.hpp"
#include "platform/invoke.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

std::string not_available_text(std::string_view name);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message);

// Decodes the arguments of one command: the declared keys only, optional ones that are absent or null
// left out, every value checked against its type. The first failure is returned.
Result<Json> decode_command_args(const CommandSpec& entry, const Json& args, bool raw_body = false);

class Dispatcher : public CommandInvoker {
 public:
  Dispatcher(std::shared_ptr<AppContext> app, CommandBodies bodies);

  // Returns false, without answering, when the name is not a command. Otherwise the reply is called:
  // before returning for a synchronous command, later from the blocking pool for the others.
  bool invoke(InvokeRequest request, InvokeReply reply) const override;

  const std::shared_ptr<AppContext>& app() const { return app_; }

  // The quit's: a command that comes from now on is answered with a refusal instead of being run; those
  // already taken run on and are answered.
  void refuse_new_commands() const;
  // Waits until every command taken has been answered (or dropped unrun), at most until `until`; how many
  // had not been then.
  size_t wait_for_taken_commands(std::chrono::steady_clock::time_point until) const;

  struct Taken;

 private:
  Result<Json> checked_args(const CommandSpec& entry, const InvokeRequest& request) const;
  Result<Json> run(const CommandSpec& entry, const InvokeRequest& request) const;
  void answer(const CommandSpec& entry, const InvokeRequest& request, const InvokeReply& reply) const;

  std::shared_ptr<AppContext> app_;
  std::shared_ptr<const CommandBodies> bodies_;
  std::shared_ptr<Taken> taken_;  // shared with the copies the pooled tasks hold
};

}  // namespace morvet
