#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorla::testing {

/// Checks the local API's request reader over `bytes` as one connection's
/// whole stream. The bytes are fed to a `daemon::http::RequestReader` under
/// several chunk plans (one chunk, byte by byte for short inputs, 4096-byte
/// reads, and the sizes of `chunk_plan_for`); after every chunk the
/// reader's state must match an independent model of the reading rules
/// (complete, still reading, refused with its status once the head has
/// arrived for a transfer coding, an invalid Host or a body asked for with
/// 100-continue that cannot fit, or "request too large" only past the
/// limit),
/// and the parsed request, or the end-of-stream error, must match a model of
/// the head rules. Every text field must be valid UTF-8 and the path must
/// hold no '?'. When no plan can reach the limit (at most 1 MiB of input)
/// all plans must end alike. The body of the parsed request, and the whole
/// input as lossy UTF-8, then go through every request body parser, which
/// must agree with each other and with an independent JSON acceptor.
///
/// Returns an empty text when everything holds, else a description of the
/// first fault (the plan and what differed).
std::string check_request_reader(std::string_view bytes);

/// The chunk sizes derived from `bytes` for the fourth plan: a pseudo-random
/// sequence seeded by a hash of the bytes, so that a mutation of any byte
/// also moves the chunk boundaries. The sizes add up to `bytes.size()`.
std::vector<std::size_t> chunk_plan_for(std::string_view bytes);

}  // namespace zorla::testing
