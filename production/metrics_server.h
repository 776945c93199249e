// Serves a Metrics registry over HTTP with Qt HttpServer on the front-end's event loop:
// GET /metrics answers the exposition text, any other method on it 405, any other path 404.
// Each request builds the text once (O(slots)); nothing waits on a socket, so a scrape never
// stalls a window or a run.
#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "metrics.h"

class QHttpServer;
class QTcpServer;

namespace velta::production {

// Makes `http` listen on `address`; returns where, as "127.0.0.1:9464" or "[::1]:9464". Throws
// SetupError naming `option` with the reason when the port cannot be had.
std::string ListenHttp(QHttpServer& http, const MetricsAddress& address, const char* option);

class MetricsServer {
 public:
  // `metrics` outlives the server.
  explicit MetricsServer(Metrics& metrics);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Starts listening on `address`. Throws SetupError with the reason when the port cannot be
  // had ("--metrics 127.0.0.1:9464: The address is already in use").
  void Listen(const MetricsAddress& address);
  // Where it listens, as a URL ("http://127.0.0.1:9464/metrics"); empty before Listen.
  const std::string& Url() const { return url_; }

 private:
  Metrics& metrics_;
  std::unique_ptr<QHttpServer> http_;
  std::string url_;
};

}  // namespace velta::production
