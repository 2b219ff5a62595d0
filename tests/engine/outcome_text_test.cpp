/*
 * Checks the short texts that tell why a file was skipped or why its encode failed. Fixed bitrates
 * and hand-filled EncodeResult values go straight into the text functions, so no video clip is
 * needed. The expected strings are exact: a reworded message must be changed here too.
 */
#include "engine/outcome_text.hpp"

#include <gtest/gtest.h>

namespace klipsor {
TEST(OutcomeText, ASkippedFileNeverShowsABitrateAtOrAboveItsThreshold) {
    struct Case { double bitrate; double threshold; char const* want; };
    // A bitrate of 0.0 means the duration was not read, and that text is expected even at
    // threshold 0, where 0 is not below 0.
    Case const cases[] = {
        {17.97, 18, "17.97 Мбит < порога"},     // one decimal would read 18.0
        {17.9996, 18, "17.999 Мбит < порога"},  // three decimals would still round up: cut
        {12.34, 18, "12.3 Мбит < порога"},
        {0.96, 1, "0.96 Мбит < порога"},
        {17.999, 18, "17.999 Мбит < порога"},
        {0.0, 18, "битрейт не определён: длительность не прочитана"},
        {0.0, 0, "битрейт не определён: длительность не прочитана"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bitrate);
        EXPECT_EQ(below_threshold_detail(c.bitrate, c.threshold), c.want);
    }
}

TEST(OutcomeText, AFailureIsToldInOneLineFromTheVerificationOrTheEncoder) {
    EncodeResult encoder_failed;
    encoder_failed.error = "\n  [mov @ 0x1] moov atom not found\nin.mp4: Invalid data found when processing input\n";
    EXPECT_EQ(encode_failure_why(encoder_failed, 2.0), "[mov @ 0x1] moov atom not found");

    EncodeResult silent;
    EXPECT_EQ(encode_failure_why(silent, 2.0), "кодировщик завершился с ошибкой");

    // With new_size set, the verification's finding is the reason, and the warning in error must
    // not replace it.
    EncodeResult short_output;  // ended cleanly, but its duration does not match
    short_output.new_size = 1000;
    short_output.new_duration = 1.0;
    short_output.error = "a warning";
    EXPECT_EQ(encode_failure_why(short_output, 2.0), "проверка: длительность нового файла 1.0 с, у оригинала 2.0 с");
    short_output.new_duration = 0.0;
    EXPECT_EQ(encode_failure_why(short_output, 2.0), "проверка: длительность нового файла не прочитана");
    short_output.new_duration = 2.0;  // the file is whole, its video stream is not
    EXPECT_EQ(encode_failure_why(short_output, 2.0), "проверка: длительность видеодорожки не совпала с оригиналом");

    // In UTF-8 this makes 600 bytes, so the line has to be cut.
    std::string long_line;
    for (int i = 0; i < 300; ++i) long_line += "ж";
    EXPECT_EQ(why_line(long_line), long_line.substr(0, 400));  // 200 two-byte characters
    EXPECT_EQ(why_line(" \r\n\t\n"), "");
}
} // namespace klipsor
