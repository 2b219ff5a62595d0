// What a re-encoded video keeps of its original: real clips made by ffmpeg go through a real job
// in mode orig, and the original kept in the backup tree is compared with the new file by ffprobe.
#include "core/stream_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/work_dirs.hpp"
#include "engine/encode.hpp"
#include "engine/worker.hpp"
#include "engine_fixture.hpp"
#include "media/mp4_reader.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"

namespace klipsor {
namespace {
using nlohmann::json;

void ffmpeg(std::vector<std::string> const& args) {
    Launch l;
    l.argv = {FFMPEG, "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    Captured const c = run_captured(l, std::chrono::seconds(120));
    ASSERT_TRUE(c.ran && c.exit_status == 0) << c.error << c.err;
}

json probe(std::string const& file) {
    Launch l;
    l.argv = {FFPROBE,
              "-v",
              "error",
              "-show_entries",
              "format_tags:stream=index,codec_type,codec_name,width,height,duration:stream_disposition=attached_pic:"
              "stream_tags:stream_side_data=rotation:chapter=start_time:chapter_tags",
              "-of",
              "json",
              file};
    Captured const c = run_captured(l, std::chrono::seconds(60));
    EXPECT_TRUE(c.ran && c.exit_status == 0) << file << ": " << c.error << c.err;
    json doc = json::parse(c.out, nullptr, false);
    return doc.is_discarded() ? json::object() : doc;
}

std::string tag(json const& tags, std::string const& key) {
    return tags.is_object() && tags.contains(key) && tags[key].is_string() ? tags[key].get<std::string>() : "";
}

std::vector<json> streams_of(json const& doc, std::string const& type) {
    std::vector<json> out;
    for (auto const& s : doc.value("streams", json::array()))
        if (s.value("codec_type", "") == type) out.push_back(s);
    return out;
}

// Whether the picture is shown taller than wide, its display matrix applied.
bool shown_portrait(json const& video) {
    int rotation = 0;
    for (auto const& d : video.value("side_data_list", json::array()))
        if (d.contains("rotation") && d["rotation"].is_number()) rotation = d["rotation"].get<int>();
    int w = video.value("width", 0), h = video.value("height", 0);
    if (rotation % 180 != 0) std::swap(w, h);
    return h > w;
}

// The stream tags that say what a track is, in stream order.
std::vector<std::string> languages(std::vector<json> const& streams) {
    std::vector<std::string> out;
    for (auto const& s : streams) out.push_back(tag(s.value("tags", json::object()), "language"));
    return out;
}

// Replaces the identity matrix in the first track header (the video's) with a quarter turn, as a
// phone held upright writes it.
void turn_quarter(std::string const& file) {
    std::string bytes = test::read_file(file);
    auto const at = bytes.find("tkhd");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes[at + 4], '\0'); // version 0: the matrix lies 40 bytes after the version
    auto word = [](std::uint32_t v) {
        return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
    };
    std::string identity, quarter;
    for (std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) identity += word(v);
    for (std::uint32_t v : {0u, 0x10000u, 0u, 0xFFFF0000u, 0u, 0u, 0u, 0u, 0x40000000u}) quarter += word(v);
    ASSERT_EQ(bytes.substr(at + 44, 36), identity);
    bytes.replace(at + 44, 36, quarter);
    test::write_file(file, bytes);
}

class CarriedContent : public test::EngineTest {
protected:
    std::vector<std::string> const video = {"-f", "lavfi", "-i", "testsrc2=s=320x240:d=2:r=25"};
    std::vector<std::string> const tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
    std::vector<std::string> const lossless = {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-c:a", "aac"};

    void make(std::vector<std::vector<std::string>> const& parts, std::string const& out) {
        std::vector<std::string> args;
        for (auto const& p : parts) args.insert(args.end(), p.begin(), p.end());
        args.push_back(out);
        ffmpeg(args);
    }
    // The table's cases that are re-encoded, or those left alone, through one job of their own.
    void run_table(bool left_alone);
};

void CarriedContent::run_table(bool left_alone) {
    std::string const job = path("Камера");
    std::string const srt = path("subs.srt"), chapters = path("chapters.txt");
    test::write_file(srt, "1\n00:00:00,000 --> 00:00:01,500\nПривет\n\n2\n00:00:01,500 --> 00:00:02,000\nПока\n\n");
    test::write_file(chapters, ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Начало\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Конец\n");
    std::filesystem::create_directories(to_native(job));
    auto in_job = [&](std::string const& name) { return join_path(job, name); };
    std::vector<std::string> const phone_tags = {"-metadata", "creation_time=2019-07-14T10:20:30Z",
                                                 "-metadata", "location=+55.7558+037.6173/",
                                                 "-metadata", "title=Море",
                                                 "-metadata", "comment=Отпуск"};

    struct Case {
        char const* name; // the file's name in the job folder
        std::function<void(std::string const&)> make;
        char const* skip_detail; // nullptr: the file is re-encoded
        char const* log_line;    // a line the diagnostic log must hold, or nullptr
    };
    Case const cases[] = {
        {"телефон.mp4",
         [&](std::string const& f) {
             make({video, tone, lossless, phone_tags}, f);
         },
         nullptr, nullptr},
        {"IMG_0001.MOV",
         [&](std::string const& f) {
             make({video,
                   tone,
                   lossless,
                   {"-movflags", "use_metadata_tags", "-metadata", "creation_time=2019-07-14T10:20:30Z", "-metadata",
                    "com.apple.quicktime.creationdate=2019-07-14T13:20:30+0300", "-metadata",
                    "com.apple.quicktime.make=Apple", "-metadata", "com.apple.quicktime.model=iPhone 12", "-metadata",
                    "com.apple.quicktime.location.ISO6709=+55.7558+037.6173+000.000/"}},
                  f);
         },
         nullptr, nullptr},
        {"две дорожки.mp4",
         [&](std::string const& f) {
             make({video,
                   tone,
                   {"-f", "lavfi", "-i", "sine=frequency=880:duration=2"},
                   {"-map", "0", "-map", "1", "-map", "2"},
                   lossless,
                   {"-metadata:s:a:0", "language=rus", "-metadata:s:a:1", "language=eng"}},
                  f);
         },
         nullptr, nullptr},
        {"субтитры.mp4",
         [&](std::string const& f) {
             make({video,
                   tone,
                   {"-i", srt, "-map", "0", "-map", "1", "-map", "2"},
                   lossless,
                   {"-c:s", "mov_text", "-metadata:s:s:0", "language=rus"}},
                  f);
         },
         nullptr, nullptr},
        {"главы.mp4",
         [&](std::string const& f) {
             make({video, tone, {"-i", chapters, "-map", "0", "-map", "1", "-map_chapters", "2"}, lossless}, f);
         },
         nullptr, nullptr},
        {"портрет.mp4",
         [&](std::string const& f) {
             make({video, tone, lossless}, f);
             turn_quarter(f);
         },
         nullptr, nullptr},
        {"таймкод.mov",
         [&](std::string const& f) {
             make({video, tone, lossless, {"-timecode", "10:00:00:00"}}, f);
         },
         nullptr, nullptr},
        {"метаданные.mp4",
         [&](std::string const& f) {
             // A timed metadata track as phones write it: the chapter track of a clip, its sample
             // entry renamed, which ffprobe then lists as a data track of that kind.
             make({video, tone, {"-i", chapters, "-map", "0", "-map", "1", "-map_chapters", "2"}, lossless}, f);
             std::string bytes = test::read_file(f);
             auto const stsd = bytes.find("stsd", bytes.rfind("trak")); // the last track
             ASSERT_NE(stsd, std::string::npos);
             ASSERT_EQ(bytes.substr(stsd + 16, 4), "text");
             bytes.replace(stsd + 16, 4, "mebx");
             test::write_file(f, bytes);
         },
         nullptr, "'метаданные.mp4': не перенесено дорожек данных и обложек: 1"},
        {"превью.mp4",
         [&](std::string const& f) {
             make({{"-f", "lavfi", "-i", "testsrc2=s=160x90:d=1:r=25", "-f", "lavfi", "-i",
                    "testsrc2=s=320x180:d=4:r=25", "-f", "lavfi", "-i", "sine=duration=4", "-map", "0", "-map", "1",
                    "-map", "2"},
                   lossless},
                  f);
         },
         "несколько видеодорожек: при сжатии осталась бы одна", nullptr},
        {"картинки.mp4",
         [&](std::string const& f) {
             // ffmpeg writes no picture subtitles from text, so a Matroska file's text track is
             // renamed to DVD subtitles (a string of the same length, zero-padded as the format
             // allows) and its packets copied into an MP4.
             std::string const text_mkv = path("text.mkv"), picture_mkv = path("picture.mkv");
             make({video,
                   {"-i", srt, "-map", "0", "-map", "1", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-c:s",
                    "srt"}},
                  text_mkv);
             std::string bytes = test::read_file(text_mkv);
             auto const at = bytes.find("S_TEXT/UTF8");
             ASSERT_NE(at, std::string::npos);
             bytes.replace(at, 11, std::string("S_VOBSUB\0\0\0", 11));
             test::write_file(picture_mkv, bytes);
             make({{"-i", picture_mkv, "-map", "0", "-c", "copy"}}, f);
         },
         "субтитры-картинки нельзя сохранить при сжатии", nullptr},
    };
    std::vector<Case> chosen;
    for (auto const& c : cases)
        if ((c.skip_detail != nullptr) == left_alone) chosen.push_back(c);
    for (auto const& c : chosen) {
        SCOPED_TRACE(c.name);
        c.make(in_job(c.name));
    }
    if (HasFatalFailure()) return;
    std::map<std::string, std::string> before;
    for (auto const& c : chosen) before[c.name] = test::read_file(in_job(c.name));

    if (left_alone) {
        // A dry run already tells which files would be left alone, and why.
        worker(job, "orig", 2, 1.0, "ultrafast", true);
        JobState const dry = state();
        for (auto const& c : chosen) {
            SCOPED_TRACE(c.name);
            LogEntry const* e = entry(dry, c.name);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->status, "пропуск");
            EXPECT_EQ(e->detail, c.skip_detail);
        }
    }

    worker(job, "orig", 2, 1.0, "ultrafast", false);

    JobState const s = state();
    std::string const log_text = log();
    std::map<std::string, json> new_docs;
    for (auto const& c : chosen) {
        SCOPED_TRACE(c.name);
        LogEntry const* e = entry(s, c.name);
        ASSERT_TRUE(e);
        std::string const kept = join_path(join_path(job, "_ORIG"), c.name);
        if (c.log_line) EXPECT_NE(log_text.find(c.log_line), std::string::npos) << log_text;
        if (c.skip_detail) {
            EXPECT_EQ(e->status, "пропуск");
            EXPECT_EQ(e->detail, c.skip_detail);
            EXPECT_TRUE(test::read_file(in_job(c.name)) == before[c.name]) << "the original changed";
            EXPECT_FALSE(std::filesystem::exists(to_native(kept)));
            continue;
        }
        ASSERT_EQ(e->status, "готово") << e->detail;
        ASSERT_TRUE(test::read_file(kept) == before[c.name]) << "the backup is not the original";
        json const old_doc = probe(kept), new_doc = probe(in_job(c.name));
        new_docs[c.name] = new_doc;
        if (std::string(c.name) == "портрет.mp4") EXPECT_TRUE(shown_portrait(streams_of(old_doc, "video").at(0)));

        // Every container tag the camera wrote is there with its value; creation_time as the same
        // instant (the muxer may write it with a fraction). The muxer's own tags are its own.
        json const old_tags = old_doc["format"].value("tags", json::object());
        json const new_tags = new_doc["format"].value("tags", json::object());
        for (auto const& [key, value] : old_tags.items()) {
            if (key == "encoder" || key == "major_brand" || key == "minor_version" || key == "compatible_brands")
                continue;
            SCOPED_TRACE(key);
            std::string const want = value.get<std::string>(), got = tag(new_tags, key);
            if (key == "creation_time")
                EXPECT_EQ(got.substr(0, 19), want.substr(0, 19));
            else
                EXPECT_EQ(got, want);
        }

        auto const old_video = streams_of(old_doc, "video"), new_video = streams_of(new_doc, "video");
        ASSERT_EQ(old_video.size(), 1u);
        ASSERT_EQ(new_video.size(), 1u);
        EXPECT_EQ(new_video[0].value("codec_name", ""), "h264");
        EXPECT_EQ(shown_portrait(new_video[0]), shown_portrait(old_video[0]));

        EXPECT_EQ(tag(new_video[0].value("tags", json::object()), "timecode"),
                  tag(old_video[0].value("tags", json::object()), "timecode"));

        auto const old_audio = streams_of(old_doc, "audio"), new_audio = streams_of(new_doc, "audio");
        EXPECT_EQ(languages(new_audio), languages(old_audio));
        for (auto const& a : new_audio) EXPECT_EQ(a.value("codec_name", ""), "aac");

        auto const old_subs = streams_of(old_doc, "subtitle"), new_subs = streams_of(new_doc, "subtitle");
        EXPECT_EQ(languages(new_subs), languages(old_subs));
        for (auto const& t : new_subs) EXPECT_EQ(t.value("codec_name", ""), "mov_text");

        auto chapter_list = [](json const& doc) {
            std::vector<std::string> out;
            for (auto const& ch : doc.value("chapters", json::array()))
                out.push_back(ch.value("start_time", "") + " " + tag(ch.value("tags", json::object()), "title"));
            return out;
        };
        EXPECT_EQ(chapter_list(new_doc), chapter_list(old_doc));
    }
    EXPECT_EQ(s.done + s.skip + s.fail, s.total);
    EXPECT_EQ(s.done_bytes, s.total_bytes);
    if (left_alone) return;
    // The cases that hold what the camera wrote, so the comparisons above compare something.
    EXPECT_EQ(tag(new_docs["IMG_0001.MOV"]["format"]["tags"], "com.apple.quicktime.model"), "iPhone 12");
    EXPECT_EQ(languages(streams_of(new_docs["две дорожки.mp4"], "audio")), (std::vector<std::string>{"rus", "eng"}));
    EXPECT_EQ(streams_of(new_docs["субтитры.mp4"], "subtitle").size(), 1u);
    EXPECT_EQ(new_docs["главы.mp4"]["chapters"].size(), 2u);
    EXPECT_EQ(tag(streams_of(new_docs["таймкод.mov"], "video").at(0)["tags"], "timecode"), "10:00:00:00");
    EXPECT_EQ(log_text.find("'таймкод.mov': не перенесено"), std::string::npos); // the muxer writes it anew
    EXPECT_EQ(log_text.find("'главы.mp4': не перенесено"), std::string::npos);
}
} // namespace

TEST_F(CarriedContent, TheNewFileKeepsTagsTracksSubtitlesChaptersAndOrientation) { run_table(false); }

TEST_F(CarriedContent, AFileWithContentThatCannotBeCarriedIsLeftAloneWithTheReason) { run_table(true); }

// The verification compares the new video stream with the original's kept one, not only the
// container's duration, which the audio may carry alone.
TEST_F(CarriedContent, TheVideoStreamMustLastAsLongAsTheOriginals) {
    struct Case {
        char const* name;
        double original_video;
        bool ok;
    };
    Case const cases[] = {
        {"as long", 2.0, true}, {"original video three times as long", 6.0, false}, {"not known", 0.0, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const original = path(std::string("клип ") + c.name + ".mp4");
        std::filesystem::copy_file(to_native(test::clips().high), to_native(original));
        FileInfo const info = file_info(original);
        EncodeInput in{original, info.size, info.duration, "ultrafast", 2, false};
        in.streams.video_stream = 0;
        in.streams.video_duration = c.original_video;
        EncodeResult const r = encode_file(in);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        EXPECT_GT(r.new_size, 0u);
        remove_live_dir(r.work_dir);
    }
}

// Cases a lavfi clip cannot show: the decision from what the stream query printed.
TEST(StreamPlanDecision, FromTheQuery) {
    auto query = [](std::string const& streams, std::string const& tags = "{}") {
        Captured c;
        c.ran = true;
        c.exit_status = 0;
        c.out = R"({"streams": [)" + streams + R"(], "format": {"tags": )" + tags + "}}";
        return c;
    };
    std::string const cover =
        R"({"index": 0, "codec_type": "video", "codec_name": "mjpeg", "disposition": {"attached_pic": 1}})";
    std::string const main =
        R"({"index": 1, "codec_type": "video", "codec_name": "hevc", "duration": "6.000000", "disposition": {"attached_pic": 0}})";
    std::string const audio = R"({"index": 2, "codec_type": "audio", "codec_name": "aac"})";
    std::string const mebx = R"({"index": 3, "codec_type": "data", "codec_name": "none", "codec_tag_string": "mebx"})";
    std::string const timecode =
        R"({"index": 3, "codec_type": "data", "codec_name": "unknown", "codec_tag_string": "tmcd"})";
    Captured failed = query(main);
    failed.exit_status = 1;
    Captured not_json = query(main);
    not_json.out = "Invalid data found";

    struct Case {
        char const* name;
        Captured query;
        std::string skip_detail;
        int video_stream;
        double video_duration;
        bool quicktime_keys;
        int dropped;
    };
    Case const cases[] = {
        {"a cover picture is no second video", query(cover + "," + main + "," + audio), "", 1, 6.0, false, 1},
        {"iPhone: mebx tracks dropped, keys kept",
         query(main + "," + audio + "," + mebx + "," + mebx + "," + mebx, R"({"com.apple.quicktime.make": "Apple"})"),
         "", 1, 6.0, true, 3},
        {"a timecode is written anew", query(main + "," + audio + "," + timecode), "", 1, 6.0, false, 0},
        {"spatial audio ffmpeg does not know",
         query(main + "," + audio + R"(, {"index": 3, "codec_type": "audio", "codec_name": "unknown"})"),
         "звуковую дорожку этого вида нельзя сохранить при сжатии", 1, 6.0, false, 0},
        {"no duration given", query(R"({"index": 0, "codec_type": "video"})"), "", 0, 0.0, false, 0},
        {"closed captions", query(main + R"(, {"index": 2, "codec_type": "subtitle", "codec_name": "eia_608"})"),
         "субтитры этого вида нельзя сохранить при сжатии", 1, 6.0, false, 0},
        {"Blu-ray subtitles",
         query(main + R"(, {"index": 2, "codec_type": "subtitle", "codec_name": "hdmv_pgs_subtitle"})"),
         "субтитры-картинки нельзя сохранить при сжатии", 1, 6.0, false, 0},
        {"ffprobe failed", failed, "не удалось прочитать дорожки файла", -1, 0.0, false, 0},
        {"not JSON", not_json, "не удалось прочитать дорожки файла", -1, 0.0, false, 0},
        {"no video: left to the encode, which fails", query(audio), "", -1, 0.0, false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPlan const p = plan_from_query(c.query);
        EXPECT_EQ(p.skip_detail, c.skip_detail);
        if (!c.skip_detail.empty()) continue;
        EXPECT_EQ(p.video_stream, c.video_stream);
        EXPECT_DOUBLE_EQ(p.video_duration, c.video_duration);
        EXPECT_EQ(p.quicktime_keys, c.quicktime_keys);
        EXPECT_EQ(p.dropped, c.dropped);
    }
    // A query that gave no answer says why in the log; an answer says nothing.
    failed.err = "\n  /v/clip.mp4: Permission denied\nmore\n";
    Captured not_run;
    not_run.error = "CreateProcess: error 2";
    struct Failure { char const* name; Captured query; std::string why; };
    Failure const failures[] = {
        {"status and first error line", failed, "ffprobe завершился с кодом 1: /v/clip.mp4: Permission denied"},
        {"not started", not_run, "ffprobe не выполнен: CreateProcess: error 2"},
        {"no stream list", not_json, "ответ ffprobe о дорожках не прочитан"},
        {"an answer", query(main), ""},
    };
    for (auto const& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(plan_from_query(f.query).query_error, f.why);
    }
}
} // namespace klipsor
