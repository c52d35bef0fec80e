// The microphone a program has chosen, as the session manager (WirePlumber) keeps it.
//
// WirePlumber stores, per program, the device a mixer or another client last sent one of its
// recordings to, and sends that program's later recordings that ask for no device there. Any
// target written for a stream in the "default" metadata replaces its program's stored choice:
// a name (as the board writes clapdeck_mic when it gives a call back) clears it, an id stores
// that node's name. A board giving a call back would so erase a choice the host made for the
// program. The board reads the stored choice first (WirePlumber's state file) and writes it
// back as the stream's target.node after its target.object: the session manager stores it
// again, and keeps the stream where its target.object sends it.
#pragma once

#include <map>
#include <string>
#include <string_view>

struct spa_dict;

namespace clapdeck {

// The key WirePlumber files a stream's choices under ("Input/Audio:application.name:parec"),
// from the stream's properties; empty when the stream has none of the identifying ones.
[[nodiscard]] std::string choiceKey(const spa_dict* props);

// The stored device name for each key, read from the text of WirePlumber's state file.
[[nodiscard]] std::map<std::string, std::string> storedChoices(std::string_view stateText);

// Where WirePlumber keeps that file: under $XDG_STATE_HOME (an absolute one), else under
// $HOME/.local/state; empty when neither is set.
[[nodiscard]] std::string storedChoicesPath(const char* stateHome, const char* home);

// The stored choices of this session's WirePlumber; none when it has stored nothing.
[[nodiscard]] std::map<std::string, std::string> readStoredChoices();

} // namespace clapdeck
