/*
 * Tests the file helpers against a real temporary folder: sizing and sparse allocation of partial
 * files, error codes and texts, free-space reads, a retrying replace, a rename that never
 * overwrites, a write that replaces a file through a temporary name, and folder making. Each test
 * builds its own TempDir, so no two tests share files. The replace and rename tests inject
 * scripted rename and sleep calls to reach refusal paths that a plain folder cannot produce on
 * demand.
 */
#include "platform/os/files.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace wendaro {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// One gibibyte, 2^30 bytes, held as unsigned 64-bit so that 10 * gib cannot overflow.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// Bytes the file system has actually allocated for p, as opposed to its length. st_blocks counts
// 512-byte units, so a sparse 10 GiB file with nothing written reports close to zero. A failed
// stat is reported by the EXPECT and then yields 0.
std::uint64_t allocated_bytes(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(OpenPartialFile, GivesTenGibibytesWithoutWritingThem) {
    TempDir dir;
    auto file = open_partial_file(dir / "big.bin.wendaro", 10 * gib, true);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file_length(*file).value(), 10 * gib);
    EXPECT_EQ(fs::file_size(dir / "big.bin.wendaro"), 10 * gib);
    // Less than 1 MiB allocated for a 10 GiB length shows that the length was set without writing
    // the bytes.
    EXPECT_LT(allocated_bytes(dir / "big.bin.wendaro"), std::uint64_t{1} << 20);

    // Writing the last three bytes ends exactly at the length, so the file must still be 10 GiB
    // after the write and the data sync.
    ASSERT_TRUE(write_at(*file, 10 * gib - 3, "end"));
    ASSERT_TRUE(sync_data(*file));
    EXPECT_EQ(file_length(*file).value(), 10 * gib);
}

TEST(OpenPartialFile, KeepsOrEmptiesWhatIsThere) {
    TempDir dir;
    const fs::path p = dir / "f";
    {
        // The third argument empties an existing file. With no length and false, a missing file is
        // made with length zero.
        auto fresh = open_partial_file(p, std::nullopt, false);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fs::file_size(p), 0u);
    }
    write_file(p, "hello");
    ASSERT_TRUE(open_partial_file(p, std::nullopt, false));
    EXPECT_EQ(read_file(p), "hello");
    // Traced through the calls: a length equal to the current 5 bytes leaves "hello"; 8 extends it
    // with three zero bytes; 4 with emptying gives four zero bytes rather than "hell"; no length
    // with emptying leaves zero length.
    ASSERT_TRUE(open_partial_file(p, 5, false));
    EXPECT_EQ(read_file(p), "hello");
    ASSERT_TRUE(open_partial_file(p, 8, false));
    EXPECT_EQ(read_file(p), std::string("hello\0\0\0", 8));
    ASSERT_TRUE(open_partial_file(p, 4, true));
    EXPECT_EQ(read_file(p), std::string(4, '\0'));
    ASSERT_TRUE(open_partial_file(p, std::nullopt, true));
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST(OpenPartialFile, ReportsTheSystemError) {
    TempDir dir;
    // The parent folder is missing, so opening fails with ENOENT, and the text comes in the shared
    // "description (os error N)" form.
    auto missing_folder = open_partial_file(dir / "no" / "f", 10, true);
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().code, ENOENT);
    EXPECT_EQ(missing_folder.error().text, "No such file or directory (os error 2)");
    // No file can be given a length of UINT64_MAX, and the size error EFBIG comes back as the
    // code.
    auto huge = open_partial_file(dir / "f", UINT64_MAX, true);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().code, EFBIG);
}

TEST(FreeSpace, ReadsASmallVolume) {
    TempDir dir;
    const fs::path mnt = dir / "mnt";
    fs::create_directory(mnt);
    // Mounting needs root, so the test skips elsewhere. A 4 MiB tmpfs gives free-space numbers
    // that are known exactly.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << os_error_text(errno);
    const auto before = free_space(mnt);
    write_file(mnt / "one-mebibyte", std::string(1 << 20, 'x'));
    // This passes a file path, not the mount point: free_space reports the volume that holds the
    // path, 4 MiB before and 3 MiB after writing 1 MiB.
    const auto after = free_space(mnt / "one-mebibyte");
    ::umount2(mnt.c_str(), MNT_DETACH);
    // The mount is detached before these ASSERTs, because a failing ASSERT returns at once and
    // would leave it mounted.
    ASSERT_TRUE(before);
    ASSERT_TRUE(after);
    EXPECT_EQ(*before, std::uint64_t{4} << 20);
    EXPECT_EQ(*after, std::uint64_t{3} << 20);
}

TEST(FreeSpace, GivesNothingForAMissingPath) {
    TempDir dir;
    // A path that does not exist yields nullopt rather than zero, while the existing temporary
    // folder yields a value.
    EXPECT_EQ(free_space(dir / "missing" / "folder"), std::nullopt);
    EXPECT_TRUE(free_space(dir.path()));
}

// Refuses the first `refusals` renames with `code`, then renames for real; records sleeps.
struct ScriptedRename {
    // refusals is how many leading renames fail with code. code defaults to EACCES, which the
    // first retry test shows is retried.
    explicit ScriptedRename(int refusals, int code = EACCES) : refusals(refusals), code(code) {}
    int refusals;
    int code;
    int renames = 0;
    std::vector<long> sleeps_ms;

    // The returned seam captures this, so the ScriptedRename must outlive every call made through
    // it.
    ReplaceSeam seam() {
        // The real rename is kept so that calls past the refusals act on the disk.
        auto real = system_replace_seam().rename;
        return ReplaceSeam{
            [this, real](const fs::path& from, const fs::path& to) {
                // renames counts every call, refused or real. With refusals 3, calls 1 to 3 return
                // code and call 4 renames, which leaves renames at 4.
                return ++renames <= refusals ? code : real(from, to);
            },
            [this](std::chrono::milliseconds d) { sleeps_ms.push_back(static_cast<long>(d.count())); },
        };
    }
};

TEST(ReplaceFileRetrying, SucceedsOnARetryAfterAccessIsRefused) {
    TempDir dir;
    write_file(dir / "new", "new");
    write_file(dir / "old", "old");
    // Three EACCES refusals, then a real rename: there are three sleeps that double from 2 ms, and
    // the new file ends up at the old name.
    ScriptedRename script{3};
    auto done = replace_file_retrying(dir / "new", dir / "old", script.seam());
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(script.renames, 4);
    EXPECT_EQ(script.sleeps_ms, (std::vector<long>{2, 4, 8}));
    EXPECT_EQ(read_file(dir / "old"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(ReplaceFileRetrying, GivesUpAfterTwoSecondsOfSleep) {
    TempDir dir;
    write_file(dir / "new", "new");
    // No rename ever gets through here. The expected sleeps double from 2 to 64 ms and then stay
    // at 100 ms: 25 sleeps totalling 2026 ms. The 26th refusal is then returned with no further
    // sleep.
    ScriptedRename script{1000};
    auto done = replace_file_retrying(dir / "new", dir / "old", script.seam());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, EACCES);
    EXPECT_EQ(script.renames, 26);
    std::vector<long> expected{2, 4, 8, 16, 32, 64};
    expected.resize(25, 100);
    EXPECT_EQ(script.sleeps_ms, expected);
}

TEST(ReplaceFileRetrying, ReturnsOtherFailuresAtOnce) {
    TempDir dir;
    // With no refusals, the real rename of a missing file fails with ENOENT, which is returned
    // without any sleep.
    ScriptedRename missing{0};
    auto gone = replace_file_retrying(dir / "missing", dir / "to", missing.seam());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ENOENT);
    EXPECT_TRUE(missing.sleeps_ms.empty());

    write_file(dir / "new", "new");
    // One EBUSY is retried after a single 2 ms sleep. The real rename onto a folder then fails
    // with EISDIR, which is returned at once.
    ScriptedRename busy_then_folder{1, EBUSY};
    fs::create_directory(dir / "full");
    auto onto_folder = replace_file_retrying(dir / "new", dir / "full", busy_then_folder.seam());
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().code, EISDIR);
    EXPECT_EQ(busy_then_folder.sleeps_ms, (std::vector<long>{2}));
}

TEST(RenameNoReplace, NeverReplacesAnExistingFile) {
    TempDir dir;
    write_file(dir / "a", "mine");
    write_file(dir / "b", "theirs");
    // Both names exist, so the rename is refused with EEXIST and both files keep their contents.
    auto refused = rename_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
    EXPECT_EQ(read_file(dir / "b"), "theirs");
    EXPECT_EQ(read_file(dir / "a"), "mine");

    ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c"));
    EXPECT_EQ(read_file(dir / "c"), "mine");
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(RenameNoReplace, TakesTheHardLinkWayWhereTheFlagIsRefused) {
    TempDir dir;
    int calls = 0;
    // Stands in for a system whose no-replace rename answers EINVAL, which sends rename_no_replace
    // down its hard-link path.
    const auto unsupported = [&](const fs::path&, const fs::path&) {
        ++calls;
        return EINVAL;
    };
    write_file(dir / "a", "mine");
    write_file(dir / "b", "theirs");
    // On the hard-link path, an existing target still gives EEXIST and neither file changes.
    auto refused = rename_no_replace(dir / "a", dir / "b", unsupported);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
    EXPECT_EQ(read_file(dir / "b"), "theirs");
    EXPECT_EQ(read_file(dir / "a"), "mine");

    ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c", unsupported));
    EXPECT_EQ(read_file(dir / "c"), "mine");
    EXPECT_FALSE(fs::exists(dir / "a"));
    // A link count of 1 shows that the source name was removed after linking, leaving the file a
    // single name.
    EXPECT_EQ(fs::hard_link_count(dir / "c"), 1u);
    // The injected rename is tried once per rename_no_replace call before the fallback.
    EXPECT_EQ(calls, 2);

    // EXDEV is not treated like EINVAL: it is returned as is, and the source stays in place.
    const auto cross_device = [](const fs::path&, const fs::path&) { return EXDEV; };
    auto other = rename_no_replace(dir / "c", dir / "d", cross_device);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, EXDEV);
    EXPECT_TRUE(fs::exists(dir / "c"));
}

TEST(WriteFileReplacing, LeavesOnlyTheNewFile) {
    TempDir dir;
    write_file(dir / "state.json", "old");
    // The leftover temporary file is longer than the new text. Reading back exactly "new" shows
    // that none of the leftover's tail survives.
    write_file(dir / "state.json.tmp", "left over from a crash, longer than the new text");
    // The final file gets the mode passed here, 0600.
    ASSERT_TRUE(write_file_replacing(dir / "state.json", dir / "state.json.tmp", "new", 0600));
    EXPECT_EQ(read_file(dir / "state.json"), "new");
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
    EXPECT_EQ(fs::status(dir / "state.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // read_whole_file returns the contents, or for a missing file the error code, ENOENT here.
    EXPECT_EQ(read_whole_file(dir / "state.json").value(), "new");
    EXPECT_EQ(read_whole_file(dir / "none").error().code, ENOENT);
}

TEST(WriteFileReplacing, NeverWritesThroughALinkAtTheTemporaryName) {
    TempDir dir;
    TempDir elsewhere;
    write_file(elsewhere / "victim", "keep me");
    fs::permissions(elsewhere / "victim", fs::perms::owner_read | fs::perms::owner_write);
    // The temporary name is a link that points into another folder.
    fs::create_symlink(elsewhere / "victim", dir / "state.json.tmp");
    ASSERT_TRUE(write_file_replacing(dir / "state.json", dir / "state.json.tmp", "new", 0644));
    EXPECT_EQ(read_file(dir / "state.json"), "new");
    EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
    // The link at the temporary name is gone afterwards. entry_exists is used because it checks
    // the link itself, not its target.
    EXPECT_FALSE(entry_exists(dir / "state.json.tmp"));
    // The link's target keeps its contents and its 0600 mode, so neither the write nor the mode
    // change went through the link.
    EXPECT_EQ(read_file(elsewhere / "victim"), "keep me");
    EXPECT_EQ(fs::status(elsewhere / "victim").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(EntryExists, CountsADanglingLink) {
    TempDir dir;
    // entry_exists checks the name itself, so a link to a missing target counts, unlike
    // fs::exists, which follows the link.
    EXPECT_FALSE(entry_exists(dir / "x"));
    fs::create_symlink(dir / "nowhere", dir / "x");
    EXPECT_TRUE(entry_exists(dir / "x"));
}

TEST(MakeFolder, MakesOneFolderAndLeavesWhatIsThere) {
    TempDir dir;
    // The umask is fixed at 0022 for the call so the result is known: 0775 masked gives 0755. It
    // is restored before any ASSERT can return.
    const mode_t mask = ::umask(0022);
    auto made = make_folder(dir / "a", 0775);
    ::umask(mask);
    ASSERT_TRUE(made);
    EXPECT_EQ(fs::symlink_status(dir / "a").type(), fs::file_type::directory);
    EXPECT_EQ(fs::status(dir / "a").permissions(), static_cast<fs::perms>(0755));
    // A file, or a link to nowhere, at the name stays as it is.
    write_file(dir / "file", "kept");
    // A name already taken, even by a plain file, counts as success and is left untouched.
    EXPECT_TRUE(make_folder(dir / "file", 0700));
    EXPECT_EQ(read_file(dir / "file"), "kept");
    fs::create_symlink(dir / "nowhere", dir / "link");
    EXPECT_TRUE(make_folder(dir / "link", 0700));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    // The dangling link is not followed: no folder appears at its target.
    EXPECT_FALSE(entry_exists(dir / "nowhere"));
    // Its parent is not made.
    made = make_folder(dir / "b" / "c", 0700);
    // Only the last component is made, so a missing parent fails with ENOENT and the parent is not
    // created.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, ENOENT);
    EXPECT_FALSE(entry_exists(dir / "b"));
}

}  // namespace
}  // namespace wendaro
