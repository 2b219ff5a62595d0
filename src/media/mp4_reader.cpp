#include "media/mp4_reader.hpp"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/log.hpp"
#include "core/numbers.hpp"
#include "os/paths.hpp"

namespace klipsor {
namespace {
// The word that names our own reader in the diagnostic lines.
constexpr char const* READER_NAME = "mp4box";

// Big-endian integer from the first `n` bytes; a field cut short by the end of the file is
// formed from the bytes that did come back (0 when none did).
std::uint64_t be(unsigned char const* p, size_t n) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

std::uint64_t be_field(unsigned char const* buf, long long got, size_t at, size_t width) {
    if (got <= static_cast<long long>(at)) return 0;
    size_t const have = std::min(width, static_cast<size_t>(got) - at);
    return be(buf + at, have);
}

struct Box {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    unsigned header = 8;
};

// Walks the boxes of [start, end) until one of type `wanted` is found. One read per box: the
// 16 bytes at the offset hold the 8-byte header and, when size is 1, the 64-bit largesize.
// A failed read ends the walk like a short one: the measurement is 0.0 either way.
bool find_box(ReadOnlyFile& f, std::uint64_t start, std::uint64_t end, char const* wanted, Box& out) {
    std::uint64_t offset = start;
    while (offset < end) {
        unsigned char head[16];
        long long const got = f.read_at(offset, head, sizeof head);
        if (got < 8) return false;
        std::uint64_t size = be(head, 4);
        unsigned header = 8;
        if (size == 1) {
            size = be_field(head, got, 8, 8);
            header = 16;
        } else if (size == 0) {
            size = end - offset;
        }
        // The type is tested before the size: a sought box with an impossible size still counts.
        if (std::memcmp(head + 4, wanted, 4) == 0) {
            out = {offset, size, header};
            return true;
        }
        if (size < header) return false;
        if (size > UINT64_MAX - offset) return false;  // the next offset would wrap around
        offset += size;
    }
    return false;
}
} // namespace

double _parse_moov(ReadOnlyFile& fp, std::uint64_t start, std::uint64_t end) {
    Box mvhd;
    if (!find_box(fp, start, end, "mvhd", mvhd)) return 0.0;
    // version (1), flags (3), two times (2 x 8 or 2 x 4), timescale (4), duration (8 or 4):
    // at most 32 bytes, read at once.
    unsigned char fields[32];
    std::uint64_t const at = mvhd.offset + mvhd.header;
    if (at < mvhd.offset) return 0.0;
    long long const got = fp.read_at(at, fields, sizeof fields);
    if (got < 1) return 0.0;  // the version byte is missing: the measurement fails
    bool const v1 = fields[0] == 1;
    std::uint64_t const timescale = be_field(fields, got, v1 ? 20 : 12, 4);
    std::uint64_t const duration = be_field(fields, got, v1 ? 24 : 16, v1 ? 8 : 4);
    if (timescale == 0) return 0.0;
    return static_cast<double>(duration) / static_cast<double>(timescale);
}

namespace {
// The walk of an open file: the first top-level "moov" decides.
double duration_of(ReadOnlyFile& f, std::uint64_t size) {
    Box moov;
    if (!find_box(f, 0, size, "moov", moov)) return 0.0;
    std::uint64_t const end = moov.size > UINT64_MAX - moov.offset ? UINT64_MAX : moov.offset + moov.size;
    return _parse_moov(f, moov.offset + moov.header, end);
}
} // namespace

double mp4_duration(std::string const& path) {
    auto f = ReadOnlyFile::open(path);
    std::uint64_t size = 0;
    if (!f || !f->size(size)) return 0.0;
    return duration_of(*f, size);
}

FileInfo file_info(std::string const& path) {
    // One open serves both questions: the size comes from the open file, and only when the file
    // cannot be opened is the file system asked by name.
    FileInfo info;
    auto f = ReadOnlyFile::open(path);
    bool const sized = f && f->size(info.size);
    if (!sized) {
        std::error_code ec;
        auto const size = std::filesystem::file_size(to_native(path), ec);
        info.size = ec ? 0 : static_cast<std::uint64_t>(size);
    }
    if (sized) info.duration = duration_of(*f, info.size);
    if (info.duration > 0) info.bitrate = static_cast<double>(info.size) * 8.0 / info.duration / 1000000.0;
    return info;
}

void diag_probe(std::string const& path) {
    std::string const name = base_name(path);
    bool readable = false;
    std::string error;
    if (auto f = ReadOnlyFile::open(path, &error)) {
        unsigned char head[16];
        if (f->read_at(0, head, sizeof head) >= 0) readable = true;
        else error = last_os_error();
    }
    if (!readable) logline(std::string("ДИАГ ") + READER_NAME + " НЕ может читать '" + name + "': " + error);
    FileInfo const info = file_info(path);
    logline("ДИАГ '" + name + "' " + READER_NAME + "_read=" + py_bool(readable) + " dur=" + fixed(info.duration, 2) +
            " мбит=" + fixed(info.bitrate, 1));
}
} // namespace klipsor
