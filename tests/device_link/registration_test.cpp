// Registering the device: the request, the conflict retry, the reply rules and the saved record.
#include <gtest/gtest.h>

#include "device_link/link_fixture.hpp"
#include "device_link/registration.hpp"

namespace morvet {
namespace {

using test::DeviceLinkTest;
using test::kDevicesRoute;
using test::MembershipReply;
using test::registered;

// Registers the device with a local membership service and checks the request, the error text and
// the record left on disk. run() loads the session that sign_in() stored, so a test signs in
// first, and store_link() decides whether the request can propose an existing id. Replies are
// staged on the route before the call and are used in order. A successful answer replaces the
// stored record, and a failed one must leave it as it was.
class Registration : public DeviceLinkTest {
 protected:
  Result<DeviceLink> run(bool rotate = false) {
    auto s = load_membership_session();
    // EXPECT is used because an ASSERT cannot return from a function that has a result type.
    EXPECT_TRUE(s.has_value());
    return register_device(*s, rotate);
  }
};

TEST_F(Registration, FirstRegistrationSendsTheComputedNameAndSavesTheRecord) {
  home_.add_program("hostname", "printf 'studio.local\\n'");
  sign_in("tok-A");
  svc_.route(kDevicesRoute, {registered("d1", "s1")});
  auto link = run();
  ASSERT_TRUE(link) << link.error();
  auto sent = sent_to(kDevicesRoute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-A");
  // rotateSecret is true although run() passed false: with no stored link there is no secret to
  // keep.
  EXPECT_EQ(body_of(sent[0]), Json::parse(R"({"name":"studio · Morvet GUI","platform":"macos","appVersion":"0.2.6",
                                              "hostLabel":"studio · Morvet GUI","rotateSecret":true})"));
  // No name in the reply: the computed one is stored; no heartbeat yet.
  auto stored = load_device_link();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->deviceId, "d1");
  EXPECT_EQ(stored->deviceSecret, "s1");
  EXPECT_EQ(stored->name, "studio \u00b7 Morvet GUI");
  EXPECT_EQ(stored->lastHeartbeatAt, std::nullopt);
  EXPECT_TRUE(stored->linkedAt.ends_with("+00:00")) << stored->linkedAt;
  EXPECT_EQ(test::mode_bits(device_link_path()), 0600u);
}

TEST_F(Registration, StoredLinkProposesItsIdAndNameAndAConflictRetriesOnceWithoutIt) {
  sign_in();
  store_link("dev-old", "sec-old", "Stored");
  // The first reply carries the conflict code and the second accepts, so a single retry is enough
  // to succeed.
  svc_.route(kDevicesRoute, {{409, R"({"code":"DEVICE_ID_CONFLICT"})"}, registered("dev-new", "sec-new", "Given")});
  auto link = run(false);
  ASSERT_TRUE(link) << link.error();
  auto sent = sent_to(kDevicesRoute);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(body_of(sent[0])["deviceId"], "dev-old");
  EXPECT_EQ(body_of(sent[0])["name"], "Stored");
  EXPECT_EQ(body_of(sent[0])["rotateSecret"], false);
  EXPECT_FALSE(body_of(sent[1]).contains("deviceId"));
  // The retry drops the id and asks for a new secret, overriding the false passed to run().
  EXPECT_EQ(body_of(sent[1])["rotateSecret"], true);
  EXPECT_EQ(load_device_link()->deviceId, "dev-new");
  // A name in the reply wins over the stored one that was proposed.
  EXPECT_EQ(load_device_link()->name, "Given");
}

TEST_F(Registration, FailedRepliesLeaveTheStoredRecord) {
  // The error text is cut at 200 characters, not bytes: 199 x's and the first two-byte é remain.
  // The conflict code lies beyond the cut, yet the case expects a second request, so the code is
  // looked for in the whole body.
  const std::string long_body = std::string(199, 'x') + "\u00e9\u00e9DEVICE_ID_CONFLICT";
  // An empty want stands for an error whose wording is not fixed, where only some text is
  // required. A 409 with another code is not retried, hence its single request.
  struct Case {
    std::vector<MembershipReply> replies;
    size_t requests;
    std::string want;
  } cases[] = {
      {{{409, long_body}, {409, long_body}}, 2, "device register HTTP 409: " + std::string(199, 'x') + "\u00e9"},
      {{{409, R"({"code":"OTHER"})"}}, 1, R"(device register HTTP 409: {"code":"OTHER"})"},
      {{{401, "{}"}}, 1, "signed_out"},
      {{{500, "down"}}, 1, "device register HTTP 500: down"},
      {{{200, R"({"device":{"name":"x"},"deviceSecret":"s"})"}}, 1, "device register: missing device id"},
      {{{0, ""}}, 1, ""},  // no reply: the transport's text
  };
  sign_in();
  store_link("dev-old", "sec-old");
  const std::string before = test::read_file(device_link_path());
  for (const auto& c : cases) {
    // A fresh service for each case starts the request count at zero.
    test::FakeMembership svc;
    svc.route(kDevicesRoute, c.replies);
    auto link = run();
    ASSERT_FALSE(link);
    if (!c.want.empty()) {
      EXPECT_EQ(link.error(), c.want);
    } else {
      EXPECT_FALSE(link.error().empty());
    }
    EXPECT_EQ(svc.requests().size(), c.requests) << c.want;
    // Compares the file text itself, so even a rewrite with changed formatting would be noticed.
    EXPECT_EQ(test::read_file(device_link_path()), before);
  }
}

TEST_F(Registration, MissingSecretReusesTheStoredOneOrFails) {
  sign_in();
  svc_.route(kDevicesRoute, {{200, R"({"device":{"id":"d2"}})"}});
  // Nothing is stored yet, so a reply without a secret has nothing to fall back on.
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "device register: missing device secret");
  // The same staged reply is served again. Now the stored secret is carried over, even though the
  // reply changes the id from d1 to d2.
  store_link("d1", "kept-secret");
  auto link = run();
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->deviceId, "d2");
  EXPECT_EQ(load_device_link()->deviceSecret, "kept-secret");
}

}  // namespace
}  // namespace morvet
