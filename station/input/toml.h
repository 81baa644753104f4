// toml++ as the station reads its files (station.toml, a line's profile).
// Every reader includes it through here, so the settings are the same for all.
#pragma once

// Parse errors come back as values: one file, every error collected.
#define TOML_EXCEPTIONS 0

// toml++ 3.3 checks its own invariants with assert() when NDEBUG is not set,
// and one of them is wrong: "[" followed by a character that cannot start a
// key (a control character, "|", ":") trips it inside parse_key, although
// the parser's next lines refuse that text with a proper error ("expected
// bare key starting character or string delimiter"). A release build skips
// the check and reports that error; the sanitizer and debug builds aborted
// on a one-line file. The station reads files written by people, so every
// build takes the release behaviour: a bad file is an error with its line.
#define TOML_ASSERT(expr) static_assert(true)

#include <toml++/toml.h>
