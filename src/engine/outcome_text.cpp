#include "engine/outcome_text.hpp"

#include <cmath>

#include "core/numbers.hpp"
#include "os/paths.hpp"

namespace klipsor {
std::string below_threshold_detail(double bitrate, double threshold) {
    if (!(bitrate > 0)) return UNMEASURED_DETAIL;
    std::string shown;
    for (int places = 1; places <= 3; ++places) {
        shown = fixed(bitrate, places);
        if (parse_real(shown).value_or(0.0) < threshold) return shown + " Мбит < порога";
    }
    // Rounding to three places would reach the threshold: cut instead of rounding.
    double const cut = std::floor(bitrate * 1000.0) / 1000.0;
    shown = fixed(cut, 3);
    return shown + " Мбит < порога";
}

std::string why_line(std::string const& text) { return first_line(text, WHY_CHARS); }

std::string encode_failure_why(EncodeResult const& r, double duration) {
    // A size is taken only from an output that the encoder finished with status 0.
    if (r.new_size > 0 && !r.no_space) {
        if (!(r.new_duration > 0)) return "проверка: длительность нового файла не прочитана";
        // The file's length is right, so it was its video stream that did not match.
        if (duration_matches(duration, r.new_duration)) return "проверка: длительность видеодорожки не совпала с оригиналом";
        return why_line("проверка: длительность нового файла " + fixed(r.new_duration, 1) + " с, у оригинала " +
                        fixed(duration, 1) + " с");
    }
    std::string const line = why_line(r.error);
    return line.empty() ? "кодировщик завершился с ошибкой" : line;
}
} // namespace klipsor
