// The toolkit's version, the one place it is written: densebench --version
// and fastpredict_info give it, and scripts/package.sh reads it from here
// for the Octave package's name and DESCRIPTION. (Not "version.h": Octave's
// own headers have one, found first by mkoctfile.)
#pragma once

#define FASTPREDICT_VERSION "1.0.0"
