// The page's module bundler: joins app/frontend/src/*.js, from the entry module down, into one
// script. It understands exactly this module syntax and refuses everything else with the file and
// line, so a bundle it writes never misbehaves at load:
//   import { a, b as c } from './x.js';          (relative paths; may span lines)
//   export function f / export async function f / export const x / export class C
// No default exports, `export let`, re-exports, dynamic import, import.meta or top-level await.
// Each module becomes its own scope (private names may repeat across modules); an import is bound
// to the exporting module's value of that name; modules run in dependency order (no cycles).
//
// Thread: none; pure functions over files read from disk.
#pragma once

#include "platform/base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro::pack {

// One token of a script: enough of JavaScript's lexical grammar to find module statements.
struct Token {
    enum class Kind { identifier, punctuator, string, template_text, regex, number };
    Kind kind;
    std::string_view text;
    std::size_t offset;  // into the source text
    int line;            // 1-based
    int depth;           // braces, parentheses and brackets open before this token
};

// Splits source into tokens (comments and white space dropped). Fails on an unterminated
// string, template, regular expression or comment, naming the line.
Result<std::vector<Token>> tokenize(std::string_view source, std::string_view file_name);

// Bundles the module graph rooted at `entry`. File names in errors and comments are relative to
// `root` (the folder the modules live in).
Result<std::string> bundle_modules(const std::filesystem::path& root, const std::filesystem::path& entry);

}  // namespace wendaro::pack
