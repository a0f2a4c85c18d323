// Escaping of package texts: the exact forms for the awkward characters, then, over many random
// byte strings, that every result parses where it goes (XML with expat, JSON with nlohmann) and
// that nothing reaches the terminal that a terminal would act on.
#include "../src/text_escape.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace {

using quarn::tools::json_string;
using quarn::tools::terminal_text;
using quarn::tools::xml_text;

TEST(TextEscape, EachDestinationWritesTheAwkwardCharactersItsOwnWay) {
  const struct {
    std::string text;
    std::string xml;
    std::string json;
    std::string terminal;
  } cases[] = {
      {"plain name 7", "plain name 7", "\"plain name 7\"", "plain name 7"},
      {"", "", "\"\"", ""},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;",
       "\"\\u003cscript\\u003ealert('x')\\u003c/script\\u003e\"", "<script>alert('x')</script>"},
      {"a & \"b\"", "a &amp; &quot;b&quot;", "\"a \\u0026 \\\"b\\\"\"", "a & \"b\""},
      {"back\\slash", "back\\slash", "\"back\\\\slash\"", "back\\slash"},
      {"tab\there\nline\r", "tab\there\nline\\x0d", "\"tab\\there\\nline\\r\"",
       "tab\\there\\nline\\r"},
      // Escape sequences that would clear the screen or set a window title.
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07",
       "\"\\u001b[2J\\u001b]0;owned\\u0007\"", "\\x1b[2J\\x1b]0;owned\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte", "\"nul\\u0000byte\"", "nul\\x00byte"},
      {"del\x7f", "del\\x7f", "\"del\x7f\"", "del\\x7f"},
      // U+009B (a one-character CSI for terminals that take C1 controls) and U+0085.
      {"c1 \xc2\x9b\xc2\x85", "c1 \\x9b\\x85", "\"c1 \xc2\x9b\xc2\x85\"", "c1 \\x9b\\x85"},
      // A right-to-left override that would show "exe.txt" as "txt.exe".
      {"a\xe2\x80\xaetxt.exe", "a\xe2\x80\xaetxt.exe", "\"a\xe2\x80\xaetxt.exe\"",
       "a\\u202etxt.exe"},
      {"line\xe2\x80\xa8sep", "line\xe2\x80\xa8sep", "\"line\\u2028sep\"", "line\xe2\x80\xa8sep"},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
       "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\"", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
      // Not UTF-8: a stray continuation byte, a cut-short character, an overlong '<', a
      // surrogate, a value above U+10FFFF, a byte that never starts a character.
      {"a\x80z", "a\xef\xbf\xbdz", "\"a\\ufffdz\"", "a\\x80z"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd", "\"cut \\ufffd\\ufffd\"", "cut \\xe2\\x82"},
      {"\xc0\xbc", "\xef\xbf\xbd\xef\xbf\xbd", "\"\\ufffd\\ufffd\"", "\\xc0\\xbc"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\"\\ufffd\\ufffd\\ufffd\"",
       "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", "\\xf4\\x90\\x80\\x80"},
      {"\xff", "\xef\xbf\xbd", "\"\\ufffd\"", "\\xff"},
      // Characters XML forbids although they are well-formed UTF-8.
      {"\xef\xbf\xbe\xef\xbf\xbf", "\\ufffe\\uffff", "\"\xef\xbf\xbe\xef\xbf\xbf\"",
       "\xef\xbf\xbe\xef\xbf\xbf"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.text));
    EXPECT_EQ(xml_text(test.text), test.xml);
    EXPECT_EQ(json_string(test.text), test.json);
    EXPECT_EQ(terminal_text(test.text), test.terminal);
  }
}

bool parses_as_xml(const std::string& document) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  const bool ok =
      XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) != XML_STATUS_ERROR;
  XML_ParserFree(parser);
  return ok;
}

TEST(TextEscape, RandomBytesAlwaysGiveParsableAndInertText) {
  std::mt19937 random(17);
  // Bytes weighted towards the ones that matter: controls, markup, UTF-8 lead and trail bytes.
  const std::string interesting = std::string("\x00\x07\x1b\x7f<>&\"'\\\n\r\t", 13) +
                                  "\x80\x9b\xbf\xc2\xc3\xe2\xed\xef\xf0\xf4\xf5\xff";
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const std::size_t length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) {
      text += random() % 2 == 0 ? interesting[random() % interesting.size()]
                                : static_cast<char>(random() % 256);
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string xml = xml_text(text);
    ASSERT_TRUE(parses_as_xml("<t a=\"" + xml + "\">" + xml + "</t>")) << xml;
    const auto json = nlohmann::json::parse(json_string(text), nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << json_string(text);
    ASSERT_EQ(json_string(text).find_first_of("<>&"), std::string::npos);
    // Only a byte that is not UTF-8 becomes \ufffd; everything else comes back as it was.
    if (json_string(text).find("\\ufffd") == std::string::npos) {
      ASSERT_EQ(json.get<std::string>(), text);
    }
    const std::string shown = terminal_text(text);
    for (const char c : shown) {
      const auto byte = static_cast<unsigned char>(c);
      ASSERT_TRUE(byte >= 0x20 && byte != 0x7f) << shown;
    }
    // What the terminal gets is UTF-8 throughout.
    ASSERT_EQ(json_string(shown).find("\\ufffd"), std::string::npos) << shown;
  }
}

}  // namespace
