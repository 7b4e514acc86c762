/*
 * Checks the JSON printer, which works line by line, and the wrapping of long strings. The
 * PrintCase tables run each input through both PlainJSON and ColorJSON, so the two must agree on
 * every split, wrap and decoded escape and differ only in colour sequences and one closing line
 * feed. The expected coloured text is built from sgr, key and end, in the order in which a member
 * line is written: key, colon, value, saved comma, line feed. multiLines and decodeEscapeText are
 * also tested directly, around the sizes and spellings where their result changes.
 */
#include "display/json_printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

// One coloured piece: ESC "[" parameter "m" text ESC "[0m".
std::string sgr(const std::string& param, const std::string& text) {
  return "\x1b[" + param + "m" + text + "\x1b[0m";
}

// A key with its ": ", in one sequence run.
std::string key(const std::string& text, const std::string& color = "34") {
  return "\x1b[" + color + "m" + text + "\x1b[31;1m: \x1b[0m";
}

// The end of a value line: the saved comma (or nothing) in punctuation colour.
std::string end(const std::string& comma = "") { return sgr("31;1", comma) + "\n"; }

// plain is the full result of PlainJSON, in which the last line ends with a line feed even when
// the input has none.
struct PrintCase {
  const char* name;
  std::string input;
  std::string plain;
  std::string color;  // without the extra line feed that ends every coloured result
};

// The empty colour argument selects the default key colour, the 34 that key() assumes.
void expectPrints(const PrintCase& c, int width = 120) {
  EXPECT_EQ(PlainJSON(c.input, width), c.plain) << c.name;
  EXPECT_EQ(ColorJSON(c.input, "", width), c.color + "\n") << c.name;
}

// The colour tells which class a piece was given: 35;1 for brackets, 38;5;33 for strings, 32 for
// true and false after a key, 38;5;209 for null after a key, 37 for comments, and 38;5;205 for
// whatever is left, such as numbers, TRUE or an empty line.
TEST(JsonPrinter, ClassifiesEveryKindOfLine) {
  const std::string k4 = "    ";
  // The same line can be classed differently depending on the open container. Inside a list, true
  // and "# x" are plain items, without the keyword or comment colour. A closing bracket indented
  // like the key that opened the list ends it, but in the case "list items are values whatever
  // they hold" the bracket stands two spaces deeper, so it and "b: c" after it still count as
  // items. An object opened inside a list brings back key colouring for its members.
  const PrintCase cases[] = {
      {"member with a number", k4 + "\"port\": 443,", k4 + "\"port\": 443,\n",
       key(k4 + "\"port\"") + sgr("38;5;205", "443") + end(",")},
      {"comment lines", "  // note\n# other", "  // note\n# other\n",
       sgr("37", "  // note") + "\n" + sgr("37", "# other") + "\n"},
      {"bracket lines keep their indentation", "{\n    ]\n  }  ", "{\n    ]\n  }  \n",
       sgr("35;1", "{") + "\n" + sgr("35;1", "    ]") + "\n" + sgr("35;1", "  }  ") + "\n"},
      {"closing lines with a comma", "    ],\n},", "    ],\n},\n",
       "\x1b[35;1m    ]\x1b[31;1m,\x1b[0m\n\x1b[35;1m}\x1b[31;1m,\x1b[0m\n"},
      {"spaces after the comma stay after it", "  },  ", "  },  \n",
       "\x1b[35;1m  }\x1b[31;1m,  \x1b[0m\n"},
      {"keywords", "\"a\": true,\n\"b\": false\n\"c\": null,",
       "\"a\": true,\n\"b\": false\n\"c\": null,\n",
       key("\"a\"") + sgr("32", "true") + end(",") + key("\"b\"") + sgr("32", "false") + end() +
           key("\"c\"") + sgr("38;5;209", "null") + end(",")},
      {"strings", "\"a\": \"x\",\n\"b\": \"\"", "\"a\": \"x\",\n\"b\": \"\"\n",
       key("\"a\"") + sgr("38;5;33", "\"x\"") + end(",") + key("\"b\"") + sgr("38;5;33", "\"\"") +
           end()},
      {"empty containers", "\"a\": [],\n\"b\": {}", "\"a\": [],\n\"b\": {}\n",
       key("\"a\"") + sgr("35;1", "[]") + end(",") + key("\"b\"") + sgr("35;1", "{}") + end()},
      {"other values", "\"a\": -1.5e3,\n\"b\": TRUE", "\"a\": -1.5e3,\n\"b\": TRUE\n",
       key("\"a\"") + sgr("38;5;205", "-1.5e3") + end(",") + key("\"b\"") +
           sgr("38;5;205", "TRUE") + end()},
      {"object value opens members", k4 + "\"listen\": {\n" + k4 + k4 + "\"port\": 1\n" + k4 + "},",
       k4 + "\"listen\": {\n" + k4 + k4 + "\"port\": 1\n" + k4 + "},\n",
       key(k4 + "\"listen\"") + sgr("35;1", "{") + "\n" + key(k4 + k4 + "\"port\"") +
           sgr("38;5;205", "1") + end() + "\x1b[35;1m    }\x1b[31;1m,\x1b[0m\n"},
      {"list of strings",
       k4 + "\"certs\": [\n" + k4 + k4 + "\"a.pem\",\n" + k4 + k4 + "\"b.pem\"\n" + k4 + "],",
       k4 + "\"certs\": [\n" + k4 + k4 + "\"a.pem\",\n" + k4 + k4 + "\"b.pem\"\n" + k4 + "],\n",
       key(k4 + "\"certs\"") + sgr("35;1", "[") + "\n" + sgr("38;5;33", k4 + k4 + "\"a.pem\"") +
           end(",") + sgr("38;5;33", k4 + k4 + "\"b.pem\"") + end() +
           "\x1b[35;1m    ]\x1b[31;1m,\x1b[0m\n"},
      {"list of objects", "\"tunnels\": [\n    {\n        \"port\": 1\n    }\n]",
       "\"tunnels\": [\n    {\n        \"port\": 1\n    }\n]\n",
       key("\"tunnels\"") + sgr("35;1", "[") + "\n" + sgr("35;1", "    {") + end() +
           key("        \"port\"") + sgr("38;5;205", "1") + end() + sgr("35;1", "    }") + "\n" +
           sgr("35;1", "]") + "\n"},
      {"list items are values whatever they hold", "\"a\": [\n  true,\n  # x,\n  ],\n  b: c",
       "\"a\": [\n  true,\n  # x,\n  ],\n  b: c\n",
       key("\"a\"") + sgr("35;1", "[") + "\n" + sgr("38;5;205", "  true") + end(",") +
           sgr("38;5;205", "  # x") + end(",") + sgr("38;5;205", "  ]") + end(",") +
           sgr("38;5;205", "  b: c") + end()},
      {"line without a key", "    42,\n    \"s\"", "    42,\n    \"s\"\n",
       sgr("38;5;205", "    42") + end(",") + sgr("38;5;33", "    \"s\"") + end()},
      {"empty line", "", "\n", sgr("38;5;205", "") + end()},
      {"final line feed gives a last empty line", "{\n", "{\n\n",
       sgr("35;1", "{") + "\n" + sgr("38;5;205", "") + end()},
      {"first colon and space splits", "\"a\": \"b: c\"", "\"a\": \"b: c\"\n",
       key("\"a\"") + sgr("38;5;33", "\"b: c\"") + end()},
      {"only spaces are trimmed for the line classes", "\t}\n\t// x", "\t}\n\t// x\n",
       sgr("38;5;205", "\t}") + end() + sgr("38;5;205", "\t// x") + end()},
      {"opening brace among values", "\"a\": [\n\t{ ", "\"a\": [\n\t{ \n",
       key("\"a\"") + sgr("35;1", "[") + "\n" + sgr("35;1", "\t{ ") + end()},
  };
  // The default width of 120 is more than any of these lines needs, so wrapping plays no part
  // here.
  for (const auto& c : cases) expectPrints(c);
}

TEST(JsonPrinter, UsesTheCallersKeyColour) {
  // Only the key takes the given colour; the colon, the value and the line end keep theirs.
  EXPECT_EQ(ColorJSON("\"a\": 1", "1;36", 120),
            key("\"a\"", "1;36") + sgr("38;5;205", "1") + end() + "\n");
}

TEST(JsonPrinter, ColouredResultEndsWithOneMoreLineFeed) {
  // The input has no final line feed, so those at the end of both results were added by the
  // printer.
  const std::string text = "{\n    \"a\": [\n        \"x\"\n    ]\n}";
  const std::string color = ColorJSON(text, "", 120);
  const std::string plain = PlainJSON(text, 120);
  EXPECT_TRUE(plain.ends_with("}\n"));
  EXPECT_TRUE(color.ends_with(sgr("35;1", "}") + "\n\n"));
}

TEST(JsonPrinter, DecodesTheEncodersEscapes) {
  const PrintCase c = {"escapes", "\"a\": \"\\u003cb\\u003e \\u0026 \\u003C\",",
                       "\"a\": \"<b> & \\u003C\",\n",
                       key("\"a\"") + sgr("38;5;33", "\"<b> & \\u003C\"") + end(",")};
  expectPrints(c);
}

TEST(JsonPrinter, SplitsNewlineEscapesIntoAlignedLines) {
  // The value starts at column 14, after 4 spaces, the 8 bytes of "custom" with its quotes, a
  // colon and a space. Continued lines start one further, under the first character after the
  // opening quotation mark.
  const std::string pad(15, ' ');
  // Ten times the width used below, to prove that a value with a newline escape is split only at
  // the escape.
  const std::string longPart(200, 'x');
  const PrintCase cases[] = {
      {"two escapes give three lines", "    \"custom\": \"one\\ntwo\\nthree\",",
       "    \"custom\": \"one\n" + pad + "two\n" + pad + "three\",\n",
       key("    \"custom\"") + sgr("38;5;33", "\"one") + "\n" + sgr("38;5;33", pad + "two") + "\n" +
           sgr("38;5;33", pad + "three\"") + end(",")},
      {"no wrapping of such a value", "    \"custom\": \"" + longPart + "\\n" + longPart + "\"",
       "    \"custom\": \"" + longPart + "\n" + pad + longPart + "\"\n",
       key("    \"custom\"") + sgr("38;5;33", "\"" + longPart) + "\n" +
           sgr("38;5;33", pad + longPart + "\"") + end()},
      {"list item aligns under its own quotation mark", "\"a\": [\n  \"b\\nc\"\n]",
       "\"a\": [\n  \"b\n   c\"\n]\n",
       key("\"a\"") + sgr("35;1", "[") + "\n" + sgr("38;5;33", "  \"b") + "\n" +
           sgr("38;5;33", "   c\"") + end() + sgr("35;1", "]") + "\n"},
      {"escape at the end gives an empty last part", "\"a\": \"b\\n\"", "\"a\": \"b\n      \"\n",
       key("\"a\"") + sgr("38;5;33", "\"b") + "\n" + sgr("38;5;33", "      \"") + end()},
      {"only the first part is decoded", "\"a\": \"\\u003c\\n\\u003e\"",
       "\"a\": \"<\n      \\u003e\"\n",
       key("\"a\"") + sgr("38;5;33", "\"<") + "\n" + sgr("38;5;33", "      \\u003e\"") + end()},
  };
  for (const auto& c : cases) expectPrints(c, 20);
}

TEST(JsonPrinter, WrapsStringValuesAtTheFirstLineBoundary) {
  // Key part "    \"k\"" puts the value at column 9: 40 - 9 - 2 = 29 bytes fit.
  const std::string fits = "\"" + std::string(27, 'a') + "\"";
  // 30 bytes with the quotation marks, one more than the 29 that fit.
  const std::string over = "\"" + std::string(28, 'a') + "\"";
  // 34 bytes as written, so it would wrap if the length were taken before decoding.
  const std::string escaped = "\"" + std::string(26, 'a') + "\\u003c\"";  // 29 once decoded
  // Column 9 plus one for the quotation mark; half the width, 20, is the upper limit for the
  // column and does not apply here.
  const std::string indent(10, ' ');
  // In the case "one byte more" the break falls after 29 bytes, so only the closing quotation mark
  // moves to the next line and the comma follows it there. Unlike a value split at newline
  // escapes, a wrapped value stays within one colour sequence, with the line feed inside it.
  const PrintCase cases[] = {
      {"exactly the room", "    \"k\": " + fits + ",", "    \"k\": " + fits + ",\n",
       key("    \"k\"") + sgr("38;5;33", fits) + end(",")},
      {"one byte more", "    \"k\": " + over + ",",
       "    \"k\": " + over.substr(0, 29) + " \n" + indent + "\"" + ",\n",
       key("    \"k\"") + sgr("38;5;33", over.substr(0, 29) + " \n" + indent + "\"") + end(",")},
      {"length counted after decoding", "    \"k\": " + escaped,
       "    \"k\": \"" + std::string(26, 'a') + "<\"\n",
       key("    \"k\"") + sgr("38;5;33", "\"" + std::string(26, 'a') + "<\"") + end()},
  };
  for (const auto& c : cases) expectPrints(c, 40);
}

TEST(JsonPrinter, WidthZeroNeverWraps) {
  const std::string text = "    \"k\": \"" + std::string(300, 'a') + "\"";
  // The value has 302 bytes, far more than any usual width, so only the special meaning of 0 keeps
  // it on one line.
  EXPECT_EQ(PlainJSON(text, 0), text + "\n");
}

// column is where the value starts on its first line, and marker is text put after the space at
// each break.
struct WrapCase {
  const char* name;
  std::string value;
  int column;
  int width;
  std::string marker;
  std::string expected;
};

TEST(MultiLines, CutsAtBytePositions) {
  // With width 120 and column 22 the first line has room for 120 - 22 - 2 = 96 bytes. Later lines
  // are indented by 22 + 1 = 23 and hold 120 - 23 - 2 = 95.
  const std::string a96(96, 'a'), b95(95, 'b'), in23(23, ' ');
  // For column 15 and width 20 the first line takes 20 - 15 - 2 = 3 bytes, the indent is min(15,
  // 10) + 1 = 11, and later lines take 7. Width 7 gives indent 4 and one byte per line; width 6
  // with column 4 leaves 6 - 4 - 2 = 0, and the text is returned unwrapped. A line feed becomes a
  // two-byte escape and forces a break after it, even when the rest would fit. The marker is not
  // counted: "abcdef <<" is longer than the width of 8.
  const WrapCase cases[] = {
      {"width 0 leaves the text", "abc\ndef", 5, 0, "", "abc\ndef"},
      {"first line full", a96, 22, 120, "", a96},
      {"one byte more", a96 + "b", 22, 120, "", a96 + " \n" + in23 + "b"},
      {"later lines full", a96 + b95 + "c", 22, 120, "",
       a96 + " \n" + in23 + b95 + " \n" + in23 + "c"},
      {"indent is half the width at most", "abcdefghijklmnop", 15, 20, "",
       "abc \n           defghij \n           klmnop"},
      {"line feeds become escapes", "ab\ncd", 2, 20, "", "ab\\n \n   cd"},
      {"escape counts toward the chunk", "abcd\nef", 0, 8, "", "abcd\\n \n ef"},
      {"marker after the space", "abcdefg", 0, 8, "<<", "abcdef <<\n g"},
      {"empty value", "", 3, 20, "", ""},
      {"column at width - 2 starts on the next line", "abcdefghij", 18, 20, "",
       " \n           abcdefg \n           hij"},
      {"column past the width starts on the next line", "abcdefghij", 30, 20, "",
       " \n           abcdefg \n           hij"},
      {"column at width - 2 with nothing to write", "", 18, 20, "", ""},
      {"smallest width with room", "ab", 100, 7, "", " \n    a \n    b"},
      {"negative column counts as 0", "abcdefghij", -5, 10, "", "abcdefgh \n ij"},
      {"no room for later chunks leaves the text", "abcdefghij", 4, 6, "", "abcdefghij"},
      {"width 1", "abcdefghij", 0, 1, "", "abcdefghij"},
      {"negative width", "abcdefghij", 0, -8, "", "abcdefghij"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multiLines(c.value, c.column, c.width, c.marker), c.expected) << c.name;
  }
}

TEST(MultiLines, EveryWidthAndColumnKeepsTheTextAndItsBounds) {
  // All 50 bytes differ and none is a space or a line feed, so a lost, doubled or moved byte shows
  // up in the joined text.
  const std::string value = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  // The ranges take in negative values, widths with no room for later lines, columns past the
  // width, and layouts where the value fits on one line.
  for (int width = -3; width <= 60; ++width) {
    for (int column = -2; column <= 70; ++column) {
      const std::string out = multiLines(value, column, width, "");
      if (out == value) continue;  // a layout without wrapping
      // Same rule as in the table: a negative column counts as 0, half the width is the limit, and
      // one is added for the opening quotation mark.
      const int indent = std::min(std::max(column, 0), width / 2) + 1;
      std::string joined;
      size_t pos = 0;
      // After the last line pos is set to out.size() + 1, which ends the loop. An output ending in
      // a line feed would yield one more, empty line and fail the indent check.
      for (int lineIndex = 0; pos <= out.size(); ++lineIndex) {
        size_t end = out.find('\n', pos);
        const bool last = end == std::string::npos;
        std::string line = out.substr(pos, last ? std::string::npos : end - pos);
        pos = last ? out.size() + 1 : end + 1;
        if (lineIndex == 0) {
          // The extra 1 is the space before the break; when the column leaves no room, that space
          // is all the first line may hold.
          EXPECT_LE(static_cast<int>(line.size()),
                    std::max(width - std::max(column, 0) - 2, 0) + 1);
        } else {
          // Indent, chunk and the space at the break together stay at least one byte below the
          // width.
          EXPECT_LE(static_cast<int>(line.size()), width - 1) << width << " " << column;
          ASSERT_GE(static_cast<int>(line.size()), indent);
          EXPECT_EQ(line.substr(0, indent), std::string(indent, ' '));
          line.erase(0, indent);
        }
        // The space before a break was added by the wrapping and is not part of the value, so it
        // is removed before joining.
        if (!last) {
          ASSERT_TRUE(line.ends_with(' ')) << width << " " << column;
          line.pop_back();
        }
        joined += line;
      }
      EXPECT_EQ(joined, value) << width << " " << column;
    }
  }
}

TEST(DecodeEscapeText, ReplacesThreeLowerCaseEscapes) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"a\\u0026b", "a&b"},
      {"\\u003c\\u003e", "<>"},
      {"\\u003C\\u003E", "\\u003C\\u003E"},
      {"\\u0027\\u00", "\\u0027\\u00"},
      {"\\u0026u003c", "&u003c"},
      {"\\u003\\u003e", "\\u003>"},
      {"\\\\u003c", "\\<"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeEscapeText(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace kelvane
