#pragma once

#include <cstdint>
#include <string>

namespace zorla::json {

/// Appends the shortest decimal text that reads back as `value`, in the
/// form our JSON writer and error texts use: a float always stays visibly a
/// float ("1.0", "0.001", "1e20", "1.5e-7"). Not-finite values append
/// "NaN", "inf" or "-inf"; the writer turns those into null before this.
void append_double(std::string& out, double value);

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

}  // namespace zorla::json
