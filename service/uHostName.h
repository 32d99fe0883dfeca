// Host names as a browser reads them, so that every spelling of one site is
// decided (and logged) as that site: the port cut off, the trailing dot
// removed, letters lowered, an international name in its ASCII form, address
// literals in their usual form.
#pragma once

#include <string>
#include <string_view>

namespace ks {

// `host` as a request gives it ("Host" header or URL authority, possibly with a
// port). Text that is not UTF-8 is read as Windows-1250. Never throws.
std::string NormalizeHost(std::string_view host);

// The authority of "scheme://authority/..." with its host normalized and the
// rest (port, path, query) left as written.
std::string NormalizeUrlHost(std::string_view url);

} // namespace ks
