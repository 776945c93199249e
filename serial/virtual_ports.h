// Where the bench target simulator puts its virtual serial ports, and which of them the port
// picker may open. Virtual port k (0..23) is COM 1001 + k: a symbolic link "ttyV<k>" in a folder
// of the user's own that points at the simulator's pseudo-terminal.
#pragma once

#include <string>

namespace velta {

inline constexpr int kVirtualPortCount = 24;
inline constexpr int kFirstVirtualPortCom = 1001;

// The folder of the links: $XDG_RUNTIME_DIR/velta, or <temp folder>/velta-<uid> when
// XDG_RUNTIME_DIR is unset or empty. With `create` the folder is made (mode 0700) when missing,
// and std::runtime_error is thrown when it is not a real folder owned by the user, closed to
// everyone else. Without `create` it only names the folder.
std::string VirtualPortDir(bool create);

// True when VirtualPortDir(false) is a real folder (not a link) owned by the user and closed to
// everyone else (no group or other permission bits): only then may links in it be trusted.
// Creates nothing.
bool VirtualPortDirIsPrivate();

// The link of virtual port k: VirtualPortDir(false) + "/ttyV<k>". Throws std::out_of_range for
// k outside 0..23.
std::string VirtualPortLink(int k);

// True when `link` resolves to a pseudo-terminal (/dev/pts/N) or a serial tty device node
// (/dev/ttyS0, /dev/ttyUSB3, /dev/rfcomm0, ...): the only things a virtual port may stand for.
bool IsSafeTtyTarget(const std::string& link);

}  // namespace velta
