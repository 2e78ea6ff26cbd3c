#pragma once

// For network code that lives on a SerialQueue: the io_context behind it. Kept out of
// SerialQueue.h so that only the few files that use Asio pay for its headers.
#include "LoftsoundPlatform/SerialQueue.h"

#include <asio/io_context.hpp>

namespace loftsound {

asio::io_context& ioContext(SerialQueue& queue);

} // namespace loftsound
