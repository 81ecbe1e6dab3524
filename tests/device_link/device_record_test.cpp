// The device link record's file rules, the status view and the host label.
#include <gtest/gtest.h>

#include "device_link/device_record.hpp"
#include "device_link/host_label.hpp"
#include "device_link/link_fixture.hpp"

namespace morvet {
namespace {

using test::DeviceLinkTest;
using test::read_file;
using test::write_file;

// Checks the device link record from raw file text to parsed link and back, then what the status
// view shows of it and how the device name is found. The reading tests put exact text at
// device_link_path() and the saving tests compare the file byte for byte, so a change of format
// shows up here. A record that breaks a rule counts as not linked, and loading leaves it on disk
// untouched. The name test replaces the hostname program and COMPUTERNAME for each case.
TEST_F(DeviceLinkTest, RecordFileReadingRules) {
  // Left without its closing brace so that a case can add fields before ending the object. The
  // "extra" key shows that unknown fields do not spoil a record.
  const std::string full =
      R"({"deviceId":"d1","deviceSecret":"s1","name":"n","linkedAt":"2025-01-01T00:00:00+00:00","extra":1)";
  struct Case {
    std::string text;
    bool linked;
  } cases[] = {
      {full + "}", true},
      {full + R"(,"lastHeartbeatAt":null})", true},
      {R"({"deviceId":"d1","deviceSecret":"s1","name":"n"})", false},  // no linkedAt
      {full + R"(,"deviceId":"d2"})", false},                            // a key twice
      {full + "} []", false},                                            // text after the object
      {full + R"(,"lastHeartbeatAt":5})", false},
      {R"({"deviceId":1,"deviceSecret":"s1","name":"n","linkedAt":"t"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    write_file(device_link_path(), c.text);
    auto link = load_device_link();
    EXPECT_EQ(link.has_value(), c.linked) << c.text;
    if (link) {
      // A missing lastHeartbeatAt and an explicit null load alike.
      EXPECT_EQ(link->lastHeartbeatAt, std::nullopt) << c.text;
    }
    EXPECT_EQ(read_file(device_link_path()), c.text) << "reading never repairs the file";
  }
  std::filesystem::remove(device_link_path());
  EXPECT_FALSE(load_device_link());
}

TEST_F(DeviceLinkTest, SavedFileIsPrivatePrettyAndInFieldOrder) {
  write_file(device_link_path(), "{}");
  // The file starts out readable by others, so the first save has to tighten the mode and not
  // inherit it. The second round saves over a file that is already 0600.
  std::filesystem::permissions(device_link_path(), std::filesystem::perms(0644));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(save_device_link({"d1", "s1", "n", "2025-01-01T00:00:00+00:00", std::nullopt}));
    EXPECT_EQ(test::mode_bits(device_link_path()), 0600u);
  }
  // The missing heartbeat is written as null rather than left out, and there is no newline after
  // the closing brace.
  EXPECT_EQ(read_file(device_link_path()),
            "{\n  \"deviceId\": \"d1\",\n  \"deviceSecret\": \"s1\",\n  \"name\": \"n\",\n"
            "  \"linkedAt\": \"2025-01-01T00:00:00+00:00\",\n  \"lastHeartbeatAt\": null\n}");
}

TEST_F(DeviceLinkTest, StatusShowsTheLinkButNeverTheSecret) {
  EXPECT_EQ(cloud_device_status_json(read_cloud_device_status()).dump(),
            R"({"signedIn":false,"linked":false,"deviceId":null,"deviceName":null,"lastHeartbeatAt":null})");
  sign_in();
  store_link("d9", "very-secret", "Mac");
  // Comparing the whole dump means that any added field, the secret included, fails the test.
  const std::string shown = cloud_device_status_json(read_cloud_device_status()).dump();
  EXPECT_EQ(shown, R"({"signedIn":true,"linked":true,"deviceId":"d9","deviceName":"Mac",)"
                   R"("lastHeartbeatAt":"2025-01-02T00:00:00+00:00"})");
}

TEST_F(DeviceLinkTest, HostLabelFromHostnameThenComputerNameThenFixedText) {
  // Spaces and repeated ".local" endings are removed, so "studio.local.local" becomes "studio",
  // and a bare ".local" leaves nothing and falls through. Output from a program that exits with 3
  // is discarded even though it printed a usable name.
  struct Case {
    const char* script;  // empty: no hostname program
    std::optional<std::string> computer_name;
    std::string want;
  } cases[] = {
      {"printf 'studio.local\\n'", std::nullopt, "studio \u00b7 Morvet GUI"},
      {"printf '  studio.local.local \\n'", std::nullopt, "studio \u00b7 Morvet GUI"},
      {"printf '.local\\n'", std::string("WORKPC"), "WORKPC \u00b7 Morvet GUI"},
      {"printf 'studio\\n'; exit 3", std::string("WORKPC"), "WORKPC \u00b7 Morvet GUI"},
      {"printf '.local'", std::nullopt, "This computer \u00b7 Morvet GUI"},
      {"", std::nullopt, "This computer \u00b7 Morvet GUI"},
  };
  for (const auto& c : cases) {
    // Clears the program of the previous case, since the last case needs it to be absent.
    std::filesystem::remove(home_.bin() / "hostname");
    if (*c.script != '\0') home_.add_program("hostname", c.script);
    // Without a value the variable is unset for this case, so a name from the real environment
    // cannot leak in.
    test::ScopedEnv name("COMPUTERNAME", c.computer_name);
    EXPECT_EQ(computed_device_name(), c.want) << c.script;
  }
}

}  // namespace
}  // namespace morvet
