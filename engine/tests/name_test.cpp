/*
 * Tests the engine's file-naming functions with tables of inputs and expected results. It covers
 * reading a name from a Content-Disposition value or a URL, turning any text into a usable file
 * name, numbering names, and choosing and moving to a name not yet taken on disk. Each table row
 * streams its input into the failure message, so a failing row names itself. The disk tests create
 * files in a temporary directory between calls, so a name counts as taken only if it exists when
 * it is checked.
 */
#include "engine/name.hpp"

#include "platform/os/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wendaro {
namespace {

using std::nullopt;
using test::read_file;
using test::TempDir;
using test::write_file;
using Name = std::optional<std::string>;

TEST(FilenameFromContentDisposition, ReadsEveryForm) {
    // A UTF-8 filename* beats filename in either order. A filename* in another charset, with bad
    // UTF-8 or with no charset gives no name, and a plain filename is then used if present. An
    // empty UTF-8 filename* still counts as a name. Among plain filenames the last one wins.
    const std::pair<const char*, Name> cases[] = {
        {"attachment; filename=report.pdf", "report.pdf"},
        {"attachment; filename=\"report.pdf\"", "report.pdf"},
        {"  attachment ;  FileName = \"report.pdf\"  ", "report.pdf"},
        {"attachment; filename=a.pdf; filename*=UTF-8''%C3%A4.pdf", "\xC3\xA4.pdf"},
        {"attachment; filename*=utf-8'en'%C3%A4.pdf; filename=a.pdf", "\xC3\xA4.pdf"},
        {"attachment; filename*=iso-8859-1''%E4.pdf", nullopt},
        {"attachment; filename*=UTF-8''%FF.pdf", nullopt},
        {"attachment; filename*=UTF-8''%FF.pdf; filename=b.pdf", "b.pdf"},
        {"attachment; filename*=%C3%A4.pdf", nullopt},
        {"attachment; filename*=UTF-8''", ""},
        {"attachment; filename*=UTF-8''; filename=a.txt", ""},
        {"attachment; filename=\"\"", nullopt},
        {"attachment; filename=a.txt; filename=\"\"", nullopt},
        {"attachment; filename=a.txt; filename=b.txt", "b.txt"},
        {"attachment; filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
        {"attachment; filename=\"a;b.txt\"", "a"},
        {"attachment; =x; filename", nullopt},
        {"inline", nullopt},
        {"", nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(filename_from_content_disposition(value), expected) << value;
}

TEST(NameFromUrl, TakesTheLastNonEmptySegment) {
    // Escapes are decoded, the query and fragment are dropped, and trailing empty segments are
    // skipped. An escaped slash stays in the decoded name; the /etc/passwd row of the sanitize
    // table shows it turned into underscores.
    const std::pair<const char*, Name> cases[] = {
        {"http://h/files/My%20Report.pdf", "My Report.pdf"},
        {"http://h/files/My Report.pdf?x=1#y", "My Report.pdf"},
        {"http://h/", nullopt},
        {"http://h", nullopt},
        {"http://h/a/b/", "b"},
        {"http://h/a//", "a"},
        {"http://h/%C3%A4%FF", "\xC3\xA4\xEF\xBF\xBD"},
        {"http://h/d/%2Fetc%2Fpasswd", "/etc/passwd"},
        {"mailto:a@b", nullopt},
    };
    for (const auto& [link, expected] : cases) {
        // Every row must parse, so a failure here points at name_from_url and not at parsing.
        auto url = parse_url(link);
        ASSERT_TRUE(url) << link;
        EXPECT_EQ(name_from_url(*url), expected) << link;
    }
}

TEST(SanitizeFileName, MakesAnyTextSafe) {
    // Empty names and names made only of dots or blanks become "download". Leading dots and
    // trailing dots or blanks are trimmed. Device names such as CON or Lpt3, in any case and even
    // before an extension, get a leading underscore, while COM0, LPT10 and longer words do not.
    // Forbidden punctuation, control characters and direction controls become "_", and invisible
    // characters are dropped.
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"...", "download"},
        {"", "download"},
        {"   ", "download"},
        {"  notes.txt . ", "notes.txt"},
        {".hidden", "hidden"},
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"aux.tar.gz", "_aux.tar.gz"},
        {"Lpt3", "_Lpt3"},
        {"NUL .txt", "_NUL .txt"},
        {"COM0", "COM0"},
        {"LPT10", "LPT10"},
        {"console", "console"},
        {"a<b>.txt", "a_b_.txt"},
        {"a\"*/:?\\|b", "a_______b"},
        {std::string("a\x01\x1f\x7f", 4) + "\xC2\x85" + "b", "a____b"},
        {"in\xE2\x80\x8Bvis\xE2\x81\xA0ible\xEF\xBB\xBF.txt", "invisible.txt"},
        // Direction controls would make a name read otherwise than it ends: each becomes "_".
        {"Invoice_2026\u202Efdp.exe", "Invoice_2026_fdp.exe"},
        {"a\u202Ab\u202Bc\u202Cd\u202De.txt", "a_b_c_d_e.txt"},
        {"a\u2066b\u2067c\u2068d\u2069e.txt", "a_b_c_d_e.txt"},
        {"a\u200Eb\u200Fc\u061Cd.txt", "a_b_c_d.txt"},
        {"\xE2\x80\x83 spaced \xE3\x80\x80", "spaced"},
        {"/etc/passwd", "_etc_passwd"},
        {"..", "download"},
        {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
        // The engine's own endings, in any letter case, lose their dot.
        {"x.bin.wendaro", "x.bin_wendaro"},
        {"x.bin.wendaro-journal", "x.bin_wendaro-journal"},
        {"x.bin.wendaro-journal.tmp", "x.bin_wendaro-journal.tmp"},
        {"X.BIN.Wendaro", "X.BIN_Wendaro"},
        {"x.wendaro.txt", "x.wendaro.txt"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(sanitize_file_name(name), expected) << name;
}

TEST(SanitizeFileName, CutsLongNamesAt200Bytes) {
    // 300 bytes: the 4-byte ".iso" is kept and the stem is cut to 196, so the whole is 200.
    const std::string iso = std::string(296, 'a') + ".iso";
    EXPECT_EQ(sanitize_file_name(iso), std::string(196, 'a') + ".iso");

    // A 21-byte extension (dot and 20 letters) is not kept, so the name is cut as if it had none
    // and the first 200 bytes remain.
    const std::string long_extension = std::string(279, 'a') + "." + std::string(20, 'e');
    EXPECT_EQ(sanitize_file_name(long_extension), std::string(200, 'a'));

    // A 17-byte extension still counts as one: 183 + 17 = 200.
    const std::string sixteen = std::string(283, 'a') + "." + std::string(16, 'e');
    EXPECT_EQ(sanitize_file_name(sixteen), std::string(183, 'a') + "." + std::string(16, 'e'));

    // 70 three-byte characters are 210 bytes; the cut never splits a character.
    std::string wide;
    for (int i = 0; i < 70; ++i) wide += "\xE2\x82\xAC";
    // A cut at 200 would end inside the 67th character (66 × 3 = 198), so it falls back to 198.
    EXPECT_EQ(sanitize_file_name(wide).size(), 198u);
    // ".pdf" leaves 196 bytes for the stem, and 65 whole characters take 195.
    EXPECT_EQ(sanitize_file_name(wide + ".pdf"), wide.substr(0, 195) + ".pdf");

    // Dots and blanks left at the cut go.
    const std::string blanks = std::string(190, 'a') + std::string(20, ' ') + "b.bin";
    // The stem is cut to 196 bytes (190 letters and 6 blanks), and the blanks are then trimmed.
    EXPECT_EQ(sanitize_file_name(blanks), std::string(190, 'a') + ".bin");

    const std::string exactly = std::string(200, 'x');
    EXPECT_EQ(sanitize_file_name(exactly), exactly);
}

// The number goes before the last dot. A name whose only dot leads it, or that is only dots, gets
// the number at the end.
TEST(NumberedName, KeepsTheExtension) {
    EXPECT_EQ(numbered_name("report.pdf", 1), "report (1).pdf");
    EXPECT_EQ(numbered_name("archive.tar.gz", 1), "archive.tar (1).gz");
    EXPECT_EQ(numbered_name("README", 2), "README (2)");
    EXPECT_EQ(numbered_name(".profile", 3), ".profile (3)");
    EXPECT_EQ(numbered_name("..", 1), ".. (1)");
}

TEST(FreeFileName, NumbersPastTakenNames) {
    TempDir dir;
    EXPECT_EQ(free_file_name(dir.path(), "x.zip"), "x.zip");
    write_file(dir / "x.zip", "");
    EXPECT_EQ(free_file_name(dir.path(), "x.zip"), "x (1).zip");
    write_file(dir / "x (1).zip", "");
    EXPECT_EQ(free_file_name(dir.path(), "x.zip"), "x (2).zip");
    // A partial file does not take the name here; only the journal's choice counts it.
    write_file(dir / "y.zip.wendaro", "");
    EXPECT_EQ(free_file_name(dir.path(), "y.zip"), "y.zip");
}

TEST(FirstFreeName, FallsBackToTheProcessNumber) {
    int asked = 0;
    const auto all_taken = [&](const std::string&) {
        ++asked;
        return true;
    };
    const std::string name = first_free_name("a.bin", all_taken);
    // After 10000 refused checks the process id is used as the number, without asking again.
    EXPECT_EQ(asked, 10000);
    EXPECT_EQ(name, "a (" + std::to_string(current_process_id()) + ").bin");
}

TEST(MoveToFreeName, NeverReplacesAFileThatAppearedMeanwhile) {
    TempDir dir;
    write_file(dir / "x.zip.wendaro", "downloaded");
    const std::string chosen = free_file_name(dir.path(), "x.zip");
    ASSERT_EQ(chosen, "x.zip");
    write_file(dir / "x.zip", "someone else's");

    // The name chosen earlier is taken by now, so the move picks the next free name instead of
    // overwriting. The path it actually used is returned.
    auto moved = move_to_free_name(dir / "x.zip.wendaro", dir.path(), chosen);
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(*moved, dir / "x (1).zip");
    EXPECT_EQ(read_file(dir / "x (1).zip"), "downloaded");
    EXPECT_EQ(read_file(dir / "x.zip"), "someone else's");
    EXPECT_FALSE(std::filesystem::exists(dir / "x.zip.wendaro"));

    auto missing = move_to_free_name(dir / "gone.wendaro", dir.path(), "gone");
    ASSERT_FALSE(missing);
    // A failure carries the operating system's message and code as text.
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace wendaro
