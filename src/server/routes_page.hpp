// The page's own files: the control page held in memory and the logo read from the assets.
#pragma once
#include <string>

#include "server/http.hpp"

namespace klipsor {
// The control page text, read once at start-up before the server runs and only read afterwards.
extern std::string HTML;

// GET "/" and every path beginning "/index": the page.
void route_page(H& h);
// GET "/logo.png": ASSET_DIR/logo.png read afresh for every request; 404 "{}" when it cannot be read.
void route_logo(H& h);
} // namespace klipsor
