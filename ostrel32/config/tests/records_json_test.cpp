/*
 * Pins the JSON form of Config, Device and DebugConfig in both directions. Writing is compared
 * with literal text, reading with literal records or error messages, and a round trip joins the
 * two. Null reads as a missing optional, while [] and {} read as present but empty, and the
 * comparisons keep those states apart. Refusals come back as error results whose wording is part
 * of the tested behaviour.
 */
#include "config/records.hpp"

#include <gtest/gtest.h>

namespace ostrel32::config {
namespace {

// Uses the edges of the field types: the largest u64 and u32, a negative level, and a channel of 0
// that must not be taken for a missing one. The second name holds quotes, a backslash, a tab and a
// non-ASCII letter, so that escaping shows in the output.
Config sample_config() {
    Config c;
    c.devices = std::vector<Device>{
        Device{"Bus box", "23-30430-00823-7", 18446744073709551615ull, std::nullopt, 2},
        Device{"Second \"quoted\" \\ Zoë\t", std::nullopt, std::nullopt, 0, std::nullopt},
    };
    c.debug = DebugConfig{-1, "C:\\logs\\x.log", 4294967295u, LogMode::Append};
    return c;
}

TEST(ConfigJson, PrettyAndCompactForms) {
    auto pretty = config_to_pretty_json(sample_config());
    ASSERT_TRUE(pretty);
    // Members follow a fixed order, and a missing optional leaves no member at all, so the second
    // device has just name and channel. The letter ë is expected as its two UTF-8 bytes C3 AB, not
    // as an escape, which also needs this source to be compiled as UTF-8.
    EXPECT_EQ(*pretty,
              "{\n"
              "  \"devices\": [\n"
              "    {\n"
              "      \"name\": \"Bus box\",\n"
              "      \"ean\": \"23-30430-00823-7\",\n"
              "      \"serial\": 18446744073709551615,\n"
              "      \"channel_count\": 2\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"Second \\\"quoted\\\" \\\\ Zo\xC3\xAB\\t\",\n"
              "      \"channel\": 0\n"
              "    }\n"
              "  ],\n"
              "  \"debug\": {\n"
              "    \"level\": -1,\n"
              "    \"file\": \"C:\\\\logs\\\\x.log\",\n"
              "    \"max_size\": 4294967295,\n"
              "    \"mode\": \"append\"\n"
              "  }\n"
              "}");

    Config small;
    // Bytes 01 and 1F have no short escape and take the four-digit form; the newline, return,
    // backspace and form feed after them use their two-character escapes.
    small.devices = std::vector<Device>{Device{"a\x01\x1f\n\r\b\f", {}, 5, {}, {}}};
    // Present with nothing set, so it is written as an empty object instead of being left out.
    small.debug = DebugConfig{};
    auto compact = config_to_compact_json(small);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, R"({"devices":[{"name":"a\u0001\u001f\n\r\b\f","serial":5}],"debug":{}})");

    EXPECT_EQ(*config_to_pretty_json(Config{}), "{}");
    // An empty list is still written, on one line even in the pretty form, while the missing debug
    // member is dropped.
    EXPECT_EQ(*config_to_pretty_json(Config{std::vector<Device>{}, std::nullopt}), "{\n  \"devices\": []\n}");

    Config broken;
    // The byte FF never occurs in UTF-8, so this name has no JSON form and writing must report
    // failure.
    broken.devices = std::vector<Device>{Device{"\xFF", {}, {}, 0, {}}};
    EXPECT_FALSE(config_to_pretty_json(broken));
}

TEST(ConfigJson, WrittenFormReadsBackEqual) {
    // The second has neither member, the third has both but empty; the comparison would catch a
    // writer or reader that merged those two states.
    const Config configs[] = {sample_config(), Config{}, Config{std::vector<Device>{}, DebugConfig{}}};
    for (const auto& c : configs) {
        auto text = config_to_pretty_json(c);
        ASSERT_TRUE(text);
        auto back = parse_config_json(*text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c) << *text;
    }
}

TEST(ConfigJson, AcceptedTexts) {
    struct Case {
        const char* json;
        Config expected;
    };
    // Shared by the object and array spellings below, which must give the same record.
    const std::vector<Device> one{Device{"x", {}, {}, 1, {}}};
    // Unknown members are skipped whatever their shape, and member order is free. In the array
    // form position replaces the name: ["x",null,null,1] sets name and channel, and the trailing
    // channel_count may be left off.
    const Case cases[] = {
        {"{}", Config{}},
        {" \t\r\n{} \t\r\n", Config{}},
        {R"({"devices":null,"debug":null})", Config{}},
        {R"({"devices":[]})", Config{std::vector<Device>{}, std::nullopt}},
        {R"({"debug":{"mode":"append","max_size":0,"file":"","level":-2147483648},"other":[1,{"a":2}]})",
         Config{std::nullopt, DebugConfig{INT32_MIN, "", 0, LogMode::Append}}},
        {R"({"debug":{"level":2147483647,"mode":"replace","file":null}})",
         Config{std::nullopt, DebugConfig{INT32_MAX, std::nullopt, std::nullopt, LogMode::Replace}}},
        {R"({"devices":[{"channel":1,"name":"x","ean":null,"unknown":true}]})", Config{one, std::nullopt}},
        {R"({"devices":[{"name":"y","serial":18446744073709551615,"channel_count":4294967295}]})",
         Config{std::vector<Device>{Device{"y", {}, 18446744073709551615ull, {}, 4294967295u}}, std::nullopt}},
        // The array form of each record.
        {R"([[["x",null,null,1]],[3,"f",10,"replace"]])",
         Config{one, DebugConfig{3, "f", 10, LogMode::Replace}}},
        {R"({"devices":[["x",null,null,1,null]]})", Config{one, std::nullopt}},
        {"[]", Config{}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config_json(c.json);
        ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected) << c.json;
    }
}

// An integer the reader can hold but the field cannot is an invalid value. 18446744073709551616,
// one past the u64 maximum, is read as floating point instead and so is refused as an invalid
// type.
TEST(ConfigJson, RefusedTextsNameTheProblemAndPosition) {
    struct Case {
        const char* json;
        const char* message;  // exact, or a part when `exact` is false
        bool exact = true;
    };
    // Columns count from 1 and point at the last character read. In the first case 12 characters
    // open the list, 12 give the name and 9 the serial key, so the four of "12" end at 37. A
    // missing field is reported at the closing brace, a duplicate at the end of the second key.
    const Case cases[] = {
        {R"({"devices":[{"name":"x","serial":"12"}]})",
         R"(invalid type: string "12", expected u64 at line 1, column 37)"},
        {R"({"devices":[{"name":"x","serial":-1}]})", "invalid value: integer `-1`, expected u64 at line 1, column 35"},
        {R"({"devices":[{"name":"x","serial":18446744073709551616}]})",
         "invalid type: floating point `18446744073709551616`, expected u64 at line 1, column 53"},
        {R"({"devices":[{"name":"x","serial":1.0}]})", "invalid type: floating point `1.0`, expected u64", false},
        {R"({"devices":[{"name":"x","channel":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32 at line 1, column 44"},
        {R"({"devices":[{"name":"x","channel_count":-3}]})", "invalid value: integer `-3`, expected u32", false},
        {R"({"debug":{"max_size":4294967296}})", "invalid value: integer `4294967296`, expected u32", false},
        {R"({"debug":{"level":2147483648}})", "invalid value: integer `2147483648`, expected i32", false},
        {R"({"debug":{"level":-2147483649}})", "invalid value: integer `-2147483649`, expected i32", false},
        {R"({"debug":{"level":"1"}})", R"(invalid type: string "1", expected i32)", false},
        {R"({"devices":[{"serial":1}]})", "missing field `name` at line 1, column 24"},
        {"{\"devices\":[\n  {\"name\":\"a\"},\n  {\"channel\":1}\n]}", "missing field `name` at line 3, column 15"},
        {R"({"devices":[{"name":null}]})", "invalid type: null, expected a string at line 1, column 24"},
        {R"({"devices":[{"name":5}]})", "invalid type: integer `5`, expected a string", false},
        {R"({"devices":[{"name":"x","ean":7}]})", "invalid type: integer `7`, expected a string", false},
        {R"({"devices":[{"name":"x","name":"y"}]})", "duplicate field `name` at line 1, column 30"},
        {R"({"debug":{},"debug":{}})", "duplicate field `debug` at line 1, column 19"},
        {R"({"debug":{"mode":"Append"}})", "unknown variant `Append`, expected `replace` or `append` at line 1, column 25"},
        {R"({"debug":{"mode":1}})", "invalid type: integer `1`, expected `replace` or `append`", false},
        {R"({"devices":{}})", "invalid type: map, expected a sequence at line 1, column 13"},
        {R"({"devices":[null]})", "invalid type: null, expected struct Device", false},
        {R"({"debug":true})", "invalid type: boolean `true`, expected struct DebugConfig", false},
        {R"("text")", R"(invalid type: string "text", expected struct Config)", false},
        {R"([null,null,null])", "invalid length 3, expected struct Config with at most 2 elements", false},
        {R"({"devices":[[]]})", "missing field `name`", false},
        // The JSON reader's own syntax errors, with line and column.
        {"{} x", "parse error at line 1, column 4", false},
        {"{}}", "expected end of input", false},
        {"", "parse error at line 1, column 1", false},
        {"{\"devices\":[\n,]}", "parse error at line 2, column 1", false},
        {"{\"devices\":[{\"name\":\"\xFF\"}]}", "invalid string", false},
        {"{/* no comments */}", "parse error", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config_json(c.json);
        ASSERT_FALSE(parsed) << c.json;
        if (c.exact) {
            EXPECT_EQ(parsed.error().message, c.message) << c.json;
        } else {
            // A partial match leaves room for text around the part, such as a position or the JSON
            // reader's own details.
            EXPECT_NE(parsed.error().message.find(c.message), std::string::npos)
                << c.json << " gave: " << parsed.error().message;
        }
    }
}

TEST(ConfigJson, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // The brackets balance, so depth alone is the reason for refusal. The member is an unknown
    // one, which shows that the limit also covers values that are merely skipped.
    const std::string deep = "{\"other\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto parsed = parse_config_json(deep);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message.find("recursion limit exceeded"), std::string::npos);
    // Within the limit, unknown nested members are skipped.
    const std::string nested = "{\"other\":" + std::string(100, '[') + std::string(100, ']') + "}";
    // The outer object and 100 arrays make 101 open levels, which must stay under the limit.
    EXPECT_TRUE(parse_config_json(nested));
}

TEST(ConfigJson, SingleRecords) {
    auto device = parse_device_json(R"({"name":"d","ean":"1-2","serial":7,"channel":0,"channel_count":1})");
    ASSERT_TRUE(device);
    EXPECT_EQ(*device, (Device{"d", "1-2", 7, 0, 1}));
    EXPECT_EQ(to_json_value(*device).dump(), R"({"name":"d","ean":"1-2","serial":7,"channel":0,"channel_count":1})");
    auto debug = parse_debug_config_json(R"({"level":0})");
    ASSERT_TRUE(debug);
    // Level 0 counts as set; the other three fields stay missing.
    EXPECT_EQ(*debug, (DebugConfig{0, {}, {}, {}}));
    // Name is the one Device field that must be given.
    EXPECT_FALSE(parse_device_json("{}"));
}

}  // namespace
}  // namespace ostrel32::config
