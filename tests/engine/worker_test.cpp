/*
 * Runs whole compression jobs over folders of real clips and checks the job state, the log and the
 * files they leave. A job collects its candidates, measures them and then encodes, verifies and
 * replaces the chosen ones in turn, while its progress goes into STATE. Tests that must act in the
 * middle of a job start worker on a thread of their own and set the stop or pause flag under LOCK.
 * Where the moment matters, test::HeldProgram stops the job at a call of ffmpeg or ffprobe: the
 * test waits for held(), changes something, calls open() and joins the thread before it reads the
 * result. Another test checks the savings arithmetic with fixed sizes and without a job.
 */
#include "engine/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os/file_metadata.hpp"
#include "core/job_state.hpp"
#include "core/numbers.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "engine_fixture.hpp"
#include "media/mp4_reader.hpp"

namespace klipsor {
namespace {
using namespace std::chrono_literals;
using test::clips;

class Worker : public test::EngineTest {
protected:
    std::string job;
    void SetUp() override {
        EngineTest::SetUp();
        job = path("Семейное");
        // The name has a space, quotes and Cyrillic letters, so paths are also tried with
        // characters that need care on a command line and in the log.
        std::filesystem::create_directories(to_native(join_path(job, "Поездка 'море'")));
    }
    // Copies a clip into the job folder, making the folders on the way, and returns the full path.
    // copy_file throws if the target is already there, so a test that puts the same name twice
    // must empty the job folder in between.
    std::string put(std::string const& clip, std::string const& rel) {
        std::string const p = join_path(job, rel);
        std::filesystem::create_directories(to_native(dir_name(p)));
        std::filesystem::copy_file(to_native(clip), to_native(p));
        return p;
    }
};
} // namespace

TEST_F(Worker, AWholeTreeIsCompressedWithOneEntryPerFile) {
    std::string const a = put(clips().high, "a.mp4");
    std::string const b = put(clips().high, join_path("Поездка 'море'", "Пляж.mov"));
    put(clips().low, "low.mp4");
    put(clips().mkv, "clip.mkv");
    put(clips().broken, "broken.mp4");
    // Size and bytes are noted before the job runs, since afterwards this path holds the encoded
    // file.
    FileInfo const a_info = file_info(a);
    std::string const a_bytes = test::read_file(a);
    // In order after the folder: the mode, the target of 2 Mbit, the threshold of 1.0 Mbit below
    // which a file is left alone, the encoder preset and the dry-run flag.
    worker(job, "orig", 2, 1.0, "ultrafast", false);

    JobState const s = state();
    EXPECT_FALSE(s.running);
    EXPECT_TRUE(s.finished);
    EXPECT_FALSE(s.cancel);
    EXPECT_EQ(s.phase, "готово");
    EXPECT_EQ(s.root, "Семейное");
    EXPECT_EQ(s.total, 5);
    // Both copies of the high clip are done, the low clip and the mkv are skipped and the broken
    // file fails, which makes 2 + 2 + 1 = 5 files with one log entry each.
    EXPECT_EQ(s.done, 2);
    EXPECT_EQ(s.skip, 2);
    EXPECT_EQ(s.fail, 1);
    EXPECT_EQ(s.done + s.skip + s.fail, s.total);
    EXPECT_EQ(s.log.size(), 5u);
    EXPECT_EQ(s.cur_bytes, 0u);
    EXPECT_EQ(s.done_bytes, s.total_bytes);
    // Only files picked for encoding count here: the high clip twice and the broken file, which is
    // picked although its encode fails. The skipped ones add nothing. The broken file can still be
    // measured now because a failed file stays in place.
    EXPECT_EQ(s.total_bytes, a_info.size * 2 + std::filesystem::file_size(to_native(join_path(job, "broken.mp4"))));
    EXPECT_EQ(s.log.front().name, "Пляж.mov");  // the last file in code-point order comes first
    ASSERT_TRUE(entry(s, "clip.mkv"));
    EXPECT_EQ(entry(s, "clip.mkv")->status, "пропуск");
    // Without a duration no bitrate can be worked out, so the file cannot be held against the
    // threshold. It is skipped and not counted as a failure.
    EXPECT_EQ(entry(s, "clip.mkv")->detail, "битрейт не определён: длительность не прочитана");
    EXPECT_EQ(s.log.front().path, join_path("Поездка 'море'", "Пляж.mov"));
    EXPECT_EQ(entry(s, "low.mp4")->path, "low.mp4");
    ASSERT_TRUE(entry(s, "low.mp4"));
    EXPECT_EQ(entry(s, "low.mp4")->detail, fixed(file_info(join_path(job, "low.mp4")).bitrate, 1) + " Мбит < порога");
    ASSERT_TRUE(entry(s, "broken.mp4"));
    EXPECT_EQ(entry(s, "broken.mp4")->status, "ошибка");
    EXPECT_EQ(entry(s, "broken.mp4")->detail, "сжатие не удалось");
    // The detail is a short line for the user, while why carries the cause of the failure and
    // stays empty for a file that went well.
    EXPECT_FALSE(entry(s, "broken.mp4")->why.empty());
    EXPECT_EQ(entry(s, "a.mp4")->why, "");
    LogEntry const* done = entry(s, "a.mp4");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, "готово");
    // The detail is worked out from the sizes on disk: old and new MiB, whole percent saved.
    std::uint64_t const new_size = std::filesystem::file_size(to_native(a));
    // Each size is rounded to one decimal before the difference is taken, so the saving agrees
    // with the two figures shown to the user.
    double const old_mb = round_places(static_cast<double>(a_info.size) / 1048576.0, 1);
    double const new_mb = round_places(static_cast<double>(new_size) / 1048576.0, 1);
    // The cast cuts the fraction off and does not round: 59.87 percent saved is shown as 59.
    int const pct = static_cast<int>(100.0 - static_cast<double>(new_size) * 100.0 / static_cast<double>(a_info.size));
    EXPECT_EQ(done->detail, fixed(old_mb, 1) + " → " + fixed(new_mb, 1) + " МБ (−" + std::to_string(pct) + "%)");
    // The figures of a.mp4 are doubled because both files came from the same clip. The tolerance
    // allows for a second encode that differs a little in size and for the rounding of each
    // figure.
    EXPECT_NEAR(s.saved_mb, 2 * (old_mb - new_mb), 0.2);
    // Originals live on in the backup tree; the re-encoded files took their places.
    EXPECT_EQ(test::read_file(join_path(join_path(job, "_ORIG"), "a.mp4")), a_bytes);
    EXPECT_TRUE(std::filesystem::exists(to_native(join_path(join_path(join_path(job, "_ORIG"), "Поездка 'море'"), "Пляж.mov"))));
    EXPECT_LT(new_size, a_info.size);
    // The encode must keep the whole clip of two seconds; the margin leaves room for a slightly
    // different length in the new container.
    EXPECT_NEAR(file_info(b).duration, 2.0, 0.06);

    std::string const text = log();
    EXPECT_NE(text.find("] worker старт: 5 файлов, mode=orig br=2 th=1.0 dry=False"), std::string::npos) << text;
    EXPECT_NE(text.find("] к сжатию: 0.0 ГБ"), std::string::npos);
    EXPECT_NE(text.find("] ffmpeg/проверка не ок 'broken.mp4': "), std::string::npos);
    EXPECT_NE(text.find("] worker финиш: done=2 skip=2 fail=1 saved=" + fixed(s.saved_mb, 1) + "МБ"), std::string::npos) << text;
}

TEST_F(Worker, ADryRunChangesNothing) {
    std::string const a = put(clips().high, "a.mp4");
    put(clips().low, "low.mp4");
    std::string const before = test::read_file(a);
    worker(job, "overwrite", 15, 1.0, "ultrafast", true);
    JobState const s = state();
    EXPECT_TRUE(s.dryrun);
    // A dry run has nothing to re-encode and so no bytes to work through, yet the file that would
    // be compressed is counted in done.
    EXPECT_EQ(s.total_bytes, 0u);
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.skip, 1);
    ASSERT_TRUE(entry(s, "a.mp4"));
    EXPECT_EQ(entry(s, "a.mp4")->status, "будет сжат");
    EXPECT_EQ(entry(s, "a.mp4")->detail, fixed(file_info(a).bitrate, 1) + " Мбит → ~15 Мбит");
    EXPECT_EQ(test::read_file(a), before);
    EXPECT_FALSE(std::filesystem::exists(to_native(join_path(job, "_TRASH_Клипсор"))));
}

TEST_F(Worker, AFileThatIsNotLighterIsSkippedAndKept) {
    std::string const low = put(clips().low, "low.mp4");
    std::string const before = test::read_file(low);
    // The threshold of 0.001 Mbit lets even the low clip through, and the target of 20 Mbit lies
    // far above what it has. An encode that gains nothing counts as a skip, and the original stays
    // even in overwrite mode.
    worker(job, "overwrite", 20, 0.001, "ultrafast", false);  // selected, but the new file is larger
    JobState const s = state();
    EXPECT_EQ(s.skip, 1);
    ASSERT_TRUE(entry(s, "low.mp4"));
    EXPECT_EQ(entry(s, "low.mp4")->detail, "не легче оригинала");
    EXPECT_EQ(test::read_file(low), before);
}

#ifndef _WIN32
TEST_F(Worker, AJobOverANamedPipeEnds) {
    std::string const a = put(clips().high, "a.mp4");
    // Opening a named pipe for reading waits until someone writes to it, so a job that tried to
    // read this one like a file could hang forever. The time limit turns such a hang into a failed
    // test.
    EXPECT_TRUE(test::returns_beside_fifo(join_path(job, "pipe.mp4"),
                                          [&] { worker(job, "overwrite", 15, 1.0, "ultrafast", true); },
                                          std::chrono::seconds(60)));
    JobState const s = state();
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.skip, 1);
    ASSERT_TRUE(entry(s, "pipe.mp4"));
    EXPECT_EQ(entry(s, "pipe.mp4")->status, "пропуск");
}
#endif

TEST_F(Worker, EmptyOrMissingFoldersFinishAtOnce) {
    worker(path("нет такой"), "trash", 15, 18, "medium", false);
    JobState const s = state();
    // A folder that is not there is treated like an empty one: the job still runs to its end and
    // reports it, so whoever watches the state is not left waiting.
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.total, 0);
    EXPECT_EQ(s.phase, "готово");
    EXPECT_NE(log().find("] к сжатию: 0.0 ГБ"), std::string::npos);
    // The state shows the last part of the path, even when no such folder exists.
    EXPECT_EQ(s.root, "нет такой");
}

TEST_F(Worker, AStopDuringAnEncodeEndsTheLoopWithoutCountingTheFile) {
    put(clips().high, "a.mp4");
    put(clips().high, "b.mp4");
    // The slow preset keeps the encoder running long enough for the stop to arrive in the middle
    // of the first file.
    std::thread t([&] { worker(job, "overwrite", 2, 1.0, "veryslow", false); });
    // CURRENT_PROC is guarded by its own lock, not by LOCK. A value in it means that an encoder
    // has been started.
    ASSERT_TRUE(test::wait_until([] {
        std::scoped_lock lock(PROC_LOCK);
        return CURRENT_PROC != nullptr;
    }, 60s));
    {
        std::scoped_lock lock(LOCK);
        // The flag is set before the encoder is ended. The worker can then tell an encode that was
        // broken off on request from one that failed, and counts nothing for it. The pause is
        // lifted as well, so that a held job could see the stop.
        STATE.cancel = true;
        set_paused(false);
    }
    terminate_encoder();
    t.join();
    JobState const s = state();
    EXPECT_TRUE(s.finished);
    // The flag is cleared at the end of the job; left set, it would stop the next one before its
    // first file.
    EXPECT_FALSE(s.cancel);
    EXPECT_EQ(s.done + s.skip + s.fail, 0);
    EXPECT_TRUE(s.log.empty());
    // Files are numbered from one: the first was begun and the second was never reached.
    EXPECT_EQ(s.idx, 1);
    // The bytes of the interrupted file stay in cur_bytes and do not move to done_bytes, since the
    // file was not finished.
    EXPECT_EQ(s.cur_bytes, std::filesystem::file_size(to_native(join_path(job, "a.mp4"))));
    EXPECT_EQ(s.done_bytes, 0u);
}

TEST_F(Worker, APauseBetweenFilesHoldsTheNextFileUntilResumed) {
    put(clips().high, "a.mp4");
    put(clips().high, "b.mp4");
    std::thread t([&] { worker(job, "overwrite", 2, 1.0, "ultrafast", false); });
    ASSERT_TRUE(test::wait_until([] {
        std::scoped_lock lock(PROC_LOCK);
        return CURRENT_PROC != nullptr;
    }, 60s));
    {
        // Only the flag: the running encoder goes on, and the job stops before the next file.
        std::scoped_lock lock(LOCK);
        set_paused(true);
    }
    // While the job waits, the index already names the file that is held back, so the second file
    // shows as current although its encode has not begun.
    ASSERT_TRUE(test::wait_until([&] { return state().phase == "пауза" && state().idx == 2; }, 60s));
    std::this_thread::sleep_for(700ms);  // two poll periods: still held
    EXPECT_EQ(state().idx, 2);
    // The pause was set while the first file was being encoded, yet that file was encoded,
    // replaced and counted.
    EXPECT_EQ(state().done, 1);
    EXPECT_EQ(state().phase, "пауза");
    {
        std::scoped_lock lock(LOCK);
        set_paused(false);
    }
    t.join();
    EXPECT_EQ(state().done, 2);
}
// The replacement never looks at a stop, so a stop that comes once the encode is over, while
// its output is verified, is one that comes during the replacement.
TEST_F(Worker, AStopAfterTheEncodeLetsTheReplacementFinishAndEndsTheJobAtTheNextFile) {
    std::string const a = put(clips().high, "a.mp4");
    put(clips().high, "b.mp4");
    std::uint64_t const a_size = std::filesystem::file_size(to_native(a));
    // The verification is the first look at the encoder's output ("out.mp4" in the work directory).
    test::HeldProgram const verification(FFPROBE, path("verification"), "out.mp4");
    std::thread t([&] { worker(job, "orig", 2, 1.0, "ultrafast", false); });
    // The answer is kept and not asserted at once: ASSERT would leave the test while the thread is
    // still waiting on the held program, and destroying a std::thread that was not joined ends the
    // whole process.
    bool const held = verification.held();
    {
        std::scoped_lock lock(LOCK);
        // Just the flag is set. The encoder has already finished, so there is no program to end,
        // and the job has to notice the stop by itself before the next file.
        STATE.cancel = true;
    }
    verification.open();
    t.join();
    ASSERT_TRUE(held);
    JobState const s = state();
    // The first file is counted as usual. The second gets neither a count nor a log entry, because
    // the loop ends before it.
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.log.size(), 1u);
    EXPECT_LT(std::filesystem::file_size(to_native(a)), a_size);  // the replacement completed
    EXPECT_TRUE(std::filesystem::exists(to_native(join_path(join_path(job, "_ORIG"), "a.mp4"))));
    EXPECT_FALSE(s.cancel);
}
} // namespace klipsor

namespace klipsor {
TEST_F(Worker, AFileChangedDuringItsEncodeIsCountedFailedAndLeftAsTheUserLeftIt) {
    struct Case { std::string mode, what; };
    // Each mode is paired with one kind of change. That every mode notices every kind is tested on
    // replace_original itself; here the point is how the worker counts and reports it.
    for (auto const& c : std::vector<Case>{{"overwrite", "rewritten"}, {"trash", "deleted"}, {"orig", "replaced"}}) {
        SCOPED_TRACE(c.mode + " " + c.what);
        std::filesystem::remove_all(to_native(job));
        std::string const a = put(clips().high, "a.mp4");
        std::string const user_bytes = test::read_file(clips().low);
        test::HeldProgram const encoder(FFMPEG, path("encoder-" + c.mode));
        std::thread t([&] { worker(job, c.mode, 2, 1.0, "ultrafast", false); });
        bool const held = encoder.held();  // the original's identity is taken, its copy made
        // The user's new content is a real clip, so it is refused because the file changed and not
        // because it could not be read as video.
        if (c.what == "rewritten") test::write_file(a, user_bytes);
        else if (c.what == "deleted") std::filesystem::remove(to_native(a));
        else {
            test::write_file(a + ".tmp", user_bytes);
            std::filesystem::rename(to_native(a + ".tmp"), to_native(a));
        }
        encoder.open();
        t.join();
        ASSERT_TRUE(held);
        JobState const s = state();
        EXPECT_EQ(s.fail, 1);
        EXPECT_EQ(s.done, 0);
        ASSERT_TRUE(entry(s, "a.mp4"));
        EXPECT_EQ(entry(s, "a.mp4")->status, "ошибка");
        // This outcome has its own message, different from the general one for a failed
        // replacement, so the user learns that the newer version was left alone.
        EXPECT_EQ(entry(s, "a.mp4")->detail, "файл изменился во время сжатия");
        if (c.what == "deleted") EXPECT_FALSE(std::filesystem::exists(to_native(a)));
        else EXPECT_EQ(test::read_file(a), user_bytes);
        EXPECT_FALSE(std::filesystem::exists(to_native(join_path(job, "_TRASH_Клипсор"))));
        EXPECT_FALSE(std::filesystem::exists(to_native(join_path(job, "_ORIG"))));
        EXPECT_FALSE(std::filesystem::exists(to_native(join_path(job, ".klnew_a.mp4"))));
    }
}

TEST_F(Worker, AFileWhoseTrashPlaceIsPastThePathLimitIsReplacedLikeTheOthers) {
    if (IS_WINDOWS) GTEST_SKIP() << "the path limit of Windows is reached long before the folder tree gets this deep";
    // "a" lies so deep that its place in the trash folder is past the path limit, while the file
    // and its temporary name are within it: the place is reached from the job folder part by
    // part, so the file is replaced; "b" comes after it.
    constexpr size_t original_size = 4096 - 14, name_size = 5;
    std::string deep = job;
    // The name a.mp4 has 5 bytes, so the folder gets 4082 - 1 - 5 = 4076. The temporary name
    // .klnew_a.mp4 brings the path to 4089 bytes, within 4096, while the place below
    // _TRASH_Клипсор needs 22 more than the original, 4104 in all.
    size_t const dir_size = original_size - 1 - name_size;
    while (deep.size() + 1 + 200 + 2 <= dir_size) deep = join_path(deep, std::string(200, 'd'));
    deep = join_path(deep, std::string(dir_size - deep.size() - 1, 'e'));
    std::filesystem::create_directories(to_native(deep));
    std::string const a = join_path(deep, "a.mp4");
    // A few bytes decide on which side of the limit the paths fall, so the exact length is checked
    // before the costly encode.
    ASSERT_EQ(a.size(), original_size);
    std::filesystem::copy_file(to_native(clips().high), to_native(a));
    std::string const b = put(clips().high, "b.mp4");
    worker(job, "trash", 2, 1.0, "ultrafast", false);
    JobState const s = state();
    EXPECT_TRUE(s.finished);
    // One failure here would mean that the trash place was addressed by its full path, which the
    // system refuses at this length.
    EXPECT_EQ(s.fail, 0);
    EXPECT_EQ(s.done, 2);
    ASSERT_TRUE(entry(s, "a.mp4"));
    EXPECT_EQ(entry(s, "a.mp4")->status, "готово");
    EXPECT_LT(std::filesystem::file_size(to_native(a)), std::filesystem::file_size(to_native(clips().high)));
    EXPECT_FALSE(std::filesystem::exists(to_native(join_path(deep, ".klnew_a.mp4"))));
    ASSERT_TRUE(entry(s, "b.mp4"));
    EXPECT_EQ(entry(s, "b.mp4")->status, "готово");
    EXPECT_LT(std::filesystem::file_size(to_native(b)), std::filesystem::file_size(to_native(clips().high)));
}

TEST_F(Worker, ALinkAmongTheCandidatesIsSkippedAndItsTargetLeftAlone) {
    std::string const target = put(clips().high, "Поездка 'море'/target.mp4");
    std::string const link = join_path(job, "link.mp4");
    std::error_code ec;
    // Creating a link can be refused, for instance to an ordinary Windows user, so the error is
    // taken as a reason to skip the test.
    std::filesystem::create_symlink(to_native(target), to_native(link), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    std::string const before = test::read_file(target);
    worker(job, "trash", 2, 1.0, "ultrafast", false);
    JobState const s = state();
    ASSERT_TRUE(entry(s, "link.mp4"));
    EXPECT_EQ(entry(s, "link.mp4")->status, "пропуск");
    EXPECT_EQ(entry(s, "link.mp4")->detail, "символическая ссылка: не сжимается, файл по ссылке не тронут");
    EXPECT_EQ(s.total_bytes, before.size());  // the target once, for its own entry
    // A rename onto this path would have put a regular file in place of the link, with its target
    // left as it was.
    EXPECT_TRUE(is_link(to_native(link)));
    ASSERT_TRUE(entry(s, "target.mp4"));
    EXPECT_EQ(entry(s, "target.mp4")->status, "готово");
    EXPECT_FALSE(std::filesystem::exists(to_native(join_path(join_path(job, "_TRASH_Клипсор"), "link.mp4"))));
}

TEST(WorkerFigures, SavingsAndTheNotLighterTestWithFixedNumbers) {
    struct Case { std::uint64_t size, new_size; std::string detail; double saved_mb; };
    // First case: 314572800 / 1048576 = 300.0 and 126248550 / 1048576 = 120.4, a difference of
    // 179.6; the new file is 40.13 percent of the old one, and 59.87 is cut to 59. In the last
    // case both sizes round to 0.0 MiB, so the saving is zero although one byte was gained.
    for (auto const& c : std::vector<Case>{
             {314572800, 126248550, "300.0 → 120.4 МБ (−59%)", 179.6},
             // 1.1 − 1.0 in doubles; the unrounded sizes would add 0.1000004 here.
             {1153434, 1048576, "1.1 → 1.0 МБ (−9%)", 0.10000000000000009},
             {1000, 999, "0.0 → 0.0 МБ (−0%)", 0.0},
         }) {
        Saving const s = saving(c.size, c.new_size);
        EXPECT_EQ(s.detail, c.detail) << c.size;
        // EXPECT_DOUBLE_EQ allows a few units in the last place, close enough to tell the
        // difference of the rounded figures from that of the exact sizes.
        EXPECT_DOUBLE_EQ(s.saved_mb, c.saved_mb) << c.size;
    }
    EXPECT_TRUE(not_lighter(126248550, 126248550));  // the same size is not lighter
    EXPECT_TRUE(not_lighter(1000, 1001));
    EXPECT_FALSE(not_lighter(1000, 999));
}

TEST_F(Worker, AFailedReplacementIsCountedAsFailedAndItsBytesAsDone) {
    std::string const a = put(clips().high, "a.mp4");
    std::uint64_t const a_size = std::filesystem::file_size(to_native(a));
    // Put in the way while the file is encoded, after the check made before it.
    test::HeldProgram const encoder(FFMPEG, path("encoder"));
    std::thread t([&] { worker(job, "orig", 2, 1.0, "ultrafast", false); });
    bool const held = encoder.held();
    // With a file under this name the backup folder cannot be made, so the encode succeeds and the
    // replacement after it fails.
    test::write_file(join_path(job, "_ORIG"), "a file where the backup folder would go");
    encoder.open();
    t.join();
    ASSERT_TRUE(held);
    JobState const s = state();
    EXPECT_EQ(s.total, 1);
    EXPECT_EQ(s.fail, 1);
    EXPECT_EQ(s.done, 0);
    EXPECT_EQ(s.skip, 0);
    EXPECT_EQ(s.saved_mb, 0.0);
    EXPECT_EQ(s.total_bytes, a_size);
    // The bytes of a failed file still move from current to done. Progress by bytes therefore
    // reaches the total at the end of the job, whatever became of each file.
    EXPECT_EQ(s.done_bytes, a_size);
    EXPECT_EQ(s.cur_bytes, 0u);
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_EQ(s.log.front().status, "ошибка");
    EXPECT_EQ(s.log.front().detail, "не удалось заменить");
    EXPECT_EQ(test::read_file(a), test::read_file(clips().high));
    EXPECT_NE(log().find("] worker финиш: done=0 skip=0 fail=1 saved=0.0МБ"), std::string::npos) << log();
}

TEST_F(Worker, AStopDuringThePlanningPassEndsTheJobWithNothingCounted) {
    put(clips().high, "a.mp4");
    put(clips().low, "b.mp4");
    {
        std::scoped_lock lock(LOCK);
        // Set before worker is called, so this also shows that a job does not clear a stop when it
        // begins; it clears it at its end.
        STATE.cancel = true;  // already set when the first file would be measured
    }
    worker(job, "overwrite", 2, 1.0, "ultrafast", false);
    JobState const s = state();
    EXPECT_TRUE(s.finished);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.cancel);
    EXPECT_EQ(s.phase, "готово");
    // The files are counted when they are collected, before any is measured, so the total is known
    // although nothing was planned.
    EXPECT_EQ(s.total, 2);
    EXPECT_EQ(s.idx, 0);
    EXPECT_EQ(s.done + s.skip + s.fail, 0);
    EXPECT_EQ(s.total_bytes, 0u);
    EXPECT_EQ(s.done_bytes, 0u);
    EXPECT_TRUE(s.log.empty());
    EXPECT_EQ(test::read_file(join_path(job, "a.mp4")), test::read_file(clips().high));
    EXPECT_NE(log().find("] к сжатию: 0.0 ГБ"), std::string::npos);
    EXPECT_NE(log().find("] worker финиш: done=0 skip=0 fail=0 saved=0.0МБ"), std::string::npos) << log();
}
} // namespace klipsor

namespace klipsor {
TEST_F(Worker, FilesWithOtherNamesAndNamesTooLongToReplaceAreSkippedBeforeTheirEncode) {
    // A name of 248 bytes leaves room for the temporary prefix (255 in all); one of 249 does not.
    // Windows limits the whole path instead, which a test folder's depth already takes up.
    bool const long_names = !IS_WINDOWS;
    // The prefix .klnew_ has 7 bytes. 244 + 4 + 7 = 255 just fits in a file name, 245 + 4 + 7 =
    // 256 does not.
    std::string const fits = std::string(244, 'f') + ".mp4", too_long = std::string(245, 'l') + ".mp4";
    for (std::string const mode : {"trash", "orig", "overwrite"}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove_all(to_native(job));
        std::filesystem::remove_all(to_native(path("elsewhere")));
        std::filesystem::create_directories(to_native(path("elsewhere")));
        std::string const single = put(clips().high, "single.mp4");
        std::string const twice = put(clips().high, "twice.mp4");
        std::string const outside = join_path(path("elsewhere"), "outside.mp4");
        std::string const linked = put(clips().high, "linked.mp4");
        std::error_code ec;
        std::filesystem::create_hard_link(to_native(twice), to_native(join_path(job, "twice again.mp4")), ec);
        if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
        // The second name lies outside the job folder, where the job does not look. The file must
        // still be recognised as having another name, which its link count tells.
        std::filesystem::create_hard_link(to_native(linked), to_native(outside));
        std::string const fitting = long_names ? put(clips().high, fits) : "";
        std::string const long_one = long_names ? put(clips().high, too_long) : "";
        std::string const clip = test::read_file(clips().high);
        worker(job, mode, 2, 1.0, "ultrafast", false);
        JobState const s = state();
        struct Expect { std::string name, status, detail; };
        // An empty detail is not compared: for an encoded file it contains sizes that depend on
        // the encoder.
        std::vector<Expect> expected = {
            {"single.mp4", "готово", ""},
            {"twice.mp4", "пропуск", "у файла есть другие имена: место не освободится"},
            {"twice again.mp4", "пропуск", "у файла есть другие имена: место не освободится"},
            {"linked.mp4", "пропуск", "у файла есть другие имена: место не освободится"},
        };
        if (long_names) {
            expected.push_back({fits, "готово", ""});
            expected.push_back({too_long, "пропуск", "имя слишком длинное: файл нельзя заменить"});
        }
        for (auto const& e : expected) {
            SCOPED_TRACE(e.name.substr(0, 20));
            LogEntry const* got = entry(s, e.name);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->status, e.status);
            if (!e.detail.empty()) EXPECT_EQ(got->detail, e.detail);
        }
        // Done are single.mp4 and the name that just fits. Skipped are the two names of twice,
        // linked.mp4 and the name that is too long. Without the long names one drops out of each
        // group.
        EXPECT_EQ(s.done, long_names ? 2 : 1);
        EXPECT_EQ(s.skip, long_names ? 4 : 3);
        EXPECT_EQ(s.fail, 0);
        // Only the files that were encoded count towards the bytes to re-encode.
        EXPECT_EQ(s.total_bytes, (long_names ? 2 : 1) * clip.size());
        EXPECT_EQ(s.done_bytes, s.total_bytes);
        // If one name of a hard-linked file were replaced, the old content would live on under the
        // other and no space would be freed. Each of these names must therefore still hold the
        // original bytes.
        for (auto const& p : {twice, join_path(job, "twice again.mp4"), linked, outside}) EXPECT_EQ(test::read_file(p), clip);
        EXPECT_LT(std::filesystem::file_size(to_native(single)), clip.size());
        if (!long_names) continue;
        EXPECT_EQ(test::read_file(long_one), clip);
        EXPECT_LT(std::filesystem::file_size(to_native(fitting)), clip.size());
        // The long name was never encoded: its check came first, and its line names the path.
        std::string const text = log();
        EXPECT_EQ(text.find("ffmpeg/проверка не ок"), std::string::npos);
        EXPECT_NE(text.find("временное имя не помещается: " + join_path(job, ".klnew_" + too_long)), std::string::npos) << text;
    }
}
} // namespace klipsor

namespace klipsor {
TEST_F(Worker, AFileChangedBetweenThePlanAndItsEncodeIsRefusedUnread) {
    // "b" is rewritten (as another job's replacement would) while "a" is encoded, so after the
    // plan measured it and before its own encode.
    std::string const a = put(clips().high, "a.mp4");
    std::string const b = put(clips().high, "b.mp4");
    std::string const other = test::read_file(clips().mkv);
    test::HeldProgram const encoder(FFMPEG, path("encoder"));
    std::thread t([&] { worker(job, "orig", 2, 1.0, "ultrafast", false); });
    bool const held = encoder.held();
    // Both files were measured before the first encode began, so the plan's figures for b describe
    // content that this write takes away.
    test::write_file(b, other);
    encoder.open();
    t.join();
    ASSERT_TRUE(held);
    JobState const s = state();
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.fail, 1);
    ASSERT_TRUE(entry(s, "b.mp4"));
    EXPECT_EQ(entry(s, "b.mp4")->status, "ошибка");
    // The message speaks of a change after the count, not during the encode: the worker compares
    // the file with the plan before it starts to encode it.
    EXPECT_EQ(entry(s, "b.mp4")->detail, "файл изменился после подсчёта");
    EXPECT_EQ(test::read_file(b), other);
    EXPECT_FALSE(std::filesystem::exists(to_native(join_path(join_path(job, "_ORIG"), "b.mp4"))));
    // b counts with the same size in the total and in the done bytes, whatever size it has now;
    // otherwise a changed file would leave the two sums apart at the end.
    EXPECT_EQ(s.done_bytes, s.total_bytes);
}
} // namespace klipsor
