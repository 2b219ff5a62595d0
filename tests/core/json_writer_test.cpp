/*
 * Pins the exact text the JSON writer produces, since clients and other tests compare or parse it
 * byte for byte. Strings are checked in both the UTF-8 and the ASCII mode, then whole objects,
 * then the sizes of fixed answers.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

namespace klipsor {
TEST(JsonWriter, StringsEscapeOnlyWhatTheModeAsksFor) {
    struct Case { std::string in; std::string utf8; std::string ascii; };
    // Each row gives the input, then the expected text in UTF-8 and in ASCII mode. Malformed input
    // is replaced byte by byte: the two overlong bytes give two U+FFFD, and the quote after them
    // is still escaped.
    std::vector<Case> const cases = {
        {"plain", "\"plain\"", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"line\nnext\ttab\r\x01", "\"line\\nnext\\ttab\\r\\u0001\"", "\"line\\nnext\\ttab\\r\\u0001\""},
        {"Папка", "\"Папка\"", "\"\\u041f\\u0430\\u043f\\u043a\\u0430\""},
        {"D:\\Видео", "\"D:\\\\Видео\"", "\"D:\\\\\\u0412\\u0438\\u0434\\u0435\\u043e\""},
        {"\xF0\x9F\x8E\xAC", "\"\xF0\x9F\x8E\xAC\"", "\"\\ud83c\\udfac\""},  // beyond U+FFFF: a surrogate pair
        {"\x7f", "\"\x7f\"", "\"\\u007f\""},
        // Bytes that are no UTF-8 (a Linux file name may hold them) become U+FFFD in both forms.
        {"a\xff.mp4", "\"a\xEF\xBF\xBD.mp4\"", "\"a\\ufffd.mp4\""},
        {"\xd0", "\"\xEF\xBF\xBD\"", "\"\\ufffd\""},                      // a sequence cut short
        {"\xc0\xaf\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\"", "\"\\ufffd\\ufffd\\\"\""},  // overlong
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(json_string(c.in), c.utf8);
        EXPECT_EQ(json_string(c.in, JsonText::ascii), c.ascii);
    }
}

TEST(JsonWriter, ObjectsUseTheSystemSeparatorsAndKeepMemberOrder) {
    std::string const text = JsonObject()
                                 .add("running", false)
                                 .add("idx", 3)
                                 .add("total_bytes", 5000000000ULL)
                                 .add("file_pct", 0.0)
                                 .add("saved_mb", 179.6)
                                 .add("name", "клип.mp4")
                                 .add_raw("log", "[]")
                                 .str();
    // The total does not fit in 32 bits, and 0.0 must keep its decimal point rather than shrink to
    // 0.
    EXPECT_EQ(text, "{\"running\": false, \"idx\": 3, \"total_bytes\": 5000000000, \"file_pct\": 0.0, "
                    "\"saved_mb\": 179.6, \"name\": \"клип.mp4\", \"log\": []}");
    EXPECT_EQ(JsonObject().str(), "{}");
}

// In ASCII mode a Cyrillic letter takes six characters. The first error text has 14 letters and 2
// spaces, 86 characters, and the 13 around it make 99; the second has one space fewer, hence 98.
TEST(JsonWriter, FixedAnswersHaveTheirExactLengths) {
    EXPECT_EQ(JsonObject(JsonText::ascii).add("ok", true).str().size(), 12u);
    EXPECT_EQ(JsonObject(JsonText::ascii).add("error", "Папка не найдена").str().size(), 99u);
    EXPECT_EQ(JsonObject(JsonText::ascii).add("error", "Уже выполняется").str().size(), 98u);
}
} // namespace klipsor
