// The fixed texts of the run modes: the name the state is stored under, the console
// dialogue and the operator messages. They are constants, ready before main runs, and
// only read.
#pragma once

// The name from which the state record's name is formed.
inline constexpr char storeBaseName[] = "VORN Token Server";

// Console dialogue.
inline constexpr char promptMarkerText[] = "> ";
inline constexpr char pauseCommand[] = "pause";
inline constexpr char alreadyRunningText[] =
    "Another VORN token server is already running on this computer.";
// Followed by ": " and the failing call with the system's error.
inline constexpr char instanceUnknownText[] =
    "Whether another VORN token server runs on this state cannot be told";
inline constexpr char addressInUseText[] =
    "Another program already answers at the configured address and port.";
// Followed by ": " and the failing call with the system's error.
inline constexpr char stateUnreadableText[] =
    "The stored server state cannot be read, and is not written over";
inline constexpr char sharedPoolUnreadableText[] = "The shared pool cannot be read from etcd";
inline constexpr char saveFailedText[] = "The server state cannot be saved";
// After any of the three above, when the system refused for want of rights.
inline constexpr char adminRightsHintText[] =
    "Run the server as an administrator (root), so that it may use its state.";
// printf format: why the record was damaged, where its bytes are kept.
inline constexpr char damagedRecordFormat[] =
    "The stored server state was damaged (%s); its bytes are kept in %s, and the server "
    "goes on with what could be read of it.";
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
inline constexpr char stoppedBeforeServingText[] =
    "Stopped on request before the server was started.";
inline constexpr char stoppedText[] = "Server stopped; its state is saved.";
// Followed by ": " and the failing call with the system's error.
inline constexpr char stoppedUnsavedText[] = "Server stopped; its state could not be saved";
