#pragma once

#include <span>

namespace kestrune::app {

// The tray item's icon: a PNG image of 512 x 512 pixels with an alpha channel.
std::span<const unsigned char> tray_icon_png();

}  // namespace kestrune::app
