#include "engine/worker.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "os/file_identity.hpp"
#include "os/file_ops.hpp"
#include "os/tree_files.hpp"
#include "core/job_state.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "os/paths.hpp"
#include "core/work_dirs.hpp"
#include "engine/encode.hpp"
#include "engine/job_space.hpp"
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

// One accounted outcome: a counter, the byte totals after an encode, one entry at the front.
enum class Counter { done, skip, fail };
void account(Counter counter, std::string const& name, std::string const& status, std::string const& detail,
             std::uint64_t const* done_bytes, double saved_mb = 0.0) {
    std::scoped_lock lock(LOCK);
    (counter == Counter::done ? STATE.done : counter == Counter::skip ? STATE.skip : STATE.fail) += 1;
    STATE.saved_mb += saved_mb;
    if (done_bytes) {
        STATE.done_bytes = *done_bytes;
        STATE.cur_bytes = 0;
    }
    STATE.log.push_front({name, status, detail});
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
    std::string const folder = folder_path(chosen);  // "D:" lists, names and keeps in the root of D:
    std::vector<std::string> files;
    try {
        files = collect(folder);
    } catch (std::exception const& e) {
        logline(std::string("collect сбой: ") + e.what());
    }
    std::string const th = shortest_real(threshold);
    logline("worker старт: " + std::to_string(files.size()) + " файлов, mode=" + log_clip(mode) + " br=" + std::to_string(bitrate) +
            " th=" + th + " dry=" + py_bool(dryrun));
    std::string root = base_name(normalise_path(folder));
    if (root.empty()) root = folder;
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
        STATE.dryrun = dryrun;
        STATE.log.clear();
        STATE.error = "";
        STATE.phase = "подсчёт объёма";
    }
    begin_job_space(folder, mode, dryrun);

    std::vector<PlanEntry> plan;
    std::uint64_t planned = 0;
    auto looker = std::make_unique<PlanLooker>(folder);  // its open folder is let go after the plan
    for (auto const& path : files) {
        if (cancelled()) break;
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
        PlanEntry p{path, info.size, info.duration, info.bitrate, !link && selected(info.bitrate, threshold), link,
                    std::nullopt, 1, {}};
        if (p.will) {
            // A file with another name frees nothing when re-encoded (and in mode overwrite two
            // names of one file would be re-encoded twice); one that cannot be replaced is never
            // encoded. Neither counts towards the bytes to re-encode.
            auto const entry = looker->look(path);
            if (entry) {
                p.identity = entry->identity;
                p.links = entry->links;
            }
            if (p.links == 1) p.obstacle = replacement_obstacle(folder, mode, path);
            if (!entry && p.obstacle.detail.empty())
                p.obstacle = {CHANGED_SINCE_PLAN_TEXT, "не удалось прочитать сведения о файле: " + path};
        }
        if (p.will && p.links == 1 && p.obstacle.detail.empty() && !dryrun) planned += p.size;
        plan.push_back(std::move(p));
    }
    looker.reset();
    {
        std::scoped_lock lock(LOCK);
        STATE.total_bytes = planned;
    }
    logline("к сжатию: " + fixed(static_cast<double>(planned) / 1073741824.0, 1) + " ГБ");

    std::uint64_t done_bytes = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        PlanEntry const& p = plan[i];
        std::string const name = base_name(p.path);
        {
            std::scoped_lock lock(LOCK);
            if (STATE.cancel) break;
            STATE.idx = static_cast<long long>(i + 1);
            STATE.folder = folder_name(p.path);
            STATE.name = name;
            STATE.phase = "проверка";
            STATE.file_pct = 0.0;
        }
        // Between files a pause holds the job here; no lock is held while it sleeps.
        while (true) {
            {
                std::scoped_lock lock(LOCK);
                if (STATE.cancel || !STATE.paused) break;
                STATE.phase = "пауза";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (cancelled()) break;
        if (p.link) {
            // Replacing a link would put a real file where the link was and leave its target.
            account(Counter::skip, name, "пропуск", LINK_DETAIL, nullptr);
            continue;
        }
        if (!p.will) {
            account(Counter::skip, name, "пропуск", fixed(p.bitrate, 1) + " Мбит < порога", nullptr);
            continue;
        }
        if (p.links > 1) {
            account(Counter::skip, name, "пропуск", HARD_LINKS_DETAIL, nullptr);
            continue;
        }
        if (!p.obstacle.detail.empty()) {
            logline("пропуск '" + name + "': " + p.obstacle.why);
            account(Counter::skip, name, "пропуск", p.obstacle.detail, nullptr);
            continue;
        }
        if (!still_planned(folder, p.path, p.identity)) {
            logline("файл изменился после подсчёта '" + name + "': " + p.path);
            if (!dryrun) done_bytes += p.size;
            account(Counter::fail, name, "ошибка", CHANGED_SINCE_PLAN_TEXT, dryrun ? nullptr : &done_bytes);
            continue;
        }
        // Content the re-encode cannot carry leaves the file as it is, with the reason.
        StreamPlan const streams = plan_streams(p.path);
        if (!streams.skip_detail.empty()) {
            if (!dryrun) done_bytes += p.size;
            account(Counter::skip, name, "пропуск", streams.skip_detail, dryrun ? nullptr : &done_bytes);
            continue;
        }
        if (dryrun) {
            account(Counter::done, name, "будет сжат", fixed(p.bitrate, 1) + " Мбит → ~" + std::to_string(bitrate) + " Мбит",
                    nullptr);
            continue;
        }
        if (streams.dropped > 0)
            logline("'" + name + "': не перенесено дорожек данных и обложек: " + std::to_string(streams.dropped));
        EncodeResult const r =
            encode_file({p.path, p.size, p.duration, preset, bitrate, bit10, streams, folder, p.identity});
        if (!r.ok) {
            remove_live_dir(r.work_dir);
            if (cancelled()) break;  // given up: not counted, cur_bytes keeps its size
            if (!r.changed_since_plan) logline("ffmpeg/проверка не ок '" + name + "': " + r.error);
            done_bytes += p.size;
            char const* detail = r.changed_since_plan ? CHANGED_SINCE_PLAN_TEXT
                                 : r.no_space         ? NO_SPACE_TEXT
                                                      : "сжатие не удалось";
            account(Counter::fail, name, "ошибка", detail, &done_bytes);
            continue;
        }
        if (not_lighter(p.size, r.new_size)) {
            remove_live_dir(r.work_dir);
            done_bytes += p.size;
            account(Counter::skip, name, "пропуск", "не легче оригинала", &done_bytes);
            continue;
        }
        KeptIn kept = KeptIn::nowhere;
        Replaced const replaced = replace_original(folder, mode, p.path, r.original_identity, r.output, r.work_dir, &kept);
        if (replaced == Replaced::refused) break;  // the process is ending; the original is untouched
        done_bytes += p.size;
        if (replaced != Replaced::done) {
            char const* detail = replaced == Replaced::changed    ? CHANGED_DETAIL
                                 : replaced == Replaced::no_space ? NO_SPACE_TEXT
                                                                  : "не удалось заменить";
            account(Counter::fail, name, "ошибка", detail,
                    &done_bytes);
            continue;
        }
        count_replaced(kept, p.size, r.new_size);
        Saving const s = saving(p.size, r.new_size);
        account(Counter::done, name, "готово", s.detail, &done_bytes, s.saved_mb);
    }

    end_job_space(folder);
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
} // namespace klipsor
