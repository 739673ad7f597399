// The window's icon: the program's mark as PNG images of several sizes, rendered from
// the page's octopus mark (app/frontend/octopus.svg) when the program is built, compiled in.
#pragma once

#include <span>

namespace wendaro {

std::span<const std::span<const unsigned char>> window_icon_pngs();

}  // namespace wendaro
