// The device-code exchange with the Feishu and Lark accounts services.
#include "remote_im/feishu_reg.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"

namespace morvet {

namespace {

constexpr std::chrono::seconds kFeishuRegistrationTimeout{30};
constexpr int kFeishuPollAttempts = 2;
constexpr size_t kFeishuBodyPreview = 200;

std::string fr_text(const Json& j, const char* key) { return json_string_member(j, key).value_or(std::string()); }

bool fr_has_string(const Json& j, const char* key) { return json_string_member(j, key).has_value(); }

// The platform's refusal of an init or begin step.
Status fr_refusal(const Json& answer) {
  if (!fr_has_string(answer, "error")) return {};
  return fail(fmt::format("{}: {}", fr_text(answer, "error"), fr_text(answer, "error_description")));
}

uint32_t fr_u32(const Json& j, const char* key, uint32_t fallback) {
  const Json* v = json_member(j, key);
  if (v == nullptr || !v->is_number_integer()) return fallback;
  if (!v->is_number_unsigned() && v->get<int64_t>() < 0) return fallback;
  const auto n = v->get<uint64_t>();
  return n > UINT32_MAX ? fallback : static_cast<uint32_t>(n);
}

std::string fr_base(std::string_view kind) { return im_endpoint(kind == "lark" ? "lark_accounts" : "feishu_accounts"); }

}  // namespace

Result<Json> feishu_registration_post(const std::string& base, std::string_view action, const FormPairs& pairs,
                                      const ScanNetwork& net) {
  HttpClientOptions o;
  o.total_timeout = kFeishuRegistrationTimeout;
  o.protocols = "http,https";
  auto client = net.clients(o);
  if (!client) return fail("http client: " + client.error());
  FormPairs fields{{"action", std::string(action)}};
  fields.insert(fields.end(), pairs.begin(), pairs.end());
  auto r = im_post_form(**client, base + "/oauth/v1/app/registration", fields);
  if (!r) return fail("registration request failed: " + r.error());
  if (r->body_error) return fail("read body: " + *r->body_error);
  auto parsed = parse_json(r->body);
  if (!parsed) {
    return fail(fmt::format("bad registration response HTTP {}: {}", im_status_text(r->head.status),
                            utf8_first_chars(r->body, kFeishuBodyPreview)));
  }
  return std::move(*parsed);
}

Result<ScanBeginResult> feishu_registration_begin(std::string_view kind, const ScanNetwork& net) {
  const std::string base = fr_base(kind);
  auto init = feishu_registration_post(base, "init", {}, net);
  if (!init) return fail(init.error());
  if (auto st = fr_refusal(*init); !st) return fail(st.error());
  auto begin = feishu_registration_post(
      base, "begin",
      {{"archetype", "PersonalAgent"}, {"auth_method", "client_secret"}, {"request_user_info", "open_id"}}, net);
  if (!begin) return fail(begin.error());
  if (auto st = fr_refusal(*begin); !st) return fail(st.error());
  ScanBeginResult out;
  out.deviceCode = fr_text(*begin, "device_code");
  out.verificationUri = fr_text(*begin, "verification_uri_complete");
  if (out.deviceCode.empty() || out.verificationUri.empty()) return fail("incomplete onboarding response from Feishu");
  out.intervalSec = fr_u32(*begin, "interval", 5);
  out.expireInSec = fr_u32(*begin, "expire_in", 600);
  out.platform = kind == "lark" ? "lark" : "feishu";
  return out;
}

Result<ScanPollResult> feishu_registration_poll(std::string_view kind, std::string_view device_code,
                                                const ScanNetwork& net) {
  const std::string lark = im_endpoint("lark_accounts");
  std::string base = fr_base(kind);
  const std::string code(trim_unicode(device_code));
  if (code.empty()) return fail("missing device_code");
  int attempts = 0;
  while (true) {
    ++attempts;
    auto answer = feishu_registration_post(base, "poll", {{"device_code", code}}, net);
    if (!answer) return fail(answer.error());
    const Json* user = json_member(*answer, "user_info");
    const std::string tenant = user ? fr_text(*user, "tenant_brand") : std::string();
    // A Lark tenant's app lives on Lark's service: its answer from Feishu's is not the one to use.
    if (tenant == "lark" && base != lark) {
      base = lark;
      if (attempts < kFeishuPollAttempts) continue;
      return ScanPollResult{.status = "pending"};
    }
    const std::string id = fr_text(*answer, "client_id");
    const std::string secret = fr_text(*answer, "client_secret");
    if (!id.empty() && !secret.empty()) {
      ScanPollResult done{.status = "completed", .appId = id, .appSecret = secret};
      if (user && fr_has_string(*user, "open_id")) done.ownerOpenId = fr_text(*user, "open_id");
      done.platform = tenant == "lark" ? "lark" : "feishu";
      return done;
    }
    const std::string error = fr_text(*answer, "error");
    if (error.empty() || error == "authorization_pending" || error == "slow_down") {
      return ScanPollResult{.status = "pending"};
    }
    if (error == "access_denied") return ScanPollResult{.status = "denied", .error = "authorization denied"};
    if (error == "expired_token") return ScanPollResult{.status = "expired", .error = "session expired"};
    return ScanPollResult{.status = "error",
                          .error = fmt::format("{}: {}", error, fr_text(*answer, "error_description"))};
  }
}

}  // namespace morvet
