#pragma once
// The vendor INI file as a document: its sections and entries in file order, read by the
// file's rules and written back in the layout the configuration programs produce.
//
// Reading rules: UTF-8 (a leading byte-order mark is skipped); "[name]" on a line of its own
// opens a section; "key=value" or "key:value" is an entry (the key ends at the first '=' or
// ':'); ';' or '#' in the first column starts a comment, and one after leading blanks is a
// syntax error; white space around names, keys and values is ignored; backslashes are plain
// characters; text in double or single quotes inside a value is taken without the quotes
// (a quote without its partner is an ordinary character);
// names and keys are compared with exact case. Entries before the first header belong to
// a leading section without a name.
//
// Writing: sections in order, each as "[name]" and one line per entry, CR LF line ends, an
// empty line before the header of every section with entries except the first such
// section. An entry that was read keeps its original line byte for byte; an entry that is
// set is written as "key=value" and moves to the end of its section. Comments and empty
// lines are not kept.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/result.hpp"

namespace ostrel32::config {

struct IniEntry {
    std::string key;
    std::string value;  // as read: trimmed, quotes removed
    std::string line;   // the original line (without its line end); empty once set
};

struct IniSection {
    std::optional<std::string> name;  // nullopt only for the leading section
    std::vector<IniEntry> entries;

    // The first entry with exactly this key, or null.
    const IniEntry* find(std::string_view key) const;
    // The value of the first entry with this key, or nullopt.
    std::optional<std::string> get(std::string_view key) const;
    // Removes every entry with this key and appends one with `value` at the end.
    void set(std::string_view key, std::string value);
};

class IniDocument {
public:
    // Parses a whole text that is already known to be UTF-8 (byte-order mark skipped here).
    // The error message names the line and the problem.
    static ost::Result<IniDocument> parse(std::string_view text);

    // The error of load: why the file could not be read, and whether that was a syntax error.
    struct LoadError {
        enum class Kind { Read, Syntax } kind = Kind::Read;
        std::error_code system;  // the operating system's error of a failed read, if any
        std::string message;     // the system's or the parser's error text
    };
    // Reads a file whole: a read failure or invalid UTF-8 is Kind::Read, a syntax error
    // Kind::Syntax.
    static ost::Result<IniDocument, LoadError> load(const std::filesystem::path& file);

    // The text of the document in the written layout (CR LF; a byte-order mark only in
    // front of a first line that itself starts with one, so that the line reads back as it
    // was).
    std::string serialize() const;

    std::vector<IniSection>& sections() { return sections_; }
    const std::vector<IniSection>& sections() const { return sections_; }

    // Appends a new, empty section.
    IniSection& add_section(std::string name);

private:
    std::vector<IniSection> sections_;  // the leading section first (possibly empty)
};

// How a value must be written so that reading it back gives exactly `value`: the value
// itself when that reads back unchanged, else the value in quotes.
std::string encode_ini_value(std::string_view value);
// The value as read from the text after the separator: trimmed, quotes removed.
std::string decode_ini_value(std::string_view text);

}  // namespace ostrel32::config
