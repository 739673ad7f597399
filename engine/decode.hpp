// Undoing a response's content coding: a server that compresses whatever was asked (gzip,
// deflate or Brotli in "content-encoding") sends a stream that is not the file, and only the
// decoded bytes are. Streaming: pieces of the coded body go in as they come, the file's bytes
// come out, and the end of the coded stream (with its checks) is known.
//
// Thread: none; a decoder belongs to the connection that reads the body.
#pragma once

#include "platform/base/result.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wendaro {

enum class ContentCoding { gzip, deflate, br };

// The coding named by a "content-encoding" value ("gzip", "x-gzip", "deflate", "br", any case);
// none for anything else, a list of several included.
std::optional<ContentCoding> known_content_coding(std::string_view value);

// Whether a file of this name or media type ("application/gzip; charset=...") is itself stored
// in `coding`, so that a server sending it with that content coding sends the file as it is
// (Apache does so for .gz files).
bool file_is_coded(ContentCoding coding, std::string_view file_name, std::string_view media_type);

class BodyDecoder {
public:
    virtual ~BodyDecoder() = default;
    static std::unique_ptr<BodyDecoder> make(ContentCoding coding);

    struct Step {
        std::size_t consumed = 0;  // bytes of `in` used
        std::size_t produced = 0;  // bytes placed at the start of `out`
    };
    // Decodes what it can of `in` into `out`. Error: the text of a damaged stream, or of bytes
    // after its end.
    virtual Result<Step> decode(std::span<const char> in, std::span<char> out) = 0;
    // The coded stream has ended and its checks passed.
    virtual bool finished() const = 0;
    // Called once the body has ended: whether the stream ends there too. A raw deflate stream
    // may need that word to give its last code.
    virtual bool finish_at_end() { return finished(); }
};

}  // namespace wendaro
