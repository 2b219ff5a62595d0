/*
 * Posts to /scan and compares the JSON summary or error byte for byte. The fixture's folder holds
 * two files that carry only MP4 headers but have the size and duration of real videos, so bitrates
 * can be worked out without encoding anything. Further tests cover folders that are refused for a
 * word in their path, which /start must refuse alike, and numbers that cannot be read, which end
 * the request without an answer.
 */
#include "server/routes_scan.hpp"

#include <gtest/gtest.h>

#include "../media/mp4_fixtures.hpp"
#include "core/job_state.hpp"
#include "core/json_writer.hpp"
#include "os/paths.hpp"
#include "server_fixture.hpp"

namespace klipsor {
namespace {
using namespace test;
// "Папка не найдена" with every non-ASCII character escaped: 99 bytes.
std::string const NO_FOLDER = "{\"error\": \"\\u041f\\u0430\\u043f\\u043a\\u0430 \\u043d\\u0435 "
                              "\\u043d\\u0430\\u0439\\u0434\\u0435\\u043d\\u0430\"}";

class ScanRoute : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        tree = path("Видео «лето»");
        std::filesystem::create_directories(to_native(tree));
        // 100 s at 20 Mbit/s (sparse) and 10 s at 10 Mbit/s.
        for (auto const& [name, secs, size] : {std::tuple{"a.mp4", 100, 250000000}, std::tuple{"b.mp4", 10, 12500000}}) {
            std::string const p = join_path(tree, name);
            // The duration is in thousandths of a second, so 100 s is written as 100000.
            // resize_file then extends the file to its full size: 250000000 bytes * 8 / 100 s = 20
            // Mbit/s.
            write_file(p, ftyp() + box("moov", mvhd(0, 1000, static_cast<std::uint32_t>(secs * 1000))));
            std::filesystem::resize_file(to_native(p), size);
        }
    }
    std::string tree;
    std::string dir_json() const { return json_string(tree); }
};
} // namespace

TEST_F(ScanRoute, AnswersTheSummaryOrTheFolderErrorByteForByte) {
    struct Case { std::string name; std::string body; std::string want; };
    // Only a.mp4, at 20 Mbit/s, is above the threshold of 18. src_mbps covers just the files to
    // compress: both together would average about 19.1. Sizes are in units of 2^30 bytes and
    // rounded separately, so 0.2 and 0.05 need not add up to 0.24.
    std::string const at18 = "{\"count\": 2, \"total_gb\": 0.24, \"will_compress\": 1, \"will_skip\": 1, "
                             "\"est_gb\": 0.2, \"free_gb\": 0.05, \"src_mbps\": 20.0}";
    // A cap of 15.5 cut to 15 would bring back free_gb 0.05 instead of 0.04. The name with a NUL,
    // cut there, would be the existing folder.
    std::vector<Case> const cases = {
        {"defaults 18 and 15", "{\"dir\": " + dir_json() + "}", at18},
        {"threshold as text", "{\"dir\": " + dir_json() + ", \"threshold\": \"25\"}",
         "{\"count\": 2, \"total_gb\": 0.24, \"will_compress\": 0, \"will_skip\": 2, \"est_gb\": 0.24, "
         "\"free_gb\": 0.0, \"src_mbps\": 0.0}"},
        {"fractional cap stays", "{\"dir\": " + dir_json() + ", \"bitrate\": 15.5}",
         "{\"count\": 2, \"total_gb\": 0.24, \"will_compress\": 1, \"will_skip\": 1, \"est_gb\": 0.2, "
         "\"free_gb\": 0.04, \"src_mbps\": 20.0}"},
        {"no dir", "{}", NO_FOLDER},
        {"empty body", "", NO_FOLDER},
        {"missing folder", "{\"dir\": " + json_string(path("нет")) + "}", NO_FOLDER},
        {"a NUL in the name", "{\"dir\": " + json_string(tree + std::string(1, '\0') + "/..") + "}", NO_FOLDER},
        {"a file is no folder", "{\"dir\": " + json_string(join_path(tree, "a.mp4")) + "}",
         JsonObject(JsonText::ascii).add("error", "Это файл, а не папка").str()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const raw = post("/scan", c.body);
        EXPECT_NE(raw.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << raw;
        EXPECT_NE(raw.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
        EXPECT_EQ(http_body(raw), c.want);
    }
    EXPECT_EQ(NO_FOLDER.size(), 99u);
    // The request gave no mode, so the line ends right after "mode=".
    EXPECT_NE(log().find("] POST /scan dir=" + tree + " mode=" + TEXT_LINE_END), std::string::npos) << log();
}

TEST_F(ScanRoute, AFolderThatIsNeverLookedIntoNamesTheWordThatKeepsItOut) {
    struct Case { char const* folder; char const* word; };
    Case const cases[] = {{"Съёмка_ORIGINAL", "_ORIG"}, {"Old Video Previews", "Video Previews"},
                          {"_TRASH_Клипсор", "_TRASH_Клипсор"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        // The word is in the parent's name, not in the last folder, so the whole path has to be
        // checked.
        std::string const dir = join_path(path(c.folder), "лето");
        std::filesystem::create_directories(to_native(dir));
        std::string const want =
            JsonObject(JsonText::ascii).add("error", std::string("Папка не просматривается: в её пути есть «") + c.word + "»").str();
        for (char const* route : {"/scan", "/start"})
            EXPECT_EQ(http_body(post(route, "{\"dir\": " + json_string(dir) + ", \"dryrun\": true}")), want) << route;
    }
    // Held until the test body ends, so no request that needs LOCK may be added below.
    std::scoped_lock lock(LOCK);
    EXPECT_FALSE(STATE.running);  // no job was started
}

TEST_F(ScanRoute, AValueThatIsNoNumberFailsTheRequestBeforeTheFolderIsLookedAt) {
    for (std::string const bad : {"\"abc\"", "null", "[1]", "\"1.5x\""}) {
        SCOPED_TRACE(bad);
        // The folder is missing too, so NO_FOLDER would come back if it were looked at first.
        EXPECT_EQ(post("/scan", "{\"dir\": " + json_string(path("нет")) + ", \"threshold\": " + bad + "}"), "");
        EXPECT_EQ(post("/scan", "{\"dir\": " + dir_json() + ", \"bitrate\": " + bad + "}"), "");
    }
    // The failed requests must leave the server able to answer the next one.
    EXPECT_NE(http_body(post("/scan", "{\"dir\": " + dir_json() + "}")).find("\"count\": 2"), std::string::npos);
}
} // namespace klipsor
