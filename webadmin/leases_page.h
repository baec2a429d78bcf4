// The leases page: every lease with its holder, sortable by any column, filtered by a
// text found in the token, login, computer, address or version (without regard to ASCII
// case), and paged by the server (leasesPerPage a page), so that 100,000 leases cost one
// page of HTML. Operators and admins see a "Free" button per lease, which leads to a
// page that asks to confirm before the token is freed. Pure.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "webadmin/page_frame.h"
#include "webadmin/web_exchange.h"

namespace vorn::webadmin {

inline constexpr std::size_t leasesPerPage = 50;

// `show` is the channel's answer to "show"; `query` the page's query (sort, order,
// filter, page); `message` a notice to show above the table (empty for none).
std::string leasesPage(const Viewer& viewer, const nlohmann::json& show, const Fields& query,
                       const std::string& message, bool messageIsError);

// The page that asks to confirm freeing `token`, with the leases of it in `show`.
std::string confirmFreePage(const Viewer& viewer, const nlohmann::json& show,
                            const std::string& token);

}  // namespace vorn::webadmin
