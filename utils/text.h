#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvi {

/// The text in double quotes: \", \\ and \a \b \f \n \r \t \v escaped, \xNN for a byte that
/// is not valid UTF-8 and for other control characters below U+0080, \uNNNN or \UNNNNNNNN for
/// other code points that are not printable; printable UTF-8 is kept as it is.
std::string GoQuote(std::string_view s);

/// `s` without leading and trailing blanks, tabs, line ends, vertical tabs and form feeds.
std::string TrimSpace(std::string_view s);

/// Numbers between square brackets separated by single blanks, as [2 3].
std::string FormatList(const std::vector<uint32_t>& v);
/// Texts between square brackets separated by single blanks, as [cpuiso nodeinfo].
std::string FormatList(const std::vector<std::string>& v);

/// Appends the UTF-8 encoding of the code point r.
void AppendUTF8(std::string& out, uint32_t r);

/// `s` with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD: the text of
/// a JSON string as our readers take it, one replacement per bad byte.
std::string ToValidUTF8(std::string_view s);

/// Compact JSON with object members in byte order; in strings <, >, & are written as \u003c
/// \u003e \u0026, U+2028/U+2029 are escaped and invalid UTF-8 becomes U+FFFD; numbers take their
/// shortest round-trip form. Never throws.
std::string EncodeJSON(const nlohmann::json& v);

}  // namespace tarvi
