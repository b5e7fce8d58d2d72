// The Intel HEX reader, the firmware extraction into a private temporary folder, and a cross-check with
// objcopy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "DevUtils.h"
#include "FirmwareTestSupport.h"
#include "HexLoader.h"
#include "HexTools.h"
#include "Resources.h"

namespace quentaris {
namespace {

namespace fs = std::filesystem;
using testing::InstantUi;

constexpr int32_t RowPlain = 9;      // bit 14 of Flags clear
constexpr int32_t RowFiltered = 18;  // bit 14 set

// The CRLF ending makes ordinary cases pass through the reader's carriage-return handling. Lines
// ending in LF only, or not ended at all, are written out by hand in the table below.
std::string Rec(uint8_t type, uint16_t offset, std::vector<uint8_t> data) {
  return hextools::HexRecord(type, offset, data) + "\r\n";
}
// Builds a type 04 record with the high byte first: 0x8003 becomes the data bytes 80 03. The
// reader drops bit 15 from the resulting address, so data after it lands from 0x30000, not
// 0x80030000.
std::string Ela(uint16_t value) {
  return Rec(4, 0, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)});
}
const std::string Eof = ":00000001FF\r\n";

class HexReader : public ::testing::Test {
 protected:
  HexReader() {
    Ctx.LanguageId = LangEnglish;
    Ctx.Ui = &Ui;
  }
  // The sensor type has to be selected before reading, because the row's flag decides between
  // plain and filtered style. The limit is the highest address that may still be written, not a
  // size: with 0x0F, a byte at 0x0F is kept and one at 0x10 is refused.
  bool Read(int32_t row, const std::string& text, uint32_t limit = 0x3FFFF, uint8_t mode = 1) {
    SelectSensorType(Ctx, row);
    std::istringstream in(text);
    return ReadHexRecords(Ctx, in, limit, mode);
  }
  // Every byte of LoadBuf is either listed or still 0xFF.
  void ExpectLoaded(const std::map<uint32_t, uint8_t>& bytes, const std::string& name) {
    for (uint32_t i = 0; i < Ctx.LoadBuf.size(); ++i) {
      const auto it = bytes.find(i);
      const uint8_t want = it == bytes.end() ? 0xFF : it->second;
      if (Ctx.LoadBuf[i] != want) {
        // The int casts make the bytes print as numbers; a uint8_t would go to the stream as a
        // character.
        ADD_FAILURE() << name << ": LoadBuf[0x" << std::hex << i << "] = 0x" << int{Ctx.LoadBuf[i]}
                      << ", expected 0x" << int{want};
        // One wrong base shifts many bytes, so the first difference ends the comparison and a
        // failed case gives one message instead of one per byte.
        return;
      }
    }
  }
  // Declared before Ctx, which keeps a plain pointer to it: members are destroyed in reverse
  // order, so the window outlives the context.
  InstantUi Ui;
  TContext Ctx;
};

TEST(HexToInt, DigitsOfAnyCaseAndOthersAsZero) {
  // A character that is no hex digit still takes up a place with the value 0: "G1" gives 0 * 16 +
  // 1 = 1, and "1 " gives 1 * 16 + 0 = 16. Eight digits fill all 32 bits, so "FFFFFFFF" is -1,
  // while "8000" stays positive.
  const std::pair<const char*, int32_t> cases[] = {
      {"", 0}, {"7", 7}, {"1F", 31}, {"ff", 255}, {"8000", 0x8000}, {"G1", 1}, {"1 ", 16}, {"FFFFFFFF", -1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(HexToInt(text), value) << text;
}

// Plain style loads data whatever the linear address. Filtered style first sorts the address into
// a class and loads data only when the class equals the mode: 0x8000 to 0x8007 give class 1,
// 0x0000 class 2 and 0x8080 class 3. 0x0001 moves the base but keeps the class in force, and
// before the first linear address filtered style loads nothing.
TEST_F(HexReader, RecordsLandWhereStyleModeAndLimitSay) {
  struct Case {
    const char* Name;
    int32_t Row;
    // Modes 1 to 3 name the class that filtered style lets through. Mode 4 ignores the linear
    // address in both styles and adds a fixed 0x20600 to the record offset: offset 0x10 lands at
    // 0x20610, even behind an address of 0x8002.
    uint8_t Mode;
    // The limit is checked for each byte, not for each record. Base 0x30000 plus offset 0xFFFE
    // starts at 0x3FFFE, so of four bytes the first two fit, the third would go to 0x40000, and
    // the read fails with those two already stored.
    uint32_t Limit;
    // The handwritten lines fix how lenient the reader is. In ":03000000abZ1ff00" the three data
    // bytes read as AB, 01 (Z counts as 0) and FF, and the wrong checksum is not held against the
    // line.
    std::string Text;
    // False stands for data above the limit. An empty file, foreign lines or a missing end record
    // still give true, so callers who need data must check for it themselves.
    bool Result;
    // Address to expected value; an address not listed must hold 0xFF. An empty map therefore
    // demands a completely blank buffer, also in the cases where the read fails.
    std::map<uint32_t, uint8_t> Bytes;
  };
  const Case cases[] = {
      {"empty file", RowPlain, 1, 0x3FFFF, "", true, {}},
      {"only the end record", RowPlain, 1, 0x3FFFF, Eof, true, {}},
      {"data after the end record",
       RowPlain,
       1,
       0x3FFFF,
       Rec(0, 0x10, {1}) + Eof + Rec(0, 0x20, {2}),
       true,
       {{0x10, 1}, {0x20, 2}}},
      {"later record overwrites",
       RowPlain,
       1,
       0x3FFFF,
       Rec(0, 0, {1, 2}) + Rec(0, 1, {9}),
       true,
       {{0, 1}, {1, 9}}},
      {"plain: 0x8080 lands on base 0",
       RowPlain,
       1,
       0x3FFFF,
       Ela(0x8000) + Rec(0, 4, {1, 2}) + Ela(0x8080) + Rec(0, 5, {7}) + Ela(0x8003) + Rec(0, 0, {3}),
       true,
       {{4, 1}, {5, 7}, {0x30000, 3}}},
      {"plain: records before any linear address load at 0",
       RowPlain,
       1,
       0x3FFFF,
       Rec(0, 2, {5}),
       true,
       {{2, 5}}},
      {"filtered: before the first linear address and in 0x8080 ignored",
       RowFiltered,
       1,
       0x3FFFF,
       Rec(0, 0, {1}) + Ela(0x8001) + Rec(0, 0, {2}) + Ela(0x8080) + Rec(0, 1, {3}) + Ela(0x8002) +
           Rec(0, 2, {4}),
       true,
       {{0x10000, 2}, {0x20002, 4}}},
      {"filtered: 0x8007 is class 1, its base 0x70000 above the limit",
       RowFiltered,
       1,
       0x3FFFF,
       Ela(0x8007) + Rec(0, 0, {1}),
       false,
       {}},
      {"filtered: 0x0001 keeps class 1 and moves the base",
       RowFiltered,
       1,
       0x3FFFF,
       Ela(0x8000) + Ela(0x0001) + Rec(0, 3, {6}),
       true,
       {{0x10003, 6}}},
      {"filtered: 0x0000 is class 2, loaded only in mode 2",
       RowFiltered,
       2,
       0x3FFFF,
       Ela(0x8000) + Rec(0, 0, {1}) + Ela(0x0000) + Rec(0, 1, {2}),
       true,
       {{1, 2}}},
      {"filtered: 0x8080 is class 3", RowFiltered, 3, 0x3FFFF, Ela(0x8080) + Rec(0, 8, {3}), true, {{8, 3}}},
      {"mode 1: segment 0x8004 is above the limit",
       RowFiltered,
       1,
       0x3FFFF,
       Ela(0x8004) + Rec(0, 0, {1}),
       false,
       {}},
      {"record running past the limit keeps its lower bytes",
       RowPlain,
       1,
       0x3FFFF,
       Ela(0x8003) + Rec(0, 0xFFFE, {1, 2, 3, 4}),
       false,
       {{0x3FFFE, 1}, {0x3FFFF, 2}}},
      {"a small limit", RowPlain, 1, 0x0F, Rec(0, 0x0E, {1, 2, 3}), false, {{0x0E, 1}, {0x0F, 2}}},
      {"mode 4 places at offset + 0x20600 whatever the linear address",
       RowFiltered,
       4,
       0x3FFFF,
       Rec(0, 0x10, {1}) + Ela(0x8002) + Rec(0, 0x20, {2}),
       true,
       {{0x20610, 1}, {0x20620, 2}}},
      {"mode 4 in plain reading", RowPlain, 4, 0x3FFFF, Ela(0x8001) + Rec(0, 0, {5}), true, {{0x20600, 5}}},
      {"linear address with a length other than 02 is ignored",
       RowPlain,
       1,
       0x3FFFF,
       ":0400000480010000F7\r\n" + Rec(0, 0, {1}),
       true,
       {{0, 1}}},
      {"empty, short and foreign lines are ignored",
       RowPlain,
       1,
       0x3FFFF,
       "\r\n:10\r\nrubbish\r\n:0200000212340A\r\n" + Rec(0, 1, {1}),
       true,
       {{1, 1}}},
      {"wrong checksum, lowercase, non-hex digits, LF only",
       RowPlain,
       1,
       0x3FFFF,
       ":03000000abZ1ff00\n:0100100042FF\n",
       true,
       {{0, 0xAB}, {1, 0x01}, {2, 0xFF}, {0x10, 0x42}}},
      {"digits missing at the end count as 0, a lone digit as itself",
       RowPlain,
       1,
       0x3FFFF,
       ":03000000AB7",
       true,
       {{0, 0xAB}, {1, 7}, {2, 0}}},
      {"text after a carriage return is dropped",
       RowPlain,
       1,
       0x3FFFF,
       ":0100000011EE\r:0100010022DD\n",
       true,
       {{0, 0x11}}},
  };
  for (const Case& c : cases) {
    // A value that is neither blank nor expected proves that the reader itself resets the whole
    // buffer to 0xFF. Without it, bytes of the previous case could pass for a result.
    Ctx.LoadBuf.assign(Ctx.LoadBuf.size(), 0x5A);
    EXPECT_EQ(Read(c.Row, c.Text, c.Limit, c.Mode), c.Result) << c.Name;
    ExpectLoaded(c.Bytes, c.Name);
  }
  // The question is tied to an opening bracket in the text, and none of these cases has one.
  EXPECT_EQ(Ui.Questions, 0);
}

TEST_F(HexReader, ParameterSectionAsksOnceAndYesGoesOn) {
  Ui.AnswerYes = true;
  // Two lines hold a bracket, but the answer to the first covers the rest of the file. The records
  // on both sides of the second bracket must load.
  const std::string text = "[Parameter]\r\n" + Rec(0, 0, {1}) + "x=[2]\r\n" + Rec(0, 1, {2});
  EXPECT_TRUE(Read(RowPlain, text));
  EXPECT_EQ(Ui.Questions, 1);
  EXPECT_EQ(Ui.LastQuestion, CapL(Ctx, 16));
  ExpectLoaded({{0, 1}, {1, 2}}, "after Yes");
}

TEST_F(HexReader, ParameterSectionCancelStopsAtOnce) {
  Ui.AnswerYes = false;
  // The bracket also counts inside a line that starts like a record. Cancel gives false without
  // undoing anything: the byte read before the question stays in LoadBuf, and the record after it
  // is not reached.
  EXPECT_FALSE(Read(RowPlain, Rec(0, 0, {1}) + ":00000000[\r\n" + Rec(0, 1, {2})));
  EXPECT_EQ(Ui.Questions, 1);
  ExpectLoaded({{0, 1}}, "after Cancel");
}

// A stream whose source breaks down midway.
class FailingBuf : public std::streambuf {
 protected:
  // An istream's input functions catch an exception from the buffer and set badbit, as long as the
  // stream's exception mask is clear. A reading loop then just seems to have come to the end.
  int_type underflow() override { throw std::ios_base::failure("device gone"); }
};

// Since an empty file is a valid read with result true, a broken source needs a different way out:
// the reader has to tell badbit from a plain end of file and throw.
TEST_F(HexReader, BrokenStreamIsAnErrorNotAnEmptyFile) {
  FailingBuf buf;
  std::istream in(&buf);
  EXPECT_THROW(ReadHexRecords(Ctx, in, 0x3FFFF, 1), HexReadError);
}

// TEMP points into a folder of the test's own; the environment is put back afterwards.
class FirmwareExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables are saved before anything that can fail, because TearDown also runs after a
    // failed assertion here. The optional keeps "not set" apart from "set to an empty text".
    for (const char* name : {"TEMP", "XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* v = std::getenv(name);
      m_Saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/quentaris-fw-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    Root = pattern;
    ::setenv("TEMP", Root.c_str(), 1);
    Ctx.LanguageId = LangEnglish;
    Ctx.Ui = &Ui;
    Ctx.FindResource = FindEmbeddedResource;
    SelectSensorType(Ctx, RowPlain);
  }
  void TearDown() override {
    for (const auto& [name, value] : m_Saved) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    // The error_code forms keep the cleanup from throwing; a test that never made the folder just
    // leaves an error here that nobody reads.
    std::error_code ec;
    // remove_all can only empty a folder its owner may write to and search, so these rights are
    // given back first.
    fs::permissions(Root / "QUENTARIS", fs::perms::owner_all, ec);
    fs::remove_all(Root, ec);
  }
  // Built from Root and not from the environment, so it stays the same when a test changes TEMP.
  fs::path Folder() const { return Root / "QUENTARIS"; }
  // The file the last load extracted to, checked to be a file of its own in folder.
  void ExpectOwnFile(const fs::path& folder, const std::string& what) const {
    const fs::path file(Ctx.FwTempPath);
    EXPECT_EQ(file.parent_path(), folder) << what;
    const std::string name = file.filename().string();
    // Prefix and suffix alone are not enough: at least one character must stand between them, the
    // part that can differ from load to load.
    EXPECT_TRUE(name.starts_with(FwTempFilePrefix) && name.ends_with(FwTempFileSuffix) &&
                name.size() > FwTempFilePrefix.size() + FwTempFileSuffix.size())
        << what << ": " << name;
  }
  // A file that cannot be opened reads as an empty text, so comparing it with a non-empty image
  // fails instead of throwing.
  static std::string Text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The name must belong to an embedded HEX resource, since the lookup's result is dereferenced
  // straight away.
  static std::string Embedded(std::string_view name) {
    const auto res = FindEmbeddedResource(name, ResTypeHex);
    return {reinterpret_cast<const char*>(res->data()), res->size()};
  }

  fs::path Root;
  InstantUi Ui;
  TContext Ctx;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_Saved;
};

TEST_F(FirmwareExtraction, LoadsTheAuxImageThroughAPrivateFolder) {
  // Zeroed first, so the contents checked below can only come from this load.
  Ctx.ImageBuf.assign(Ctx.ImageBuf.size(), 0);
  bool loaded = false;
  EXPECT_TRUE(LoadFirmware(Ctx, "FW_8", loaded));
  EXPECT_TRUE(loaded);
  ExpectOwnFile(Folder(), "FW_8");
  // This field is filled only when a load had to make a folder for itself; here the usual one was
  // good enough.
  EXPECT_TRUE(Ctx.FwTempOwnFolder.empty());
  struct stat st {};
  // lstat describes the entry itself, so a symbolic link in place of the folder or the file would
  // show up instead of its target.
  ASSERT_EQ(::lstat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(Ctx.FwTempPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Text(Ctx.FwTempPath), Embedded("FW_8"));
  EXPECT_EQ(Ctx.ImageBuf, Ctx.LoadBuf);
  EXPECT_EQ(Ctx.ImageBuf[0xFFAA], 0xFF);
  // The range ends just before 0xFFAA. Fewer than 0xFFAA blank bytes in it means that at least one
  // byte was really loaded.
  EXPECT_NE(std::count(Ctx.ImageBuf.begin(), Ctx.ImageBuf.begin() + 0xFFAA, uint8_t{0xFF}), 0xFFAA);
  // Removal takes the file and leaves the usual folder standing. The second call has nothing left
  // to remove and says so with false.
  EXPECT_TRUE(RemoveFwTempFile(Ctx));
  EXPECT_TRUE(fs::is_empty(Folder()));
  EXPECT_FALSE(RemoveFwTempFile(Ctx));
}

// Neither a nor b exists, and the value ends in a slash. The load has to create the whole chain
// down to its own folder.
TEST_F(FirmwareExtraction, MissingParentsAreCreated) {
  ::setenv("TEMP", (Root / "a" / "b/").c_str(), 1);
  bool loaded = false;
  EXPECT_TRUE(LoadFirmware(Ctx, "FW_8", loaded));
  EXPECT_TRUE(loaded);
  ExpectOwnFile(Root / "a" / "b" / "QUENTARIS", "under a/b");
  EXPECT_TRUE(fs::is_regular_file(Ctx.FwTempPath));
}

// Every load writes a new file that nobody else (no other load, no other program) can have prepared or
// can write to: the first load's file is still its own image after a second load of the other one.
TEST_F(FirmwareExtraction, EachLoadHasAFileOfItsOwn) {
  bool loaded = false;
  ASSERT_TRUE(LoadFirmware(Ctx, "FW_8", loaded) && loaded);
  const std::string first = Ctx.FwTempPath;
  // The row must match the image: FW_32 is read in filtered style and FW_8 in plain style
  // throughout these tests.
  SelectSensorType(Ctx, RowFiltered);
  ASSERT_TRUE(LoadFirmware(Ctx, "FW_32", loaded) && loaded);
  const std::string second = Ctx.FwTempPath;
  EXPECT_NE(first, second);
  EXPECT_EQ(Text(first), Embedded("FW_8"));
  EXPECT_EQ(Text(second), Embedded("FW_32"));
  // Removal takes the last load's file only.
  EXPECT_TRUE(RemoveFwTempFile(Ctx));
  // The context remembers one path only, so a second load without a removal in between leaves the
  // first file behind. Here TearDown clears it away.
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(first));
}

TEST_F(FirmwareExtraction, ExtractionNeverReplacesNorFollowsWhatIsThere) {
  // The folder must pass the load's own check further down, hence the owner-only rights.
  fs::create_directory(Folder());
  ::chmod(Folder().c_str(), 0700);
  const fs::path victim = Root / "victim";
  std::ofstream(victim) << "keep";
  const fs::path link = Folder() / "link.hex";
  const fs::path file = Folder() / "file.hex";
  fs::create_symlink(victim, link);
  std::ofstream(file) << "theirs";
  // An existing name makes the extraction fail, whether it is a link or an ordinary file. The
  // unchanged texts below show that it was neither truncated nor written through.
  EXPECT_FALSE(ExtractResourceToFile(Ctx, "FW_8", link.string(), "HEX"));
  EXPECT_FALSE(ExtractResourceToFile(Ctx, "FW_8", file.string(), "HEX"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Text(victim), "keep");
  EXPECT_EQ(Text(file), "theirs");
  // A link left where the file of earlier versions went is simply not used.
  fs::create_symlink(victim, Folder() / "QUENTARIS_FW.hex");
  bool loaded = false;
  EXPECT_TRUE(LoadFirmware(Ctx, "FW_8", loaded));
  EXPECT_TRUE(loaded);
  ExpectOwnFile(Folder(), "beside the links");
  EXPECT_EQ(Text(victim), "keep");
}

// Parallel updates load both images at once, each into its own context, sharing one folder.
TEST_F(FirmwareExtraction, ParallelLoadsEachGetTheirOwnImage) {
  struct Want {
    const char* Name;
    int32_t Row;
    std::vector<uint8_t> Image;
  };
  std::vector<Want> wants{{"FW_32", RowFiltered, {}}, {"FW_8", RowPlain, {}}};
  // The reference images are loaded one after the other, before any thread starts. From then on
  // the list is only read, so the threads can share it without a lock.
  for (Want& w : wants) {
    SelectSensorType(Ctx, w.Row);
    bool loaded = false;
    ASSERT_TRUE(LoadFirmware(Ctx, w.Name, loaded) && loaded);
    RemoveFwTempFile(Ctx);
    w.Image = Ctx.ImageBuf;
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs;
    // everything else captured outlives the joins below.
    threads.emplace_back([&, t] {
      TContext ctx;
      ctx.FindResource = FindEmbeddedResource;
      for (int round = 0; round < kRounds; ++round) {
        // Neighbouring threads start with different images and each thread switches every round:
        // thread 0 begins with FW_32, thread 1 with FW_8. The 4 * 6 = 24 loads are split evenly,
        // so a mixed-up file or buffer would show as a wrong image.
        const Want& w = wants[static_cast<std::size_t>((t + round) % 2)];
        SelectSensorType(ctx, w.Row);
        bool loaded = false;
        const bool prepared = LoadFirmware(ctx, w.Name, loaded);
        // The file can go before the comparison, since the image is already in the context's own
        // buffer.
        RemoveFwTempFile(ctx);
        if (!prepared || !loaded || ctx.ImageBuf != w.Image) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(fs::is_empty(Folder()));
}

// With TEMP set there is no second choice: a folder that is a link, is open to others or is no
// folder at all makes LoadFirmware itself return false. Failures after the folder was accepted
// return true and only clear loaded.
TEST_F(FirmwareExtraction, UnsafeFolderCountsAsNotCreatable) {
  const fs::path elsewhere = Root / "elsewhere";
  fs::create_directory(elsewhere);
  struct Case {
    const char* Name;
    std::function<void()> Make;
  };
  const Case cases[] = {
      {"symlink to a directory", [&] { fs::create_directory_symlink(elsewhere, Folder()); }},
      {"writable by others",
       [&] {
         fs::create_directory(Folder());
         ::chmod(Folder().c_str(), 0707);
       }},
      {"writable by the group",
       [&] {
         fs::create_directory(Folder());
         ::chmod(Folder().c_str(), 0770);
       }},
      {"a plain file", [&] { std::ofstream(Folder()) << "x"; }},
  };
  for (const Case& c : cases) {
    // For a symbolic link this removes the link and leaves its target alone, so elsewhere is still
    // there for the next case.
    fs::remove_all(Folder());
    c.Make();
    // Starts as true so that the call has to clear it; a function that left it untouched would be
    // noticed.
    bool loaded = true;
    EXPECT_FALSE(LoadFirmware(Ctx, "FW_8", loaded)) << c.Name;
    EXPECT_FALSE(loaded) << c.Name;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.Name;
  }
}

// ImageBuf may change only once an image was read completely and holds data. Until then the loader
// works in LoadBuf, so a failed load cannot leave half an image behind.
TEST_F(FirmwareExtraction, FailuresAfterTheFolderLeaveImageBufUnchanged) {
  struct Case {
    const char* Name;
    ResourceLookup Find;
    bool AnswerYes;
  };
  // The returned span does not own its bytes. The shared pointer captured in the lookup keeps the
  // text alive for as long as any copy of that lookup exists, including the one stored in the
  // context.
  auto serve = [](std::string text) -> ResourceLookup {
    auto held = std::make_shared<std::string>(std::move(text));
    return [held](std::string_view, std::string_view) -> std::optional<std::span<const uint8_t>> {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(held->data()), held->size());
    };
  };
  const Case cases[] = {
      {"no lookup", nullptr, true},
      {"resource missing", [](std::string_view, std::string_view) { return std::nullopt; }, true},
      {"parameter file, Cancel", serve("[P]\r\n" + Rec(0, 0, {1})), false},
      {"data above the limit", serve(Ela(0x8004) + Rec(0, 0, {1})), true},
      // The reader accepts these, but an image without a single data byte would program an erased
      // controller.
      {"empty image", serve(""), true},
      {"only the end record", serve(Eof), true},
      {"records, but none of data", serve(Ela(0x8000) + ":0200000212340A\r\n" + Eof), true},
  };
  for (const Case& c : cases) {
    Ctx.ImageBuf.assign(Ctx.ImageBuf.size(), 0x33);
    Ctx.FindResource = c.Find;
    Ui.AnswerYes = c.AnswerYes;
    bool loaded = true;
    EXPECT_TRUE(LoadFirmware(Ctx, "FW_8", loaded)) << c.Name;
    EXPECT_FALSE(loaded) << c.Name;
    EXPECT_EQ(std::count(Ctx.ImageBuf.begin(), Ctx.ImageBuf.end(), uint8_t{0x33}),
              static_cast<std::ptrdiff_t>(Ctx.ImageBuf.size()))
        << c.Name;
    // The result is not looked at here; the empty folder after the loop is the check for all cases
    // together.
    RemoveFwTempFile(Ctx);
  }
  EXPECT_TRUE(fs::is_empty(Folder()));
}

// Without TEMP and XDG_RUNTIME_DIR the images go to the system's temporary folder, which every user shares:
// the folder there is the user's own, and when someone else holds its name (or made it a link, or opened
// it to others) the load uses a folder made for it alone, which goes with the file. Nothing is ever written
// through what the other one prepared.
TEST_F(FirmwareExtraction, SharedTempFolderIsTheUsersOwnOrOneForTheLoad) {
  ::unsetenv("TEMP");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Mode 01777 copies the usual system folder: everybody may create entries, and the sticky bit
  // keeps users from removing each other's.
  const fs::path shared = Root / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  ::setenv("TMPDIR", shared.c_str(), 1);
  // The effective user id in the name gives every user a folder of their own: for id 1000 it is
  // QUENTARIS-1000.
  const fs::path usual = shared / ("QUENTARIS-" + std::to_string(::geteuid()));
  EXPECT_EQ(FwTempFolder(), usual.string());
  const fs::path elsewhere = Root / "elsewhere";
  fs::create_directory(elsewhere);

  struct Case {
    const char* Name;
    std::function<bool()> Make;  // false: cannot be set up here
    bool Usual;                  // the usual folder is used
  };
  // In the case that needs another owner the user id is tested first, so without root nothing is
  // created and the case is skipped.
  const Case cases[] = {
      {"absent: made owner-only", [] { return true; }, true},
      {"ours already", [&] { return fs::create_directory(usual) && ::chmod(usual.c_str(), 0700) == 0; }, true},
      {"someone else's",
       [&] {
         // Only a privileged test can give a folder to another user.
         return ::geteuid() == 0 && fs::create_directory(usual) && ::chmod(usual.c_str(), 0700) == 0 &&
                ::chown(usual.c_str(), 4242, 4242) == 0;
       },
       false},
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, usual); return true; }, false},
      {"writable by others",
       [&] { return fs::create_directory(usual) && ::chmod(usual.c_str(), 0777) == 0; }, false},
      {"a plain file", [&] { std::ofstream(usual) << "x"; return true; }, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(usual);
    if (!c.Make()) {
      std::cout << "skipped case (needs root): " << c.Name << "\n";
      continue;
    }
    // symlink_status does not follow a link, so a link replaced by a real folder would count as a
    // change.
    const auto before = fs::symlink_status(usual).type();
    Ctx.ImageBuf.assign(Ctx.ImageBuf.size(), 0);
    bool loaded = false;
    EXPECT_TRUE(LoadFirmware(Ctx, "FW_8", loaded)) << c.Name;
    EXPECT_TRUE(loaded) << c.Name;
    EXPECT_NE(Ctx.ImageBuf[0], 0) << c.Name;
    if (c.Usual) {
      ExpectOwnFile(usual, c.Name);
      EXPECT_TRUE(Ctx.FwTempOwnFolder.empty()) << c.Name;
      struct stat st {};
      ASSERT_EQ(::lstat(usual.c_str(), &st), 0) << c.Name;
      EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 && st.st_uid == ::geteuid()) << c.Name;
    } else {
      // A copy, because the path is still needed after RemoveFwTempFile has worked on the context,
      // to see that the folder went together with the file.
      const fs::path own = Ctx.FwTempOwnFolder;
      ASSERT_FALSE(own.empty()) << c.Name;
      ExpectOwnFile(own, c.Name);
      EXPECT_EQ(own.parent_path(), shared) << c.Name;
      EXPECT_NE(own, usual) << c.Name;
      struct stat st {};
      ASSERT_EQ(::lstat(own.c_str(), &st), 0) << c.Name;
      EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 && st.st_uid == ::geteuid()) << c.Name;
      EXPECT_TRUE(RemoveFwTempFile(Ctx)) << c.Name;
      EXPECT_FALSE(fs::exists(own)) << c.Name;
    }
    // What someone else prepared is left as it was, and nothing went through it.
    if (!c.Usual) {
      EXPECT_EQ(fs::symlink_status(usual).type(), before) << c.Name;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.Name;
    // Needed for the cases that used the usual folder; in the others the file is already gone.
    RemoveFwTempFile(Ctx);
  }
  // The last case leaves its entry behind. Once that is gone, an empty shared folder proves that
  // no load left a folder or file of its own.
  fs::remove_all(usual);
  // Only the users' folders are left in the shared one.
  EXPECT_TRUE(fs::is_empty(shared));
}

TEST_F(FirmwareExtraction, TempBaseFallsBackInOrder) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  // TEMP wins although XDG_RUNTIME_DIR is set as well.
  EXPECT_EQ(FwTempBase(), Root.string());
  ::setenv("TEMP", "", 1);
  // An empty TEMP counts as not set, so the next variable decides.
  EXPECT_EQ(FwTempBase(), "/run/user/4242");
  ::unsetenv("TEMP");
  EXPECT_EQ(FwTempBase(), "/run/user/4242");
  ::unsetenv("XDG_RUNTIME_DIR");
  // On POSIX systems the library call looks at TMPDIR itself, so both sides follow the same
  // environment.
  EXPECT_EQ(FwTempBase(), fs::temp_directory_path().string());
}

TEST_F(FirmwareExtraction, LoaderAgreesWithObjcopy) {
  const std::string objcopy = QUENTARIS_OBJCOPY;
  if (objcopy.empty() || ::access(objcopy.c_str(), X_OK) != 0) GTEST_SKIP() << "objcopy is not available";
  auto text = [](std::string_view name) {
    const auto res = FindEmbeddedResource(name, ResTypeHex);
    return std::string(reinterpret_cast<const char*>(res->data()), res->size());
  };
  struct Case {
    const char* Name;
    int32_t Row;
    std::string Hex;
  };
  const Case cases[] = {
      {"FW_8", RowPlain, text("FW_8")},
      {"FW_32", RowFiltered, text("FW_32")},
      {"plain, 32-byte records", RowPlain, hextools::MakePlainImageHex(7, 300, 32)},
      {"plain, 255-byte records", RowPlain, hextools::MakePlainImageHex(11, 40, 255)},
  };
  for (const Case& c : cases) {
    const fs::path hex = Root / "in.hex";
    const fs::path bin = Root / "out.bin";
    // The temporary stream is closed at the end of this statement, so objcopy finds the complete
    // file.
    std::ofstream(hex, std::ios::binary) << c.Hex;
    const std::string cmd = objcopy + " -I ihex -O binary " + hex.string() + " " + bin.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.Name;
    std::ifstream in(bin, std::ios::binary);
    const std::vector<uint8_t> expected{std::istreambuf_iterator<char>(in), {}};
    SelectSensorType(Ctx, c.Row);
    ASSERT_TRUE(LoadHexFile(Ctx, hex.string(), 0x3FFFF, 1)) << c.Name;
    // Guards the two steps below: a longer output would make std::equal read past LoadBuf and put
    // the start of the blank check behind its end.
    ASSERT_LE(expected.size(), Ctx.LoadBuf.size()) << c.Name;
    // objcopy's raw output starts at the lowest address in the file, LoadBuf at 0. An image added
    // here must therefore begin at base 0 and have no gaps, which objcopy fills with zeros and the
    // loader leaves at 0xFF.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), Ctx.LoadBuf.begin())) << c.Name;
    EXPECT_TRUE(std::all_of(Ctx.LoadBuf.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                            Ctx.LoadBuf.end(), [](uint8_t b) { return b == 0xFF; }))
        << c.Name;
  }
}

}  // namespace
}  // namespace quentaris
