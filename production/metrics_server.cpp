/*
 * Turns a metrics registry into HTTP replies. The constructor fixes the replies but opens no port;
 * Listen does that through ListenHttp, which takes the server and option name as arguments and so
 * is not tied to this class.
 */
#include "metrics_server.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QTcpServer>

#include "text.h"

namespace velta::production {

MetricsServer::MetricsServer(Metrics& metrics)
    : metrics_(metrics), http_(std::make_unique<QHttpServer>()) {
  // The handler keeps a bare `this`: the object owns `http_` and cannot be copied, so the pointer
  // stays good as long as the route.
  http_->route("/metrics", [this](const QHttpServerRequest& request) {
    // The route names no method, so others arrive here too; HEAD is refused like POST.
    if (request.method() != QHttpServerRequest::Method::Get) {
      QHttpServerResponse refused("text/plain", "only GET answers here\n",
                                  QHttpServerResponse::StatusCode::MethodNotAllowed);
      refused.setHeader("Allow", "GET");
      return refused;
    }
    return QHttpServerResponse(kMetricsContentType,
                               QByteArray::fromStdString(metrics_.Exposition()));
  });
  http_->setMissingHandler([](const QHttpServerRequest&, QHttpServerResponder&& responder) {
    responder.write("not found: the figures are at /metrics\n", "text/plain",
                    QHttpServerResponder::StatusCode::NotFound);
  });
}

// Defined here because the header only forward-declares QHttpServer, and unique_ptr needs the full
// type to delete it.
MetricsServer::~MetricsServer() = default;

std::string ListenHttp(QHttpServer& http, const MetricsAddress& address, const char* option) {
  const QHostAddress host(QString::fromStdString(address.host));
  const std::string where = host.protocol() == QAbstractSocket::IPv6Protocol
                                ? Cat({"[", address.host, "]:", std::to_string(address.port)})
                                : Cat({address.host, ":", std::to_string(address.port)});
  // The server's own socket, so that a refusal can say why.
  auto socket = std::make_unique<QTcpServer>();
  // Listening comes before bind, which expects a listening socket; on failure the unique_ptr frees
  // it and `http` is untouched.
  if (!socket->listen(host, address.port)) {
    throw SetupError(Cat({option, " ", where, ": ", socket->errorString().toStdString()}));
  }
  http.bind(socket.release());  // the HTTP server takes it over
  return where;
}

void MetricsServer::Listen(const MetricsAddress& address) {
  // If ListenHttp throws, `url_` keeps its earlier value.
  url_ = Cat({"http://", ListenHttp(*http_, address, "--metrics"), "/metrics"});
}

}  // namespace velta::production
