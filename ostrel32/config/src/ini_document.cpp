/*
 * Reads INI text into sections of key and value entries and writes them back as text. load takes
 * the file through file_io, checks the encoding and passes the text to parse, which decodes each
 * value but also keeps the raw line it came from. serialize writes that raw line again, so entries
 * nobody changed keep their spelling, while entries made by set have no raw line and are encoded
 * afresh. Comments and blank lines are not stored, so a file that is loaded and saved loses them.
 */
#include "config/ini_document.hpp"

#include <fmt/format.h>

#include "file_io.hpp"
#include "platform/utf8.hpp"
#include "text.hpp"

namespace ostrel32::config {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view line_end = "\r\n";

}  // namespace

// Quotes may open anywhere in the value and are dropped in pairs: `a"b c"d` becomes `ab cd`.
// Trimming comes first, so outer blanks survive only inside quotes. There are no escapes.
std::string decode_ini_value(std::string_view raw) {
    const auto value = text::trim(raw);
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"' || c == '\'') {
            const auto close = value.find(c, i + 1);
            if (close != std::string_view::npos) {
                out.append(value.substr(i + 1, close - i - 1));
                // The loop's own step then moves past the closing quote.
                i = close;
                continue;
            }
        }
        out.push_back(c);  // an unmatched quote is an ordinary character
    }
    return out;
}

std::string encode_ini_value(std::string_view value) {
    // Decoding is the test for whether quotes are needed: `it's` comes back unchanged and stays
    // plain, while ` a` would lose its blank.
    if (decode_ini_value(value) == value) return std::string(value);
    if (value.find('\'') == std::string_view::npos) return "'" + std::string(value) + "'";
    if (value.find('"') == std::string_view::npos) return '"' + std::string(value) + '"';
    // Alternate runs without '"' in double quotes and runs of '"' in single quotes; this
    // also protects leading and trailing blanks.
    std::string out;
    // Reached only with both kinds of quote inside: `'a' "b"` is written as `"'a' "'"'"b"'"'`,
    // four runs that decode back to the value.
    std::size_t i = 0;
    while (i < value.size()) {
        if (value[i] != '"') {
            const auto end = value.find('"', i);
            const auto run = value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
            out += '"';
            out.append(run);
            out += '"';
            i += run.size();
        } else {
            const auto end = value.find_first_not_of('"', i);
            const auto run = value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
            out += '\'';
            out.append(run);
            out += '\'';
            i += run.size();
        }
    }
    return out;
}

const IniEntry* IniSection::find(std::string_view key) const {
    for (const auto& entry : entries) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

std::optional<std::string> IniSection::get(std::string_view key) const {
    if (const auto* entry = find(key)) return entry->value;
    return std::nullopt;
}

// Removes every entry of that key, duplicates included, and appends the new one, so a changed key
// moves to the end of its section.
void IniSection::set(std::string_view key, std::string value) {
    std::erase_if(entries, [&](const IniEntry& e) { return e.key == key; });
    entries.push_back(IniEntry{std::string(key), std::move(value), {}});
}

// Keeps the nameless first section in front, as parse does, so that a named section is not taken
// for it. An existing section of the same name is not looked for.
IniSection& IniDocument::add_section(std::string name) {
    if (sections_.empty()) sections_.push_back(IniSection{});
    sections_.push_back(IniSection{std::move(name), {}});
    return sections_.back();
}

ost::Result<IniDocument> IniDocument::parse(std::string_view content) {
    if (text::starts_with(content, byte_order_mark)) content.remove_prefix(byte_order_mark.size());

    IniDocument doc;
    doc.sections_.push_back(IniSection{});  // entries before the first header
    std::size_t line_number = 0;
    while (!content.empty()) {
        ++line_number;
        const auto newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        // A last line without a newline takes all that is left; npos + 1 would wrap to 0 and the
        // loop would not end.
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const auto trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        // Tests the untrimmed line, so an indented comment falls through to the error below
        // instead of being read as a key.
        if (line.front() == ';' || line.front() == '#') continue;  // comment in column 0
        if (trimmed.front() == ';' || trimmed.front() == '#') {
            return ost::fail(-1, fmt::format("line {}: a comment must start in the first column", line_number));
        }
        if (trimmed.front() == '[') {
            if (trimmed.back() != ']' || trimmed.size() < 2) {
                return ost::fail(-1, fmt::format("line {}: section header without closing bracket", line_number));
            }
            // `[ a ]` gives the name `a`. `[]` gives an empty name, which still counts as a name
            // and is written back as a header.
            doc.sections_.push_back(
                IniSection{std::string(text::trim(trimmed.substr(1, trimmed.size() - 2))), {}});
            continue;
        }
        // The first of either character splits the line: `path=C:\x` has the key `path` and the
        // value `C:\x`.
        const auto separator = line.find_first_of("=:");
        if (separator == std::string_view::npos) {
            return ost::fail(-1, fmt::format("line {}: expected key=value", line_number));
        }
        const auto key = text::trim(line.substr(0, separator));
        if (key.empty()) return ost::fail(-1, fmt::format("line {}: missing key", line_number));
        doc.sections_.back().entries.push_back(
            IniEntry{std::string(key), decode_ini_value(line.substr(separator + 1)), std::string(line)});
    }
    return doc;
}

ost::Result<IniDocument, IniDocument::LoadError> IniDocument::load(const std::filesystem::path& file) {
    auto content = file_io::read_file(file);
    if (!content) {
        return ost::fail(LoadError{LoadError::Kind::Read, content.error(), file_io::error_text(content.error())});
    }
    if (!platform::utf8::valid(*content)) {
        return ost::fail(LoadError{LoadError::Kind::Read, {}, "stream did not contain valid UTF-8"});
    }
    auto doc = parse(*content);
    if (!doc) return ost::fail(LoadError{LoadError::Kind::Syntax, {}, std::move(doc.error().message)});
    return std::move(*doc);
}

// A blank line goes before each section that has entries, except the first such one; headers of
// empty sections follow without a gap.
std::string IniDocument::serialize() const {
    std::string out;
    bool first_with_entries = true;
    for (const auto& section : sections_) {
        if (!section.entries.empty()) {
            if (first_with_entries) {
                first_with_entries = false;
            } else {
                out += line_end;
            }
        }
        if (section.name) {
            out += '[';
            out += *section.name;
            out += ']';
            out += line_end;
        }
        for (const auto& entry : section.entries) {
            if (!entry.line.empty()) {
                out += entry.line;
            } else {
                out += entry.key;
                out += '=';
                out += encode_ini_value(entry.value);
            }
            out += line_end;
        }
    }
    // A byte-order mark is skipped only at the very start of a file; further on it is an
    // ordinary character, so a key may begin with one. When such a line comes first, a
    // mark of the file's own in front keeps the line as it was read.
    if (text::starts_with(out, byte_order_mark)) out.insert(0, byte_order_mark);
    return out;
}

}  // namespace ostrel32::config
