// The mirror's remote calls: the error value and the dispatcher that the WebSocket session hands
// every request to.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet {

namespace platform {
class EventEmitter;
}
class SessionManager;
class MirrorHost;
struct TranscribeResult;

// code: "BAD_PARAMS", "HOST_ERROR", "NOT_READY" or "UNSUPPORTED".
struct RpcError {
  std::string code;
  std::string message;
  bool operator==(const RpcError&) const = default;
};

using RpcResult = std::expected<Json, RpcError>;

// The longest base64 audio text "voice.transcribe" takes (24 MiB).
inline constexpr size_t kMirrorAudioLimit = 25165824;

// The methods refused while the mirror is read-only: the eight write methods, "session.autoTitle", a
// "session.connect" that would create a session (no id, or one the index lacks), and the two that
// spend the account's credit ("voice.transcribe", "account.status" with a billing refresh).
bool mirror_rpc_guarded(std::string_view method, const Json& params);

// The outside services a call may reach, replaceable by tests.
struct MirrorRpcServices {
  // The speech-to-text upload; the maker's service when empty.
  std::function<TranscribeResult(std::string_view audio_base64, const std::optional<std::string>& file_name,
                                 const std::optional<std::string>& mime)>
      transcribe;
};

// Runs one call to completion (it may block: callers run it on the blocking pool).
RpcResult mirror_rpc_dispatch(const Json& params, std::string_view method, MirrorHost& host,
                              const std::shared_ptr<platform::EventEmitter>& app,
                              const std::shared_ptr<SessionManager>& mgr, const MirrorRpcServices& services = {});

}  // namespace morvet
