// Resources built into the program (the Qt resource system, ":/" paths).
#pragma once

#include <string>

namespace velta {

// The bytes of the resource ":/<name>". Throws std::runtime_error("Resource <name> not found")
// when the program carries no such resource.
std::string ReadResource(const std::string& name);

}  // namespace velta
