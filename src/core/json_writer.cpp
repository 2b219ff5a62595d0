/*
 * Turns text and numbers into JSON text and builds an object by appending members to one growing
 * string. Every add writes its key through key(), which also places the separator, then its value,
 * and returns the object so that calls can be chained. The closing brace is never stored: str()
 * adds it to a copy, so members can still be added afterwards. The mode chosen at construction
 * governs keys and string values alike, while add_raw copies its text unchecked.
 */
#include "core/json_writer.hpp"

#include <cstdio>

#include "core/numbers.hpp"
#include "os/paths.hpp"

namespace klipsor {
namespace {
void append_u_escape(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}
} // namespace

std::string json_string(std::string_view text, JsonText mode) {
    std::string out = "\"";
    if (mode == JsonText::ascii) {
        for (wchar_t const unit : widen(text)) {
            unsigned const u = static_cast<unsigned>(unit) & 0xFFFFu;
            switch (u) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20 || u > 0x7E) append_u_escape(out, u);
                else out += static_cast<char>(u);
            }
        }
        return out + "\"";
    }
    // A file name on Linux may hold bytes that are no UTF-8; the text written must stay valid.
    std::string const replaced = valid_utf8(text) ? std::string() : replace_invalid_utf8(text);
    // An empty `replaced` means the text was valid, so it is read in place without a copy.
    for (char const c : replaced.empty() ? text : std::string_view(replaced)) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and
            // they would be escaped as control characters.
            if (static_cast<unsigned char>(c) < 0x20) append_u_escape(out, static_cast<unsigned char>(c));
            else out += c;
        }
    }
    return out + "\"";
}

std::string json_real(double x) { return shortest_real(x); }

void JsonObject::key(std::string_view k) {
    // The text starts as "{", so a length above 1 means a member is already there. Repeated keys
    // are not detected.
    if (text_.size() > 1) text_ += ", ";
    text_ += json_string(k, mode_);
    text_ += ": ";
}

JsonObject& JsonObject::add(std::string_view k, bool v) {
    key(k);
    text_ += v ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, long long v) {
    key(k);
    text_ += std::to_string(v);
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, unsigned long long v) {
    key(k);
    text_ += std::to_string(v);
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, double v) {
    key(k);
    text_ += json_real(v);
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, std::string_view v) {
    key(k);
    text_ += json_string(v, mode_);
    return *this;
}

JsonObject& JsonObject::add_raw(std::string_view k, std::string_view json) {
    key(k);
    text_ += json;
    return *this;
}
} // namespace klipsor
