// Where THttpClient gets its transport: one file per system
// (HttpLibraryPosix.cpp, HttpLibraryWin.cpp).
#pragma once

#include "app/HttpClient.h"

#include <memory>

namespace qr {

// A transport with these options; throws EHttpError when the HTTP library
// cannot be had or refuses the options.
std::unique_ptr<THttpTransport> NewHttpTransport(const THttpClientOptions& options);

} // namespace qr
