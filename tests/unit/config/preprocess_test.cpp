#include "config/preprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/paths.h"

namespace kelvane {
namespace {

// Names the file in messages for the tests that read nothing from disk. Their texts have no
// include lines outside a continued group, so the path is only echoed back.
const std::string kPath = "conf/k.json";

std::string at(int line, const std::string& path = kPath) {
  return " in line " + std::to_string(line) + " of file " + path;
}

// --- the junction check ------------------------------------------------------------------

struct JunctionCase {
  // Each of these is tried against every ending of the row, so characters may share a row only if
  // they obey the same rules and give the same message.
  std::vector<char> firsts;           // first characters of the new piece
  std::vector<std::string> accepted;  // outputs the piece may follow
  std::vector<std::string> rejected;  // outputs it may not
  std::string error;                  // the message, without its line and file
};

// Outputs that every first character outside the table below may follow.
const std::vector<std::string> kAnyEnding = {"",  ",",  ":", "[",      "{",      "]",
                                             "}", "\"", "7", "x true", "x null", "a"};

// The keyword endings show that letter case is ignored and that the output must hold at least five
// bytes for "true" or "null" to count: "[true" may precede a closer or a comma, while "true" alone
// may not. "false" has five bytes by itself and passes. No word boundary is needed, as "x untrue"
// passes before a closer. The last row reads kAnyEnding while it is being initialised, so that
// vector must stay defined above this table.
const JunctionCase kJunctions[] = {
    {{'{', '['},
     {"", ",", ":", "["},
     {"{", "]", "}", "\"", "0", "9", "x true", "x false", "x null", "a"},
     "Invalid left delimiter ({[)"},
    {{'}', ']'},
     {"", "0", "5", "9", "\"", "[", "]", "{", "}", "x true", "x TRUE", "x False", "false", "FALSE",
      "[true", "x null", "x NULL", "[Null", "x untrue"},
     {",", ":", "a", "-", "true", "TRUE", "null", "nul", "x nul", "x truex"},
     "Invalid right delimiter (}])"},
    {{'"'},
     {"", ",", ":", "[", "{"},
     {"]", "}", "\"", "7", "x true", "x null", "a"},
     "Invalid quotatine mark (\")"},
    {{','},
     {"", "0", "9", "\"", "]", "}", "x true", "X FALSE", "false", "x null", "[nUlL"},
     {",", ":", "[", "{", "a", "true", "null", "x nul"},
     "Invalid comma (,)"},
    {{':'},
     {"\"", "{\"a\""},
     {"", ",", ":", "[", "{", "]", "}", "0", "x true", "x null", "a"},
     "Invalid colon (:)"},
    {{'a', '1', 't', 'n', '-', '/', '#', '%', '\\'}, kAnyEnding, {}, ""},
};

TEST(CheckJsonError, EveryFirstCharacterAgainstEveryEnding) {
  for (const auto& c : kJunctions) {
    for (char first : c.firsts) {
      const std::string piece = std::string(1, first) + "1";
      // The same junction with white space around both sides, Unicode spaces included.
      const std::string paddedPiece = "\xC2\xA0 \t" + piece + " \xE3\x80\x80";
      for (const auto& ending : c.accepted) {
        for (const auto& output : {ending, " \n\t" + ending + " \t\r\n\xE2\x80\x83"}) {
          EXPECT_TRUE(checkJsonError(output, piece, kPath, 7).has_value())
              << first << " after [" << output << "]";
          EXPECT_TRUE(checkJsonError(output, paddedPiece, kPath, 7).has_value())
              << first << " (padded) after [" << output << "]";
        }
      }
      for (const auto& ending : c.rejected) {
        for (const auto& output : {ending, " \n\t" + ending + " \t\r\n\xE2\x80\x83"}) {
          for (const auto& p : {piece, paddedPiece}) {
            auto error = checkJsonError(output, p, kPath, 7);
            ASSERT_FALSE(error.has_value()) << first << " after [" << output << "]";
            EXPECT_EQ(error.error().text(), c.error + at(7))
                << first << " after [" << output << "]";
            EXPECT_EQ(error.error().errnum(), 0);
          }
        }
      }
    }
  }
}

TEST(CheckJsonError, AcceptsPieceOfWhiteSpaceAfterAnything) {
  for (const char* piece : {"", " ", "\t\r\n", "\xE2\x80\xA8\xC2\x85"}) {
    EXPECT_TRUE(checkJsonError("a", piece, kPath, 1).has_value());
    EXPECT_TRUE(checkJsonError(",", piece, kPath, 1).has_value());
  }
}

// --- whole texts without includes ----------------------------------------------------------

struct TextCase {
  const char* name;
  std::string input;
  // Holds the joined text in the tables of successes, and the complete error message, line and
  // file included, in the tables of failures.
  std::string output;
};

TEST(PreprocessJson, JoinsKeptLines) {
  // Nothing replaces a line break, so "[1" and "2]" become "[12]". Checks run against the joined
  // output, not the previous line: in the "TRUE" case the comma sees "[TRUE", which has the five
  // bytes a keyword needs. The vertical tab stays in the output, yet the closer after it is
  // accepted as if the output ended in "1".
  const TextCase cases[] = {
      {"empty file", "", ""},
      {"lines joined without separator", "{\n    \"a\": 1,\n    \"b\": [\n        2\n    ]\n}\n",
       "{    \"a\": 1,    \"b\": [        2    ]}"},
      {"comment lines dropped, indented ones too",
       "# top\n{\n    // inner\n\t# tab\n\xE3\x80\x80# ideographic space\n\xC2\xA0// nbsp\n}",
       "{}"},
      {"comment marks after text stay", "{\"a\": \"x\"} // not a comment",
       "{\"a\": \"x\"} // not a comment"},
      {"carriage returns dropped", "{\r\n\"a\": 1\r\n}\r\n", "{\"a\": 1}"},
      {"leading blanks kept, trailing dropped", "  {  \t\n  }\r", "  {  }"},
      {"vertical tab is not dropped from the end", "[1\v\n]", "[1\v]"},
      {"first line may start with a closer", "}", "}"},
      {"first line may start with a bracket", "]", "]"},
      {"first line may start with a comma", ",x", ",x"},
      {"numbers on two lines join", "[1\n2]", "[12]"},
      {"keyword in any case before a comma", "[\nTRUE\n,1]", "[TRUE,1]"},
      {"keyword in any case before a closer", "[\nFalse\n]", "[False]"},
      {"null before a closing brace", "{\n\"tunnels\": null\n}", "{\"tunnels\": null}"},
      {"null before a comma", "[\nnull\n, 1]", "[null, 1]"},
      {"blank line in the middle", "[1,\n\n2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    auto result = PreprocessJson(c.input, kPath);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
    EXPECT_EQ(*result, c.output) << c.name;
  }
}

TEST(PreprocessJson, ReportsTheFirstBadJunction) {
  const TextCase cases[] = {
      {"colon on the first line", ":x", "Invalid colon (:)" + at(1)},
      {"indented colon on the first line", " \t:x", "Invalid colon (:)" + at(1)},
      {"members without a comma", "{\n\"a\": 1\n\"b\": 2\n}",
       "Invalid quotatine mark (\")" + at(3)},
      {"comma before a closing brace", "{\n\"a\": 1,\n}", "Invalid right delimiter (}])" + at(3)},
      {"doubled comma", "[1,\n,2]", "Invalid comma (,)" + at(2)},
      {"object after a value", "\"a\"\n{", "Invalid left delimiter ({[)" + at(2)},
      {"four-byte true before a closer", "true\n}", "Invalid right delimiter (}])" + at(2)},
      {"four-byte null before a closer", "null\n}", "Invalid right delimiter (}])" + at(2)},
      {"comment and blank lines are counted", "# one\n\n{\n\"a\": 1\n\"b\": 2}",
       "Invalid quotatine mark (\")" + at(5)},
      {"only the first failure", "{\n\"a\": 1,\n}\n,,", "Invalid right delimiter (}])" + at(3)},
  };
  for (const auto& c : cases) {
    auto result = PreprocessJson(c.input, kPath);
    ASSERT_FALSE(result.has_value()) << c.name << " gave " << *result;
    EXPECT_EQ(result.error().text(), c.output) << c.name;
  }
}

// --- continued groups ----------------------------------------------------------------------

TEST(PreprocessJson, CutsContinuedLinesAtTheCutColumn) {
  // Fifteen is the cut column of the "custom" lines: four blanks, eight bytes for the quoted key,
  // a colon, a blank and the opening quotation mark of the value.
  const std::string fifteen(15, ' ');
  // A line ending in a blank and a backslash opens a group; those two bytes go, and the following
  // lines lose their first bytes up to a column set by the opening line. With three or more
  // quotation marks the cut falls after the third, with one after the first. With none it is the
  // length of the kept text plus one: "abc" gives 4, so "0123x" leaves "x". The cut bytes are not
  // inspected, and a line shorter than the cut adds nothing.
  const TextCase cases[] = {
      {"the worked example", "    \"custom\": \"abc \\\n" + fifteen + "def\"",
       "    \"custom\": \"abcdef\""},
      {"exactly fifteen bytes are cut, whatever they are",
       "    \"custom\": \"abc \\\n0123456789ABCDEdef\"", "    \"custom\": \"abcdef\""},
      {"middle lines are cut too",
       "    \"custom\": \"ab \\\n" + fifteen + "cd \\\n" + fifteen + "ef\"",
       "    \"custom\": \"abcdef\""},
      {"string alone cuts after its quotation mark", "\"ab \\\nXcd\"", "\"abcd\""},
      {"indented string in a list", "        \"ab \\\n         cd\",", "        \"abcd\","},
      {"no quotation mark cuts one past the end", "abc \\\n0123x", "abcx"},
      {"one quotation mark", "x\"ab \\\nYYcd", "x\"abcd"},
      {"value ending in a backslash cuts after the first quotation mark", "\"a\": \"b\\ \\\nXyz\"",
       "\"a\": \"b\\yz\""},
      {"value opened at the end of the line", "\"key\": \" \\\n        v\"", "\"key\": \"v\""},
      {"more quotation marks cut after the third", "\"a\": \"b\" \"c \\\nXXXXXXd\"",
       "\"a\": \"b\" \"cd\""},
      {"second space before the backslash is kept", "\"a\": \"x  \\\n      y\"", "\"a\": \"x y\""},
      {"short middle line contributes nothing",
       "    \"custom\": \"ab \\\n  x \\\n" + fifteen + "cd\"", "    \"custom\": \"abcd\""},
      {"blank closing line contributes nothing", "    \"custom\": \"ab \\\n",
       "    \"custom\": \"ab"},
      {"short closing line contributes nothing", "    \"custom\": \"ab \\\n   zz\"",
       "    \"custom\": \"ab"},
      {"closing line may start with a comma", "[\"ab \\\nXX,\"c\"]", "[\"ab,\"c\"]"},
      {"middle comma after a digit", "[12 \\\nXXXX,3 \\\nXXXX]", "[12,3]"},
      {"comment and include marks inside a group are text", "\"ab \\\n#x \\\n%y\"", "\"abxy\""},
      {"group open at the end simply ends", "{\"a\": \"ab \\", "{\"a\": \"ab"},
      {"group ends, next line is checked and kept whole", "[\"ab \\\nXXcd\"\n,\"e\"]",
       "[\"abcd\",\"e\"]"},
  };
  for (const auto& c : cases) {
    auto result = PreprocessJson(c.input, kPath);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
    EXPECT_EQ(*result, c.output) << c.name;
  }
}

TEST(PreprocessJson, ChecksOpeningAndMiddleLinesOfAGroup) {
  // The middle line fails where the same text as a closing line passes in the table above: after
  // the cut, ,"c" follows the letter b. Closing lines are exempt from the junction check, while
  // opening and middle ones are not.
  const TextCase cases[] = {
      {"opening line", "\"a\"\n\"b \\\nXc\"", "Invalid quotatine mark (\")" + at(2)},
      {"middle line starting with a comma", "[\"ab \\\nXX,\"c\" \\\nX]",
       "Invalid comma (,)" + at(2)},
  };
  for (const auto& c : cases) {
    auto result = PreprocessJson(c.input, kPath);
    ASSERT_FALSE(result.has_value()) << c.name << " gave " << *result;
    EXPECT_EQ(result.error().text(), c.output) << c.name;
  }
}

// --- includes ------------------------------------------------------------------------------

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-pp-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer. If it fails, GoogleTest skips the test body but still runs TearDown, with dir_
    // empty.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Expected messages are built from dir_ and compared byte by byte, so it must be spelled the
    // way the reported paths are.
    dir_ = cleanPath(pattern);
  }
  void TearDown() override {
    // With an error code passed in, remove_all reports failure there instead of throwing, so a
    // failed cleanup does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& relative) const { return joinPath(dir_, relative); }

  // Creates parent directories as needed and replaces earlier content, which lets a test rewrite
  // its files. A failed ASSERT here returns from this helper only; the calling test goes on.
  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    int fd = ::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << relative;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // main.json is not created on disk. Its path serves as the base for relative includes and as the
  // name in messages, while the text comes from the argument.
  Result<std::string> run(const std::string& mainText) const {
    return PreprocessJson(mainText, path("main.json"));
  }

  std::string dir_;
};

TEST_F(TempTree, IncludesRelativeToEachIncludingFile) {
  // The "%b.json" line is found next to a.json in parts, not next to main.json. The comment line
  // of a.json is dropped just as in the main text.
  write("parts/a.json", "# part a\n\"a\": 1,\n%b.json");
  write("parts/b.json", "\"b\": 2");
  auto result = run("{\n%parts/a.json\n}");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, "{\"a\": 1,\"b\": 2}");
}

TEST_F(TempTree, ResolvesIncludeLineForms) {
  write("parts/b.json", "\"b\": 2");
  // All of these must reach the same file: blanks around the line, trailing slashes, doubled
  // slashes and dot segments make no difference, and an absolute path is taken as it is.
  const std::string forms[] = {
      "%parts/b.json",       "%parts/b.json///",         "%" + path("parts/b.json") + "/",
      "  %parts/b.json  \r", "%./parts/../parts/b.json", "\xC2\xA0%parts/b.json",
      "%parts//b.json",
  };
  for (const auto& form : forms) {
    auto result = run(form);
    ASSERT_TRUE(result.has_value()) << form << ": " << result.error().text();
    EXPECT_EQ(*result, "\"b\": 2") << form;
  }
}

TEST_F(TempTree, RefusesIncludedDirectories) {
  // Needed for the parts directory it creates; the file itself is not included by these cases.
  write("parts/b.json", "1");
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"%", dir_ + " isn't a file"},
      {"%/", dir_ + " isn't a file"},
      {"%//", dir_ + " isn't a file"},
      {"%parts", path("parts") + " isn't a file"},
      {"%parts/", path("parts") + " isn't a file"},
      {"%" + path("parts") + "/", path("parts") + " isn't a file"},
  };
  // A bare "%" names the directory of the including file, hence dir_ in the first three messages.
  // These errors carry the path but no line number.
  for (const auto& c : cases) {
    auto result = run("[\n" + c.line + "\n]");
    ASSERT_FALSE(result.has_value()) << c.line;
    EXPECT_EQ(result.error().text(), c.error) << c.line;
  }
}

TEST_F(TempTree, MissingIncludeKeepsItsCause) {
  write("parts/b.json", "1");
  const struct {
    std::string line;
    std::string looked;  // the path that was queried
  } cases[] = {
      {"%missing.json", path("missing.json")},
      {"%parts/none/", path("parts/none")},
      // A space after "%" belongs to the path, which is therefore relative.
      {"% " + path("parts/b.json"), dir_ + "/ " + path("parts/b.json")},
  };
  for (const auto& c : cases) {
    auto result = run(c.line);
    ASSERT_FALSE(result.has_value()) << c.line;
    EXPECT_TRUE(result.error().isNotFound()) << c.line;
    // Takes the expected text from statPath on the same path, so the cause must come through
    // unchanged, with no line or file added.
    EXPECT_EQ(result.error().text(), statPath(c.looked).error().text()) << c.line;
  }
}

TEST_F(TempTree, ErrorsInIncludedFilesNameThatFileAndItsLine) {
  write("parts/bad.json", "# comment\n\"a\": 1\n\"b\": 2");
  auto result = run("{\n\n%parts/bad.json\n}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Invalid quotatine mark (\")" + at(3, path("parts/bad.json")));
}

TEST_F(TempTree, JunctionAfterAnIncludeIsCheckedOnTheNextLine) {
  write("b.json", "\"b\": 2");
  // The included text ends in "2", and a quotation mark may not follow a digit. The line is
  // counted in main.json, where the include takes up one line whatever its file holds.
  auto result = run("{\n%b.json\n\"c\": 3\n}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Invalid quotatine mark (\")" + at(3, path("main.json")));
}

TEST_F(TempTree, NoJunctionCheckBeforeIncludedText) {
  write("q.json", "\"y\"");
  // Two strings in a row are rejected when they stand on adjacent lines of one file, but the first
  // line of an included file is not held against the output before it.
  auto result = run("\"x\"\n%q.json");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, "\"x\"\"y\"");
}

TEST_F(TempTree, GroupOpenAtTheEndOfAnIncludedFileEndsThere) {
  write("open.json", "\"ab \\");
  // The group does not carry over into main.json: the line after the include is kept whole, so its
  // X survives instead of being cut.
  auto result = run("[\n%open.json\nX\"]");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, "[\"abX\"]");
}

TEST_F(TempTree, StopsIncludeCycles) {
  write("self.json", "[\n%self.json\n]");
  write("a.json", "%b.json");
  write("b.json", "1\n%a.json");
  // The cycle is found by file identity, however the path is spelled.
  write("sub/c.json", "%../link.json");
  ASSERT_EQ(::symlink(path("sub/c.json").c_str(), path("link.json").c_str()), 0);
  // The message gives the line that closes the cycle and the path as that line spells it. In the
  // last case sub/c.json is reached again through the symbolic link, so link.json is named.
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"%self.json", "Include cycle" + at(2, path("self.json")) + ": " + path("self.json") +
                         " is already being read"},
      {"%a.json",
       "Include cycle" + at(2, path("b.json")) + ": " + path("a.json") + " is already being read"},
      {"%sub/c.json", "Include cycle" + at(1, path("sub/c.json")) + ": " + path("link.json") +
                          " is already being read"},
  };
  for (const auto& c : cases) {
    auto result = run(c.line);
    ASSERT_FALSE(result.has_value()) << c.line;
    EXPECT_EQ(result.error().text(), c.error) << c.line;
  }
}

TEST_F(TempTree, SameFileTwiceIsNoCycle) {
  write("one.json", "1");
  // Only files still being read count towards a cycle, and the first reading of one.json is over
  // before the second begins.
  auto result = run("[\n%one.json\n,\n%one.json\n]");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, "[1,1]");
}

TEST_F(TempTree, BoundsIncludeDepth) {
  // d0 includes d1, ..., so the chain from main.json nests `depth` files.
  auto chain = [&](int depth) {
    // All forty files are rewritten on each call, so the second chain replaces what the first
    // left. With depth 32, d0 to d30 include their successor and d31 holds "7"; with 33, d31
    // includes d32.
    for (int i = 0; i < 40; ++i) {
      write("d" + std::to_string(i) + ".json",
            i + 1 < depth ? "%d" + std::to_string(i + 1) + ".json" : "7");
    }
    return run("%d0.json");
  };
  // The limit counts included files, not the main text: 32 nested below main.json still pass.
  auto deepest = chain(32);
  ASSERT_TRUE(deepest.has_value()) << deepest.error().text();
  EXPECT_EQ(*deepest, "7");

  auto tooDeep = chain(33);
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().text(), "Includes nested deeper than 32 files" +
                                        at(1, path("d31.json")) + ": " + path("d32.json"));
}

TEST_F(TempTree, BoundsTheNumberOfIncludeLines) {
  write("empty.json", "");
  std::string lines;
  // An empty file keeps the byte total at zero, so only the number of include lines can trip a
  // limit. Repeats of one file count each time.
  for (int i = 0; i < 10000; ++i) lines += "%empty.json\n";
  auto most = run(lines);
  ASSERT_TRUE(most.has_value()) << most.error().text();
  EXPECT_EQ(*most, "");

  auto tooMany = run(lines + "%empty.json");
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().text(), "More than 10000 include lines" + at(10001, path("main.json")));
}

TEST_F(TempTree, BoundsTheBytesOfIncludedFiles) {
  write("forty.json", "");
  write("huge.json", "");
  // truncate extends the empty files to the wanted size without writing the data. The second is
  // one byte over the limit of 64 << 20, or 67108864.
  ASSERT_EQ(::truncate(path("forty.json").c_str(), off_t{40} << 20), 0);
  ASSERT_EQ(::truncate(path("huge.json").c_str(), (off_t{64} << 20) + 1), 0);

  auto huge = run("%huge.json");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().text(), "Included files exceed 67108864 bytes" + at(1, path("main.json")) +
                                     ": " + path("huge.json"));

  auto twice = run("%forty.json\n%forty.json");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().text(), "Included files exceed 67108864 bytes" +
                                      at(2, path("main.json")) + ": " + path("forty.json"));
}

}  // namespace
}  // namespace kelvane
