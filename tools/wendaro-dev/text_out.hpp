// Printing the developer tool's plain-text answers.
#pragma once

#include "platform/base/result.hpp"

#include <iostream>
#include <string>

namespace wendaro::dev {

// Prints the text and gives 0, or prints the error's text and gives 1.
template <class E>
int print_text(const Result<std::string, E>& r) {
    if (!r) {
        std::cout << r.error().text << '\n';
        return 1;
    }
    std::cout << *r << '\n';
    return 0;
}

// Reads a record from `text` and prints it again through `write`.
template <class Read, class Write>
int reprint(const std::string& text, Read read, Write write) {
    auto parsed = read(text);
    if (!parsed) return print_text(Result<std::string>(boost::system::in_place_error, parsed.error()));
    return print_text(write(*parsed));
}

}  // namespace wendaro::dev
