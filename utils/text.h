#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvi {

/// The text in double quotes with Go-style escapes (\n, \t, \", \\, \xNN for invalid UTF-8,
/// \uNNNN for other non-printable runes); printable UTF-8 is kept as it is.
std::string GoQuote(std::string_view s);

/// `s` without leading and trailing blanks, tabs, line ends, vertical tabs and form feeds.
std::string TrimSpace(std::string_view s);

/// Numbers between square brackets separated by single blanks, as [2 3].
std::string FormatList(const std::vector<uint32_t>& v);
/// Texts between square brackets separated by single blanks, as [cpuiso nodeinfo].
std::string FormatList(const std::vector<std::string>& v);

/// Appends the UTF-8 encoding of the code point r.
void AppendUTF8(std::string& out, uint32_t r);

/// `s` with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD, as Go's
/// JSON decoder reads the text of strings.
std::string ToValidUTF8(std::string_view s);

/// Compact JSON with object members in byte order, strings escaped the way the Go encoder does
/// (<, >, & as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD) and
/// numbers in their shortest round-trip form. Never throws.
std::string EncodeJSON(const nlohmann::json& v);

}  // namespace tarvi
