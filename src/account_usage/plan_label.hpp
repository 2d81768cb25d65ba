#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorla::account_usage {

/// The plan label shown for an account: `display_name` as received when it
/// is not blank; else by the trimmed, lower-cased `tier`: "Brennic" for
/// none, the product's label of "free", "pro", "max", "team" and
/// "enterprise", and "Brennic <Tier>" (an ASCII first letter upper-cased)
/// for any other.
std::string plan_display_name(const std::optional<std::string>& display_name, const std::optional<std::string>& tier);

}  // namespace zorla::account_usage
