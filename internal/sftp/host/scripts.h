// The shell scripts that the file manager runs on a host, each kept as a
// file of its own beside this header (so that a shell linter reads them)
// and put into the executable at build time (cmake/EmbedScripts.cmake).
//
// Each is run by "sh -c" as one piece of a command: the console puts the
// variables it sets (tag, and the script's own arguments) in front, then
// FunctionsScript, then the script that uses the functions
// (held.cpp and transfer_script.cpp put them together; host/check lints
// them put together the same way).
#pragma once

#include <string_view>

namespace varnok::sftp::host {

// The functions every changing command on a host is built on (held.h).
std::string_view FunctionsScript();
// The holder: answers requests on its input until it ends (held.h).
std::string_view HolderScript();
// RemoveOursCommand (held.h).
std::string_view RemoveOursScript();
// The holder's removal of what the user asked to remove (its verb rmpath).
std::string_view RemovePathScript();
// Copy and move (transfer.h).
std::string_view TransferScript();

}  // namespace varnok::sftp::host
