// Wallpaper items read from agent answers, X link normalisation, the media host rules and short hashes.
#include <gtest/gtest.h>

#include <atomic>

#include "creative/wallpaper_items.hpp"
#include "support/fifo_swap.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Has no size suffix and no query, so normalising it appends "?name=orig".
const std::string kPic = "https://pbs.twimg.com/media/AAA.jpg";

TEST(WallpaperAnswers, EveryShapeOfAnswerReadsAsItems) {
  const std::string items = R"({"items":[{"fullUrl":"https://pbs.twimg.com/media/A.jpg"}]})";
  struct Case {
    std::string answer;
    std::optional<size_t> count;  // nothing: no items value at all
  };
  // A count of 0 differs from nothing: {"other": 1} parses but holds no item, so the list is
  // empty, while broken JSON without a link yields no value at all. Objects scattered in prose are
  // gathered one by one, and those without a link field are left out. The "text" case holds its
  // fenced JSON escaped inside a string, so it has to be unescaped first.
  const Case cases[] = {
      {"Here you go:\n```json\n" + items + "\n```\nenjoy", 1},
      {"Here you go:\n```json\n" + items + "\n", 1},  // no closing fence: the lenient parse still finds it
      {R"([{"fullUrl":"a"},{"url":"b"}])", 2},
      {R"({"result":"x","structuredOutput":)" + items + "}", 1},
      {R"({"text":"see ```json\n)" + std::string(R"({\"items\":[{\"url\":\"u\"}]})") + R"(\n``` ok"})", 1},
      {R"(first {"fullUrl":"https://a"} then {"url":"https://b","kind":"x"} and {"other":1})", 2},
      {R"(only {"other": 1} here)", 0},
      {"broken {\"fullUrl\": } and no link", std::nullopt},
      {"   ", std::nullopt},
      {"look at " + kPic + ". And (https://pbs.twimg.com/media/B.png:large)", 2},
  };
  for (const auto& c : cases) {
    const auto v = parse_agent_items_json(c.answer);
    // An ASSERT, because the next step dereferences the value whenever a count is expected.
    ASSERT_EQ(v.has_value(), c.count.has_value()) << c.answer;
    if (c.count) {
      EXPECT_EQ((*v)["items"].size(), *c.count) << c.answer << "\n" << v->dump();
    }
  }
  const auto links = parse_agent_items_json("look at " + kPic + ". And (https://pbs.twimg.com/media/B.png:large)");
  // The full stop and the closing bracket of the prose are not part of the links. The second link
  // has a size suffix, so that is replaced and no query is added.
  EXPECT_EQ((*links)["items"][0]["fullUrl"], kPic + "?name=orig");
  EXPECT_EQ((*links)["items"][1]["fullUrl"], "https://pbs.twimg.com/media/B.png:orig");
}

TEST(WallpaperAnswers, ProseLinksPreferPlainHttpAndKeepOnlyMedia) {
  // The first "http://" is taken before any "https://", whatever comes first in the text.
  EXPECT_FALSE(scan_urls_as_items(kPic + " then http://example.com/a.jpg"));
  // The same picture in two spellings stays two items, since this scan does not merge them. That
  // happens in wallpaper_items_from_value.
  EXPECT_EQ((*scan_urls_as_items("<" + kPic + ">, " + kPic + ":small"))["items"].size(), 2u);
  // The host is allowed, but the path is not a media path.
  EXPECT_FALSE(scan_urls_as_items("https://pbs.twimg.com/profile_images/1/me.jpg"));
}

TEST(WallpaperAnswers, ItemsTakeTheirFieldsByTheFirstPresentKey) {
  // The literal is split to insert a 500 character preview. A null still counts as present: the
  // first entry's null fullUrl hides its usable url.
  const Json value = Json::parse(R"({"items":[
    {"fullUrl":null,"url":"https://pbs.twimg.com/media/skip.jpg"},
    {"url":" https://pbs.twimg.com/media/X.jpg:large ","thumbUrl":null,"thumb_url":"t","likes":-3,"width":1920,
     "height":1080.0,"username":"@@ada","text_preview":")" + std::string(500, 'p') + R"(","localPath":"/l","prompt":"p"},
    {"fullUrl":"https://pbs.twimg.com/media/X.jpg:small"},
    {"fullUrl":"https://pbs.twimg.com/media/Y.jpg","likes":2.5,"width":1920.0,"kind":"","id":""},
    "not an object"
  ]})");
  const auto items = wallpaper_items_from_value(value, "x");
  // Two of five entries remain. The first has no link, the third normalises to the same address as
  // the second, and the last is not an object.
  ASSERT_EQ(items.size(), 2u);
  const WallpaperItem& a = items[0];
  EXPECT_EQ(a.fullUrl, "https://pbs.twimg.com/media/X.jpg:orig");
  EXPECT_EQ(a.thumbUrl, a.fullUrl) << "a null thumbUrl hides thumb_url";
  // The number is the zero-based position in the input array, counting dropped entries, so the
  // first item kept gets 1.
  EXPECT_EQ(a.id, "x-1-" + short_hash(a.fullUrl));
  EXPECT_EQ(a.likes, -3);
  EXPECT_EQ(a.width, 1920u);
  // 1080.0 is a floating point number, and only integers are taken. The same rule drops likes 2.5
  // and width 1920.0 in the other item.
  EXPECT_FALSE(a.height);
  EXPECT_EQ(a.username, "ada");
  EXPECT_EQ(a.textPreview->size(), 160u);
  EXPECT_EQ(a.kind, "image");
  const WallpaperItem& b = items[1];
  // An empty id or kind that is present is kept. The made-up id and the "image" default apply only
  // when the key is missing.
  EXPECT_EQ(b.id, "");
  EXPECT_EQ(b.kind, "");
  EXPECT_FALSE(b.likes);
  EXPECT_FALSE(b.width);
  const Json j = to_json(b);
  // The exact text fixes the field order and shows that unset optional fields are left out, not
  // written as null. With no thumbnail given, thumbUrl repeats the full link.
  EXPECT_EQ(j.dump(), R"({"id":"","thumbUrl":"https://pbs.twimg.com/media/Y.jpg?name=orig","fullUrl":"https://pbs.twimg.com/media/Y.jpg?name=orig","kind":"","source":"x"})");
  // An object under items is not a list, and gives no items instead of an error.
  EXPECT_TRUE(wallpaper_items_from_value(Json::parse(R"({"items":{}})"), "x").empty());
}

TEST(WallpaperLinks, XImagesAtOriginalSize) {
  // A link already ending in ":orig" gains "?name=orig", so normalising the result of ":large"
  // again would change it once more. Rebuilding the query turns "%20" into "+" and keeps the
  // fragment at the end. Links on the video host are only trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {"https://pbs.twimg.com/media/A.jpg:large", "https://pbs.twimg.com/media/A.jpg:orig"},
      {"https://pbs.twimg.com/media/A?format=jpg&name=small", "https://pbs.twimg.com/media/A?format=jpg&name=orig"},
      {"https://pbs.twimg.com/media/A?format=jpg", "https://pbs.twimg.com/media/A?format=jpg&name=orig"},
      {"https://pbs.twimg.com/media/A.jpg:orig", "https://pbs.twimg.com/media/A.jpg:orig?name=orig"},
      {"https://pbs.twimg.com/media/A?x=a%20b#top", "https://pbs.twimg.com/media/A?x=a+b&name=orig#top"},
      {"  https://video.twimg.com/v.mp4:large ", "https://video.twimg.com/v.mp4:large"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_x_media_url(in), out) << in;
}

TEST(WallpaperLinks, HostsAndMedia) {
  struct Case {
    const char* url;
    bool allowed, media;
  };
  // Being on an allowed host is not enough to be media: profile pictures fail the second test.
  // Host names are compared without regard to case. Bare twimg.com is refused while bare zod.ai is
  // accepted, and a known name in the path or at the front of a longer host does not count.
  const Case cases[] = {
      {"https://pbs.twimg.com/media/A.jpg", true, true},
      {"http://PBS.twimg.com/media/A.jpg", true, true},
      {"https://pbs.twimg.com/profile_images/1/a.jpg", true, false},
      {"https://video.twimg.com/ext_tw_video/1/v.mp4", true, true},
      {"https://x1.twimg.com/a.jpg", true, false},
      {"https://twimg.com/a.jpg", false, false},
      {"https://images.zod.ai/a.png", true, false},
      {"https://zod.ai/a.png", true, false},
      {"https://cdn.morvet.ai/a.png", true, true},
      {"https://evil.com/pbs.twimg.com/media/a.jpg", false, false},
      {"https://pbs.twimg.com.evil.com/media/a.jpg", false, false},
      {"ftp://pbs.twimg.com/media/a.jpg", false, false},
      {"https:///media/a.jpg", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_media_host(c.url), c.allowed) << c.url;
    EXPECT_EQ(is_wallpaper_media_url(c.url), c.media) << c.url;
  }
}

TEST(WallpaperLinks, ShortHashAndMediaBytes) {
  // These are the first eight hex digits of the SHA-256 of "abc".
  EXPECT_EQ(short_hash("abc"), "ba7816bf");
  EXPECT_EQ(media_type_of_bytes("\x89PNG\r\n"), "image/png");
  // The length is given because the string starts with NUL bytes, which would otherwise end it at
  // once. The literal is split after \x18 so that the f of ftyp is not read as another hex digit.
  EXPECT_EQ(media_type_of_bytes(std::string("\0\0\0\x18" "ftypmp42", 12)), "video/mp4");
  EXPECT_EQ(media_type_of_bytes("RIFF1234WEBP"), "image/webp");
  EXPECT_FALSE(media_type_of_bytes("<html>"));
}

TEST(WallpaperLinks, MediaOfAFileByItsFirstBytes) {
  TempDir dir;
  // The octal \030 takes at most three digits, so this literal needs no split. The megabyte of
  // filler shows that a large file is recognised by its start.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\x89PNG\r\n", "image/png"},
      {"GIF8", "image/gif"},
      {std::string("\0\0\0\030ftypmp42", 12) + std::string(1 << 20, 'v'), "video/mp4"},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, want] : cases) {
    // Every case overwrites the same file, so an answer remembered by path would show up as a
    // wrong type.
    write_file(dir.path() / "f", bytes);
    // Only the first 16 bytes go into a failure message, which keeps the megabyte case readable.
    EXPECT_EQ(media_type_of_file(dir.path() / "f"), want) << bytes.substr(0, 16);
  }
  // A file that is not there gives no type instead of an error.
  EXPECT_EQ(media_type_of_file(dir.path() / "missing"), std::nullopt);
}

// A FIFO exchanged in and out at a wallpaper file while its kind is read: every read answers (one that
// opened the FIFO waiting for a writer held the caller for ever), and the reads that met the file still
// know its kind.
TEST(WallpaperLinks, AFifoExchangedInAtAFileHoldsNoMediaRead) {
  TempDir dir;
  const fs::path file = dir.path() / "w.png";
  write_file(file, "\x89PNG\r\n");
  constexpr int kCalls = 300;
  // Atomic, so the count holds even if the helper runs the calls on different threads.
  std::atomic<int> known{0};
  const int answered = calls_answered_beside_fifo(file, dir.path() / "swap", kCalls,
                                                  [&] { known += media_type_of_file(file) == "image/png"; });
  EXPECT_EQ(answered, kCalls);
  // Only some reads have to recognise the picture, because a read that meets the FIFO finds no
  // image. How many do depends on timing, so no exact number is expected.
  EXPECT_GT(known.load(), 0);
}

class WallpaperDays : public HomeTest {};

TEST_F(WallpaperDays, DayFolderUnderTheSource) {
  const auto dir = wallpaper_day_dir("x");
  // Nothing here creates the folder, so asking for its path must do so, parents included.
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(dir.parent_path(), home_.app_home() / "wallpapers/x");
}

}  // namespace
}  // namespace morvet
