/*
 * Tests LiveBuffer only through its public calls: files go in with put, playlists with put or
 * publishPlaylist, and a viewer's view is read back through get("index.m3u8"). The helpers build
 * playlists the way the packager uploads them and reduce a served playlist to its media sequence
 * and file names. Each test makes its own buffer. The staleness test passes a clock lambda so it
 * can move time by hand.
 */
#include "nvr/viewing/live_buffer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;

// A playlist as the packager uploads it: absolute upload addresses, a
// program date per entry, and the end marker of a packager that stopped.
std::string uploaded(uint64_t sequence, const std::vector<std::string>& files, const std::string& init = "p-init.mp4",
                     bool ended = false) {
  // These header lines are copied unchanged into the served list, and only the sequence value is
  // rewritten.
  std::string s = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                  std::to_string(sequence) + "\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  // An empty init leaves out the map line, so the served list then needs no initialization file.
  if (!init.empty()) s += "#EXT-X-MAP:URI=\"http://127.0.0.1:9/tok/" + init + "\"\n";
  for (const std::string& f : files) {
    // The date line falls between EXTINF and the address, so it is kept as one of the entry's tag
    // lines, and only the last path element of the address is kept.
    s += "#EXTINF:1.000000,\n#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000+0000\nhttp://127.0.0.1:9/tok/" + f + "\n";
  }
  if (ended) s += "#EXT-X-ENDLIST\n";
  return s;
}

// What a viewer gets: the media sequence and the entries' file names; a
// sequence of -1 when nothing is served.
struct Served {
  // -1 stands for "nothing served", which lets the table tests check stats().ready through
  // want.sequence >= 0.
  int64_t sequence = -1;
  std::vector<std::string> files;
  bool operator==(const Served&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Served& s) {
  os << s.sequence << " [";
  for (const auto& f : s.files) os << f << " ";
  return os << "]";
}

Served served(LiveBuffer& b) {
  Served out;
  auto f = b.get("index.m3u8");
  if (!f) return out;
  std::istringstream in(*f->data);
  for (std::string line; std::getline(in, line);) {
    // 22 is the length of the "#EXT-X-MEDIA-SEQUENCE:" prefix.
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) out.sequence = std::stoll(line.substr(22));
    // The map line starts with '#', so the initialization file is never counted among the entries.
    if (!line.empty() && line[0] != '#') out.files.push_back(line);
  }
  return out;
}

void putFiles(LiveBuffer& b, const std::vector<std::string>& names, size_t size = 10) {
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  for (const auto& n : names) ASSERT_TRUE(b.put(n, std::string(size, 'x'))) << n;
}

// For "entry 3 of 6 missing", the last missing index is 2, so missing becomes 3 and the served
// sequence is 100 + 3 = 103. When the last entry is missing, or there are no entries at all,
// missing equals the count and nothing is served.
TEST(LiveBuffer, ServesOnlyTheEntriesAfterTheLastMissingFile) {
  const std::vector<std::string> six = {"p-1.m4s", "p-2.m4s", "p-3.m4s", "p-4.m4s", "p-5.m4s", "p-6.m4s"};
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::string playlist;
    Served want;
  } cases[] = {
      {"all present", {"p-init.mp4", "p-1.m4s", "p-2.m4s"}, uploaded(40, {"p-1.m4s", "p-2.m4s"}),
       {40, {"p-1.m4s", "p-2.m4s"}}},
      {"entry 3 of 6 missing",
       {"p-init.mp4", "p-1.m4s", "p-2.m4s", "p-4.m4s", "p-5.m4s", "p-6.m4s"},
       uploaded(100, six),
       {103, {"p-4.m4s", "p-5.m4s", "p-6.m4s"}}},
      {"last entry missing", {"p-init.mp4", "p-1.m4s"}, uploaded(7, {"p-1.m4s", "p-2.m4s"}), {}},
      {"initialization file missing", {"p-1.m4s"}, uploaded(7, {"p-1.m4s"}), {}},
      {"no initialization section", {"a.ts"}, uploaded(7, {"a.ts"}, ""), {7, {"a.ts"}}},
      {"no entries", {"p-init.mp4"}, "#EXTM3U\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveBuffer b;
    putFiles(b, c.present);
    // Publishing succeeds even when nothing can be served yet.
    ASSERT_TRUE(b.publishPlaylist(c.playlist));
    EXPECT_EQ(served(b), c.want);
    EXPECT_EQ(b.stats().ready, c.want.sequence >= 0);
  }
}

// The first sequence case is the largest 64-bit value with one entry, where sequence plus count
// would overflow. A BYTERANGE attribute fails because the closing quote is not the last character.
TEST(LiveBuffer, RefusesMalformedPlaylists) {
  const std::string head = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"#EXT-X-VERSION:7\n#EXTM3U\n", "invalid playlist"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:x1\n", "invalid media sequence"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n#EXTINF:1,\na.m4s\n", "invalid media sequence"},
      {head + "#EXT-X-MAP:URI=\"a.mp4\",BYTERANGE=\"10@0\"\n", "invalid initialization section"},
      {head + "#EXT-X-MAP:URI=a.mp4\n", "invalid initialization section"},
      {head + "#EXT-X-MAP:URI=\"init.m4s\"\n", "invalid initialization filename"},
      {head + "#EXT-X-MAP:URI=\"x/Init.mp4\"\n", "invalid initialization filename"},
      {head + "#EXTINF:1,\nhttp://h/tok/index.m3u8\n", "invalid segment name"},
      {head + "#EXTINF:1,\nseg.M4S\n", "invalid segment name"},
  };
  for (const Case& c : cases) {
    LiveBuffer b;
    auto st = b.publishPlaylist(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.error) << c.text;
  }
}

// Here put routes the playlist to publishing. p-2 is missing, so missing equals the count and
// nothing is served, but the text stays pending. Storing p-2 republishes it.
TEST(LiveBuffer, HeldBackPlaylistIsPublishedWhenItsFileArrives) {
  LiveBuffer b;
  putFiles(b, {"p-init.mp4", "p-1.m4s"});
  ASSERT_TRUE(b.put("index.m3u8", uploaded(5, {"p-1.m4s", "p-2.m4s"}, "p-init.mp4", /*ended=*/true)));
  EXPECT_FALSE(b.get("index.m3u8"));

  putFiles(b, {"p-2.m4s"});
  auto f = b.get("index.m3u8");
  ASSERT_TRUE(f);
  // Header lines kept, addresses reduced to bare names, no end marker.
  EXPECT_EQ(*f->data,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:5\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"p-init.mp4\"\n"
            "#EXTINF:1.000000,\n#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000+0000\np-1.m4s\n"
            "#EXTINF:1.000000,\n#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000+0000\np-2.m4s\n");
  // Every file is dated by the publication.
  EXPECT_EQ(b.get("p-1.m4s")->updated, f->updated);
}

// The first list ends at 10 + 2 = 12 and the late one at 11. The late one returns success but
// changes nothing.
TEST(LiveBuffer, OlderPlaylistIsIgnoredAndAnEmptyCurrentOneClears) {
  LiveBuffer b;
  putFiles(b, {"p-init.mp4", "p-1.m4s", "p-2.m4s", "p-3.m4s"});
  ASSERT_TRUE(b.publishPlaylist(uploaded(10, {"p-2.m4s", "p-3.m4s"})));  // ends at 12
  const Served current{10, {"p-2.m4s", "p-3.m4s"}};

  ASSERT_TRUE(b.publishPlaylist(uploaded(9, {"p-1.m4s", "p-2.m4s"})));  // ends at 11: late
  EXPECT_EQ(served(b), current);
  // The late list did not become the pending one either: the next file
  // republishes the current list.
  putFiles(b, {"p-9.m4s"});
  EXPECT_EQ(served(b), current);

  // 12 + 0 entries is not below 12, so the list is accepted. With no entries, missing equals the
  // count and the served list is withdrawn.
  ASSERT_TRUE(b.publishPlaylist("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:12\n"));
  EXPECT_EQ(served(b), Served{});
  EXPECT_FALSE(b.stats().ready);
}

// p-2 is stored before p-1, so it is the oldest chunk that is not the initialization file.
TEST(LiveBuffer, EvictionKeepsTheInitializationFileAndWithdrawsThePlaylist) {
  LiveBuffer b;
  // The list's last file is the oldest chunk, so evicting it leaves nothing
  // that can be served.
  putFiles(b, {"p-init.mp4", "p-2.m4s", "p-1.m4s"});
  ASSERT_TRUE(b.publishPlaylist(uploaded(1, {"p-1.m4s", "p-2.m4s"})));
  ASSERT_EQ(served(b).files.size(), 2u);

  // The 17th chunk exceeds kMaxChunks. Evicting p-2 withdraws the list, and republishing the
  // pending one finds its last entry missing, leaving 16 chunks of 10 bytes.
  for (int i = 0; i < 14; ++i) putFiles(b, {"x-" + std::to_string(i) + ".m4s"});  // 17 chunks
  EXPECT_FALSE(b.get("p-2.m4s"));
  EXPECT_TRUE(b.get("p-init.mp4"));
  EXPECT_EQ(served(b), Served{});
  EXPECT_EQ(b.stats().bytes, 16u * 10);

  // The byte limit: four chunks of 8 MiB fit, a fifth pushes the oldest out.
  LiveBuffer big;
  const size_t mib8 = LiveBuffer::kMaxChunkBytes;
  // The fifth chunk makes 40 MiB, which is over 32. Dropping b-0 leaves exactly 32 MiB, which is
  // not over the limit, so b-1 stays.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(big.put("b-" + std::to_string(i) + ".m4s", std::string(mib8, 'x')));
  EXPECT_FALSE(big.get("b-0.m4s"));
  EXPECT_TRUE(big.get("b-1.m4s"));
  EXPECT_EQ(big.stats().bytes, 4 * mib8);

  // A chunk one byte over the limit is refused before anything is stored.
  auto st = big.put("huge.m4s", std::string(mib8 + 1, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "live segment exceeds memory limit");
}

// The second list drops p-1, p-2 and p-3. Sorted newest first, p-3 and p-2 are kept and p-1 is
// erased.
TEST(LiveBuffer, KeepsAtMostTwoFilesThatLeftThePlaylist) {
  LiveBuffer b;
  putFiles(b, {"p-init.mp4", "p-1.m4s", "p-2.m4s", "p-3.m4s", "p-4.m4s", "p-5.m4s", "p-6.m4s"});
  ASSERT_TRUE(b.publishPlaylist(uploaded(1, {"p-1.m4s", "p-2.m4s", "p-3.m4s"})));
  ASSERT_TRUE(b.publishPlaylist(uploaded(4, {"p-4.m4s", "p-5.m4s", "p-6.m4s"})));
  EXPECT_FALSE(b.get("p-1.m4s"));
  EXPECT_TRUE(b.get("p-2.m4s"));
  EXPECT_TRUE(b.get("p-3.m4s"));
  EXPECT_TRUE(b.get("p-init.mp4"));
  // Files never listed are not leftovers: they may be listed next.
  putFiles(b, {"p-7.m4s"});
  // Storing p-7 republished the list starting at 4, which left p-7 unmarked. This list drops p-4,
  // p-3 and p-2, and only p-2, the oldest, goes.
  ASSERT_TRUE(b.publishPlaylist(uploaded(5, {"p-5.m4s", "p-6.m4s"})));
  EXPECT_TRUE(b.get("p-7.m4s"));
  EXPECT_FALSE(b.get("p-2.m4s"));
  EXPECT_TRUE(b.get("p-3.m4s"));
  EXPECT_TRUE(b.get("p-4.m4s"));
}

TEST(LiveBuffer, StalePlaylistIsNotServedAndResetForgetsEverything) {
  auto now = std::chrono::system_clock::now();
  LiveBuffer b([&now] { return now; });
  putFiles(b, {"p-init.mp4", "p-1.m4s"});
  ASSERT_TRUE(b.publishPlaylist(uploaded(3, {"p-1.m4s"})));
  // After 19 seconds the list is still fresh. At 20 seconds, now minus updated is no longer below
  // kFresh.
  now += 19s;
  EXPECT_TRUE(b.stats().ready);
  now += 1s;
  EXPECT_FALSE(b.stats().ready);
  EXPECT_FALSE(b.get("index.m3u8"));
  EXPECT_TRUE(b.get("p-1.m4s"));

  // reset clears the remembered list end, so a list starting at 1, ending at 2, is accepted after
  // one that ended at 4.
  b.reset();
  EXPECT_EQ(b.stats().bytes, 0u);
  EXPECT_FALSE(b.get("p-1.m4s"));
  // A new run's list may start below the old one's end.
  putFiles(b, {"q-init.mp4", "q-1.m4s"});
  ASSERT_TRUE(b.publishPlaylist(uploaded(1, {"q-1.m4s"}, "q-init.mp4")));
  EXPECT_EQ(served(b), (Served{1, {"q-1.m4s"}}));
}

// ".m4s" has an empty stem, and "index.m3u8.ts" has a stem containing a dot, so both fail.
TEST(LiveBuffer, LiveFileNames) {
  const std::string stem80(80, 'a');
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"index.m3u8", true},       {"p-000001.m4s", true},    {"ab_c-9.ts", true},    {"p-init.mp4", true},
      {stem80 + ".m4s", true},    {stem80 + "a.m4s", false}, {".m4s", false},        {"seg.M4S", false},
      {"Seg.m4s", false},         {"a.b.m4s", false},        {"a/b.m4s", false},     {"seg.mkv", false},
      {"index.m3u8.ts", false},   {"INDEX.m3u8", false},     {"", false},            {"seg.m4s ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validLiveFile(c.name), c.valid) << "'" << c.name << "'";
}

}  // namespace
}  // namespace morvane::nvr
