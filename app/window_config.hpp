// The application's one window, as the context declares it and the window host makes it. The
// values here are the only place they are written.
//
// Thread: none; plain values.
#pragma once

#include "app/identity.hpp"
#include "platform/base/version.hpp"

#include <cstdint>
#include <string_view>

namespace wendaro {

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowConfig {
    std::string_view label = "main";
    std::string_view title = product_name;
    int width = 1180;  // inner size at start, logical pixels
    int height = 760;
    int min_width = 860;  // no largest size
    int min_height = 560;
    Rgba background{11, 11, 13, 255};  // opaque; the page paints over it
    std::string_view start_page = "index.html";
    std::string_view icon_name = APP_IDENTIFIER;  // the themed icon, when the built-in ones fail
};

}  // namespace wendaro
