/*
 * Serves the page's compiled-in files. serve normalises the request path, finds the matching entry
 * in the embedded table, Brotli-decompresses it and picks a content type by extension. For HTML
 * only, it attaches a content security policy built by complete_policy. complete_policy parses the
 * base policy with parse_policy into directives, adds the script hashes to script-src and joins
 * the directives again.
 */
#include "app/context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <vector>

namespace wendaro {

namespace {

constexpr std::string_view HTML_TYPE = "text/html; charset=utf-8";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Splits on ';', then splits each part on spaces and tabs; the first token is the directive name
// and the rest are its sources. For example, "img-src 'self' data:" gives name img-src with
// sources 'self' and data:. Parts holding only blanks, as in "a;;b", yield no directive, and
// duplicate names are all kept in order.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> out;
    while (!policy.empty()) {
        const std::size_t end = policy.find(';');
        std::string_view part = policy.substr(0, end);
        policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
        Directive d;
        while (!part.empty()) {
            const std::size_t start = part.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            part.remove_prefix(start);
            const std::size_t stop = part.find_first_of(" \t");
            std::string token(part.substr(0, stop));
            part = stop == std::string_view::npos ? std::string_view{} : part.substr(stop);
            if (d.name.empty()) d.name = std::move(token);
            else d.sources.push_back(std::move(token));
        }
        if (!d.name.empty()) out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

AppContext build_context(const EmbeddedTable& table) {
    AppContext context;
    context.table = &table;
    return context;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types{{
        {".html", HTML_TYPE},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // The first extension that ends the path wins, matched case-sensitively: "a.JS" and a name
    // without an extension both fall through to octet-stream.
    for (const auto& [extension, type] : types)
        if (ends_with(path, extension)) return type;
    return "application/octet-stream";
}

// Even without hashes the policy is reparsed and rejoined, so runs of blanks collapse to one space
// and directives are separated by "; ". With hashes, only the first script-src gets them:
// "default-src 'self'" plus h1 and h2 becomes "default-src 'self'; script-src 'self' h1 h2".
std::string complete_policy(std::string_view policy, std::initializer_list<std::string_view> script_hashes) {
    auto directives = parse_policy(policy);
    if (script_hashes.size() != 0) {
        auto it = std::find_if(directives.begin(), directives.end(),
                               [](const Directive& d) { return d.name == "script-src"; });
        if (it == directives.end()) it = directives.insert(directives.end(), Directive{"script-src", {}});
        if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
            it->sources.insert(it->sources.begin(), "'self'");
        for (auto hash : script_hashes) it->sources.emplace_back(hash);
    }
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += ' ' + s;
    }
    return out;
}

// Decodes in 64 KiB steps, appending each step's output to `out` without clearing it first. The
// loop runs only while the decoder asks for more room. A stream that ends early stops with
// NEEDS_MORE_INPUT and returns false, and bytes left over after a finished stream also give false.
bool brotli_decompress(std::span<const unsigned char> compressed, std::string& out) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    // A decoder that cannot be created is reported the same way as damaged data.
    if (!state) return false;
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    std::array<std::uint8_t, 64 * 1024> buffer{};
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    return result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
}

// Only one leading slash is removed on either side, so "/index.html" in the table matches a
// request for "index.html" or "/index.html". A bare "/" becomes the window's start page.
ServedFile serve(const AppContext& context, std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = context.window.start_page;
    ServedFile served;
    const EmbeddedFile* found = nullptr;
    if (context.table) {
        for (const auto& file : context.table->files) {
            std::string_view name = file.path;
            if (!name.empty() && name.front() == '/') name.remove_prefix(1);
            if (name == path) {
                found = &file;
                break;
            }
        }
    }
    if (!found) {
        served.status = 404;
        served.content_type = "text/plain; charset=utf-8";
        served.body = "not found";
        return served;
    }
    // A damaged entry answers 500 rather than sending partial output.
    if (!brotli_decompress(found->brotli, served.body)) {
        served.status = 500;
        served.content_type = "text/plain; charset=utf-8";
        served.body = "damaged file";
        return served;
    }
    served.status = 200;
    served.content_type = content_type_for(path);
    // The policy is added only when the content type is the HTML one, that is for .html paths.
    // context.table is non-null here because found was set from it.
    if (served.content_type == HTML_TYPE)
        served.csp = complete_policy(context.csp, {context.table->main_script_hash, context.table->theme_init_hash});
    return served;
}

}  // namespace wendaro
