#include "server/routes_log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "core/job_state.hpp"
#include "core/json_writer.hpp"
#include "os/paths.hpp"
#include "server/routes_job.hpp"
#include "../media/mp4_fixtures.hpp"
#include "server_fixture.hpp"

namespace klipsor {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

class LogRoute : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        reset();
    }
    void TearDown() override {
        ASSERT_TRUE(test::wait_until([] { return !state().running && live_workers() == 0; }, 60s));
        reset();
        ServerTest::TearDown();
    }
    static void reset() {
        std::scoped_lock lock(LOCK);
        STATE = JobState();
        JOB.reset();
    }
    static JobState state() {
        std::scoped_lock lock(LOCK);
        return STATE;
    }
    json get_json(std::string const& target) { return json::parse(test::http_body(get(target))); }
    // Starts a job and waits for its end.
    void run_job(std::string const& body) {
        ASSERT_EQ(test::http_body(post("/start", body)), "{\"ok\": true}");
        ASSERT_TRUE(test::wait_until([] { return state().finished && !state().running; }, 60s));
    }
};

// An MP4 whose movie header gives 1 s, so that its bitrate is its size in megabits.
std::string one_second_mp4(std::size_t payload) {
    return test::ftyp() + test::box("moov", test::mvhd(0, 1000, 1000)) + test::box("mdat", std::string(payload, 'x'));
}
} // namespace

TEST_F(LogRoute, AJobOfHundredsOfFilesKeepsEveryEntryInPagesWithItsPath) {
    // 7 folders of 50 files, the same names in every folder. All stay below the threshold, so the
    // job only lists and measures them.
    std::string const job = path("Большое задание");
    std::set<std::string> paths;
    for (int f = 1; f <= 7; ++f)
        for (int k = 1; k <= 50; ++k) {
            std::string const rel = join_path("папка " + std::to_string(f), "клип " + std::to_string(k) + ".mp4");
            std::filesystem::create_directories(to_native(dir_name(join_path(job, rel))));
            test::write_file(join_path(job, rel), one_second_mp4(k % 2 ? 300000 : 1000));
            paths.insert(rel);
        }
    run_job("{\"dir\": " + json_string(job) + ", \"dryrun\": true, \"threshold\": 100}");

    json const first = get_json("/log");
    EXPECT_EQ(first["total"], 350);
    ASSERT_EQ(first["entries"].size(), 200u);  // the default page
    // Newest first: the last file in listing order leads.
    EXPECT_EQ(first["entries"][0]["path"], join_path("папка 7", "клип 9.mp4"));
    std::string const raw = test::http_body(get("/log"));
    EXPECT_TRUE(raw.starts_with("{\"total\": 350, \"entries\": [{\"name\": \"клип 9.mp4\", \"status\": \"пропуск\", "
                                "\"detail\": \"2.4 Мбит < порога\", \"path\": " + json_string(join_path("папка 7", "клип 9.mp4")) +
                                ", \"why\": \"\"}, {"))
        << raw.substr(0, 300);
    json const rest = get_json("/log?offset=200&limit=1000");
    ASSERT_EQ(rest["entries"].size(), 150u);
    std::set<std::string> seen;
    for (json const* page : {&first, &rest})
        for (auto const& e : (*page)["entries"]) {
            seen.insert(e["path"].get<std::string>());
            EXPECT_EQ(e["why"], "");
            EXPECT_EQ(base_name(e["path"].get<std::string>()), e["name"]);
        }
    EXPECT_EQ(seen, paths);

    struct Case { std::string target; std::size_t entries; std::string first_path; };
    std::vector<Case> const cases = {
        {"/log?limit=5000", 350, join_path("папка 7", "клип 9.mp4")},   // at most 1000
        {"/log?offset=349&limit=10", 1, join_path("папка 1", "клип 1.mp4")},
        {"/log?offset=400", 0, ""},
        {"/log?limit=0", 0, ""},
        {"/log?limit=-1&offset=x", 200, join_path("папка 7", "клип 9.mp4")},  // not numbers: defaults
        {"/log?limit=3&offset=1", 3, join_path("папка 7", "клип 8.mp4")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        json const page = get_json(c.target);
        EXPECT_EQ(page["total"], 350);
        ASSERT_EQ(page["entries"].size(), c.entries);
        if (c.entries) EXPECT_EQ(page["entries"][0]["path"], c.first_path);
    }
    EXPECT_EQ(read_log_page("/log?limit=999999999999999999999").limit, LOG_PAGE_DEFAULT);
    // The snapshot keeps its 80; the page's polling of the list is not written to the diagnostic log.
    EXPECT_EQ(json::parse(test::http_body(get("/progress")))["log"].size(), 80u);
    EXPECT_EQ(log().find("GET /log"), std::string::npos) << log();
    EXPECT_EQ(test::http_body(get("/logs")), "{}");
}

TEST_F(LogRoute, AFailedFileSaysWhyAndASkippedOneTellsItsRealReason) {
    std::string const job = path("Ошибки");
    std::filesystem::create_directories(to_native(job));
    // Its movie header says 2 s but its media is garbage: selected, and the encoder fails on it.
    test::write_file(join_path(job, "битый.mp4"),
                     test::ftyp() + test::box("moov", test::mvhd(0, 1000, 2000)) + test::box("mdat", std::string(400000, 'Z')));
    test::write_file(join_path(job, "шум.mp4"), std::string(200000, '\x5a'));
    test::write_file(join_path(job, "фильм.mkv"), std::string(200000, 'm'));
    run_job("{\"dir\": " + json_string(job) + ", \"threshold\": 1, \"bitrate\": 1, \"preset\": \"ultrafast\"}");

    json const page = get_json("/log");
    ASSERT_EQ(page["total"], 3);
    std::map<std::string, json> by_name;
    for (auto const& e : page["entries"]) by_name[e["name"].get<std::string>()] = e;
    json const& failed = by_name["битый.mp4"];
    EXPECT_EQ(failed["status"], "ошибка");
    EXPECT_EQ(failed["path"], "битый.mp4");
    std::string const why = failed["why"];
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find('\n'), std::string::npos);
    EXPECT_LE(widen(why).size(), 200u);
    for (char const* name : {"шум.mp4", "фильм.mkv"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(by_name[name]["status"], "пропуск");
        EXPECT_EQ(by_name[name]["detail"], "битрейт не определён: длительность не прочитана");
        EXPECT_EQ(by_name[name]["why"], "");
    }
}

TEST_F(LogRoute, TheSnapshotCarriesTheOptionsOfTheRunningOrLastJob) {
    EXPECT_TRUE(test::http_body(get("/progress")).ends_with("}, \"job\": null}"));
    std::string const job = path("Съёмка");
    std::filesystem::create_directories(to_native(job));
    run_job("{\"dir\": " + json_string(job) + ", \"mode\": \"orig\", \"bitrate\": 8.7, \"threshold\": \"17\", "
            "\"preset\": \"slow\", \"dryrun\": 1}");
    std::string const want = ", \"job\": {\"dir\": " + json_string(job) + ", \"mode\": \"orig\", \"bitrate\": 8, "
                             "\"threshold\": 17.0, \"preset\": \"slow\", \"dryrun\": true, \"bit10\": false}}";
    std::string const after = test::http_body(get("/progress"));
    EXPECT_TRUE(after.ends_with(want)) << after;
    // A refused start leaves the last job's options as they were.
    EXPECT_EQ(test::http_body(post("/start", "{\"dir\": " + json_string(path("нет")) + ", \"mode\": \"overwrite\"}")).find("error"), 2u);
    EXPECT_TRUE(test::http_body(get("/progress")).ends_with(want));
    // A relative folder is shown as the full path the job works in.
    std::filesystem::path const cwd = std::filesystem::current_path();
    std::filesystem::current_path(to_native(dir_name(job)));
    run_job("{\"dir\": \"Съёмка\", \"dryrun\": true}");
    std::filesystem::current_path(cwd);
    EXPECT_NE(test::http_body(get("/progress")).find("\"job\": {\"dir\": " + json_string(job) + ", \"mode\": \"trash\""), std::string::npos)
        << test::http_body(get("/progress"));
}
} // namespace klipsor
