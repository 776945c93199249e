/*
 * Copies a whole embedded resource into a string by explicit length, so binary content with zero
 * bytes is not cut short.
 */
#include "embedded_resource.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <stdexcept>

namespace velta {

std::string ReadResource(const std::string& name) {
  QFile file(QStringLiteral(":/") + QString::fromStdString(name));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("Resource " + name + " not found");
  const QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace velta
