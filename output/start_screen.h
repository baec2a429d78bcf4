// The console start screen: the server's information, the status page's address and
// the warning not to close the window.
#pragma once

class Data;

inline constexpr char statusPageLabel[] = "Status page: ";

// The server's information, the status page's address ("localhost" for a server that
// listens on all interfaces) and the footer.
void showServerStatus(const Data& data);

// showServerStatus, then the warning to keep the window open.
void showStartScreen(const Data& data);
