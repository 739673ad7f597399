/*
 * Joins a tree of JavaScript modules into one script. The Lexer cuts each file into tokens,
 * tracking bracket depth, open template substitutions and whether a '/' may start a regular
 * expression; ModuleReader finds top-level named imports and const, function and class exports and
 * records text edits for them; Graph visits imports depth-first, refusing cycles, so each module
 * lands in order_ after those it imports. emit wraps every module in an arrow function called at
 * once, binds each non-entry module's exports to a numbered const and turns each import into a
 * destructuring of it. Edits keep line breaks, so line numbers match the sources.
 */
#include "app/pack/bundle.hpp"

#include "app/pack/files.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace wendaro::pack {
namespace {

// Messages read "file:line: message", for example "ui/app.js:12: unterminated string".
Error error_at(std::string_view file, int line, std::string_view message) {
    return Error{std::string(file) + ":" + std::to_string(line) + ": " + std::string(message)};
}

bool is_ident_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80 || c == '\\';
}

bool is_ident_part(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// Words after which a "/" starts a regular expression rather than a division.
bool keyword_before_expression(std::string_view word) {
    // After a dot these words are property names, which the identifier branch of next() checks.
    static const std::set<std::string_view> words{"return", "typeof", "instanceof", "in", "of",   "new",   "delete",
                                                  "void",   "throw",  "case",       "do", "else", "yield", "await"};
    return words.contains(word);
}

// One forward pass over the source; each token keeps its text as a view into the source, its
// offset, its line and the bracket depth at which it began.
class Lexer {
public:
    Lexer(std::string_view src, std::string_view file) : src_(src), file_(file) {}

    Result<std::vector<Token>> run() {
        while (true) {
            skip_space_and_comments();
            // skip_space_and_comments cannot return an error, so it leaves one in failed_ for this
            // check.
            if (failed_) return *failed_;
            if (pos_ >= src_.size()) break;
            WENDARO_TRYV(next());
        }
        // A "${" still open at the end means a template was never closed.
        if (!templates_.empty()) return error_at(file_, line_, "unterminated template literal");
        return std::move(tokens_);
    }

private:
    std::string_view src_;
    std::string_view file_;
    std::size_t pos_ = 0;
    int line_ = 1;
    // Open '(', '[', '{' and "${" all count; a token at depth 0 is at the top level, which
    // ModuleReader relies on to accept imports and exports.
    int depth_ = 0;
    std::vector<int> templates_;  // depth_ at each open "${"
    std::vector<Token> tokens_;
    std::optional<Error> failed_;
    // True at the start, where a '/' can only begin a regular expression; every token then sets it
    // for the one after.
    bool regex_allowed_ = true;

    char at(std::size_t i) const { return i < src_.size() ? src_[i] : '\0'; }

    void advance_counting_lines(std::size_t to) {
        for (; pos_ < to && pos_ < src_.size(); ++pos_)
            if (src_[pos_] == '\n') ++line_;
    }

    void skip_space_and_comments() {
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && at(pos_ + 1) == '/') {
                while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
            } else if (c == '/' && at(pos_ + 1) == '*') {
                auto end = src_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) {
                    failed_ = error_at(file_, line_, "unterminated comment");
                    return;
                }
                // The comment's line breaks count toward line_, so a later error names the right
                // line.
                advance_counting_lines(end + 2);
            } else if (static_cast<unsigned char>(c) == 0xC2 && static_cast<unsigned char>(at(pos_ + 1)) == 0xA0) {
                pos_ += 2;  // no-break space
            } else {
                return;
            }
        }
    }

    void push(Token::Kind kind, std::size_t begin, int line) {
        // The text is a view into src_, so a token is usable only while the source string it came
        // from is alive and unchanged.
        tokens_.push_back(Token{kind, src_.substr(begin, pos_ - begin), begin, line, depth_});
    }

    Result<void> next() {
        std::size_t begin = pos_;
        int line = line_;
        unsigned char c = static_cast<unsigned char>(src_[pos_]);
        if (is_ident_start(c)) {
            while (pos_ < src_.size() && is_ident_part(static_cast<unsigned char>(src_[pos_]))) ++pos_;
            push(Token::Kind::identifier, begin, line);
            std::string_view word = tokens_.back().text;
            // `a.return / 2` divides while `return /x/` starts a regular expression: a keyword
            // counts only when no dot precedes it, and any other identifier makes '/' a division.
            bool after_dot = tokens_.size() > 1 && tokens_[tokens_.size() - 2].text == ".";
            regex_allowed_ = !after_dot && keyword_before_expression(word);
            return {};
        }
        // Letters, digits and dots run on, so 0x1F, 1.5e3 and 10n each make one token; a sign
        // joins only after e or E in a non-hex number, so 1e+2 is one token while 0x1e+2 is 0x1e,
        // '+' and 2.
        if ((c >= '0' && c <= '9') || (c == '.' && at(pos_ + 1) >= '0' && at(pos_ + 1) <= '9')) {
            while (pos_ < src_.size()) {
                char d = src_[pos_];
                if (is_ident_part(static_cast<unsigned char>(d)) || d == '.') {
                    ++pos_;
                } else if ((d == '+' || d == '-') && (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E') &&
                           !(src_[begin] == '0' && (at(begin + 1) == 'x' || at(begin + 1) == 'X'))) {
                    ++pos_;
                } else {
                    break;
                }
            }
            push(Token::Kind::number, begin, line);
            regex_allowed_ = false;
            return {};
        }
        if (c == '"' || c == '\'') {
            ++pos_;
            while (true) {
                // A raw line break ends a string as an error; a backslash skips the next byte, and
                // one before a line break continues the string onto the next line, which is
                // counted.
                if (pos_ >= src_.size() || src_[pos_] == '\n') return error_at(file_, line, "unterminated string");
                char d = src_[pos_++];
                if (d == '\\') {
                    if (at(pos_) == '\n') ++line_;
                    ++pos_;
                } else if (d == static_cast<char>(c)) {
                    break;
                }
            }
            push(Token::Kind::string, begin, line);
            regex_allowed_ = false;
            return {};
        }
        if (c == '`') {
            ++pos_;
            return template_chunk(begin, line);
        }
        // A '}' closes a "${" when the depth is one above the depth saved there. In `a${ {x:1} }b`
        // the "${" saves 0 and sets depth 1; the inner '{' makes 2, its '}' finds the saved 0 not
        // one below 2 and closes normally back to 1, and the next '}' matches and resumes the
        // template.
        if (c == '}' && !templates_.empty() && templates_.back() == depth_ - 1) {
            --depth_;
            templates_.pop_back();
            ++pos_;
            return template_chunk(begin, line);
        }
        if (c == '/' && regex_allowed_) return regex(begin, line);

        ++pos_;
        // "..." is one punctuator; two dots followed by anything else stay single dots.
        if (c == '.' && at(pos_) == '.' && at(pos_ + 1) == '.') pos_ += 2;
        if (c == '{' || c == '(' || c == '[') {
            push(Token::Kind::punctuator, begin, line);
            ++depth_;
        } else if (c == '}' || c == ')' || c == ']') {
            // A closer with nothing open is refused rather than letting the depth fall below 0.
            if (depth_ == 0) return error_at(file_, line, std::string("unbalanced '") + static_cast<char>(c) + "'");
            --depth_;
            push(Token::Kind::punctuator, begin, line);
        } else {
            push(Token::Kind::punctuator, begin, line);
        }
        // After ')', ']' or '}' a '/' divides; after any other punctuator, such as '=' or '(', it
        // starts a regular expression.
        regex_allowed_ = !(c == ')' || c == ']' || c == '}');
        return {};
    }

    // Reads template text up to the closing "`" or to an opening "${".
    Result<void> template_chunk(std::size_t begin, int line) {
        // The token runs from the opening backtick or the resuming '}' through the closing
        // backtick or the "${"; raw line breaks are allowed and counted.
        while (true) {
            if (pos_ >= src_.size()) return error_at(file_, line, "unterminated template literal");
            char d = src_[pos_++];
            if (d == '\n') {
                ++line_;
            } else if (d == '\\') {
                if (at(pos_) == '\n') ++line_;
                ++pos_;
            } else if (d == '`') {
                push(Token::Kind::template_text, begin, line);
                regex_allowed_ = false;
                return {};
            } else if (d == '$' && at(pos_) == '{') {
                ++pos_;
                push(Token::Kind::template_text, begin, line);
                // The depth before the "${" is saved and the depth rises by one, so next() can
                // recognise the '}' that resumes the template.
                templates_.push_back(depth_);
                ++depth_;
                // An expression follows "${", so a '/' there begins a regular expression.
                regex_allowed_ = true;
                return {};
            }
        }
    }

    // A '/' inside a [...] class does not end the expression, a backslash skips one byte, and the
    // flags after the closing '/' are read into the same token as identifier characters.
    Result<void> regex(std::size_t begin, int line) {
        ++pos_;
        bool in_class = false;
        while (true) {
            if (pos_ >= src_.size() || src_[pos_] == '\n')
                return error_at(file_, line, "unterminated regular expression");
            char d = src_[pos_++];
            if (d == '\\') {
                ++pos_;
            } else if (d == '[') {
                in_class = true;
            } else if (d == ']') {
                in_class = false;
            } else if (d == '/' && !in_class) {
                break;
            }
        }
        while (pos_ < src_.size() && is_ident_part(static_cast<unsigned char>(src_[pos_]))) ++pos_;
        push(Token::Kind::regex, begin, line);
        regex_allowed_ = false;
        return {};
    }
};

// For `import { a as b }`, `a` is imported and `b` local; without "as" both are the same.
struct Binding {
    std::string imported;
    std::string local;
};

struct Import {
    std::string specifier;
    std::filesystem::path target;
    std::vector<Binding> bindings;
    int line;
    std::size_t edit;  // index of the edit that replaces the statement
};

// A span of the source replaced by other text in the bundle.
struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
};

// One source file: its text, the imports and export names ModuleReader found, and the edits that
// turn it into a section of the bundle.
struct Module {
    std::filesystem::path path;
    std::string name;  // relative to the root, for messages
    std::string source;
    std::vector<Import> imports;
    std::vector<std::string> exports;
    std::vector<Edit> edits;
};

bool is(const Token& t, std::string_view text) { return t.text == text; }

// Drops the first and last characters only; escapes inside the quotes are kept as written.
std::string unquote(std::string_view quoted) { return std::string(quoted.substr(1, quoted.size() - 2)); }

class ModuleReader {
public:
    ModuleReader(Module& m, const std::vector<Token>& tokens) : m_(m), t_(tokens) {}

    Result<void> run() {
        // Each handled statement returns the index of its last consumed token, which is assigned
        // to i, so the scan resumes after it.
        for (std::size_t i = 0; i < t_.size(); ++i) {
            const Token& tok = t_[i];
            if (tok.kind != Token::Kind::identifier) continue;
            // A property name (obj.import, { import: 1 }) is no statement.
            bool property =
                (i > 0 && (is(t_[i - 1], ".") || is(t_[i - 1], "?."))) || (i + 1 < t_.size() && is(t_[i + 1], ":"));
            if (property) continue;
            if (tok.text == "import") {
                WENDARO_TRY(i, read_import(i));
            } else if (tok.text == "export") {
                WENDARO_TRY(i, read_export(i));
            } else if (tok.text == "await" && tok.depth == 0) {
                // A module becomes the body of a plain, not async, arrow function, where await at
                // depth 0 would not be allowed, so it is refused here.
                return fail(tok, "top-level await is not supported");
            }
        }
        return {};
    }

private:
    Module& m_;
    const std::vector<Token>& t_;

    Error fail(const Token& tok, std::string_view message) const { return error_at(m_.name, tok.line, message); }

    const Token* at(std::size_t i) const { return i < t_.size() ? &t_[i] : nullptr; }

    Result<std::string> identifier_at(std::size_t i, const Token& near, std::string_view what) const {
        const Token* t = at(i);
        if (!t || t->kind != Token::Kind::identifier)
            return fail(t ? *t : near, std::string("expected ") + std::string(what));
        return Result<std::string>(boost::system::in_place_value, std::string(t->text));
    }

    // Returns the index of the statement's last token.
    Result<std::size_t> read_import(std::size_t i) {
        const Token& kw = t_[i];
        const Token* next = at(i + 1);
        // The dynamic-import and import.meta checks come before the depth check, so these forms
        // are named as such at any depth.
        if (next && is(*next, "(")) return fail(kw, "dynamic import() is not supported");
        if (next && is(*next, ".")) return fail(kw, "import.meta is not supported");
        if (kw.depth != 0) return fail(kw, "import is only understood at the top level");
        // Only the braced form is read: `import x from`, `import * as` and a bare `import
        // './x.js'` are all refused here.
        if (!next || !is(*next, "{"))
            return fail(kw, "only `import { name, other as alias } from './file.js';` is supported");
        Import imp;
        imp.line = kw.line;
        std::size_t j = i + 2;
        while (true) {
            const Token* t = at(j);
            if (!t) return fail(kw, "unterminated import");
            if (is(*t, "}")) break;
            WENDARO_TRY(std::string name, identifier_at(j, *t, "an imported name"));
            std::string local = name;
            ++j;
            if (at(j) && is(*at(j), "as")) {
                WENDARO_TRY(local, identifier_at(j + 1, *t, "a name after 'as'"));
                j += 2;
            }
            imp.bindings.push_back({name, local});
            if (at(j) && is(*at(j), ",")) {
                ++j;
            } else if (!at(j) || !is(*at(j), "}")) {
                return fail(at(j) ? *at(j) : *t, "expected ',' or '}' in import");
            }
        }
        ++j;
        if (!at(j) || !is(*at(j), "from")) return fail(kw, "expected 'from' in import");
        ++j;
        const Token* from_path = at(j);
        if (!from_path || from_path->kind != Token::Kind::string)
            return fail(kw, "expected a quoted path after 'from'");
        imp.specifier = unquote(from_path->text);
        std::size_t last = j;
        // The semicolon is optional; when present it falls inside the replaced span.
        if (at(j + 1) && is(*at(j + 1), ";")) last = j + 1;
        // `import {} from './x.js'` parses but names nothing, so it is refused.
        if (imp.bindings.empty()) return fail(kw, "an import must name at least one binding");

        const Token& end = t_[last];
        imp.edit = m_.edits.size();
        // The span covers "import" through the path or semicolon; its text is filled in by emit
        // once the target's scope name is known.
        m_.edits.push_back({kw.offset, end.offset + end.text.size(), {}});
        m_.imports.push_back(std::move(imp));
        return last;
    }

    // Only the keyword "export" is cut out; the declaration stays as written inside the module's
    // function, and its name is collected for the returned object. The index after the keyword is
    // returned, so the declaration's tokens are still scanned.
    Result<std::size_t> read_export(std::size_t i) {
        const Token& kw = t_[i];
        if (kw.depth != 0) return fail(kw, "export is only understood at the top level");
        const Token* next = at(i + 1);
        if (!next) return fail(kw, "unterminated export");
        std::size_t name_at = 0;
        if (is(*next, "function")) {
            name_at = i + 2;
        } else if (is(*next, "async") && at(i + 2) && is(*at(i + 2), "function")) {
            name_at = i + 3;
        } else if (is(*next, "const") || is(*next, "class")) {
            name_at = i + 2;
        } else if (is(*next, "default")) {
            return fail(kw, "default exports are not supported");
        } else if (is(*next, "let") || is(*next, "var")) {
            return fail(kw, "`export " + std::string(next->text) + "` is not supported: export a const");
        } else if (is(*next, "{") || is(*next, "*")) {
            return fail(kw, "re-exports and export lists are not supported");
        } else {
            return fail(kw, "unsupported export");
        }
        // `export function* g` puts '*' where the name would be.
        if (at(name_at) && is(*at(name_at), "*")) return fail(kw, "exported generators are not supported");
        WENDARO_TRY(std::string name, identifier_at(name_at, kw, "the exported name"));
        if (std::find(m_.exports.begin(), m_.exports.end(), name) != m_.exports.end())
            return fail(kw, "'" + name + "' is exported twice");
        m_.exports.push_back(name);
        m_.edits.push_back({kw.offset, kw.offset + kw.text.size(), {}});
        return i + 1;
    }
};

std::string relative_name(const std::filesystem::path& root, const std::filesystem::path& file) {
    // Forward slashes on every platform, so messages and scope names read the same everywhere.
    return file.lexically_relative(root).generic_string();
}

// Index 2 and "lib/util.js" give "__wendaro_2_lib_util_js"; the index keeps names apart even when
// two paths map to the same characters, such as "a-b.js" and "a_b.js".
std::string scope_name(std::size_t index, const std::string& name) {
    std::string out = "__wendaro_" + std::to_string(index) + "_";
    for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

class Graph {
public:
    explicit Graph(std::filesystem::path root) : root_(std::move(root)) {}

    // A module is read, its imports visited, and only then is it appended to order_, so each
    // module follows all it imports. done_ stops a file shared by two importers from being read
    // twice; trail holds the names on the current path, so meeting one again reports the loop, for
    // example "import cycle: a.js -> b.js -> a.js".
    Result<void> visit(const std::filesystem::path& file, std::vector<std::string>& trail) {
        std::string name = relative_name(root_, file);
        if (done_.contains(file)) return {};
        if (auto it = std::find(trail.begin(), trail.end(), name); it != trail.end()) {
            std::string cycle;
            for (; it != trail.end(); ++it) cycle += *it + " -> ";
            return Error{"import cycle: " + cycle + name};
        }
        trail.push_back(name);
        Module m;
        m.path = file;
        m.name = name;
        WENDARO_TRY(m.source, read_text_file(file));
        WENDARO_TRY(auto tokens, tokenize(m.source, name));
        WENDARO_TRYV(ModuleReader(m, tokens).run());
        for (Import& imp : m.imports) {
            // Specifiers must start with "./" or "../" and end with ".js".
            if (!imp.specifier.starts_with("./") && !imp.specifier.starts_with("../"))
                return error_at(name, imp.line,
                                "only relative imports ('./file.js') are supported: '" + imp.specifier + "'");
            if (!imp.specifier.ends_with(".js"))
                return error_at(name, imp.line, "an import must name its file with '.js': '" + imp.specifier + "'");
            // Resolved against the importing file's folder and normalised, so "./x/../y.js" and
            // "./y.js" reach the same done_ entry.
            imp.target = (file.parent_path() / imp.specifier).lexically_normal();
            std::error_code ec;
            if (!std::filesystem::is_regular_file(imp.target, ec))
                return error_at(name, imp.line, "cannot find '" + imp.specifier + "'");
            WENDARO_TRYV(visit(imp.target, trail));
        }
        trail.pop_back();
        done_.insert(file);
        order_.push_back(std::move(m));
        return {};
    }

    // Fills each import's edit with a destructuring of its target's scope const, checking that the
    // target exports every name and that no local name repeats within the module, then writes the
    // modules in order_.
    Result<std::string> emit() {
        std::map<std::filesystem::path, std::size_t> index;
        for (std::size_t k = 0; k < order_.size(); ++k) index[order_[k].path] = k;
        std::string out;
        for (std::size_t k = 0; k < order_.size(); ++k) {
            Module& m = order_[k];
            std::set<std::string> locals;
            for (Import& imp : m.imports) {
                const Module& from = order_[index.at(imp.target)];
                std::string text = "const { ";
                for (std::size_t b = 0; b < imp.bindings.size(); ++b) {
                    const Binding& bind = imp.bindings[b];
                    if (std::find(from.exports.begin(), from.exports.end(), bind.imported) == from.exports.end())
                        return error_at(m.name, imp.line,
                                        "'" + imp.specifier + "' does not export '" + bind.imported + "'");
                    // `locals` spans all of the module's imports, so `import { a }` from two
                    // different files in one module is refused.
                    if (!locals.insert(bind.local).second)
                        return error_at(m.name, imp.line, "'" + bind.local + "' is imported twice");
                    if (b) text += ", ";
                    // `import { a as b } from './x.js'` becomes `const { a: b } =
                    // __wendaro_0_x_js;` when x.js is module 0.
                    text += bind.imported == bind.local ? bind.local : bind.imported + ": " + bind.local;
                }
                text += " } = " + scope_name(index.at(imp.target), from.name) + ";";
                m.edits[imp.edit].text = text;
            }
            out += "// " + m.name + "\n";
            // The entry finishes its visit last, so it is the last module; its function returns
            // nothing and no const names it.
            bool entry = k + 1 == order_.size();
            out += entry ? "(() => {\n" : "const " + scope_name(k, m.name) + " = (() => {\n";
            out += apply_edits(m);
            // A newline before "return" and the closing "})();" keeps a source that ends in a //
            // comment from swallowing them.
            if (!out.ends_with("\n")) out += "\n";
            if (!entry) {
                out += "return { ";
                for (std::size_t x = 0; x < m.exports.size(); ++x) out += (x ? ", " : "") + m.exports[x];
                out += " };\n";
            }
            out += "})();\n";
        }
        return Result<std::string>(boost::system::in_place_value, std::move(out));
    }

private:
    std::filesystem::path root_;
    std::set<std::filesystem::path> done_;
    std::vector<Module> order_;

    // The module's text with its edits made; every replaced span keeps its line breaks, so line
    // numbers inside the bundle's module match the source's.
    static std::string apply_edits(Module& m) {
        // Sorting by begin lets one forward copy place every replacement; import and export edits
        // come from different tokens, so they do not overlap.
        std::sort(m.edits.begin(), m.edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
        std::string out;
        std::size_t pos = 0;
        for (const Edit& e : m.edits) {
            out.append(m.source, pos, e.begin - pos);
            out += e.text;
            // An import spread over three lines becomes its one-line replacement plus the two line
            // breaks it held, so the lines after it keep their numbers.
            auto lines = std::count(m.source.begin() + e.begin, m.source.begin() + e.end, '\n');
            out.append(lines, '\n');
            pos = e.end;
        }
        out.append(m.source, pos);
        return out;
    }
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view source, std::string_view file_name) {
    return Lexer(source, file_name).run();
}

// Module and scope names are taken relative to root; the entry is normalised so its path has the
// same form as the import targets it is compared with.
Result<std::string> bundle_modules(const std::filesystem::path& root, const std::filesystem::path& entry) {
    Graph graph(root.lexically_normal());
    std::vector<std::string> trail;
    WENDARO_TRYV(graph.visit(entry.lexically_normal(), trail));
    return graph.emit();
}

}  // namespace wendaro::pack
