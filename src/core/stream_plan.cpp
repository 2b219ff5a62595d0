#include "core/stream_plan.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/numbers.hpp"
#include "core/tools.hpp"
#include "os/paths.hpp"

namespace klipsor {
namespace {
constexpr char const* UNREADABLE_DETAIL = "не удалось прочитать дорожки файла";
constexpr char const* SEVERAL_VIDEOS_DETAIL = "несколько видеодорожек: при сжатии осталась бы одна";
constexpr char const* PICTURE_SUBS_DETAIL = "субтитры-картинки нельзя сохранить при сжатии";
constexpr char const* UNKNOWN_AUDIO_DETAIL = "звуковую дорожку этого вида нельзя сохранить при сжатии";
constexpr char const* OTHER_SUBS_DETAIL = "субтитры этого вида нельзя сохранить при сжатии";

// Subtitles that ffmpeg turns into the MP4 family's text subtitles (mov_text) and back.
constexpr std::array<std::string_view, 7> TEXT_SUBTITLES = {"mov_text", "subrip", "srt", "ass",
                                                            "ssa",      "webvtt", "text"};
constexpr std::array<std::string_view, 5> PICTURE_SUBTITLES = {"dvd_subtitle", "hdmv_pgs_subtitle", "dvb_subtitle",
                                                               "xsub", "dvb_teletext"};

template <size_t N> bool one_of(std::array<std::string_view, N> const& names, std::string const& name) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// Data tracks that the MP4 muxer writes anew from what is carried: the timecode track from the
// video's timecode tag, the chapter text track from the chapters.
bool written_again(std::string const& codec_tag) { return codec_tag == "tmcd" || codec_tag == "text"; }

std::string text_member(nlohmann::json const& object, char const* key) {
    auto const it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool attached_picture(nlohmann::json const& stream) {
    auto const d = stream.find("disposition");
    if (d == stream.end() || !d->is_object()) return false;
    auto const a = d->find("attached_pic");
    return a != d->end() && a->is_number_integer() && a->get<int>() != 0;
}

struct Probed {
    bool ok = false;
    nlohmann::json streams, tags;
};

Probed parse_query(Captured const& query) {
    Probed p;
    if (!query.ran || query.exit_status != 0) return p;
    nlohmann::json doc = nlohmann::json::parse(query.out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return p;
    auto const streams = doc.find("streams");
    if (streams == doc.end() || !streams->is_array()) return p;
    p.streams = *streams;
    auto const format = doc.find("format");
    if (format != doc.end() && format->is_object() && format->contains("tags") && (*format)["tags"].is_object())
        p.tags = (*format)["tags"];
    p.ok = true;
    for (auto const& s : p.streams)
        if (!s.is_object() || !s.contains("index") || !s["index"].is_number_integer()) p.ok = false;
    return p;
}
// The query's failure in one line: a program that did not run, its status and first error line,
// or an answer that is no stream list.
std::string query_failure(Captured const& query) {
    if (!query.ran) return "ffprobe не выполнен: " + query.error;
    if (query.exit_status != 0) {
        std::string const err = first_line(query.err, 200);
        return "ffprobe завершился с кодом " + std::to_string(query.exit_status) + (err.empty() ? "" : ": " + err);
    }
    return "ответ ffprobe о дорожках не прочитан";
}
} // namespace

// A file without a real video stream is not left alone here: its encode fails, as for any file
// whose video cannot be read, and the original stays.
StreamPlan plan_from_query(Captured const& query) {
    StreamPlan plan;
    Probed const p = parse_query(query);
    if (!p.ok) {
        plan.skip_detail = UNREADABLE_DETAIL;
        plan.query_error = query_failure(query);
        return plan;
    }
    int videos = 0;
    for (auto const& s : p.streams) {
        std::string const type = text_member(s, "codec_type"), codec = text_member(s, "codec_name");
        if (type == "audio") {
            // One that ffmpeg cannot decode (a codec it does not know) cannot be encoded either.
            if (codec.empty() || codec == "none" || codec == "unknown") {
                plan.skip_detail = UNKNOWN_AUDIO_DETAIL;
                return plan;
            }
            continue;
        }
        if (type == "video" && !attached_picture(s)) {
            if (++videos == 1) {
                plan.video_stream = s["index"].get<int>();
                plan.video_duration = parse_real(text_member(s, "duration")).value_or(0.0);
            }
        } else if (type == "subtitle") {
            if (one_of(TEXT_SUBTITLES, codec)) continue;
            plan.skip_detail = one_of(PICTURE_SUBTITLES, codec) ? PICTURE_SUBS_DETAIL : OTHER_SUBS_DETAIL;
            return plan;
        } else if (!(type == "data" && written_again(text_member(s, "codec_tag_string")))) {
            ++plan.dropped; // data, attachment, a cover picture, or a stream of unknown type
        }
    }
    if (videos > 1) plan.skip_detail = SEVERAL_VIDEOS_DETAIL;
    if (p.tags.is_object())
        for (auto const& [key, value] : p.tags.items())
            if (key.starts_with("com.apple.quicktime.")) plan.quicktime_keys = true;
    return plan;
}

StreamPlan plan_streams(std::string const& path) { return plan_from_query(stream_query(path)); }

double video_stream_duration(std::string const& path) {
    StreamPlan const plan = plan_streams(path);
    return plan.skip_detail.empty() ? plan.video_duration : 0.0;
}
} // namespace klipsor
