// The file `velta-cli read` writes: the bytes read from a chip as a raw binary, Intel HEX or
// S-records. The file appears complete or not at all: it is written under a temporary name in
// the same folder and renamed over FILE once every byte is on disk.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "options.h"

namespace velta::cli {

class ReadFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refuses, before any port is touched, an output that cannot be written: a folder, a file in
// a folder that does not exist or cannot be written. Throws ReadFileError naming the file.
void CheckReadOutput(const std::string& path);

// The text or bytes of the file for `data` read from `address`.
std::string ReadFileContent(ReadFormat format, uint32_t address, const std::string& data);

// Writes the file; on any failure nothing is left as `path` (an old file there stays as it
// was). Throws ReadFileError naming the file and the reason.
void WriteReadOutput(const std::string& path, ReadFormat format, uint32_t address,
                     const std::string& data);

}  // namespace velta::cli
