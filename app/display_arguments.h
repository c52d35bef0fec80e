// The arguments the board keeps of its command line.
//
// Threads: main(), before any other thread.
#pragma once

namespace clapdeck {

// The board reads no command line. Of argv, this keeps the program's name and Qt's options for
// reaching a display (-display and -platform, each with its value, also spelt with two dashes)
// and drops the rest, Chromium's switches for the web strip among them; the strip's process
// gets what is left. Compacts argv in place (its end stays null) and returns the new count.
int keepDisplayArguments(int argc, char** argv);

} // namespace clapdeck
