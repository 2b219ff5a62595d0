#include "engine/worker.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "os/file_metadata.hpp"
#include "os/file_ops.hpp"
#include "os/tree_files.hpp"
#include "core/job_state.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "os/paths.hpp"
#include "core/work_dirs.hpp"
#include "engine/encode.hpp"
#include "engine/job_space.hpp"
#include "engine/outcome_text.hpp"
#include "engine/replace.hpp"
#include "media/discovery.hpp"
#include "media/mp4_reader.hpp"
#include "media/scan.hpp"

namespace klipsor {
namespace {
struct PlanEntry {
    std::string path;
    std::uint64_t size = 0;
    double duration = 0.0;
    double bitrate = 0.0;
    bool will = false;
    bool link = false;  // a symbolic link or reparse point: never re-encoded
    std::optional<FileIdentity> identity;  // as measured, reached without a link below the job folder
    std::uint64_t links = 1;               // names of the file
    Obstacle obstacle;                     // what keeps a selected file from being replaced
};

constexpr char const* LINK_DETAIL = "символическая ссылка: не сжимается, файл по ссылке не тронут";
constexpr char const* HARD_LINKS_DETAIL = "у файла есть другие имена: место не освободится";

double mib_1(std::uint64_t bytes) { return round_places(static_cast<double>(bytes) / 1048576.0, 1); }

// The name of the directory that holds a file; "" for a file directly in a drive root.
std::string folder_name(std::string const& path) { return base_name(dir_name(path)); }

// The file that the entries of the worker's current loop turn are about, as its path below the
// job folder. One worker thread runs one job, so each thread keeps its own.
thread_local std::string ENTRY_PATH;

// A listed path below the job folder: every listed path begins with the folder as it was given.
std::string path_in_job(std::string const& folder, std::string const& path) {
    if (!path.starts_with(folder)) return path;
    std::size_t from = folder.size();
    while (from < path.size() && (path[from] == '/' || path[from] == PATH_SEP)) ++from;
    return path.substr(from);
}

// One accounted outcome: a counter, the byte totals after an encode, one entry at the front.
enum class Counter { done, skip, fail };
void account(Counter counter, std::string const& name, std::string const& status, std::string const& detail,
             std::uint64_t const* done_bytes, double saved_mb = 0.0, std::string const& why = "") {
    std::scoped_lock lock(LOCK);
    (counter == Counter::done ? STATE.done : counter == Counter::skip ? STATE.skip : STATE.fail) += 1;
    STATE.saved_mb += saved_mb;
    if (done_bytes) {
        STATE.done_bytes = *done_bytes;
        STATE.cur_bytes = 0;
    }
    STATE.log.push_front({name, status, detail, ENTRY_PATH, why});
}

// The identity and the number of names of a listed file, taken from the job folder without a
// link in any part of its path. The folder of the previous file is kept open, since the list
// holds the files of one folder together.
class PlanLooker {
public:
    explicit PlanLooker(std::string const& folder) : folder_(folder) {}
    std::optional<EntryInfo> look(std::string const& path) {
        std::string const rel = relative_dir(folder_, path);
        if (!dir_ || rel != rel_) {
            rel_ = rel;
            dir_ = TreeDir::open(folder_path(folder_), rel, false, nullptr);
        }
        return dir_ ? dir_->entry(base_name(path)) : std::nullopt;
    }

private:
    std::string folder_;
    std::string rel_;
    std::unique_ptr<TreeDir> dir_;
};

// Whether the listed file is still the one the plan measured, reached from the job folder
// without a link: looked at before anything reads it again (the stream probe reads it by name).
bool still_planned(std::string const& folder, std::string const& path, std::optional<FileIdentity> const& planned) {
    auto const dir = TreeDir::open(folder_path(folder), relative_dir(folder, path), false, nullptr);
    auto const now = dir ? dir->entry(base_name(path)) : std::nullopt;
    return now && planned && same_in_folder(now->identity, *planned);
}

bool cancelled() {
    std::scoped_lock lock(LOCK);
    return STATE.cancel;
}

// What one job was started with; `folder` as the worker lists, names and keeps in it.
struct Job {
    std::string folder;
    std::string mode;
    int bitrate = 0;
    double threshold = 0.0;
    std::string preset;
    bool dryrun = false;
    bool bit10 = false;
};

std::vector<std::string> list_files(std::string const& folder) {
    std::vector<std::string> files;
    try {
        files = collect(folder);
    } catch (std::exception const& e) {
        logline(std::string("collect сбой: ") + e.what());
    }
    return files;
}

// The figures of the previous job are reset and the job's own space accounting begins.
void start_job(Job const& job, std::vector<std::string> const& files) {
    std::string const th = shortest_real(job.threshold);
    logline("worker старт: " + std::to_string(files.size()) + " файлов, mode=" + log_clip(job.mode) +
            " br=" + std::to_string(job.bitrate) + " th=" + th + " dry=" + py_bool(job.dryrun));
    std::string root = base_name(normalise_path(job.folder));
    if (root.empty()) root = job.folder;
    {
        std::scoped_lock lock(LOCK);
        STATE.total = static_cast<long long>(files.size());
        STATE.idx = STATE.done = STATE.skip = STATE.fail = 0;
        STATE.file_pct = 0.0;
        STATE.total_bytes = STATE.done_bytes = STATE.cur_bytes = 0;
        STATE.root = root;
        STATE.saved_mb = 0.0;
        STATE.running = true;
        STATE.finished = false;
        set_paused(false);
        STATE.dryrun = job.dryrun;
        STATE.log.clear();
        STATE.error = "";
        STATE.phase = "подсчёт объёма";
    }
    begin_job_space(job.folder, job.mode, job.dryrun);
}

// One listed file as measured, with what keeps it from being re-encoded and replaced.
PlanEntry measure(Job const& job, PlanLooker& looker, std::string const& path) {
    // A link is never re-encoded, so it is not measured either: measuring would read a file
    // that may lie outside the job folder.
    bool const link = is_link(to_native(path));
    FileInfo info;
    try {
        if (!link) info = file_info(path);
    } catch (std::exception const& e) {
        logline("file_info сбой '" + base_name(path) + "': " + e.what());
        info = FileInfo();
    }
    PlanEntry p{path, info.size, info.duration, info.bitrate, !link && selected(info.bitrate, job.threshold), link,
                std::nullopt, 1, {}};
    if (p.will) {
        // A file with another name frees nothing when re-encoded (and in mode overwrite two
        // names of one file would be re-encoded twice); one that cannot be replaced is never
        // encoded. Neither counts towards the bytes to re-encode.
        auto const entry = looker.look(path);
        if (entry) {
            p.identity = entry->identity;
            p.links = entry->links;
        }
        if (p.links == 1) p.obstacle = replacement_obstacle(job.folder, job.mode, path);
        if (!entry && p.obstacle.detail.empty())
            p.obstacle = {CHANGED_SINCE_PLAN_TEXT, "не удалось прочитать сведения о файле: " + path};
    }
    return p;
}

// Every listed file measured, and the bytes the job is to re-encode published.
std::vector<PlanEntry> build_plan(Job const& job, std::vector<std::string> const& files) {
    std::vector<PlanEntry> plan;
    std::uint64_t planned = 0;
    auto looker = std::make_unique<PlanLooker>(job.folder);  // its open folder is let go after the plan
    for (auto const& path : files) {
        if (cancelled()) break;
        PlanEntry p = measure(job, *looker, path);
        if (p.will && p.links == 1 && p.obstacle.detail.empty() && !job.dryrun) planned += p.size;
        plan.push_back(std::move(p));
    }
    looker.reset();
    {
        std::scoped_lock lock(LOCK);
        STATE.total_bytes = planned;
    }
    logline("к сжатию: " + fixed(static_cast<double>(planned) / 1073741824.0, 1) + " ГБ");
    return plan;
}

// The file becomes the job's current one; false when the job is stopped.
bool begin_file(Job const& job, std::size_t index, PlanEntry const& p) {
    ENTRY_PATH = path_in_job(job.folder, p.path);
    std::scoped_lock lock(LOCK);
    if (STATE.cancel) return false;
    STATE.idx = static_cast<long long>(index + 1);
    STATE.folder = folder_name(p.path);
    STATE.name = base_name(p.path);
    STATE.phase = "проверка";
    STATE.file_pct = 0.0;
    return true;
}

// Between files a pause holds the job here; no lock is held while it sleeps.
void wait_while_paused() {
    while (true) {
        {
            std::scoped_lock lock(LOCK);
            if (STATE.cancel || !STATE.paused) break;
            STATE.phase = "пауза";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// Whether the job goes on to the next file or ends here.
enum class FileOutcome { next, stop };

// Accounts a file that the plan already keeps from being re-encoded; false when it does not.
bool skipped_by_plan(Job const& job, PlanEntry const& p, std::string const& name) {
    if (p.link) {
        // Replacing a link would put a real file where the link was and leave its target.
        account(Counter::skip, name, "пропуск", LINK_DETAIL, nullptr);
        return true;
    }
    if (!p.will) {
        account(Counter::skip, name, "пропуск", below_threshold_detail(p.bitrate, job.threshold), nullptr);
        return true;
    }
    if (p.links > 1) {
        account(Counter::skip, name, "пропуск", HARD_LINKS_DETAIL, nullptr);
        return true;
    }
    if (!p.obstacle.detail.empty()) {
        logline("пропуск '" + name + "': " + p.obstacle.why);
        account(Counter::skip, name, "пропуск", p.obstacle.detail, nullptr);
        return true;
    }
    return false;
}

// The encoded file put in the original's place, and the outcome accounted.
FileOutcome replace_and_account(Job const& job, PlanEntry const& p, std::string const& name, EncodeResult const& r,
                                std::uint64_t& done_bytes) {
    KeptIn kept = KeptIn::nowhere;
    std::string replace_error;
    Replaced const replaced =
        replace_original(job.folder, job.mode, p.path, r.original_identity, r.output, r.work_dir, &kept, &replace_error);
    if (replaced == Replaced::refused) return FileOutcome::stop;  // the process is ending; the original is untouched
    done_bytes += p.size;
    if (replaced != Replaced::done) {
        char const* detail = replaced == Replaced::changed    ? CHANGED_DETAIL
                             : replaced == Replaced::no_space ? NO_SPACE_TEXT
                                                              : "не удалось заменить";
        account(Counter::fail, name, "ошибка", detail, &done_bytes, 0.0, why_line(replace_error.empty() ? detail : replace_error));
        return FileOutcome::next;
    }
    count_replaced(kept, p.size, r.new_size);
    Saving const s = saving(p.size, r.new_size);
    account(Counter::done, name, "готово", s.detail, &done_bytes, s.saved_mb);
    return FileOutcome::next;
}

// The re-encode of one file, kept only when it came out lighter.
FileOutcome encode_and_replace(Job const& job, PlanEntry const& p, std::string const& name, StreamPlan const& streams,
                               std::uint64_t& done_bytes) {
    if (streams.dropped > 0)
        logline("'" + name + "': не перенесено дорожек данных и обложек: " + std::to_string(streams.dropped));
    EncodeResult const r =
        encode_file({p.path, p.size, p.duration, job.preset, job.bitrate, job.bit10, streams, job.folder, p.identity});
    if (!r.ok) {
        remove_live_dir(r.work_dir);
        if (cancelled()) return FileOutcome::stop;  // given up: not counted, cur_bytes keeps its size
        if (!r.changed_since_plan) logline("ffmpeg/проверка не ок '" + name + "': " + r.error);
        done_bytes += p.size;
        char const* detail = r.changed_since_plan ? CHANGED_SINCE_PLAN_TEXT
                             : r.no_space         ? NO_SPACE_TEXT
                                                  : "сжатие не удалось";
        account(Counter::fail, name, "ошибка", detail, &done_bytes, 0.0,
                r.changed_since_plan ? std::string() : encode_failure_why(r, p.duration));
        return FileOutcome::next;
    }
    if (not_lighter(p.size, r.new_size)) {
        remove_live_dir(r.work_dir);
        done_bytes += p.size;
        account(Counter::skip, name, "пропуск", "не легче оригинала", &done_bytes);
        return FileOutcome::next;
    }
    return replace_and_account(job, p, name, r, done_bytes);
}

// One planned file from its checks to its accounted outcome.
FileOutcome process_file(Job const& job, PlanEntry const& p, std::uint64_t& done_bytes) {
    std::string const name = base_name(p.path);
    if (skipped_by_plan(job, p, name)) return FileOutcome::next;
    if (!still_planned(job.folder, p.path, p.identity)) {
        logline("файл изменился после подсчёта '" + name + "': " + p.path);
        if (!job.dryrun) done_bytes += p.size;
        account(Counter::fail, name, "ошибка", CHANGED_SINCE_PLAN_TEXT, job.dryrun ? nullptr : &done_bytes);
        return FileOutcome::next;
    }
    // Content the re-encode cannot carry leaves the file as it is, with the reason.
    StreamPlan const streams = plan_streams(p.path);
    if (!streams.skip_detail.empty()) {
        if (!streams.query_error.empty()) logline("пропуск '" + name + "': " + streams.query_error);
        if (!job.dryrun) done_bytes += p.size;
        account(Counter::skip, name, "пропуск", streams.skip_detail, job.dryrun ? nullptr : &done_bytes);
        return FileOutcome::next;
    }
    if (job.dryrun) {
        account(Counter::done, name, "будет сжат",
                fixed(p.bitrate, 1) + " Мбит → ~" + std::to_string(job.bitrate) + " Мбит", nullptr);
        return FileOutcome::next;
    }
    return encode_and_replace(job, p, name, streams, done_bytes);
}

void finish_job(Job const& job) {
    end_job_space(job.folder);
    std::string finish;
    {
        // The closing figures are taken in the same section: a new start may reset them at once.
        std::scoped_lock lock(LOCK);
        STATE.running = false;
        STATE.finished = true;
        STATE.phase = "готово";
        STATE.cancel = false;
        finish = "worker финиш: done=" + std::to_string(STATE.done) + " skip=" + std::to_string(STATE.skip) +
                 " fail=" + std::to_string(STATE.fail) + " saved=" + fixed(STATE.saved_mb, 1) + "МБ";
    }
    logline(finish);
}
} // namespace

bool not_lighter(std::uint64_t size, std::uint64_t new_size) { return new_size >= size; }

Saving saving(std::uint64_t size, std::uint64_t new_size) {
    double const size_mb = mib_1(size), nsize_mb = mib_1(new_size);
    long long const percent =
        size ? static_cast<long long>(100.0 - static_cast<double>(new_size) * 100.0 / static_cast<double>(size)) : 0;
    return {fixed(size_mb, 1) + " → " + fixed(nsize_mb, 1) + " МБ (−" + std::to_string(percent) + "%)", size_mb - nsize_mb};
}

void worker(std::string const& chosen, std::string const& mode, int bitrate, double threshold, std::string const& preset,
            bool dryrun, bool bit10) {
    // "D:" lists, names and keeps in the root of D:
    Job const job{folder_path(chosen), mode, bitrate, threshold, preset, dryrun, bit10};
    std::vector<std::string> const files = list_files(job.folder);
    start_job(job, files);
    std::vector<PlanEntry> const plan = build_plan(job, files);
    std::uint64_t done_bytes = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (!begin_file(job, i, plan[i])) break;
        wait_while_paused();
        if (cancelled()) break;
        if (process_file(job, plan[i], done_bytes) == FileOutcome::stop) break;
    }
    finish_job(job);
}
} // namespace klipsor
