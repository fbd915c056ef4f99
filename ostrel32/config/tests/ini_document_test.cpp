/*
 * Feeds literal INI texts to IniDocument::parse and compares sections, entries, error messages and
 * written text with fixed expectations. Later tests read serialize's output back and require the
 * same contents. The value encoding is checked apart from any document, as a pair of encode and
 * decode.
 */
#include "config/ini_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel32::config {
namespace {

TEST(IniDocument, ParsesSectionsEntriesAndValues) {
    auto doc = IniDocument::parse(
        "\xEF\xBB\xBF"
        "lead=1\n"
        "; comment\r\n"
        "#comment\n"
        "  [ Spaced Name ]  \n"
        "  Key  =  a = b : c  \n"
        "Other:x=y\n"
        "Path=C:\\new\\table\n"
        "Quoted = \"  padded  \" and 'single'\n"
        "Open = it's\n"
        "Empty=\n"
        "[]\n");
    ASSERT_TRUE(doc) << doc.error().message;
    const auto& s = doc->sections();
    // The three are the nameless part before the first header, [ Spaced Name ] and []. The last
    // has an empty name, which differs from the first one's missing name.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_FALSE(s[0].name);
    EXPECT_EQ(s[0].get("lead"), "1");
    EXPECT_EQ(s[1].name, "Spaced Name");
    EXPECT_EQ(s[1].get("Key"), "a = b : c");
    EXPECT_EQ(s[1].get("Other"), "x=y");
    EXPECT_EQ(s[1].get("Path"), "C:\\new\\table");
    // Quoted runs lose their quotes but keep their inner blanks, and text between runs stays: two
    // blanks from inside the quotes and one after them make three.
    EXPECT_EQ(s[1].get("Quoted"), "  padded   and single");
    EXPECT_EQ(s[1].get("Open"), "it's");
    EXPECT_EQ(s[1].get("Empty"), "");
    EXPECT_EQ(s[1].get("key"), std::nullopt);
    // The entry also keeps its line untrimmed, so an unedited entry can be written back as it
    // stood.
    EXPECT_EQ(s[1].find("Key")->line, "  Key  =  a = b : c  ");
    EXPECT_EQ(s[2].name, "");
}

TEST(IniDocument, SyntaxErrorsNameTheLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"[A]\n ;x\n", "line 2: a comment must start in the first column"},
        {"[A]\n\t#x\n", "line 2: a comment must start in the first column"},
        {"[A\n", "line 1: section header without closing bracket"},
        {"[A]x\n", "line 1: section header without closing bracket"},
        {"[A]\n\nword\n", "line 3: expected key=value"},
        {"[A]\n = v\n", "line 2: missing key"},
    };
    for (const auto& [text, message] : cases) {
        auto doc = IniDocument::parse(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_EQ(doc.error().message, message) << text;
    }
}

TEST(IniDocument, SetMovesTheKeyToTheEndAndWritesTheLayout) {
    auto doc = IniDocument::parse("[Empty]\n[A]\nk = 1\nx= 'q'\nk=2\n[B]\ny=1\n");
    ASSERT_TRUE(doc);
    // Index 0 is the nameless section, present even though the text opens with a header, so index
    // 2 is [A]. Setting k drops both old entries and appends one.
    doc->sections()[2].set("k", "3");
    doc->add_section("C").set("z", "");
    // The untouched x line keeps its spacing. A blank line follows a section with entries unless
    // it is the last, so [Empty] gets none.
    EXPECT_EQ(doc->serialize(), "[Empty]\r\n[A]\r\nx= 'q'\r\nk=3\r\n\r\n[B]\r\ny=1\r\n\r\n[C]\r\nz=\r\n");
    EXPECT_EQ(IniDocument{}.serialize(), "");
}

// Sections, keys and values in order, for comparing two readings of a document.
std::vector<std::string> contents(const IniDocument& doc) {
    std::vector<std::string> out;
    for (const auto& section : doc.sections()) {
        out.push_back("[" + section.name.value_or("<lead>") + "]");
        for (const auto& entry : section.entries) out.push_back(entry.key + "=" + entry.value);
    }
    return out;
}

TEST(IniDocument, AByteOrderMarkStartingTheWrittenTextStaysPartOfItsLine) {
    // A byte-order mark is skipped only at the very start; one that begins a key later is
    // part of the key. Written back, such a line may come first, where a reader would take
    // its mark for the file's.
    const char* const cases[] = {
        "\xEF\xBB\xBF\xEF\xBB\xBF=x\n[A]\nk=1\n",
        "\xEF\xBB\xBF\xEF\xBB\xBFkey=v\n",
        "; comment\n\xEF\xBB\xBF:x\n[A]\n",
        "\n\xEF\xBB\xBF\xEF\xBB\xBFk=v\n[A]\nk=1\n",
    };
    for (const char* text : cases) {
        auto first = IniDocument::parse(text);
        ASSERT_TRUE(first) << text;
        const auto written = first->serialize();
        auto second = IniDocument::parse(written);
        // In the first case the key is a single mark. Written first with nothing before it, that
        // mark would be skipped, leaving "=x", and this reading would fail for a missing key.
        ASSERT_TRUE(second) << written << ": " << second.error().message;
        EXPECT_EQ(contents(*second), contents(*first)) << written;
        EXPECT_EQ(second->serialize(), written);
    }
}

TEST(IniDocument, EncodedValuesReadBackExactly) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain value", "plain value"},
        {"", ""},
        {"Bob's", "Bob's"},
        {"C:\\x\\y", "C:\\x\\y"},
        {" lead", "' lead'"},
        {"trail\t", "'trail\t'"},
        {"\"q\"", "'\"q\"'"},
        {"'s'", "\"'s'\""},
        {"a\"b'c\"", "\"a\"'\"'\"b'c\"'\"'"},
    };
    // Quotes are added only where plain text would read back differently. With both kinds inside,
    // the value is split into runs: a"b'c" becomes "a", '"', "b'c" and '"' written side by side.
    for (const auto& [value, encoded] : cases) {
        EXPECT_EQ(encode_ini_value(value), encoded) << value;
        EXPECT_EQ(decode_ini_value(encode_ini_value(value)), value) << value;
    }
}

}  // namespace
}  // namespace ostrel32::config
