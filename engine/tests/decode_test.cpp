/*
 * Tests BodyDecoder and the content-coding helpers against streams made by python3's zlib.
 * decode_in_pieces drives a decoder with random-sized input and output spans and reports both the
 * decoded bytes and whether the stream finished. The first two tests feed it valid, damaged and
 * cut streams; the last checks header parsing and the stored-file test.
 */
#include "engine/decode.hpp"

#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <random>

namespace wendaro {
namespace {

using test::read_file;

// `bytes` coded by a real encoder: python3's zlib (gzip, zlib and raw deflate streams).
std::string coded_by_python(const std::string& bytes, int wbits, const test::TempDir& dir) {
    // The input goes through a file because its bytes may hold any value, including zero bytes
    // that a command-line argument cannot carry.
    test::write_file(dir / "in", bytes);
    // wbits follows zlib: 31 (15 + 16) writes a gzip stream, 15 a zlib stream and -15 raw deflate;
    // compress plus flush emits one complete stream at level 6.
    const std::string script = "import sys, zlib\nc = zlib.compressobj(6, zlib.DEFLATED, " + std::to_string(wbits) +
                               ")\ndata = open(sys.argv[1], 'rb').read()\n"
                               "open(sys.argv[2], 'wb').write(c.compress(data) + c.flush())\n";
    auto r = test::run_command({"/usr/bin/python3", "-c", script, (dir / "in").string(), (dir / "out").string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return read_file(dir / "out");
}

// Feeds `coded` in pieces of 1 to 1000 bytes into outputs of 1 to 5000 bytes.
Result<std::string> decode_in_pieces(ContentCoding coding, const std::string& coded, bool& finished) {
    auto decoder = BodyDecoder::make(coding);
    // A fixed seed gives the same piece sizes on every run.
    std::mt19937 rng(7);
    std::string out;
    std::size_t at = 0;
    std::vector<char> room(5000);
    for (int idle = 0; idle < 3;) {
        // Once all input is consumed n is 0, so the last steps pass empty input and only drain
        // pending output.
        const std::size_t n = std::min<std::size_t>(coded.size() - at, 1 + rng() % 1000);
        auto step = decoder->decode(std::span<const char>(coded.data() + at, n),
                                    std::span<char>(room.data(), 1 + rng() % room.size()));
        if (!step) return step.error();
        at += step->consumed;
        out.append(room.data(), step->produced);
        // Three steps in a row that neither consume nor produce end the loop; any progress resets
        // the count.
        idle = step->consumed == 0 && step->produced == 0 ? idle + 1 : 0;
    }
    EXPECT_EQ(at, coded.size());
    // Read after the loop, so a stream cut short decodes without error yet reports unfinished.
    finished = decoder->finish_at_end();
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

TEST(BodyDecoder, DecodesStreamsOfRealEncodersInAnyPieces) {
    test::TempDir dir;
    // The 200000-byte run of one letter shrinks far more than the rest, so small input pieces
    // often decode to more than the output span holds.
    const std::string plain = test::Content::seeded(300000, 3).all() + std::string(200000, 'a');
    const std::string gzip = coded_by_python(plain, 31, dir);
    struct Case {
        const char* what;
        ContentCoding coding;
        std::string coded;
        std::string plain;
    };
    // The two-member case needs decoding to go on past the first gzip trailer into a second
    // member, and the empty case needs a stream with no data to still finish.
    const Case cases[] = {
        {"gzip", ContentCoding::gzip, gzip, plain},
        {"two gzip members", ContentCoding::gzip, gzip + coded_by_python("tail", 31, dir), plain + "tail"},
        {"zlib", ContentCoding::deflate, coded_by_python(plain, 15, dir), plain},
        {"raw deflate", ContentCoding::deflate, coded_by_python(plain, -15, dir), plain},
        {"empty gzip", ContentCoding::gzip, coded_by_python("", 31, dir), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool finished = false;
        auto out = decode_in_pieces(c.coding, c.coded, finished);
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_TRUE(finished);
        EXPECT_EQ(out->size(), c.plain.size());
        EXPECT_TRUE(*out == c.plain);
    }
}

TEST(BodyDecoder, RefusesDamagedCutAndOverlongStreams) {
    test::TempDir dir;
    const std::string plain = test::Content::seeded(100000, 4).all();
    const std::string gzip = coded_by_python(plain, 31, dir);
    const std::string zlib = coded_by_python(plain, 15, dir);
    std::string bad_crc = gzip;
    // A gzip stream ends with a 4-byte CRC-32 and a 4-byte length, so size - 6 flips a bit inside
    // the CRC.
    bad_crc[bad_crc.size() - 6] ^= 1;
    std::string bad_adler = zlib;
    // The last byte of a zlib stream belongs to its Adler-32 check.
    bad_adler.back() ^= 1;
    struct Case {
        const char* what;
        ContentCoding coding;
        std::string coded;
        bool fails;  // else it ends unfinished
    };
    // Bytes after a complete stream are an error, while a stream cut anywhere decodes what it can
    // and ends unfinished.
    const Case cases[] = {
        {"gzip check", ContentCoding::gzip, bad_crc, true},
        {"zlib check", ContentCoding::deflate, bad_adler, true},
        {"not gzip", ContentCoding::gzip, plain, true},
        {"bytes after the end", ContentCoding::gzip, gzip + "xyz", true},
        {"bytes after a zlib stream", ContentCoding::deflate, zlib + "x", true},
        {"cut in the body", ContentCoding::gzip, gzip.substr(0, gzip.size() / 2), false},
        {"cut in the trailer", ContentCoding::gzip, gzip.substr(0, gzip.size() - 3), false},
        {"not brotli", ContentCoding::br, plain, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool finished = false;
        auto out = decode_in_pieces(c.coding, c.coded, finished);
        if (c.fails) {
            EXPECT_FALSE(out);
        } else {
            ASSERT_TRUE(out) << out.error().text;
            EXPECT_FALSE(finished);
        }
    }
}

TEST(BodyDecoder, KnowsFilesStoredInTheirCoding) {
    // Header values are trimmed and matched without case, x-gzip counts as gzip, and a list of
    // codings or an unsupported one yields none.
    EXPECT_EQ(known_content_coding(" GZIP "), ContentCoding::gzip);
    EXPECT_EQ(known_content_coding("x-gzip"), ContentCoding::gzip);
    EXPECT_EQ(known_content_coding("br"), ContentCoding::br);
    EXPECT_EQ(known_content_coding("gzip, br"), std::nullopt);
    EXPECT_EQ(known_content_coding("compress"), std::nullopt);
    // A body counts as stored in its coding when a gzip coding meets a .gz or .tgz name in any
    // case, or an application/gzip type with parameters; a Brotli-coded .gz does not.
    EXPECT_TRUE(file_is_coded(ContentCoding::gzip, "src.tar.gz", ""));
    EXPECT_TRUE(file_is_coded(ContentCoding::gzip, "src.TGZ", ""));
    EXPECT_TRUE(file_is_coded(ContentCoding::gzip, "download", "application/gzip; charset=binary"));
    EXPECT_FALSE(file_is_coded(ContentCoding::br, "src.tar.gz", "application/gzip"));  // a .gz sent in Brotli
    EXPECT_FALSE(file_is_coded(ContentCoding::gzip, "m64.bin", "application/octet-stream"));
}

}  // namespace
}  // namespace wendaro
