/*
 * Pins the exact output of small helpers on fixed inputs: error texts, zero-terminated UTF-16, two
 * sort orders, a check for required files, modifier names, line splitting and environment lookup.
 * The tests are independent and mostly compare whole results, so order, duplicates and dropped
 * items count. Only the file check needs content on disk, which its fixture builds before the test
 * body runs.
 */
#include "voxmerin/common/shared_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <voxmerin/testing/folder_test.hpp>

#include "voxmerin/common/io_error.hpp"

namespace voxmerin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two texts of an I/O error: the user's (display) and the developer's
// form the program's exit writes (debug_text), for a system error and for
// one the program raised.
TEST(IoErrorText, DisplayAndDebugForms) {
  struct Case {
    IoError error;
    std::string display;
    std::string debug;
  };
  // ENOTDIR is 20 on Linux. The display form appends that number to the message, while the debug
  // form keeps it in a field of its own; an error raised by the program has no number in either.
  const Case cases[] = {
      {IoError::from_errno(ENOTDIR), "Not a directory (os error 20)",
       R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })"},
      {IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"), "failed to write whole buffer",
       R"(Custom { kind: WriteZero, error: "failed to write whole buffer" })"},
      {IoError::custom(IoErrorKind::Other, "shell is gone"), "shell is gone",
       R"(Custom { kind: Other, error: "shell is gone" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

TEST(EncodeWide, EndsInExactlyOneZero) {
  // The count passed to u16string takes in the literal's own terminator: "open" is four units, so
  // 5 includes the closing 0.
  EXPECT_EQ(encode_wide_shell_text(""), std::u16string(1, u'\0'));
  EXPECT_EQ(encode_wide_shell_text("open"), std::u16string(u"open", 5));
  // A literal that carries its own 0 gets no second one.
  EXPECT_EQ(encode_wide_shell_text(std::string_view("runas\0", 6)), std::u16string(u"runas", 6));
  // Five units for the word and its space, two for the surrogate pair of U+1F600 and one for the
  // closing 0 make 8.
  EXPECT_EQ(encode_wide_registry_text("Путь \xF0\x9F\x98\x80"), std::u16string(u"Путь \U0001F600", 8));
}

TEST(EncodeWide, PathWithUnpairedSurrogateRoundTrips) {
  // 0xD800 is a high surrogate with no low one after it, so strict UTF-8 cannot hold this name.
  // The WTF-8 step keeps the unit, and the path encoder has to give it back unchanged.
  const std::u16string system_name = {u'C', u':', u'\\', char16_t(0xD800), u'x'};
  const std::string kept = utf16_to_wtf8(system_name);
  std::u16string expected = system_name;
  expected.push_back(u'\0');
  EXPECT_EQ(encode_wide_path_text(kept), expected);
}

TEST(OrderByUtf16Length, LongestFirstStableAndCountsUnits) {
  // "a" + U+1F600 is three units, "ab" two, so it comes first though both
  // hold two characters; equal lengths keep their order.
  std::vector<std::string> texts = {"ab", "cd", "a\xF0\x9F\x98\x80", "e", "fg"};
  order_by_utf16_length(texts);
  EXPECT_THAT(texts, ElementsAre("a\xF0\x9F\x98\x80", "ab", "cd", "fg", "e"));

  struct Entry {
    std::string text;
    int id;
  };
  std::vector<Entry> entries = {{"x", 1}, {"yyy", 2}, {"z", 3}};
  // The explicit reference return type matters: without it the lambda would return a copy of the
  // text.
  order_by_utf16_length(entries, [](const Entry& e) -> const std::string& { return e.text; });
  EXPECT_EQ(entries[0].id, 2);
  // "x" and "z" tie at one unit, so they stay in input order behind "yyy".
  EXPECT_EQ(entries[1].id, 1);
  EXPECT_EQ(entries[2].id, 3);
}

TEST(SortLogArchiveEntries, ByTimeThenPathComponentwise) {
  std::vector<LogArchiveEntry> entries = {
      {"/logs/b.jsonl", 1, 200},
      {"/logs/a.jsonl", 2, 200},
      {"/logs/z.jsonl", 3, 100},
      // By raw characters "/logs-x" < "/logs/"; by component "logs" < "logs-x".
      {"/logs-x/a.jsonl", 4, 200},
  };
  sort_log_archive_entries(entries);
  // Time decides first: z.jsonl has 100 and leads, although its path sorts after the other two in
  // /logs. The three entries at 200 are then ordered by path.
  EXPECT_EQ(entries[0].path, "/logs/z.jsonl");
  EXPECT_EQ(entries[1].path, "/logs/a.jsonl");
  EXPECT_EQ(entries[2].path, "/logs/b.jsonl");
  EXPECT_EQ(entries[3].path, "/logs-x/a.jsonl");
}

class RuntimeLayout : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    root_ = folder_;
    // Creates models too, which real.onnx below needs. folder.onnx is a directory under a file's
    // name.
    std::filesystem::create_directories(root_ / "models" / "folder.onnx");
    std::ofstream(root_ / "present.so") << "x";
    std::ofstream(root_ / "models" / "real.onnx") << "x";
    std::filesystem::create_symlink(root_ / "models" / "real.onnx", root_ / "linked.onnx");
    // Creating a symlink does not check its target, so this succeeds and leaves a link to nothing.
    std::filesystem::create_symlink(root_ / "gone", root_ / "dangling.onnx");
  }
  std::filesystem::path root_;
};

TEST_F(RuntimeLayout, ReportsMissingFoldersAndDanglingLinksInOrder) {
  // linked.onnx leads to a real file and so is not reported, whereas folder.onnx exists but is a
  // directory and is. The result holds full paths in the order of this list.
  const std::vector<std::string> required = {"present.so",  "missing.so",    "models/folder.onnx",
                                             "linked.onnx", "dangling.onnx", "models/real.onnx"};
  EXPECT_THAT(collect_runtime_layout_entries(root_, required),
              ElementsAre((root_ / "missing.so").string(), (root_ / "models/folder.onnx").string(),
                          (root_ / "dangling.onnx").string()));
}

TEST(ModifierNames, MapsCodesInOrder) {
  // Codes 0 to 3 stand for Ctrl, Alt, Shift and Win. The repeated 0 shows that duplicates are kept
  // and nothing is sorted.
  const std::vector<std::uint8_t> codes = {3, 0, 2, 1, 0};
  EXPECT_THAT(modifier_names_from_codes(codes), ElementsAre("Win", "Ctrl", "Shift", "Alt", "Ctrl"));
  const std::vector<std::uint8_t> unknown = {7};
  EXPECT_THAT(modifier_names_from_codes(unknown), IsEmpty());
}

TEST(FileExportParts, SplitsTrimsAndDropsEmptyLines) {
  EXPECT_THAT(collect_file_export_parts("\n  first \n\n second\n"), ElementsAre("first", "second"));
  EXPECT_THAT(collect_file_export_parts(""), IsEmpty());
  // Unicode white space: no-break space, ideographic space, tab, next line, line separator.
  EXPECT_THAT(collect_file_export_parts("\xC2\xA0"
                                        "один\xE3\x80\x80"
                                        "\n\t\xC2\x85\xE2\x80\xA8\n два  три\t"),
              ElementsAre("один", "два  три"));
  // Zero-width space is not white space.
  EXPECT_THAT(collect_file_export_parts("\xE2\x80\x8B"), ElementsAre("\xE2\x80\x8B"));
}

TEST(PresentEnvVars, EmptyCountsAsSetUnsetIsSkipped) {
  ::setenv("VOXMERIN_TEST_X", "", 1);
  ::unsetenv("VOXMERIN_TEST_Y");
  ::setenv("VOXMERIN_TEST_Z", "z", 1);
  // Z stands before X so that the result shows the order of this list, not an alphabetical one.
  const std::vector<std::string> names = {"VOXMERIN_TEST_Z", "VOXMERIN_TEST_X", "VOXMERIN_TEST_Y"};
  EXPECT_THAT(collect_present_env_vars(names), ElementsAre("z", ""));
  ::unsetenv("VOXMERIN_TEST_X");
  ::unsetenv("VOXMERIN_TEST_Z");
}

}  // namespace
}  // namespace voxmerin
