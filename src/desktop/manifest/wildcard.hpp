#pragma once

#include <string_view>

namespace zorla::desktop::manifest {

/// Whether `text` as a whole matches `pattern`, where "*" stands for any
/// run of bytes (also none) and, when `question_mark` is `any_byte`, "?"
/// for exactly one byte. Every other byte stands for itself.
enum class QuestionMark { literal, any_byte };
bool wildcard_match(std::string_view pattern, std::string_view text, QuestionMark question_mark);

}  // namespace zorla::desktop::manifest
