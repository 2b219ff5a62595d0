/*
 * Looks for both programs before reporting, so that one Russian message names whichever are
 * absent. check_tools picks singular or plural wording, and what_to_do adds the remedy for the
 * platform.
 */
#include "core/tool_check.hpp"

#include "core/settings.hpp"
#include "os/program_search.hpp"

namespace klipsor {
namespace {
// "FFmpeg («C:\Клипсор\ffmpeg.exe»)": the program's name and where it was looked for.
std::string named(char const* tool, std::string const& program) { return std::string(tool) + " («" + program + "»)"; }

// Expects at least one flag to be true, since otherwise the advice would name nothing. The joining
// " и " goes in only when ffmpeg was listed first: with ffprobe alone missing on Windows, files is
// "ffprobe.exe" and variables is "FFPROBE_BIN". Outside Windows files goes unused, because the
// advice there is to install the ffmpeg package.
std::string what_to_do(bool ffmpeg_missing, bool ffprobe_missing) {
    std::string files, variables;
    if (ffmpeg_missing) {
        files = IS_WINDOWS ? "ffmpeg.exe" : "ffmpeg";
        variables = "FFMPEG_BIN";
    }
    if (ffprobe_missing) {
        files += files.empty() ? "" : " и ";
        files += IS_WINDOWS ? "ffprobe.exe" : "ffprobe";
        variables += variables.empty() ? "" : " и ";
        variables += "FFPROBE_BIN";
    }
    std::string const where = IS_WINDOWS ? "Положите " + files + " рядом с klipsor.exe (они есть в архиве Клипсора)"
                                         : "Установите FFmpeg (пакет ffmpeg)";
    return where + " или укажите путь в " + variables + ", затем начните снова; перезапуск не нужен.";
}
} // namespace

ToolCheck check_tools() {
    ToolCheck c;
    c.ffmpeg = program_found(FFMPEG);
    c.ffprobe = program_found(FFPROBE);
    if (c.ffmpeg && c.ffprobe) return c;
    std::string missing;
    if (!c.ffmpeg) missing = named("FFmpeg", FFMPEG);
    if (!c.ffprobe) missing += (missing.empty() ? "" : " и ") + named("FFprobe", FFPROBE);
    bool const both = !c.ffmpeg && !c.ffprobe;
    c.problem = std::string(both ? "Не найдены программы " : "Не найдена программа ") + missing +
                ": без " + (both ? "них" : "неё") + " сжатие невозможно. " + what_to_do(!c.ffmpeg, !c.ffprobe);
    return c;
}
} // namespace klipsor
