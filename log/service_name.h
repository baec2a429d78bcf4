// The name the server goes by on the computer: the name of the service and of its
// event-log source, the suffix of the instance marker, and the first part of the
// window and page title.
#pragma once

inline constexpr char serviceName[] = "VornTokenServer";
