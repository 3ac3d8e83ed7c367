// Path rules shared by the market package and the submission package, so
// that a plugin unpacks the same on every file system the publisher's
// reviewers and users may have; internal to package plugins.
#pragma once

#include <string>
#include <string_view>

namespace varnok::plugins {

// A reserved device name: the part before the first "." is, in upper case,
// CON, PRN, AUX or NUL, or COM1-COM9 or LPT1-LPT9. "con", "Aux.txt",
// "com1.js", "LPT9" are; "com0", "COM10", "console" are not.
bool marketDeviceName(std::string_view segment);

// One "/"-separated segment that every file system takes: not empty, "." or
// "..", none of \ : < > " | ? * or NUL, not ending in "." or a blank, and no
// reserved device name.
bool portableSegment(std::string_view segment);

// s in lower case, Unicode letters included, to find names that differ only
// in case.
std::string foldCase(std::string_view s);

}  // namespace varnok::plugins
