/*
 * Chooses the plan's display label: a non-blank display name wins, then a known tier's fixed
 * label, else the product name followed by the tier with its first letter capitalised.
 */
#include "account_usage/plan_label.hpp"

#include <array>
#include <utility>

#include "util/text.hpp"
#include "util/unicode_case.hpp"

namespace zorla::account_usage {

namespace {

constexpr std::string_view k_product = "Brennic";

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> k_plan_labels{{
    {"free", "Brennic Free"},
    {"pro", "Brennic Pro"},
    {"max", "Brennic Max"},
    {"team", "Brennic Team"},
    {"enterprise", "Brennic Enterprise"},
}};

}  // namespace

std::string plan_display_name(const std::optional<std::string>& display_name, const std::optional<std::string>& tier) {
    if (display_name && !util::is_blank(*display_name)) return *display_name;
    // The tier is trimmed and lowercased, so " PRO " matches "pro"; a missing or blank tier gives
    // the bare product name.
    const std::string key = util::lowercase(util::trim(tier.value_or("")));
    if (key.empty()) return std::string(k_product);
    for (const auto& [name, label] : k_plan_labels) {
        if (key == name) return std::string(label);
    }
    std::string label(k_product);
    label += ' ';
    label += key;
    const std::size_t first = k_product.size() + 1;
    // Only an ASCII lowercase first byte is raised, so "gold" ends in " Gold" while a tier
    // starting with a digit keeps it unchanged.
    if (label[first] >= 'a' && label[first] <= 'z') label[first] = static_cast<char>(label[first] - ('a' - 'A'));
    return label;
}

}  // namespace zorla::account_usage
