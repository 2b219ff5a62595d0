/*
 * Drives the listing, removal and showing of set-aside originals through requests to a running
 * server, with real video files on disk. The fixture lays out what a finished job leaves, the
 * original in a tree folder and a re-encoded file in its old place, and the tests compare the JSON
 * answers with the files that remain. Jobs and removals exclude each other through the shared
 * STATE and RECLAIM, which are guarded by LOCK and reset before and after each test.
 */
#include "server/routes_reclaim.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "core/job_state.hpp"
#include "core/json_writer.hpp"
#include "core/settings.hpp"
#include "core/space_state.hpp"
#include "os/env.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "server/routes_job.hpp"
#include "server_fixture.hpp"

namespace klipsor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
// Compared with the raw answer, so the escapes must match the server's output byte for byte,
// lowercase hex digits included.
std::string const RUNNING = "{\"error\": \"\\u0423\\u0436\\u0435 \\u0432\\u044b\\u043f\\u043e\\u043b\\u043d\\u044f"
                            "\\u0435\\u0442\\u0441\\u044f\"}";
std::string const NO_FOLDER = "{\"error\": \"\\u041f\\u0430\\u043f\\u043a\\u0430 \\u043d\\u0435 "
                              "\\u043d\\u0430\\u0439\\u0434\\u0435\\u043d\\u0430\"}";

// A clip of 2 s made with the real ffmpeg; `quality` is x264's constant rate factor.
void make_clip(std::string const& out, int quality) {
    Launch l;
    l.argv = {FFMPEG, "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=160x120:d=2:r=25",
              "-c:v", "libx264", "-preset", "ultrafast", "-crf", std::to_string(quality), out};
    Captured const c = run_captured(l, 60s);
    // ASSERT_TRUE returns from the enclosing function on failure, which is why this helper has to
    // return void.
    ASSERT_TRUE(c.ran && c.exit_status == 0) << c.err;
}

class ReclaimRoutes : public test::ServerTest {
protected:
    std::string videos, original, encoded;
    void SetUp() override {
        ServerTest::SetUp();
        reset();
        videos = path("Видео");
        fs::create_directories(to_native(videos));
        original = path("original.mp4");
        encoded = path("encoded.mp4");
        // Both clips have the same length and picture size, but the higher rate factor makes the
        // second one much smaller, as after a real compression.
        make_clip(original, 0);
        make_clip(encoded, 40);
    }
    void TearDown() override {
        reset();  // no job is ever started here: every "/start" meets a removal and is refused
        ServerTest::TearDown();
    }
    static void reset() {
        // The server's handlers use the same two objects, so both are replaced under one lock and
        // no request sees one reset without the other.
        std::scoped_lock lock(LOCK);
        STATE = JobState();
        RECLAIM = ReclaimState();
    }
    static JobState state() {
        std::scoped_lock lock(LOCK);
        return STATE;
    }
    // An original set aside in `tree` by a job on videos/`sub`, its re-encoded file in its place.
    void set_aside(std::string const& sub, std::string const& tree, std::string const& name) {
        // An empty `sub` stands for a job on `videos` itself. copy_file fails on an existing
        // target, so a name can be used only once per folder and tree.
        std::string const job = sub.empty() ? videos : join_path(videos, sub);
        fs::create_directories(to_native(join_path(job, tree)));
        fs::copy_file(to_native(original), to_native(join_path(join_path(job, tree), name)));
        fs::copy_file(to_native(encoded), to_native(join_path(job, name)));
    }
    std::string body() const { return JsonObject().add("dir", videos).str(); }
    // json::parse throws on an empty body, so this helper suits only requests that get a JSON
    // answer; refusals are compared as raw text instead.
    json answer(std::string const& target, std::string const& b) { return json::parse(test::http_body(post(target, b))); }
    json progress() { return json::parse(test::http_body(get("/progress"))); }
};
} // namespace

TEST_F(ReclaimRoutes, TheListingNamesEveryTreeAndTheRemovalAnswersWhatItFreed) {
    set_aside("", "_ORIG", "a.mp4");
    set_aside("Лето 2024", "_TRASH_Клипсор", "b.mp4");
    set_aside("Лето 2024", "_TRASH_Клипсор", "c.mp4");
    // With its re-encoded file gone, the original of c.mp4 is the last copy of that clip, and the
    // removal has to keep it.
    fs::remove(to_native(join_path(join_path(videos, "Лето 2024"), "c.mp4")));
    auto const size = fs::file_size(to_native(original));

    json const listed = answer("/originals", body());
    // The listing counts c.mp4 as well, since it does not depend on the re-encoded file: 3 are
    // listed, then 2 are removed and 1 is kept. All are copies of one file, so the byte totals are
    // multiples of `size`.
    EXPECT_EQ(listed["count"], 3);
    EXPECT_EQ(listed["bytes"], 3 * size);
    EXPECT_EQ(listed["folders"], json::array({join_path(videos, "_ORIG"), join_path(join_path(videos, "Лето 2024"), "_TRASH_Клипсор")}));

    json const r = answer("/reclaim", body());
    EXPECT_EQ(r["removed"], 2);
    EXPECT_EQ(r["bytes"], 2 * size);
    // An ASSERT, because the next lines index the first element.
    ASSERT_EQ(r["kept"].size(), 1u);
    EXPECT_EQ(r["kept"][0]["path"], join_path(join_path(join_path(videos, "Лето 2024"), "_TRASH_Клипсор"), "c.mp4"));
    EXPECT_EQ(r["kept"][0]["why"], "сжатого файла нет на месте оригинала");
    EXPECT_TRUE(r["free_before"].is_number() && r["free_after"].is_number());
    EXPECT_FALSE(fs::exists(to_native(join_path(videos, "_ORIG"))));  // left empty, so removed
    EXPECT_EQ(answer("/originals", body())["count"], 1);
    json const p = progress();
    EXPECT_FALSE(p["reclaim"]["running"]);
    EXPECT_EQ(p["reclaim"]["total"], 3);

    // Another web site cannot have the originals deleted: the server's guard holds for this route too.
    set_aside("", "_ORIG", "d.mp4");
    // d.mp4 has its re-encoded file in place, so a removal that ran would delete it. The original
    // still being there shows that the request was stopped before any work, not just answered
    // differently.
    std::string const b = body();
    std::string const foreign = test::http_exchange(
        port, "POST /reclaim HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nOrigin: http://example.com\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(b.size()) + "\r\n\r\n" + b);
    EXPECT_EQ(foreign.find("\"removed\""), std::string::npos) << foreign;
    EXPECT_TRUE(fs::exists(to_native(join_path(join_path(videos, "_ORIG"), "d.mp4"))));

    for (auto const& target : {"/originals", "/reclaim", "/show-originals"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(test::http_body(post(target, JsonObject().add("dir", path("нет такой")).str())), NO_FOLDER);
        EXPECT_EQ(test::http_body(post(target, "{}")), NO_FOLDER);
        // Cut off at the NUL, the name would be `videos`, which exists; the refusal shows that the
        // whole string is judged.
        EXPECT_EQ(test::http_body(post(target, JsonObject().add("dir", videos + std::string(1, '\0') + "x").str())), NO_FOLDER);
    }
}

TEST_F(ReclaimRoutes, ItIsRefusedBesideAJobAndAJobBesideItAndAStopEndsItWithEveryRemainingOriginalWhole) {
    set_aside("", "_ORIG", "a.mp4");
    {
        std::scoped_lock lock(LOCK);
        STATE.running = true;  // a job's place is taken
    }
    // a.mp4 could be removed, so its survival shows that the refusal comes before any deletion. It
    // stays for the second half of the test and is counted there.
    EXPECT_EQ(test::http_body(post("/reclaim", body())), RUNNING);
    EXPECT_TRUE(fs::exists(to_native(join_path(join_path(videos, "_ORIG"), "a.mp4"))));
    reset();

    // Enough originals that the removal is still under way when the test looks: each needs two probes.
    for (int i = 0; i < 300; ++i) set_aside("", "_ORIG", "clip " + std::to_string(1000 + i) + ".mp4");
    // The request is answered only when the removal ends, so it runs on its own thread while this
    // one looks at the progress and sends the stop. If an ASSERT leaves the test early, the
    // future's destructor still waits for that thread.
    auto running = std::async(std::launch::async, [&] { return answer("/reclaim", body()); });
    ASSERT_TRUE(test::wait_until([&] { return progress()["reclaim"]["idx"].get<int>() >= 2; }, 60s));
    json const p = progress();
    EXPECT_TRUE(p["reclaim"]["running"]);
    // 300 clips from the loop and a.mp4 from the start.
    EXPECT_EQ(p["reclaim"]["total"], 301);
    EXPECT_EQ(p["reclaim"]["phase"], "удаление оригиналов");
    EXPECT_FALSE(p["reclaim"]["name"].get<std::string>().empty());
    EXPECT_EQ(test::http_body(post("/start", body())), RUNNING);
    EXPECT_EQ(test::http_body(post("/reclaim", body())), RUNNING);
    // The refused start must not have claimed the job's place.
    EXPECT_FALSE(state().running);
    post("/stop", "{}");
    json const r = running.get();
    EXPECT_TRUE(r["stopped"]);
    // Fewer than 301 removed proves that the stop took effect before the end. The sum below
    // accounts for every original: with 5 removed, 296 must be reported as kept.
    EXPECT_LT(r["removed"].get<int>(), 301);
    EXPECT_EQ(r["removed"].get<int>() + static_cast<int>(r["kept"].size()), 301);
    std::string const whole = test::read_file(original);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both whole videos on a mismatch.
    for (auto const& k : r["kept"]) EXPECT_TRUE(test::read_file(k["path"].get<std::string>()) == whole) << k["path"];
    EXPECT_EQ(answer("/originals", body())["count"], static_cast<int>(r["kept"].size()));
    EXPECT_FALSE(progress()["reclaim"]["running"]);
    EXPECT_NE(log().find("удалён оригинал '"), std::string::npos);
}

TEST_F(ReclaimRoutes, TheFileManagerIsStartedOnlyOnATreeOfTheChosenFolder) {
    set_aside("Лето", "_TRASH_Клипсор", "a.mp4");
    std::string const tree = join_path(join_path(videos, "Лето"), "_TRASH_Клипсор");
    std::string const refused = "{\"error\": " + json_string("Это не папка с оригиналами в выбранной папке", JsonText::ascii);
    // The last path begins with the text of a valid tree but leads to its parent, so a plain
    // prefix comparison would wrongly accept it.
    for (std::string const& other : {videos, join_path(videos, "Лето"), path("outside"), join_path(tree, "..")}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(test::http_body(post("/show-originals", JsonObject().add("dir", videos).add("path", other).str())), refused + "}");
    }
    // Skipped only from here on, so the refusals above are checked on Windows too.
    if (IS_WINDOWS) GTEST_SKIP() << "Explorer would open a real window here";
    // A stand-in for the desktop's opener that notes the folder it was given.
    std::string const bin = path("bin"), noted = path("noted.txt");
    fs::create_directories(to_native(bin));
    // printf adds no line end, so the noted text can be compared with `tree` exactly.
    test::write_file(join_path(bin, "xdg-open"), "#!/bin/sh\nprintf '%s' \"$1\" > '" + noted + "'\n");
    fs::permissions(to_native(join_path(bin, "xdg-open")), fs::perms::owner_all);
    std::string const saved_path = env_get("PATH").value_or("");
    // Put in front, so that this xdg-open is found before an installed one. PATH belongs to the
    // whole test process and is restored as soon as the request is answered.
    env_put("PATH", bin + ":" + saved_path);
    std::string const ok = test::http_body(post("/show-originals", JsonObject().add("dir", videos).add("path", tree).str()));
    env_put("PATH", saved_path);
    EXPECT_EQ(ok, "{\"ok\": true}");
    // The opener is a separate process and may write its note after the answer has arrived.
    EXPECT_TRUE(test::wait_until([&] { return test::read_file(noted) == tree; }, 30s));
}
} // namespace klipsor
