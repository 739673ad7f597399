/*
 * Covers the resume journal and how a download picks its file names. The journal tests pin the
 * compact JSON form and the write through a temporary file with mode 0600. They also pin a strict
 * reader that accepts any key order and unknown keys but refuses missing, repeated or ill-typed
 * ones. The choose_file_names tests build a folder with a 100-byte partial file and a matching
 * journal, change one thing, and check whether the download resumes, keeps its name or moves to a
 * numbered one, and which old files are deleted. Files locked by another download, owned by
 * another account, writable by others, hard-linked or symlinked are passed over for a new name.
 */
#include "engine/journal.hpp"
#include "engine/name.hpp"

#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace wendaro {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Inserts each pair as a half-open start-to-end range; the set sorts and merges them, so the pairs
// 0..10 and 10..15 compare equal to a single 0..15.
RangeSet ranges(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> list) {
    RangeSet set;
    for (auto [start, end] : list) set.insert(start, end);
    return set;
}

// The journal every resume case expects: its first URL is the link the fixture probes, its size of
// 100 matches the 100-byte partial file, and 20 bytes are done in two ranges.
Journal sample() {
    Journal j;
    j.urls = {"http://h/a.iso", "http://m/a.iso"};
    j.size = 100;
    j.etag = "\"abc\"";
    j.last_modified = "Tue, 01 Jan 2030 00:00:00 GMT";
    j.file_name = "a.iso";
    j.done = ranges({{0, 10}, {20, 30}});
    return j;
}

// version comes first and is written as 1 although sample never sets it; the other keys follow in
// a fixed order, and done is an array of start-end pairs.
constexpr const char* sample_text =
    R"({"version":1,"urls":["http://h/a.iso","http://m/a.iso"],"size":100,"etag":"\"abc\"",)"
    R"("last_modified":"Tue, 01 Jan 2030 00:00:00 GMT","file_name":"a.iso","done":[[0,10],[20,30]]})";

TEST(Journal, WritesTheCompactForm) {
    EXPECT_EQ(journal_to_json(sample()), sample_text);
    Journal empty;
    // A default journal writes null for each absent optional and empty arrays; the file name's
    // non-ASCII bytes go out unchanged, while the newline is escaped.
    empty.file_name = "x \xC3\xA4\n";
    EXPECT_EQ(journal_to_json(empty),
              R"({"version":1,"urls":[],"size":null,"etag":null,"last_modified":null,"file_name":"x )"
              "\xC3\xA4"
              R"(\n","done":[]})");
}

TEST(Journal, WritesThroughATemporaryFileAndReadsBack) {
    TempDir dir;
    const fs::path path = dir / "a.iso.wendaro-journal";
    // A stale file at the journal path must be replaced whole, not appended to.
    write_file(path, "old");
    ASSERT_TRUE(write_journal(path, sample()));
    EXPECT_EQ(read_file(path), sample_text);
    // The write goes through a sibling with a .tmp suffix, which must not be left behind.
    EXPECT_FALSE(fs::exists(dir / "a.iso.wendaro-journal.tmp"));
    EXPECT_EQ(read_journal(path), sample());
    // A missing journal reads as nullopt rather than as an error.
    EXPECT_EQ(read_journal(dir / "missing"), std::nullopt);

    // Writing into a folder that does not exist fails, and the error carries the errno value
    // ENOENT.
    auto refused = write_journal(dir / "no" / "j", sample());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENOENT);
}

TEST(Journal, ReadsAnyKeyOrderAndSkipsUnknownKeys) {
    // Whitespace around the object is allowed, an unknown key is skipped however deeply its value
    // nests, and version 7 is read as given rather than refused.
    auto j = journal_from_json(
        R"( {"done":[[20,30],[0,10],[10,15],[40,40]],"extra":{"a":[1,{"b":null}]},"file_name":"a.iso",)"
        R"("urls":["u"],"version":7,"etag":null} )");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->version, 7u);
    EXPECT_EQ(j->urls, std::vector<std::string>{"u"});
    EXPECT_EQ(j->size, std::nullopt);
    EXPECT_EQ(j->etag, std::nullopt);
    EXPECT_EQ(j->last_modified, std::nullopt);
    EXPECT_EQ(j->file_name, "a.iso");
    // done comes back sorted and merged: 0..10 and 10..15 join into 0..15, and the empty range
    // 40..40 is dropped.
    EXPECT_EQ(j->done, ranges({{0, 15}, {20, 30}}));
}

TEST(Journal, RefusesDamagedText) {
    const char* body = R"("urls":["u"],"file_name":"f","version":1)";
    // Every text must be refused whole. version, urls, file_name and done are required, and no key
    // may repeat. size must be a plain non-negative integer, and etag a string or null. Each range
    // must be exactly two integers, start not after end and not past size. version must fit in 32
    // bits, as 4294967296 is two to the 32nd, and nothing may follow the object.
    const std::string cases[] = {
        std::string("{") + body + "}",                                 // no "done"
        R"({"urls":["u"],"file_name":"f","done":[]})",                 // no "version"
        R"({"version":1,"file_name":"f","done":[]})",                  // no "urls"
        R"({"version":1,"urls":["u"],"done":[]})",                     // no "file_name"
        std::string("{") + body + R"(,"done":[],"done":[]})",          // repeated key
        std::string("{") + body + R"(,"done":[],"size":1,"size":1})",  // repeated optional key
        std::string("{") + body + R"(,"done":[],"size":"100"})",
        std::string("{") + body + R"(,"done":[],"size":-1})",
        std::string("{") + body + R"(,"done":[],"size":1.5})",
        std::string("{") + body + R"(,"done":[],"size":1e3})",
        std::string("{") + body + R"(,"done":[],"etag":5})",
        std::string("{") + body + R"(,"done":[[1]]})",
        std::string("{") + body + R"(,"done":[[1,2,3]]})",
        std::string("{") + body + R"(,"done":[[1,"2"]]})",
        std::string("{") + body + R"(,"done":{"0":1}})",
        std::string("{") + body + R"(,"done":[[5,2]]})",                       // start after end
        std::string("{") + body + R"(,"size":100,"done":[[0,10],[90,101]]})",  // past the size
        R"({"version":1,"urls":"u","file_name":"f","done":[]})",
        R"({"version":1,"urls":["u"],"file_name":null,"done":[]})",
        R"({"version":4294967296,"urls":["u"],"file_name":"f","done":[]})",
        std::string("{") + body + R"(,"done":[]} x)",
        R"([1,2])",
        "",
        "not json",
    };
    for (const auto& text : cases) EXPECT_EQ(journal_from_json(text), std::nullopt) << text;
    // A range may end exactly at the size: 0..100 with size 100 passes, while 90..101 above did
    // not, which fits range ends being exclusive.
    EXPECT_TRUE(journal_from_json(std::string("{") + body + R"(,"size":100,"done":[[0,100]]})"));
}

// A folder with a partial file and a journal that match the probe below in every way.
struct ResumeFixture {
    TempDir dir;
    NamingInput input;

    // Everything a resume checks agrees here: the probed link is the journal's first URL, and
    // size, entity tag and date match. resumable is set, and the partial file is exactly 100
    // bytes.
    ResumeFixture() {
        input.dir = dir.path();
        input.main_link = "http://h/a.iso";
        input.suggested_name = "a.iso";
        input.size = 100;
        input.etag = "\"abc\"";
        input.last_modified = "Tue, 01 Jan 2030 00:00:00 GMT";
        input.resumable = true;
        write_file(dir / "a.iso.wendaro", std::string(100, 'x'));
        // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used inside a
        // constructor.
        EXPECT_TRUE(write_journal(dir / "a.iso.wendaro-journal", sample()));
    }
};

TEST(ChooseFileNames, ResumesOnlyWhenEverythingMatches) {
    {
        ResumeFixture f;
        // With nothing changed, the download resumes under a.iso at the existing partial and
        // journal paths, and gets the journal back equal to sample().
        const FileNames names = choose_file_names(f.input).value();
        EXPECT_EQ(names.name, "a.iso");
        EXPECT_EQ(names.partial, f.dir / "a.iso.wendaro");
        EXPECT_EQ(names.journal, f.dir / "a.iso.wendaro-journal");
        EXPECT_EQ(names.resume, sample());
    }
    // This download's own journal that no longer matches is deleted with its partial file, and
    // the fresh start keeps the name; a journal of another link or one that cannot be read
    // stays, and the name moves on.
    struct Case {
        const char* what;
        void (*change)(ResumeFixture&);
        const char* name;
        bool resumes;
        bool old_files_stay;
    };
    // Each row gives the chosen name, whether it resumes, and whether the old journal is still
    // there. A different first link (even a trailing slash) or an unparsable journal, including
    // one with a range past its size, is not this download's: it stays, and the name moves to a
    // (1).iso. A mismatch in size, range support, entity tag, date or partial length deletes both
    // files, and a.iso is reused. A probe lacking only a tag or date still resumes.
    const Case cases[] = {
        {"other first link", [](ResumeFixture& f) { f.input.main_link = "http://h/a.iso/"; }, "a (1).iso", false, true},
        {"journal without size",
         [](ResumeFixture& f) {
             Journal j = sample();
             j.size.reset();
             ASSERT_TRUE(write_journal(f.dir / "a.iso.wendaro-journal", j));
         },
         "a.iso", false, false},
        {"probe without size", [](ResumeFixture& f) { f.input.size.reset(); }, "a.iso", false, false},
        {"other size", [](ResumeFixture& f) { f.input.size = 101; }, "a.iso", false, false},
        {"no ranges", [](ResumeFixture& f) { f.input.resumable = false; }, "a.iso", false, false},
        {"other entity tag", [](ResumeFixture& f) { f.input.etag = "\"abd\""; }, "a.iso", false, false},
        {"other date", [](ResumeFixture& f) { f.input.last_modified = "Wed, 02 Jan 2030 00:00:00 GMT"; }, "a.iso",
         false, false},
        {"partial one byte short", [](ResumeFixture& f) { write_file(f.dir / "a.iso.wendaro", std::string(99, 'x')); },
         "a.iso", false, false},
        {"partial missing", [](ResumeFixture& f) { fs::remove(f.dir / "a.iso.wendaro"); }, "a.iso", false, false},
        {"journal range past its size",
         [](ResumeFixture& f) {
             write_file(f.dir / "a.iso.wendaro-journal",
                        R"({"version":1,"urls":["http://h/a.iso"],"size":100,"etag":null,"last_modified":null,)"
                        R"("file_name":"a.iso","done":[[0,150]]})");
         },
         "a (1).iso", false, true},
        {"journal unreadable", [](ResumeFixture& f) { write_file(f.dir / "a.iso.wendaro-journal", "{"); }, "a (1).iso",
         false, true},
        {"probe without entity tag", [](ResumeFixture& f) { f.input.etag.reset(); }, "a.iso", true, true},
        {"probe without date", [](ResumeFixture& f) { f.input.last_modified.reset(); }, "a.iso", true, true},
    };
    for (const Case& c : cases) {
        ResumeFixture f;
        // A fresh fixture per row, so one change never leaks into the next row.
        c.change(f);
        const FileNames names = choose_file_names(f.input).value();
        EXPECT_EQ(names.name, c.name) << c.what;
        EXPECT_EQ(names.resume.has_value(), c.resumes) << c.what;
        // The paths follow from the chosen name through partial_path and journal_path, so a row
        // that moves to a (1).iso must also get that name's partial and journal paths.
        EXPECT_EQ(names.partial, partial_path(f.dir.path(), c.name)) << c.what;
        EXPECT_EQ(names.journal, journal_path(names.partial)) << c.what;
        EXPECT_EQ(fs::exists(f.dir / "a.iso.wendaro-journal"), c.old_files_stay) << c.what;
        // The old partial file went; the one there now is the fresh start's own, new and empty.
        if (!c.old_files_stay) {
            EXPECT_EQ(fs::file_size(f.dir / "a.iso.wendaro"), 0u) << c.what;
        }
    }
}

TEST(ChooseFileNames, ADownloadWithANameOfItsOwnLooksForItsFilesOnlyUnderIt) {
    // a.iso's files belong to another download of the same link; this one was saved as
    // a (1).iso because a.iso was taken when it started.
    struct Case {
        const char* what;
        bool own_files;   // a (1).iso has a partial file and a journal of this link
        bool own_match;   // ... that still match the server's file
        const char* own;  // the name the download has
        const char* name;
        bool resumes;
        bool own_files_stay;
    };
    // own_name is the name the download was saved under. With its own matching files it resumes
    // there. With none or stale ones, it starts fresh under that name rather than going back to
    // a.iso. A given name is cleaned first, so leading spaces and a trailing dot drop away. An own
    // name of a.iso takes up the fixture's files.
    const Case cases[] = {
        {"its own files match", true, true, "a (1).iso", "a (1).iso", true, true},
        {"no files of its own yet", false, false, "a (1).iso", "a (1).iso", false, false},
        {"its own files no longer match", true, false, "a (1).iso", "a (1).iso", false, false},
        {"an asked name as it was given", true, true, "  a (1).iso.", "a (1).iso", true, true},
        {"the name it would choose anyway", false, false, "a.iso", "a.iso", true, false},
    };
    for (const Case& c : cases) {
        ResumeFixture f;
        if (c.own_files) {
            write_file(f.dir / "a (1).iso.wendaro", std::string(100, 'y'));
            Journal own = sample();
            own.file_name = "a (1).iso";
            // A journal size of 99 against the probe's 100 is what makes the own files stale.
            if (!c.own_match) own.size = 99;
            ASSERT_TRUE(write_journal(f.dir / "a (1).iso.wendaro-journal", own));
        }
        f.input.own_name = c.own;
        const FileNames names = choose_file_names(f.input).value();
        EXPECT_EQ(names.name, c.name) << c.what;
        EXPECT_EQ(names.resume.has_value(), c.resumes) << c.what;
        EXPECT_EQ(names.partial, partial_path(f.dir.path(), c.name)) << c.what;
        EXPECT_EQ(fs::exists(f.dir / "a (1).iso.wendaro-journal"), c.own_files_stay) << c.what;
        // Where they went, the fresh start has claimed a new, empty partial file under the name.
        if (names.name == "a (1).iso" && !c.resumes) {
            EXPECT_EQ(fs::file_size(f.dir / "a (1).iso.wendaro"), 0u) << c.what;
        } else {
            // Otherwise the own partial exists only if the own files stayed; in the last row there
            // are none under a (1).iso at all.
            EXPECT_EQ(fs::exists(f.dir / "a (1).iso.wendaro"), c.own_files_stay) << c.what;
        }
        // The a.iso files belong to another download in the first four rows and are resumed in the
        // last, so they survive every row.
        EXPECT_TRUE(fs::exists(f.dir / "a.iso.wendaro-journal")) << c.what << ": another download's journal";
        EXPECT_TRUE(fs::exists(f.dir / "a.iso.wendaro")) << c.what;
        // Run after the choice, this finds a journal only under the own name and only while one
        // stands there; a freshly claimed empty partial has no journal beside it, so those rows
        // give nullopt.
        EXPECT_EQ(resumable_journal_path(f.dir.path(), "http://h/a.iso", c.own),
                  c.own_files_stay || c.resumes ? std::optional(names.journal) : std::nullopt)
            << c.what;
    }
}

TEST(ChooseFileNames, CountsPartialFilesAsTaken) {
    TempDir dir;
    NamingInput in;
    in.dir = dir.path();
    in.main_link = "http://h/a.iso";
    // Sets both names on the shared input and returns the chosen one; a wanted name takes
    // precedence over the suggested one.
    const auto name_for = [&](std::optional<std::string> wanted, std::optional<std::string> suggested) {
        in.wanted_name = std::move(wanted);
        in.suggested_name = std::move(suggested);
        FileNames names = choose_file_names(in).value();
        // Only the name counts here: the partial file the choice claimed goes again.
        fs::remove(names.partial);
        return names.name;
    };
    EXPECT_EQ(name_for(std::nullopt, "a.iso"), "a.iso");
    write_file(dir / "a.iso.wendaro", "");
    // The partial file alone makes a.iso taken, so the counter starts at (1).
    EXPECT_EQ(name_for(std::nullopt, "a.iso"), "a (1).iso");
    write_file(dir / "a.iso", "");
    write_file(dir / "a (1).iso", "");
    // Finished files a.iso and a (1).iso push the counter to (2).
    EXPECT_EQ(name_for(std::nullopt, "a.iso"), "a (2).iso");
    write_file(dir / "a (2).iso.wendaro", "");
    // A partial file a (2).iso.wendaro with no finished file beside it pushes it on to (3).
    EXPECT_EQ(name_for(std::nullopt, "a.iso"), "a (3).iso");
    write_file(dir / "archive.tar.gz", "");
    // The counter goes before the last extension only, giving archive.tar (1).gz.
    EXPECT_EQ(name_for(std::nullopt, "archive.tar.gz"), "archive.tar (1).gz");
    // A wanted name wins over the suggestion and comes out as a single plain file name, here
    // _mine_.bin.
    EXPECT_EQ(name_for("../mine?.bin", "a.iso"), "_mine_.bin");
    // With no suggestion, or an empty one, the fallback name is download.
    EXPECT_EQ(name_for(std::nullopt, std::nullopt), "download");
    EXPECT_EQ(name_for(std::nullopt, ""), "download");

    EXPECT_TRUE(name_is_taken(dir.path(), dir / "a.iso"));
    // a (2).iso exists only as a partial file and still counts as taken.
    EXPECT_TRUE(name_is_taken(dir.path(), dir / "a (2).iso"));
    EXPECT_FALSE(name_is_taken(dir.path(), dir / "b.iso"));
    EXPECT_FALSE(name_is_taken(dir.path(), dir / "bad\xFF"));
}

TEST(Journal, IsPrivateWhateverTheUmask) {
    TempDir dir;
    // The masks cover the usual one, none at all, and one that would strip the owner's write bit;
    // the mode must come out exactly 0600 each time.
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
        const mode_t before = ::umask(mask);
        const fs::path p = dir / ("j" + std::to_string(mask) + ".wendaro-journal");
        // The result is saved and the umask restored before asserting, so a failed ASSERT cannot
        // leave the process with a changed umask for later tests.
        const bool written = write_journal(p, sample()).has_value();
        ::umask(before);
        ASSERT_TRUE(written);
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
        // Even under 0277, the file reads back whole.
        EXPECT_EQ(read_journal(p), sample());
    }
}

TEST(ChooseFileNames, APartialFileAnotherDownloadHoldsIsNeverTakenUp) {
    ResumeFixture f;
    // Another download runs from these files: it holds the partial file's lock.
    const int other = ::open((f.dir / "a.iso.wendaro").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // LOCK_NB makes the test fail at once rather than block if the lock cannot be had.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    {
        // names lives to the end of this block, and while it does, its own new partial file counts
        // as held.
        FileNames names = choose_file_names(f.input).value();
        EXPECT_EQ(names.name, "a (1).iso");
        EXPECT_FALSE(names.resume);
        EXPECT_TRUE(fs::exists(names.partial));
        // ... and while this one holds its new partial file, a third download moves on again.
        EXPECT_EQ(choose_file_names(f.input).value().name, "a (2).iso");
    }
    // Neither the journal nor the 100 bytes of the locked partial file were touched.
    EXPECT_EQ(read_journal(f.dir / "a.iso.wendaro-journal"), sample()) << "the other download's journal stays";
    EXPECT_EQ(read_file(f.dir / "a.iso.wendaro"), std::string(100, 'x'));
    ::close(other);
    // Let go, the files are this download's to take up.
    FileNames names = choose_file_names(f.input).value();
    // Closing the only descriptor releases its flock, so the same input now resumes under a.iso.
    EXPECT_EQ(names.name, "a.iso");
    EXPECT_EQ(names.resume, sample());
}

TEST(ChooseFileNames, APartialFileOrJournalAnotherAccountCouldHaveWrittenIsNeverTakenUp) {
    test::OtherUser other;
    // A second account is needed for the chown rows; without one the whole test is skipped, not
    // just those rows.
    if (other.why_not()) GTEST_SKIP() << *other.why_not();
    struct Case {
        const char* what;
        void (*plant)(const ResumeFixture&, const test::OtherUser&);
    };
    // Each row plants one sign that the files may not be this account's alone: another owner,
    // write permission for all, a second hard link, or a symlink standing as the partial file.
    const Case cases[] = {
        {"partial file of another account",
         [](const ResumeFixture& f, const test::OtherUser& u) {
             ASSERT_EQ(::chown((f.dir / "a.iso.wendaro").c_str(), u.uid(), u.gid()), 0);
         }},
        {"journal of another account",
         [](const ResumeFixture& f, const test::OtherUser& u) {
             ASSERT_EQ(::chown((f.dir / "a.iso.wendaro-journal").c_str(), u.uid(), u.gid()), 0);
         }},
        {"partial file anyone may write",
         [](const ResumeFixture& f, const test::OtherUser&) {
             ASSERT_EQ(::chmod((f.dir / "a.iso.wendaro").c_str(), 0666), 0);
         }},
        {"journal anyone may write",
         [](const ResumeFixture& f, const test::OtherUser&) {
             ASSERT_EQ(::chmod((f.dir / "a.iso.wendaro-journal").c_str(), 0666), 0);
         }},
        {"partial file with a second name",
         [](const ResumeFixture& f, const test::OtherUser&) {
             fs::create_hard_link(f.dir / "a.iso.wendaro", f.dir / "elsewhere");
         }},
        {"partial file as a link",
         [](const ResumeFixture& f, const test::OtherUser&) {
             fs::rename(f.dir / "a.iso.wendaro", f.dir / "target");
             fs::create_symlink(f.dir / "target", f.dir / "a.iso.wendaro");
         }},
    };
    for (const Case& c : cases) {
        ResumeFixture f;
        c.plant(f, other);
        // The journal's bytes are taken before the choice, so the check below can show it was
        // neither rewritten nor deleted.
        const std::string journal_before = read_file(f.dir / "a.iso.wendaro-journal");
        FileNames names = choose_file_names(f.input).value();
        EXPECT_EQ(names.name, "a (1).iso") << c.what;
        EXPECT_FALSE(names.resume) << c.what;
        EXPECT_EQ(read_file(f.dir / "a.iso.wendaro-journal"), journal_before) << c.what << ": left as it was";
        // symlink_status looks at the entry itself, so in the symlink row it is the link that must
        // still be there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(f.dir / "a.iso.wendaro"))) << c.what;
        struct stat st {};
        // fstat on the returned descriptor checks the file actually opened, which must belong to
        // this process's effective user and be empty.
        ASSERT_EQ(::fstat(names.file.fd(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.what;
        EXPECT_EQ(st.st_size, 0) << c.what << ": a new, empty partial file";
    }
}

TEST(FindResumableJournal, NeedsTheSameLinkAndSomeDoneBytes) {
    TempDir dir;
    // A folder that does not exist gives false.
    EXPECT_FALSE(find_resumable_journal(dir / "missing", "http://h/a.iso"));
    Journal j = sample();
    j.done = RangeSet{};
    ASSERT_TRUE(write_journal(dir / "a.iso.wendaro-journal", j));
    // A journal for the link with no done bytes does not count.
    EXPECT_FALSE(find_resumable_journal(dir.path(), "http://h/a.iso"));

    write_file(dir / "b.iso.wendaro-journal", "{damaged");
    // A damaged journal is passed over without failing the search, and the suffix is matched with
    // its case, so the upper-case file is not taken.
    ASSERT_TRUE(write_journal(dir / "c.iso.WENDARO-JOURNAL", sample()));
    EXPECT_FALSE(find_resumable_journal(dir.path(), "http://h/a.iso"));

    ASSERT_TRUE(write_journal(dir / "d.iso.wendaro-journal", sample()));
    // The journal's own file name need not match the link; the right suffix, some done bytes and a
    // matching first URL are enough.
    EXPECT_TRUE(find_resumable_journal(dir.path(), "http://h/a.iso"));
    // The link must match the first URL exactly: a trailing slash fails, and matching the
    // journal's second URL does not count.
    EXPECT_FALSE(find_resumable_journal(dir.path(), "http://h/a.iso/"));
    EXPECT_FALSE(find_resumable_journal(dir.path(), "http://m/a.iso"));
}

TEST(RemoveQuietly, IgnoresMissingFiles) {
    TempDir dir;
    write_file(dir / "j", "x");
    remove_quietly(dir / "j");
    // Removing the now missing file a second time must neither throw nor fail the test.
    remove_quietly(dir / "j");
    EXPECT_FALSE(fs::exists(dir / "j"));
}

}  // namespace
}  // namespace wendaro
