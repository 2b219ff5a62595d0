// Crafted ISO base media bytes for the reader's tests, fuzz seeds and benchmarks.
#pragma once
#include <cstdint>
#include <string>

namespace klipsor::test {
inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }
// A box with a 32-bit size.
inline std::string box(std::string const& type, std::string const& payload) {
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}
// A box with size 1 and a 64-bit largesize.
inline std::string box64(std::string const& type, std::string const& payload) {
    return be32(1) + type + be64(16 + payload.size()) + payload;
}
// A movie header of version 0 (32-bit times) or 1 (64-bit times).
inline std::string mvhd(int version, std::uint32_t timescale, std::uint64_t duration) {
    std::string p(1, static_cast<char>(version));
    p += std::string(3, '\0');
    if (version == 1) p += std::string(16, '\0') + be32(timescale) + be64(duration);
    else p += std::string(8, '\0') + be32(timescale) + be32(static_cast<std::uint32_t>(duration));
    return box("mvhd", p + std::string(80, '\0'));
}
inline std::string ftyp() { return box("ftyp", "isom" + be32(512) + "isomiso2avc1mp41"); }
} // namespace klipsor::test
