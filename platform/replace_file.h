// Replacing a file whole. The new contents go to a fresh file beside it,
// renamed over it once complete, so the file holds either its old contents
// or all of the new ones. A link is followed to the file it names (a link
// to a file not there yet makes that file), so the link stays a link.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace quarl::platform {

// The file `path` names once every link on its last component is followed;
// a relative link is read from the folder of the link. A path that is no
// link comes back as it is, whether it exists or not. Fails for a loop of
// links, or a link that cannot be read.
Expected<std::string> resolve_links(const std::string& path);

// Makes `data` the whole contents of the file `path` names. Refused before
// anything is written: a target that is not a regular file (a folder, FIFO
// or device), and one without write permission. The file keeps its
// permission bits; a new one gets 0666 less the umask. The error names the
// file and the reason.
Expected<void> replace_file(const std::string& path, const void* data, std::size_t size);

}  // namespace quarl::platform
