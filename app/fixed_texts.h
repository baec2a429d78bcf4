// The fixed texts of the program: names, console dialogue, operator messages and the
// fixed reply texts. They are constants, ready before main runs, and only read.
#pragma once

namespace vorn::texts {}

// Name of the service and of its event-log source; suffix of the single-instance
// marker; first part of the window and page title.
inline constexpr char serviceName[] = "VornTokenServer";
// The name from which the state record's name is formed.
inline constexpr char storeBaseName[] = "VORN Token Server";
// The listening address that means all interfaces. It is deliberately not a dotted
// address, so it can never be typed in by accident or probed as one.
inline constexpr char anyAddressText[] = "any";

// Console dialogue.
inline constexpr char promptMarkerText[] = "> ";
inline constexpr char pauseCommand[] = "pause";
inline constexpr char alreadyRunningText[] =
    "Another VORN token server is already running on this computer.";
inline constexpr char addressInUseText[] =
    "Another program already answers at the configured address and port.";
inline constexpr char saveFailedText[] = "The server state cannot be saved.";
inline constexpr char saveFailedHintText[] =
    "Run the server as an administrator (root), so that it may write its state.";
inline constexpr char portPromptText[] = "Enter the TCP port to listen on (1-65535):";
inline constexpr char portBlockedText[] =
    "This port is reserved for another protocol; choose another one.";
inline constexpr char portRangeText[] = "The port must be a number from 1 to 65535.";
inline constexpr char addressPromptText[] =
    "Enter the IP address to listen on (an empty line listens on all interfaces):";
inline constexpr char addressInvalidText[] =
    "This is not a dotted address such as 192.168.1.20.";
inline constexpr char inputEndedText[] =
    "Standard input has ended before the settings were complete.";
inline constexpr char commandsHeaderText[] = "Commands:";
inline constexpr char uninstallCommand[] = "uninstall";
inline constexpr char startFailedText[] = "The web server cannot be started.";
inline constexpr char startFailedTailText[] =
    "Check that the port is free and that the address belongs to this computer.";
// Followed by dlib's own account of the failure.
inline constexpr char listenerFailedText[] =
    "The web server stopped accepting connections and listens again shortly:";

// Fixed replies to clients; none may be empty.
inline constexpr char ackText[] = "OK";
inline constexpr char refusalText[] = "REFUSED";
inline constexpr char noTokenText[] = "NOTOKEN";

// The server's version text: 11 characters, no "-", part of every grant.
inline constexpr char serverVersion[] = "VORN_v1.0.0";

// Status display.
inline constexpr char statusPageLabel[] = "Status page: ";
// 23 characters; ends the status page and the console start screen.
inline constexpr char footerCaption[] = "VORN floating licensing";
