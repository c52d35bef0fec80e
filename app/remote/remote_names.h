// The names the board is reached by on the session bus, shared by the board's service and the
// `clapdeck-remote` command (which has no Qt, so plain constants).
#pragma once

namespace clapdeck::remote {

// The well-known name follows the desktop entry's id (org.clapdeck.Clapdeck.desktop), and the
// object path follows the name, as the desktop's D-Bus conventions ask.
inline constexpr char kServiceName[] = "org.clapdeck.Clapdeck";
inline constexpr char kObjectPath[] = "/org/clapdeck/Clapdeck";
inline constexpr char kBoardInterface[] = "org.clapdeck.Clapdeck.Board";
inline constexpr char kApplicationInterface[] = "org.freedesktop.Application";
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// The board's own refusals.
inline constexpr char kErrorNoSuchEffect[] = "org.clapdeck.Clapdeck.Error.NoSuchEffect";
inline constexpr char kErrorEffectUnavailable[] = "org.clapdeck.Clapdeck.Error.EffectUnavailable";
inline constexpr char kErrorNothingPlays[] = "org.clapdeck.Clapdeck.Error.NothingPlays";
inline constexpr char kErrorNoShortcuts[] = "org.clapdeck.Clapdeck.Error.NoShortcuts";
inline constexpr char kErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kErrorNotSupported[] = "org.freedesktop.DBus.Error.NotSupported";

// The play state's names, as the State property gives them.
inline constexpr char kStateStopped[] = "stopped";
inline constexpr char kStatePlaying[] = "playing";
inline constexpr char kStatePaused[] = "paused";

// MPRIS: the player's name and object.
inline constexpr char kMprisServiceName[] = "org.mpris.MediaPlayer2.clapdeck";
inline constexpr char kMprisObjectPath[] = "/org/mpris/MediaPlayer2";

} // namespace clapdeck::remote
