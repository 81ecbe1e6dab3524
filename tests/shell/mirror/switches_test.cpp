// Entry-point switches: daemon mode, the mirror switches and the boolean switch reader.
#include <gtest/gtest.h>

#include "shell/lib.hpp"
#include "mirror/switches.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// The match is on the whole argument and its case, at any position in the list, the first
// included.
TEST(DaemonMode, ExactArgumentAnywhere) {
  EXPECT_TRUE(is_daemon_mode({"morvet-gui", "--daemon"}));
  EXPECT_TRUE(is_daemon_mode({"morvet-gui", "--start-in-tray", "--daemon", "x"}));
  EXPECT_TRUE(is_daemon_mode({"--daemon"}));  // the program path counts too
  EXPECT_FALSE(is_daemon_mode({"morvet-gui", "--Daemon"}));
  // Four near misses share one list, so a match by prefix, by trimmed text or without regard to
  // case would turn the result true.
  EXPECT_FALSE(is_daemon_mode({"morvet-gui", "--daemonize", "-daemon", "--daemon ", "--daemon=1"}));
}

TEST(MirrorSwitches, MaxClients) {
  struct Case {
    std::optional<std::string_view> in;
    uint32_t want;
  };
  // Spaces around the number are dropped, then a value that fits 32 unsigned bits is clamped to
  // 1..16, and anything else gives the default of 4. So 4294967295 still parses and becomes 16,
  // while 4294967296 overflows and becomes 4; "-1" is unreadable rather than low, so it gives 4
  // and not 1.
  for (const Case& c : std::vector<Case>{{" 8 ", 8},
                                         {"0", 1},
                                         {"17", 16},
                                         {"16", 16},
                                         {"4294967295", 16},
                                         {"-1", 4},
                                         {"4294967296", 4},
                                         {"abc", 4},
                                         {"", 4},
                                         {std::nullopt, 4},
                                         {"+5", 5},
                                         {"+", 4},
                                         {"1", 1}}) {
    EXPECT_EQ(parse_mirror_max_clients(c.in), c.want) << (c.in ? std::string(*c.in) : "<unset>");
  }
}

// Unlike the client count, a port out of range is dropped, not clamped: 0 and 70000 both give no
// port, and 65535 is the highest accepted. A token of spaces alone counts as none.
TEST(MirrorSwitches, PortAndToken) {
  EXPECT_EQ(parse_mirror_port(" 8080 "), std::optional<uint16_t>(8080));
  EXPECT_EQ(parse_mirror_port("0"), std::nullopt);
  EXPECT_EQ(parse_mirror_port("70000"), std::nullopt);
  EXPECT_EQ(parse_mirror_port("65535"), std::optional<uint16_t>(65535));
  EXPECT_EQ(parse_mirror_port("80a"), std::nullopt);
  EXPECT_EQ(parse_mirror_token("   "), std::nullopt);
  EXPECT_EQ(parse_mirror_token(" abc "), std::optional<std::string>("abc"));
}

// Case and outer spaces don't matter, but the word must be a known one: "2" and "y" stay off, as
// does an unset flag.
TEST(MirrorSwitches, FlagText) {
  for (auto on : {" TRUE ", "On", "1", "yes", "true"}) EXPECT_TRUE(flag_text_enabled(on)) << on;
  for (auto off : {"2", "enabled", "", "  ", "y"}) EXPECT_FALSE(flag_text_enabled(off)) << off;
  EXPECT_FALSE(flag_text_enabled(std::nullopt));
}

TEST(MirrorSwitches, ReadFromEnvironment) {
  test::ScopedEnv h("ZIVO_MIRROR_HEADLESS", " True ");
  test::ScopedEnv m("ZIVO_MIRROR_MAX_CLIENTS", "0");
  test::ScopedEnv p("ZIVO_MIRROR_PORT", "70000");
  test::ScopedEnv t("ZIVO_MIRROR_TOKEN", " tok ");
  test::ScopedEnv n("ZIVO_MIRROR_NO_TUNNEL", std::nullopt);
  test::ScopedEnv d("ZIVO_MIRROR_DIST", " ");
  // One reading takes all the variables, and the unusable port leaves the other values intact.
  MirrorHostOptions o = read_mirror_switches();
  EXPECT_TRUE(o.headless);
  // The "0" set above is raised to the minimum of 1.
  EXPECT_EQ(o.max_clients, 1u);
  EXPECT_FALSE(o.port.has_value());
  EXPECT_EQ(o.token, std::optional<std::string>("tok"));
  EXPECT_FALSE(o.no_tunnel);
  EXPECT_FALSE(o.dist.has_value());
}

TEST(MirrorSwitches, NoTunnelTwins) {
  struct Case {
    std::optional<std::string> zivo, morvet;
    bool want;
  };
  // Either name alone turns the switch on, and a "0" under one doesn't cancel an "on" under the
  // other, whichever way round they are.
  for (const Case& c : std::vector<Case>{{std::nullopt, "on", true},
                                         {"0", "on", true},
                                         {"yes", "0", true},
                                         {"0", "0", false},
                                         {std::nullopt, std::nullopt, false}}) {
    test::ScopedEnv z("ZIVO_MIRROR_NO_TUNNEL", c.zivo);
    test::ScopedEnv m("MORVET_MIRROR_NO_TUNNEL", c.morvet);
    EXPECT_EQ(read_mirror_switches().no_tunnel, c.want) << c.zivo.value_or("-") << "/" << c.morvet.value_or("-");
  }
}

}  // namespace
}  // namespace morvet
