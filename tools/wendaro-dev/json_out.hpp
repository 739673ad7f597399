// Printing the developer tool's JSON answers.
#pragma once

#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

#include <iostream>
#include <optional>
#include <string>

namespace wendaro::dev {

// Prints a JSON string, or null when there is no text.
inline void print_text_or_null(const std::optional<std::string>& text) {
    std::string out = "null";
    if (text) {
        out.clear();
        json::append_string(out, *text);
    }
    std::cout << out << '\n';
}

// Prints {"error": text} and gives the exit code 1.
inline int print_error(const Error& e) {
    std::cout << json::Writer().begin_object().key("error").string(e.text).end_object().text() << '\n';
    return 1;
}

}  // namespace wendaro::dev
