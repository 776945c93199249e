/*
 * Turns bytes read from a chip into a file image and puts it on disk. CheckReadOutput rejects
 * unusable paths up front, ReadFileContent encodes the data in memory, and WriteReadOutput
 * finishes encoding before it opens anything, then replaces the target in one commit.
 */
#include "read_output.h"

#include <QFileInfo>
#include <QSaveFile>

#include "firmware_reader.h"

namespace velta::cli {

void CheckReadOutput(const std::string& path) {
  const QFileInfo file(QString::fromStdString(path));
  if (path.empty()) throw ReadFileError("--out: no file name");
  if (file.isDir()) throw ReadFileError(path + ": is a folder");
  // absolutePath resolves a bare name such as out.bin against the current directory. This folder
  // must be writable even when the file exists, as the temporary file is created in it.
  const QFileInfo folder(file.absolutePath());
  if (!folder.isDir()) throw ReadFileError(path + ": its folder does not exist");
  if (!folder.isWritable()) throw ReadFileError(path + ": its folder cannot be written");
  if (file.exists() && !file.isWritable()) throw ReadFileError(path + ": cannot be written");
}

std::string ReadFileContent(ReadFormat format, uint32_t address, const std::string& data) {
  if (format == ReadFormat::kBin) return data;
  TMemoryImage image;
  image.Write(address, data);
  return format == ReadFormat::kHex ? ToIntelHexText(image) : ToS3Text(image);
}

void WriteReadOutput(const std::string& path, ReadFormat format, uint32_t address,
                     const std::string& data) {
  const std::string content = ReadFileContent(format, address, data);
  // QSaveFile writes a temporary file beside `path` and renames it on commit; a failure
  // removes the temporary file.
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly)) {
    throw ReadFileError(path + ": " + file.errorString().toStdString());
  }
  // The order matters: commit runs only after a full-length write, so a short or failed one leaves
  // the old file alone.
  if (file.write(content.data(), static_cast<qint64>(content.size())) !=
          static_cast<qint64>(content.size()) ||
      !file.commit()) {
    throw ReadFileError(path + ": " + file.errorString().toStdString());
  }
}

}  // namespace velta::cli
