// Pickers: the DingTalk action card, the Telegram keyboard and the text form.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/outbound.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

// Sends pickers through send_menu to a FakePlatform and compares the recorded request with the
// expected JSON. The kind of the instance decides the form: dingtalk gets an action card whose
// buttons hold links made by dingtalk_action_url, telegram gets text with a keyboard, and discord
// gets the title and the card's JSON as plain text. Replies have to be registered before the send
// that needs them.
class MenuSends : public test::HomeTest {
 protected:
  // The context knows the single id i1, so a send to another id fails at the lookup.
  static OutboundContext ctx(const std::string& kind, std::map<std::string, std::string> config) {
    return {{"i1", OutboundCreds{kind, Json::object(), std::move(config)}}};
  }
};

// Letters, digits and - _ . ~ stay as they are and each other byte is escaped: the two UTF-8 bytes
// of the accented e become %C3%A9, and a space becomes %20, not +.
TEST_F(MenuSends, ActionLinksArePercentEncoded) {
  EXPECT_EQ(dingtalk_action_url(R"({"kind":"project"})"),
            "dtmd://dingtalkclient/sendMessage?content=%7B%22kind%22%3A%22project%22%7D");
  EXPECT_EQ(dingtalk_action_url("caf\xC3\xA9 a-b_c.d~"), "dtmd://dingtalkclient/sendMessage?content=caf%C3%A9%20a-b_c.d~");
}

TEST_F(MenuSends, DingTalkCardGoesToTheWebhookAsAnActionCard) {
  FakePlatform platform;
  platform.reply("POST", "/robot", {CannedReply{200, "{}"}});
  // The card's title comes from header.title.text, its text from the contents entry with a text,
  // its buttons from the one with actions.
  const Json card = {{"header", {{"title", {{"text", "Projects"}}}}},
                     {"contents", Json::array({{{"text", "Pick one"}},
                                               {{"actions", Json::array({{{"title", "Alpha"}, {"actionId", "a1"}},
                                                                         {{"actionId", "x"}}})}}})}};
  ASSERT_TRUE(send_menu(ctx("dingtalk", {{"robot_webhook", platform.base() + "/robot?key=1"}}), "i1", "c1", card, std::nullopt));
  auto sent = platform.requests("/robot");
  ASSERT_EQ(sent.size(), 1u);
  // Parsed before comparing, so key order does not matter. The second action has no title and gets
  // a middle dot as its label, so the button still shows something.
  EXPECT_EQ(*parse_json(sent[0].body),
            (Json{{"msgtype", "actionCard"},
                  {"actionCard",
                   {{"title", "Projects"},
                    {"text", "Pick one"},
                    {"btns", Json::array({{{"title", "Alpha"}, {"actionURL", "dtmd://dingtalkclient/sendMessage?content=a1"}},
                                          {{"title", "\xC2\xB7"}, {"actionURL", "dtmd://dingtalkclient/sendMessage?content=x"}}})},
                    {"btnOrientation", "0"}}}}));
}

TEST_F(MenuSends, TelegramMenuCarriesItsKeyboardOrAnEmptyOne) {
  FakePlatform platform;
  platform.reply("POST", "/sendMessage", {CannedReply{200, R"({"ok":true})"}});
  const Json keyboard = {{"inline_keyboard", Json::array({Json::array({{{"text", "A"}, {"callback_data", "project:1"}}})})}};
  auto c = ctx("telegram", {{"bot_token", "123:menu-token"}});
  ASSERT_TRUE(send_menu(c, "i1", "42", Json{{"text", "Pick"}, {"reply_markup", keyboard}}, std::nullopt));
  // A card that is not an object is no error: the send falls back to the text Select: and an empty
  // keyboard.
  ASSERT_TRUE(send_menu(c, "i1", "42", Json("not a card"), std::nullopt));
  auto sent = platform.requests("/sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(*parse_json(sent[0].body),
            (Json{{"chat_id", "42"}, {"text", "Pick"}, {"reply_markup", keyboard}, {"parse_mode", "Markdown"}}));
  EXPECT_EQ(*parse_json(sent[1].body), (Json{{"chat_id", "42"},
                                             {"text", "Select:"},
                                             {"reply_markup", {{"inline_keyboard", Json::array()}}},
                                             {"parse_mode", "Markdown"}}));
  EXPECT_EQ(send_menu(ctx("telegram", {}), "i1", "42", Json::object(), std::nullopt).error(), "missing bot_token");
  // The context c has a valid token, so this error comes from the unknown instance id alone.
  EXPECT_EQ(send_menu(c, "other", "42", Json::object(), std::nullopt).error(), "no outbound creds for other");
}

TEST_F(MenuSends, OtherKindsGetTheTitleAndTheCardAsText) {
  FakePlatform platform;
  platform.reply("POST", "/api/v10/", {CannedReply{200, "{}"}});
  // The title sits under content here, not text as in the DingTalk card. The 3000 characters of
  // pad push the JSON past the limit.
  Json card = {{"header", {{"title", {{"content", "Sessions"}}}}}, {"pad", std::string(3000, 'z')}};
  ASSERT_TRUE(send_menu(ctx("discord", {{"bot_token", "discord-token"}}), "i1", "42", card, std::nullopt));
  auto sent = platform.requests("/api/v10/");
  ASSERT_EQ(sent.size(), 1u);
  const std::string text = (*parse_json(sent[0].body))["content"].get<std::string>();
  // One request of exactly 2000 bytes, title line included: a long card is cut, not split over
  // several messages as a long reply is.
  EXPECT_EQ(text.size(), 2000u);
  EXPECT_TRUE(text.starts_with("Sessions\n{\"header\""));
}

}  // namespace
}  // namespace morvet
