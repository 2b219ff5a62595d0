// The JSON text forms the system's answers use: ", " between members, ": " after keys, reals as
// the shortest round-trip text, strings in UTF-8 or ASCII-escaped form.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace klipsor {
enum class JsonText {
    utf8,  // only quote, backslash and control characters escaped; a byte that is no UTF-8 as U+FFFD
    ascii  // additionally every non-ASCII character as \uXXXX (lower-case hex, surrogate pairs)
};

// A quoted JSON string.
std::string json_string(std::string_view text, JsonText mode = JsonText::utf8);
std::string json_real(double x);

// Builds one JSON object member by member: JsonObject().add("ok", true).str() == "{\"ok\": true}".
class JsonObject {
public:
    explicit JsonObject(JsonText mode = JsonText::utf8) : mode_(mode) {}
    JsonObject& add(std::string_view key, bool v);
    JsonObject& add(std::string_view key, int v) { return add(key, static_cast<long long>(v)); }
    JsonObject& add(std::string_view key, long v) { return add(key, static_cast<long long>(v)); }
    JsonObject& add(std::string_view key, long long v);
    JsonObject& add(std::string_view key, unsigned long v) { return add(key, static_cast<unsigned long long>(v)); }
    JsonObject& add(std::string_view key, unsigned long long v);
    JsonObject& add(std::string_view key, double v);
    JsonObject& add(std::string_view key, std::string_view v);
    JsonObject& add(std::string_view key, char const* v) { return add(key, std::string_view(v)); }
    JsonObject& add(std::string_view key, std::string const& v) { return add(key, std::string_view(v)); }
    // A value that is already JSON text (a nested object or list).
    JsonObject& add_raw(std::string_view key, std::string_view json);
    std::string str() const { return text_ + "}"; }

private:
    void key(std::string_view k);
    JsonText mode_;
    std::string text_ = "{";
};
} // namespace klipsor
