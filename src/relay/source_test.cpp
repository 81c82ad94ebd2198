#include "relay/source.h"

#include <gtest/gtest.h>

#include "relay/config.h"

namespace morvane::relay {
namespace {

TEST(SplitCommandLine, SplitsLikeAShellWithoutRunningOne) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"ffmpeg -i  x\t-f mpegts -", {"ffmpeg", "-i", "x", "-f", "mpegts", "-"}},
      // The recorder writes paths as double-quoted strings with escapes.
      {R"(ffmpeg -i "/data/my \"clip\" \\ a.mp4" -c copy)", {"ffmpeg", "-i", R"(/data/my "clip" \ a.mp4)", "-c", "copy"}},
      {R"(a b\ c 'd $e "f"' "")", {"a", "b c", R"(d $e "f")", ""}},
      {R"(x"y"'z'w)", {"xyzw"}},
      {"sh -c 'echo $$; exec ffmpeg'", {"sh", "-c", "echo $$; exec ffmpeg"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    auto words = splitCommandLine(c.line);
    ASSERT_TRUE(words) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  for (const char* bad : {R"(a "b)", "a 'b", "a b\\", R"(a "b\)"}) {
    EXPECT_FALSE(splitCommandLine(bad)) << bad;
  }
}

TEST(ParseSource, KindsAndWhereTheyMayComeFrom) {
  auto cam = parseSource("rtsp://u:p@10.0.0.2:554/live", Origin::API);
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->kind, SourceKind::Rtsp);
  EXPECT_EQ(cam->url, "rtsp://u:p@10.0.0.2:554/live");
  ASSERT_TRUE(parseSource("RTSPS://cam/x", Origin::API));
  EXPECT_EQ(parseSource("RTSPS://cam/x", Origin::API)->kind, SourceKind::Rtsps);

  auto compat = parseSource("ffmpeg:abc_1#video=h264#audio=aac", Origin::API);
  ASSERT_TRUE(compat);
  EXPECT_EQ(compat->kind, SourceKind::FFmpeg);
  EXPECT_EQ(compat->input, "abc_1");
  EXPECT_TRUE(compat->video && compat->audio);

  auto exec = parseSource("exec:ffmpeg -re -i \"a b.mp4\" -f mpegts -", Origin::ConfigFile);
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->argv, (std::vector<std::string>{"ffmpeg", "-re", "-i", "a b.mp4", "-f", "mpegts", "-"}));

  // Nothing that reaches the API may name a program to run.
  EXPECT_FALSE(parseSource("exec:ffmpeg -i x", Origin::API));
  for (const char* bad : {"exec:", "exec:a \"b", "http://x/y", "rtsp://", "ffmpeg:", "ffmpeg:a b#video=h264",
                          "ffmpeg:a#video=vp9", "ffmpeg:a", "/dev/video0"}) {
    EXPECT_FALSE(parseSource(bad, Origin::ConfigFile)) << bad;
  }
}

TEST(ValidStreamName, LettersDigitsUnderscoreAndDash) {
  EXPECT_TRUE(validStreamName("0123456789abcdef01234567_compat"));
  EXPECT_TRUE(validStreamName("synthetic"));
  EXPECT_TRUE(validStreamName(std::string(128, 'a')));
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("a b"),
                          std::string("a.b"), std::string("ä")}) {
    EXPECT_FALSE(validStreamName(bad)) << bad;
  }
}

TEST(RedactCredentials, RemovesUserInformationFromEveryURL) {
  EXPECT_EQ(redactCredentials("rtsp://admin:p@ss@10.0.0.2/x: Connection refused"),
            "rtsp://10.0.0.2/x: Connection refused");
  EXPECT_EQ(redactCredentials("a rtsp://u:p@h/ and rtsps://v@k?q=1 end"), "a rtsp://h/ and rtsps://k?q=1 end");
  EXPECT_EQ(redactCredentials("rtsp://host:554/path@x"), "rtsp://host:554/path@x");
  EXPECT_EQ(redactCredentials("no url here"), "no url here");
}

TEST(Config, ReadsTheDocumentTheRecorderWrites) {
  auto c = parseConfig(R"({
    "api": {"listen": "127.0.0.1:2000", "origin": ""},
    "rtsp": {"listen": "127.0.0.1:3000"},
    "webrtc": {"listen": "127.0.0.1:4000", "candidates": ["127.0.0.1:4000"]},
    "streams": {
      "cam": "rtsp://u:secret@10.0.0.2/live",
      "cam_compat": "ffmpeg:cam#video=h264#audio=aac",
      "synthetic": "exec:ffmpeg -hide_banner -i \"/d/synthetic.mp4\" -f mpegts -",
      "bad name": "rtsp://x/y",
      "broken": "telnet://x",
      "number": 5
    },
    "log": {"level": "info"},
    "ffmpeg": {"h264": "-codec:v libx264 -g 30", "aac": "-codec:a aac -ac 1"},
    "future": {"anything": true}
  })");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->apiListen, "127.0.0.1:2000");
  EXPECT_EQ(c->rtspListen, "127.0.0.1:3000");
  EXPECT_EQ(c->logLevel, LogLevel::Info);
  EXPECT_EQ(c->h264, (std::vector<std::string>{"-codec:v", "libx264", "-g", "30"}));
  EXPECT_EQ(c->aac, (std::vector<std::string>{"-codec:a", "aac", "-ac", "1"}));
  ASSERT_EQ(c->streams.size(), 3u);
  EXPECT_EQ(c->streams.at("synthetic").argv[3], "/d/synthetic.mp4");
  EXPECT_EQ(c->problems.size(), 3u);
  for (const auto& p : c->problems) EXPECT_EQ(p.find("secret"), std::string::npos) << p;

  auto defaults = parseConfig("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->apiListen, "127.0.0.1:1984");
  EXPECT_EQ(defaults->rtspListen, "127.0.0.1:8554");
  EXPECT_EQ(defaults->logLevel, LogLevel::Error);

  for (const char* bad : {"", "[]", "{", R"({"api": 1})", R"({"rtsp": {"listen": 8554}})",
                          R"({"log": {"level": "loud"}})", R"({"streams": []})", R"({"ffmpeg": {"h264": "-x \"y"}})"}) {
    EXPECT_FALSE(parseConfig(bad)) << bad;
  }
  auto missing = loadConfig("/nonexistent/relay.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/nonexistent/relay.json"), std::string::npos);
}

}  // namespace
}  // namespace morvane::relay
