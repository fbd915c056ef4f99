/*
 * Converts configuration records between JSON text and structs. For reading, parse_record has
 * build_tree run the library's event parser, whose events TreeBuilder turns into a tree of Nodes,
 * and a Decoder then turns that tree into a Config, Device or DebugConfig. Both steps work on the
 * same text, because each Node stores an offset into it from which error messages compute line and
 * column. For writing, the to_json_value overloads build an ordered JSON value that dump turns
 * into text. Failures, exceptions among them, come back as error results.
 */
#include "config/records.hpp"

#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace ostrel32::config {

namespace {

using Json = nlohmann::ordered_json;

// Counts the objects and arrays open at the same time. Nodes are destroyed recursively, so this
// also bounds the stack that freeing a tree takes.
constexpr std::size_t max_depth = 128;

// ---------------------------------------------------------------------------------------
// Reading: the JSON library's event parser builds a small tree that remembers where each
// value ends in the text, so that errors found while decoding the records can name their
// line and column. The parser reads through an iterator that counts what it consumed.

class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // All copies share one counter, so it does not matter which copy the parser advances. The
    // counter is not owned and must outlive them.
    CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
    reference operator*() const { return *p_; }
    // Pointer and counter move together; a step that moved only one would shift every reported
    // position.
    CountingIterator& operator++() {
        ++p_;
        ++*consumed_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }
    friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.p_ != b.p_; }

private:
    const char* p_;
    std::size_t* consumed_;
};

struct Member;

// `kind` tells which of the other fields holds the value. Integers are split by sign so that both
// the full unsigned and the full signed 64-bit range fit.
struct Node {
    enum class Kind { Null, Boolean, Negative, Unsigned, Float, String, Object, Array };
    Kind kind = Kind::Null;
    std::size_t end = 0;  // offset of the value's last character
    bool boolean = false;
    std::int64_t negative = 0;
    std::uint64_t unsigned_value = 0;
    std::string text;  // string value, or the literal of a floating-point number
    std::vector<Member> members;  // a vector, unlike a pair, may name a type still incomplete
    std::vector<Node> elements;
};

struct Member {
    std::string key;
    Node value;
};

std::string position_text(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("line {}, column {}", line, offset - line_start + 1);
}

// Drops the library's "[json.exception.xxx.nnn] " prefix from an error text.
std::string library_message(const std::string& what) {
    if (!what.empty() && what.front() == '[') {
        const auto close = what.find("] ");
        if (close != std::string::npos) return what.substr(close + 2);
    }
    return what;
}

// Scalars enter the tree through value(), containers through open() and close(). A handler that
// returns false stops the parser, and error_ then holds the reason.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TreeBuilder(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

    bool null() override { return value(Node{}, last_read()); }
    bool boolean(bool v) override {
        Node n;
        n.kind = Node::Kind::Boolean;
        n.boolean = v;
        return value(std::move(n), last_read());
    }
    // Zero and above are stored as Unsigned, so Negative holds only values below zero and the
    // decoder's range checks can rely on that.
    bool number_integer(number_integer_t v) override {
        Node n;
        if (v >= 0) {
            n.kind = Node::Kind::Unsigned;
            n.unsigned_value = static_cast<std::uint64_t>(v);
        } else {
            n.kind = Node::Kind::Negative;
            n.negative = v;
        }
        return value(std::move(n), number_end());
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.kind = Node::Kind::Unsigned;
        n.unsigned_value = v;
        return value(std::move(n), number_end());
    }
    // The converted number is dropped, as no record has a floating-point field; the literal lets
    // an error quote the number as written. Integers too large for 64 bits arrive here too and are
    // later refused by type.
    bool number_float(number_float_t, const string_t& literal) override {
        Node n;
        n.kind = Node::Kind::Float;
        n.text = literal;
        return value(std::move(n), number_end());
    }
    bool string(string_t& v) override {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(v);
        return value(std::move(n), last_read());
    }
    // The interface demands this handler, though JSON text has no binary values.
    bool binary(binary_t&) override { return fail("binary values are not supported"); }

    bool start_object(std::size_t) override {
        Node n;
        n.kind = Node::Kind::Object;
        return open(std::move(n));
    }
    // Adds a member with a Null value that the next event fills through place(). A repeated name
    // is refused in every object, even in fields the decoder would ignore, so the decoder never
    // meets a field twice.
    bool key(string_t& name) override {
        auto& keys = keys_.back();
        // The set takes a copy of the name; the original is still needed for the message or for
        // the move into the member.
        if (!keys.insert(name).second) return fail(fmt::format("duplicate field `{}`", name));
        stack_.back()->members.push_back(Member{std::move(name), Node{}});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        Node n;
        n.kind = Node::Kind::Array;
        return open(std::move(n));
    }
    bool end_array() override { return close(); }

    // Keeps the library's wording and adds no position, unlike fail().
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error_ = library_message(ex.what());
        return false;
    }

    Node& root() { return root_; }
    const std::string& error() const { return error_; }

private:
    // The counter stands one past the character read last; the zero case keeps the subtraction
    // from wrapping.
    std::size_t last_read() const { return *consumed_ == 0 ? 0 : *consumed_ - 1; }

    // A number is only known to end when the character after it has been read.
    std::size_t number_end() const {
        // In `[12]` the parser has already read the `]` at offset 3, so the number ends at 2. A
        // bare `12` at the end of the text has nothing after it, and offset 1 stays.
        auto at = last_read();
        const char c = at < text_.size() ? text_[at] : '0';
        const bool part_of_number = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!part_of_number && at > 0) --at;
        return at;
    }

    bool fail(std::string problem) {
        error_ = fmt::format("{} at {}", problem, position_text(text_, last_read()));
        return false;
    }

    // Stores the node as the root, as the next array element or as the value of the member key()
    // has just added. The returned pointer stays valid while that node is open, because only the
    // innermost open container grows and the vectors around it stay still.
    Node* place(Node n) {
        if (stack_.empty()) {
            root_ = std::move(n);
            return &root_;
        }
        Node* parent = stack_.back();
        if (parent->kind == Node::Kind::Array) {
            parent->elements.push_back(std::move(n));
            return &parent->elements.back();
        }
        parent->members.back().value = std::move(n);
        return &parent->members.back().value;
    }

    bool value(Node n, std::size_t end) {
        n.end = end;
        place(std::move(n));
        return true;
    }

    bool open(Node n) {
        // Checked before the node is placed: 128 nested arrays are accepted, the opening of the
        // 129th fails.
        if (stack_.size() >= max_depth) return fail("recursion limit exceeded");
        const bool is_object = n.kind == Node::Kind::Object;
        stack_.push_back(place(std::move(n)));
        // Each open object has its own set of names, so nested objects may reuse a name of their
        // parent. close() must drop the set for objects only, or the sets would no longer match
        // the stack.
        if (is_object) keys_.emplace_back();
        return true;
    }

    bool close() {
        Node* n = stack_.back();
        // A container ends at its closing bracket, which is where an error about the whole record,
        // such as a missing field, points.
        n->end = last_read();
        if (n->kind == Node::Kind::Object) keys_.pop_back();
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const std::size_t* consumed_;
    Node root_;
    std::vector<Node*> stack_;
    std::vector<std::unordered_set<std::string>> keys_;
    std::string error_;
};

// The counter is declared before the builder and the iterators because they all keep its address.
// The parse is strict by default, so text after the value is an error.
ost::Result<Node> build_tree(std::string_view text) {
    std::size_t consumed = 0;
    TreeBuilder builder(text, &consumed);
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), &consumed);
    const bool ok = nlohmann::json::sax_parse(first, last, &builder);
    if (!ok) {
        return ost::fail(-1, builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
    return std::move(builder.root());
}

// Decoding the tree into the records.
class Decoder {
public:
    // Must be given the text the tree was built from, since the nodes' offsets count into it. It
    // is only viewed and has to outlive the decoder.
    explicit Decoder(std::string_view text) : text_(text) {}

    // Returns what ost::fail gives, which converts to whichever Result the calling method returns.
    // The position is that of the value's last character.
    auto error_at(const Node& n, const std::string& problem) const {
        return ost::fail(-1, fmt::format("{} at {}", problem, position_text(text_, n.end)));
    }

    static std::string found(const Node& n) {
        switch (n.kind) {
            case Node::Kind::Null: return "null";
            case Node::Kind::Boolean: return fmt::format("boolean `{}`", n.boolean);
            case Node::Kind::Negative: return fmt::format("integer `{}`", n.negative);
            case Node::Kind::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
            case Node::Kind::Float: return fmt::format("floating point `{}`", n.text);
            // Dumping the string as JSON escapes quotes and control characters in the message; the
            // replace handler keeps invalid UTF-8 from throwing here.
            case Node::Kind::String: return fmt::format("string {}", Json(n.text).dump(-1, ' ', false, Json::error_handler_t::replace));
            case Node::Kind::Object: return "map";
            case Node::Kind::Array: return "sequence";
        }
        return "value";
    }

    auto invalid_type(const Node& n, std::string_view expected) const {
        return error_at(n, fmt::format("invalid type: {}, expected {}", found(n), expected));
    }

    template <typename T>
    ost::Result<T> unsigned_number(const Node& n, std::string_view expected) const {
        // An integer outside the range of T is an invalid value, anything but an integer an
        // invalid type: for u32, 4294967296 gives the first error, while "5" and 1.0 give the
        // second.
        if (n.kind == Node::Kind::Unsigned) {
            if (n.unsigned_value > std::numeric_limits<T>::max()) {
                return error_at(n, fmt::format("invalid value: {}, expected {}", found(n), expected));
            }
            return static_cast<T>(n.unsigned_value);
        }
        if (n.kind == Node::Kind::Negative) {
            return error_at(n, fmt::format("invalid value: {}, expected {}", found(n), expected));
        }
        return invalid_type(n, expected);
    }

    ost::Result<std::int32_t> i32(const Node& n) const {
        constexpr std::string_view expected = "i32";
        if (n.kind == Node::Kind::Unsigned) {
            // The limit is cast to unsigned so that both sides compare without a sign change:
            // 2147483647 passes, 2147483648 does not.
            if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                return error_at(n, fmt::format("invalid value: {}, expected {}", found(n), expected));
            }
            return static_cast<std::int32_t>(n.unsigned_value);
        }
        if (n.kind == Node::Kind::Negative) {
            // The lowest value itself is allowed: -2147483648 passes and -2147483649 is refused.
            if (n.negative < std::numeric_limits<std::int32_t>::min()) {
                return error_at(n, fmt::format("invalid value: {}, expected {}", found(n), expected));
            }
            return static_cast<std::int32_t>(n.negative);
        }
        return invalid_type(n, expected);
    }

    ost::Result<std::string> string(const Node& n) const {
        if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
        return n.text;
    }

    // Names are matched exactly, so `Append` is an unknown variant. They have to agree with
    // log_mode_name, or written records could not be read back.
    ost::Result<LogMode> mode(const Node& n) const {
        constexpr std::string_view expected = "`replace` or `append`";
        if (n.kind != Node::Kind::String) return invalid_type(n, expected);
        if (n.text == "replace") return LogMode::Replace;
        if (n.text == "append") return LogMode::Append;
        return error_at(n, fmt::format("unknown variant `{}`, expected {}", n.text, expected));
    }

    // Reads an optional field: null is absent.
    template <typename T, typename F>
    ost::Status optional(const Node& n, std::optional<T>& out, F&& read) const {
        // An explicit null thus gives the same record as a field left out.
        if (n.kind == Node::Kind::Null) {
            out.reset();
            return {};
        }
        auto value = read(n);
        if (!value) return ost::fail(std::move(value).error());
        out = std::move(*value);
        return {};
    }

    // Visits the fields of a record given as an object or as an array in field order.
    // `field(index, node)` reads one field; `finish(record_node, seen)` checks what is
    // required.
    template <typename Field>
    ost::Status fields(const Node& n, std::string_view record, const std::vector<std::string_view>& names,
                       Field&& field, std::vector<bool>& seen) const {
        // Starts with no field seen; an array shorter than the list of names leaves its tail that
        // way, so the caller can still find a required field missing.
        seen.assign(names.size(), false);
        if (n.kind == Node::Kind::Object) {
            // Members are read in the order of the text, and the first one that fails ends the
            // record. A key that matches no name is skipped without an error.
            for (const auto& [key, value] : n.members) {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    if (key == names[i]) {
                        seen[i] = true;
                        auto status = field(i, value);
                        if (!status) return status;
                    }
                }
            }
            return {};
        }
        if (n.kind == Node::Kind::Array) {
            // A longer array is refused because its extra elements have no name to belong to. For
            // a device, `["x", null, 5]` means name x, no ean, serial 5.
            if (n.elements.size() > names.size()) {
                return error_at(n, fmt::format("invalid length {}, expected {} with at most {} elements",
                                               n.elements.size(), record, names.size()));
            }
            for (std::size_t i = 0; i < n.elements.size(); ++i) {
                seen[i] = true;
                auto status = field(i, n.elements[i]);
                if (!status) return status;
            }
            return {};
        }
        return invalid_type(n, record);
    }

    // The case numbers are positions in `names`, and the array form relies on the same order, so
    // inserting a name in the middle shifts both.
    ost::Result<Device> device(const Node& n) const {
        static const std::vector<std::string_view> names{"name", "ean", "serial", "channel", "channel_count"};
        Device d;
        std::vector<bool> seen;
        auto status = fields(n, "struct Device", names, [&](std::size_t i, const Node& v) -> ost::Status {
            switch (i) {
                case 0: {
                    // Read without optional(), so a null name is a type error and not an absent
                    // field.
                    auto name = string(v);
                    if (!name) return ost::fail(std::move(name).error());
                    d.name = std::move(*name);
                    return {};
                }
                case 1: return optional(v, d.ean, [&](const Node& x) { return string(x); });
                case 2: return optional(v, d.serial, [&](const Node& x) { return unsigned_number<std::uint64_t>(x, "u64"); });
                case 3: return optional(v, d.channel, [&](const Node& x) { return unsigned_number<std::uint32_t>(x, "u32"); });
                default: return optional(v, d.channel_count, [&](const Node& x) { return unsigned_number<std::uint32_t>(x, "u32"); });
            }
        }, seen);
        if (!status) return ost::fail(std::move(status).error());
        // Only meaningful after fields() has succeeded, as a failure may stop it before the name
        // was reached.
        if (!seen[0]) return error_at(n, "missing field `name`");
        return d;
    }

    // No field is required, so `{}` and `[]` both give a DebugConfig with nothing set.
    ost::Result<DebugConfig> debug(const Node& n) const {
        static const std::vector<std::string_view> names{"level", "file", "max_size", "mode"};
        DebugConfig d;
        std::vector<bool> seen;
        auto status = fields(n, "struct DebugConfig", names, [&](std::size_t i, const Node& v) -> ost::Status {
            switch (i) {
                case 0: return optional(v, d.level, [&](const Node& x) { return i32(x); });
                case 1: return optional(v, d.file, [&](const Node& x) { return string(x); });
                case 2: return optional(v, d.max_size, [&](const Node& x) { return unsigned_number<std::uint32_t>(x, "u32"); });
                default: return optional(v, d.mode, [&](const Node& x) { return mode(x); });
            }
        }, seen);
        if (!status) return ost::fail(std::move(status).error());
        return d;
    }

    // One bad device fails the whole list; no partial list is returned.
    ost::Result<std::vector<Device>> device_list(const Node& n) const {
        if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
        std::vector<Device> devices;
        devices.reserve(n.elements.size());
        for (const auto& element : n.elements) {
            auto d = device(element);
            if (!d) return ost::fail(std::move(d).error());
            devices.push_back(std::move(*d));
        }
        return devices;
    }

    ost::Result<Config> config(const Node& n) const {
        static const std::vector<std::string_view> names{"devices", "debug"};
        Config c;
        std::vector<bool> seen;
        auto status = fields(n, "struct Config", names, [&](std::size_t i, const Node& v) -> ost::Status {
            // Null leaves the devices unset while `[]` sets an empty list, and to_json_value keeps
            // that difference.
            if (i == 0) return optional(v, c.devices, [&](const Node& x) { return device_list(x); });
            return optional(v, c.debug, [&](const Node& x) { return debug(x); });
        }, seen);
        if (!status) return ost::fail(std::move(status).error());
        return c;
    }

private:
    std::string_view text_;
};

// `read` picks the record to decode from the root. The tree lives only for this call, so the
// result must own its strings, as the decoder's copies do.
template <typename T, typename Read>
ost::Result<T> parse_record(std::string_view text, Read read) {
    try {
        auto tree = build_tree(text);
        if (!tree) return ost::fail(std::move(tree).error());
        Decoder decoder(text);
        return read(decoder, *tree);
    } catch (const std::exception& e) {
        return ost::fail(-1, library_message(e.what()));
    }
}

// The library throws when a string is not valid UTF-8; that becomes an error result here. A
// negative indent puts everything on one line.
ost::Result<std::string> dump(const Config& config, int indent) {
    try {
        return to_json_value(config).dump(indent);
    } catch (const std::exception& e) {
        return ost::fail(-1, library_message(e.what()));
    }
}

}  // namespace

std::string_view log_mode_name(LogMode mode) { return mode == LogMode::Append ? "append" : "replace"; }

// The root does not pass through optional(), so a bare `null` is an invalid type and not an empty
// Config.
ost::Result<Config> parse_config_json(std::string_view json) {
    return parse_record<Config>(json, [](const Decoder& d, const Node& n) { return d.config(n); });
}

ost::Result<Device> parse_device_json(std::string_view json) {
    return parse_record<Device>(json, [](const Decoder& d, const Node& n) { return d.device(n); });
}

ost::Result<DebugConfig> parse_debug_config_json(std::string_view json) {
    return parse_record<DebugConfig>(json, [](const Decoder& d, const Node& n) { return d.debug(n); });
}

// The ordered type writes fields in the order they are assigned, which is the order of `names` in
// Decoder::device. Unset fields are left out and not written as null.
nlohmann::ordered_json to_json_value(const Device& device) {
    Json j = Json::object();
    j["name"] = device.name;
    if (device.ean) j["ean"] = *device.ean;
    if (device.serial) j["serial"] = *device.serial;
    if (device.channel) j["channel"] = *device.channel;
    if (device.channel_count) j["channel_count"] = *device.channel_count;
    return j;
}

nlohmann::ordered_json to_json_value(const DebugConfig& debug) {
    Json j = Json::object();
    if (debug.level) j["level"] = *debug.level;
    if (debug.file) j["file"] = *debug.file;
    if (debug.max_size) j["max_size"] = *debug.max_size;
    if (debug.mode) j["mode"] = std::string(log_mode_name(*debug.mode));
    return j;
}

// Tests whether the list is set, not whether it has elements: an empty one is written as `[]`, an
// unset one not at all.
nlohmann::ordered_json to_json_value(const Config& config) {
    Json j = Json::object();
    if (config.devices) {
        Json list = Json::array();
        for (const auto& d : *config.devices) list.push_back(to_json_value(d));
        j["devices"] = std::move(list);
    }
    if (config.debug) j["debug"] = to_json_value(*config.debug);
    return j;
}

ost::Result<std::string> config_to_pretty_json(const Config& config) { return dump(config, 2); }

ost::Result<std::string> config_to_compact_json(const Config& config) { return dump(config, -1); }

}  // namespace ostrel32::config
