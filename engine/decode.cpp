/*
 * Decodes gzip, deflate and Brotli response bodies incrementally behind BodyDecoder, and decides
 * whether a body needs decoding at all. BodyDecoder::make returns a Brotli wrapper for br and an
 * inflate state machine otherwise. The inflate decoder moves from head to body to tail to done: it
 * gathers the gzip or zlib head, inflates, checks the CRC-32 and length or the Adler-32 trailer,
 * and loops back to head for further gzip members. Bytes that belong after a stage are pushed into
 * carry_ and read before new input.
 */
#include "engine/decode.hpp"

#include "platform/base/ascii.hpp"

#include <boost/beast/zlib/error.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>
#include <brotli/decode.h>

#include <array>
#include <cstdint>

namespace wendaro {
namespace {

namespace zlib = boost::beast::zlib;

// Every decode error carries this prefix followed by the given detail.
Error damaged(std::string_view what) { return Error{"damaged compressed body: " + std::string(what)}; }

// Little-endian, as the gzip trailer stores its CRC-32 and length.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Adler-32 of RFC 1950, kept running over the decoded bytes.
struct Adler32 {
    // The sums start at 1 and 0, so an empty stream has the value 1.
    std::uint32_t a = 1, b = 0;
    void add(const unsigned char* p, std::size_t n) {
        constexpr std::uint32_t mod = 65521;
        while (n > 0) {
            // 5552 bytes at most between reductions keep b within 32 bits.
            const std::size_t k = std::min<std::size_t>(n, 5552);
            for (std::size_t i = 0; i < k; ++i) {
                a += p[i];
                b += a;
            }
            // Reducing only after each block is enough because the block size bounds the growth of
            // b.
            a %= mod;
            b %= mod;
            p += k;
            n -= k;
        }
    }
    std::uint32_t value() const { return b << 16 | a; }
};

// Raw deflate inside the framing of gzip (RFC 1952, members one after another) or of zlib
// (RFC 1950); "deflate" without the zlib framing, as some servers send it, is taken raw.
class InflateDecoder final : public BodyDecoder {
public:
    // Any coding other than gzip is treated as deflate; the framing is decided later from the
    // head.
    explicit InflateDecoder(ContentCoding coding) : gzip_(coding == ContentCoding::gzip) {}

    // The loop runs until out is full or no input is left. used counts bytes of `in` only, since
    // carried bytes were counted as used when they first arrived.
    Result<Step> decode(std::span<const char> in, std::span<char> out) override {
        std::size_t used = 0;
        std::size_t produced = 0;
        while (produced < out.size()) {
            // Bytes the inflater read past its stream's end come first, then the input.
            const bool from_carry = !carry_.empty();
            const char* src = from_carry ? carry_.data() : in.data() + used;
            const std::size_t left = from_carry ? carry_.size() : in.size() - used;
            // Advances whichever source this pass reads from.
            auto consume = [&](std::size_t n) {
                if (from_carry) {
                    carry_.erase(0, n);
                } else {
                    used += n;
                }
            };
            // The inflater may still hold output with no input left.
            if (left == 0 && state_ != State::body) break;
            if (state_ == State::head) {
                // The head is gathered whole first: it is small, but may come in pieces.
                const std::size_t take = std::min(left, head_limit - head_.size());
                head_.append(src, take);
                consume(take);
                auto parsed = gzip_ ? gzip_head() : zlib_head();
                if (!parsed) return parsed.error();
                if (!*parsed) {
                    if (head_.size() == head_limit) return damaged("head too long");
                    continue;
                }
                // Bytes gathered past the head's end are body bytes and go back in front of
                // carry_. For raw deflate the head length is 0, so both bytes gathered return to
                // the inflater.
                carry_.insert(0, head_, **parsed);
                head_.clear();
                // A fresh window and fresh checks are set for each gzip member.
                inflate_.reset(15);
                crc_.reset();
                adler_ = {};
                length_ = 0;
                recent_.clear();
                state_ = State::body;
                continue;
            }
            if (state_ == State::body) {
                zlib::z_params zs;
                zs.next_in = src;
                zs.avail_in = left;
                zs.next_out = out.data() + produced;
                zs.avail_out = out.size() - produced;
                boost::system::error_code ec;
                inflate_.write(zs, zlib::Flush::none, ec);
                // ate and made are what this single write took from its input and added to its
                // output.
                const std::size_t ate = left - zs.avail_in;
                const std::size_t made = out.size() - produced - zs.avail_out;
                // Checksums cover exactly the decoded bytes, and the raw input is remembered
                // before it is consumed.
                account(reinterpret_cast<const unsigned char*>(out.data() + produced), made);
                remember(src, ate);
                consume(ate);
                produced += made;
                if (ec == zlib::error::end_of_stream) {
                    // Whole bytes still in the inflater's bit buffer belong to what follows the
                    // stream: they are the last ones it read.
                    const std::size_t unread = std::min<std::size_t>((zs.data_type & 63) / 8, recent_.size());
                    carry_.insert(0, recent_, recent_.size() - unread, unread);
                    // Raw deflate has no trailer and goes straight to done.
                    state_ = framed_ ? State::tail : State::done;
                    continue;
                }
                // No progress, or a request for more buffers, means waiting for more input or
                // output space.
                if (ec == zlib::error::need_buffers || (!ec && ate == 0 && made == 0)) break;
                if (ec) return damaged(ec.message());
                continue;
            }
            if (state_ == State::tail) {
                // The gzip trailer is a little-endian CRC-32 followed by the length modulo 2^32;
                // the zlib trailer is a big-endian Adler-32.
                const std::size_t need = gzip_ ? 8 : 4;
                const std::size_t take = std::min(left, need - tail_.size());
                tail_.append(src, take);
                consume(take);
                if (tail_.size() < need) continue;
                const auto* t = reinterpret_cast<const unsigned char*>(tail_.data());
                if (gzip_) {
                    if (le32(t) != crc_.checksum() || le32(t + 4) != static_cast<std::uint32_t>(length_))
                        return damaged("gzip check failed");
                } else {
                    const std::uint32_t sum = std::uint32_t{t[0]} << 24 | std::uint32_t{t[1]} << 16 |
                                              std::uint32_t{t[2]} << 8 | std::uint32_t{t[3]};
                    if (sum != adler_.value()) return damaged("zlib check failed");
                }
                tail_.clear();
                state_ = State::done;
                continue;
            }
            // Done: only another gzip member may follow.
            if (!gzip_) return damaged("bytes after the end of the stream");
            state_ = State::head;
        }
        return Step{used, produced};
    }

    bool finished() const override { return state_ == State::done; }

    // Beast's inflater reads a whole table index of bits before it looks up a code, so the
    // last code of a stream that nothing follows waits for bits that never come: a few zero
    // bytes give them. They must be left unread, and nothing may come out.
    bool finish_at_end() override {
        // Only unframed deflate still in its body, with nothing carried, is tried; every other
        // state reports finished().
        if (state_ != State::body || framed_ || !carry_.empty()) return finished();
        static constexpr char zeros[8] = {};
        char spare[1];
        zlib::z_params zs;
        zs.next_in = zeros;
        zs.avail_in = sizeof zeros;
        zs.next_out = spare;
        zs.avail_out = sizeof spare;
        boost::system::error_code ec;
        inflate_.write(zs, zlib::Flush::none, ec);
        const std::size_t ate = sizeof zeros - zs.avail_in;
        // The zeros count only as padding: the stream must end, produce nothing, and have eaten no
        // more bytes than its bit buffer still holds whole. Example: with 17 bits held, at most 2
        // eaten zero bytes are accepted.
        if (ec != zlib::error::end_of_stream || zs.avail_out != sizeof spare || ate > (zs.data_type & 63) / 8)
            return false;
        state_ = State::done;
        return true;
    }

private:
    enum class State { head, body, tail, done };
    static constexpr std::size_t head_limit = 64 * 1024;

    // Keeps the last bytes given to the inflater (it holds at most a few in its bit buffer).
    void remember(const char* p, std::size_t n) {
        // 16 bytes cover any whole bytes the bit buffer can hold.
        constexpr std::size_t keep = 16;
        if (n >= keep) {
            recent_.assign(p + n - keep, keep);
            return;
        }
        recent_.append(p, n);
        if (recent_.size() > keep) recent_.erase(0, recent_.size() - keep);
    }

    // Gzip feeds the CRC-32 and the length, framed zlib feeds Adler-32, and raw deflate has no
    // check to feed.
    void account(const unsigned char* p, std::size_t n) {
        if (gzip_) {
            crc_.process_bytes(p, n);
            length_ += n;
        } else if (framed_) {
            adler_.add(p, n);
        }
    }

    // The length of a complete gzip member head in head_; none while more bytes are needed.
    Result<std::optional<std::size_t>> gzip_head() {
        constexpr std::optional<std::size_t> more;
        const auto* h = reinterpret_cast<const unsigned char*>(head_.data());
        const std::size_t n = head_.size();
        // The magic bytes and the method are checked as soon as they arrive, so a non-gzip body
        // fails early.
        if (n >= 1 && h[0] != 0x1f) return damaged("not gzip");
        if (n >= 2 && h[1] != 0x8b) return damaged("not gzip");
        if (n >= 3 && h[2] != 8) return damaged("unknown gzip method");
        if (n < 10) return more;
        const unsigned flags = h[3];
        // Flag bits 5 to 7 are reserved.
        if (flags & 0xe0) return damaged("reserved gzip flags");
        std::size_t at = 10;
        if (flags & 0x04) {  // FEXTRA
            if (n < at + 2) return more;
            // XLEN is little-endian; at may pass n here, and the check at the end then asks for
            // more bytes.
            at += 2 + (std::size_t{h[at]} | std::size_t{h[at + 1]} << 8);
        }
        for (unsigned flag : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
            if (!(flags & flag)) continue;
            while (at < n && h[at] != 0) ++at;
            if (at >= n) return more;
            ++at;
        }
        // The two bytes of the header CRC are skipped, not verified.
        if (flags & 0x02) at += 2;  // FHCRC
        if (n < at) return more;
        framed_ = true;
        return std::optional<std::size_t>(at);
    }

    // The zlib head (2 bytes), or no head for raw deflate.
    Result<std::optional<std::size_t>> zlib_head() {
        if (head_.size() < 2) return std::optional<std::size_t>();
        const auto cmf = static_cast<unsigned char>(head_[0]), flg = static_cast<unsigned char>(head_[1]);
        // CM must be 8, CINFO at most 7, and CMF·256+FLG a multiple of 31. Example: 0x78 0x9C
        // gives 30876, which is 31·996, so the head is framed. Anything else is raw deflate.
        framed_ = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256u + flg) % 31 == 0;
        // FDICT asks for a dictionary this decoder cannot supply.
        if (framed_ && (flg & 0x20)) return damaged("preset dictionary");
        return std::optional<std::size_t>(framed_ ? 2u : 0u);
    }

    bool gzip_;
    bool framed_ = false;
    State state_ = State::head;
    std::string head_;
    std::string tail_;
    std::string carry_;   // bytes to decode before the next input
    std::string recent_;  // the last bytes the inflater took
    zlib::inflate_stream inflate_;
    boost::crc_32_type crc_;
    Adler32 adler_;
    std::uint64_t length_ = 0;
};

class BrotliBodyDecoder final : public BodyDecoder {
public:
    // Null allocator arguments select the library's default memory functions.
    BrotliBodyDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliBodyDecoder() override { BrotliDecoderDestroyInstance(state_); }
    BrotliBodyDecoder(const BrotliBodyDecoder&) = delete;
    BrotliBodyDecoder& operator=(const BrotliBodyDecoder&) = delete;

    Result<Step> decode(std::span<const char> in, std::span<char> out) override {
        // Once the stream has ended, any further input is an error.
        if (done_) {
            if (!in.empty()) return damaged("bytes after the end of the stream");
            return Step{};
        }
        std::size_t avail_in = in.size(), avail_out = out.size();
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
        // A result of needing more input or output is not an error; the progress made is returned
        // and the caller feeds more.
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        if (r == BROTLI_DECODER_RESULT_ERROR)
            return damaged(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            done_ = true;
            // Success with input left over means bytes follow the end of the stream.
            if (avail_in != 0) return damaged("bytes after the end of the stream");
        }
        return Step{in.size() - avail_in, out.size() - avail_out};
    }

    bool finished() const override { return done_; }

private:
    BrotliDecoderState* state_;
    bool done_ = false;
};

// The name is lowercased, and the suffixes are given in lower case.
bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
    const std::string low = ascii_lower(name);
    for (auto s : suffixes)
        if (std::string_view(low).ends_with(s)) return true;
    return false;
}

}  // namespace

// A list such as "gzip, br" matches none of the names and gives no coding.
std::optional<ContentCoding> known_content_coding(std::string_view value) {
    value = trim_ascii_space(value);
    if (ascii_iequals(value, "gzip") || ascii_iequals(value, "x-gzip")) return ContentCoding::gzip;
    if (ascii_iequals(value, "deflate")) return ContentCoding::deflate;
    if (ascii_iequals(value, "br")) return ContentCoding::br;
    return std::nullopt;
}

bool file_is_coded(ContentCoding coding, std::string_view file_name, std::string_view media_type) {
    // Only the part of the media type before any ';' is compared, trimmed and lowercased.
    const std::string type = ascii_lower(trim_ascii_space(media_type.substr(0, media_type.find(';'))));
    switch (coding) {
        case ContentCoding::gzip:
            return ends_with_any(file_name, {".gz", ".tgz", ".svgz"}) || type == "application/gzip" ||
                   type == "application/x-gzip" || type == "application/x-gtar-compressed" ||
                   type == "application/x-tgz";
        case ContentCoding::deflate: return ends_with_any(file_name, {".zz"}) || type == "application/zlib";
        case ContentCoding::br: return ends_with_any(file_name, {".br"}) || type == "application/x-brotli";
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// br gets the Brotli decoder; gzip and deflate share the inflate decoder, which tells them apart.
std::unique_ptr<BodyDecoder> BodyDecoder::make(ContentCoding coding) {
    if (coding == ContentCoding::br) return std::make_unique<BrotliBodyDecoder>();
    return std::make_unique<InflateDecoder>(coding);
}

}  // namespace wendaro
